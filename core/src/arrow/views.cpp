/*
 * Builds typed read-only views over a column's Arrow buffers, each positioned so that index 0 is
 * row 0 of the batch. Every view first matches the schema format and returns WrongType if it
 * differs. Only then does it check the buffer count and pointers, returning Malformed with a
 * detail. Dictionary columns are read in two steps: dict_int64_view gives the keys and the
 * dictionary, and utf8_dictionary types the dictionary's values. check_known_layout runs these
 * constructors when a batch is built, so later reads find the buffers already checked.
 */
#include "arrow/views.hpp"

#include <cstring>
#include <limits>

namespace tamrix::arrow {

namespace {

// WrongType carries no detail; callers only try another view.
std::unexpected<ViewError> wrong_type() { return std::unexpected(ViewError{ViewFailure::WrongType, {}}); }
std::unexpected<ViewError> malformed(std::string detail) {
    return std::unexpected(ViewError{ViewFailure::Malformed, std::move(detail)});
}

// The count must be exact for the type, not merely at least n.
std::expected<void, ViewError> check_buffer_count(const ArrowArray& a, std::int64_t n) {
    if (a.n_buffers != n)
        return malformed("expected " + std::to_string(n) + " buffers, found " + std::to_string(a.n_buffers));
    if (!a.buffers) return malformed("null buffers pointer");
    return {};
}

// The validity bitmap of an array whose element `offset` is row 0.
std::expected<Bitmap, ViewError> validity(const ArrowArray& a, std::int64_t offset) {
    // Reads slot 0, so the caller must have checked n_buffers first; a null bitmap with a count of
    // 0 or -1 gives a view where every row is valid.
    const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0]);
    if (!bits && a.null_count > 0)
        return malformed("null count " + std::to_string(a.null_count) + " without a validity buffer");
    return Bitmap{bits, offset};
}

template <class T>
std::expected<PrimitiveView<T>, ViewError> primitive_view(const Column& c) {
    // The batch has already checked this child's extent, its coverage of the rows and its buffer
    // pointers.
    const ArrowArray& a = *c.array;
    if (auto ok = check_buffer_count(a, 2); !ok) return std::unexpected(ok.error());
    auto bitmap = validity(a, c.offset);
    if (!bitmap) return std::unexpected(bitmap.error());
    const auto* values = static_cast<const T*>(a.buffers[1]);
    // A null values buffer is accepted only for an empty column.
    if (!values && c.length > 0) return malformed("null values buffer");
    // Both the values and the bitmap are shifted by the column offset: with offset 5, values[0] of
    // the view is element 5.
    return PrimitiveView<T>{values ? values + c.offset : nullptr, *bitmap, c.length};
}

// The generic fields of a dictionary, which the batch does not check.
std::expected<void, ViewError> check_dictionary(const ArrowSchema& s, const ArrowArray& a) {
    // A dictionary is not a child of the struct, so the generic checks of the batch are repeated
    // here.
    if (!s.release || !a.release) return malformed("released dictionary");
    if (!s.format) return malformed("dictionary without format");
    if (a.length < 0 || a.offset < 0 || a.length > std::numeric_limits<std::int64_t>::max() - a.offset)
        return malformed("dictionary length " + std::to_string(a.length) + " and offset " +
                         std::to_string(a.offset) + " do not fit");
    if (a.null_count < -1 || a.null_count > a.length)
        return malformed("dictionary null count " + std::to_string(a.null_count) + " does not fit length " +
                         std::to_string(a.length));
    if (a.n_buffers < 0 || (a.n_buffers > 0 && !a.buffers)) return malformed("bad dictionary buffers");
    if (a.n_children < 0 || (a.n_children > 0 && !a.children)) return malformed("bad dictionary children");
    return {};
}

}  // namespace

std::expected<Int64View, ViewError> timestamp_ms_view(const Column& c) {
    // Only the "tsm:" prefix is compared, so any time zone after the colon is accepted.
    if (std::strncmp(c.schema->format, "tsm:", 4) != 0) return wrong_type();
    return primitive_view<std::int64_t>(c);
}

std::expected<Float64View, ViewError> float64_view(const Column& c) {
    if (std::strcmp(c.schema->format, "g") != 0) return wrong_type();
    return primitive_view<double>(c);
}

std::expected<DictView, ViewError> dict_int64_view(const Column& c) {
    // Int64 keys without a dictionary are WrongType, not Malformed.
    if (std::strcmp(c.schema->format, "l") != 0 || !c.schema->dictionary || !c.array->dictionary) return wrong_type();
    if (auto ok = check_dictionary(*c.schema->dictionary, *c.array->dictionary); !ok)
        return std::unexpected(ok.error());
    auto keys = primitive_view<std::int64_t>(c);
    if (!keys) return std::unexpected(keys.error());
    // dict_length is the dictionary's full length; keys are not bounded against it here.
    return DictView{*keys, c.schema->dictionary, c.array->dictionary, c.array->dictionary->length};
}

std::expected<Utf8View, ViewError> utf8_dictionary(const DictView& d) {
    if (std::strcmp(d.dict_schema->format, "u") != 0) return wrong_type();
    const ArrowArray& a = *d.dict_array;
    if (auto ok = check_buffer_count(a, 3); !ok) return std::unexpected(ok.error());
    // The dictionary is an array of its own, so its own offset gives row 0.
    auto bitmap = validity(a, a.offset);
    if (!bitmap) return std::unexpected(bitmap.error());

    const auto* offsets_buf = static_cast<const std::int32_t*>(a.buffers[1]);
    if (!offsets_buf) {
        if (a.length > 0) return malformed("null offsets buffer");
        // A null offsets buffer is accepted only for an empty dictionary, which gives an empty
        // view.
        return Utf8View{nullptr, nullptr, *bitmap, 0};
    }
    const std::int32_t* offsets = offsets_buf + a.offset;
    // A first offset of at least 0 and non-decreasing steps keep every offset and every string
    // length non-negative: 0, 3, 3, 7 gives strings of 3, 0 and 4 bytes.
    if (offsets[0] < 0) return malformed("negative string offset " + std::to_string(offsets[0]) + " at entry 0");
    for (std::int64_t j = 1; j <= a.length; ++j)
        if (offsets[j] < offsets[j - 1])
            return malformed("string offset " + std::to_string(offsets[j]) + " at entry " + std::to_string(j) +
                             " is below the one before (" + std::to_string(offsets[j - 1]) + ")");
    const auto* data = static_cast<const char*>(a.buffers[2]);
    // The data buffer may be null only when the strings hold no bytes in all.
    if (!data && offsets[a.length] > 0) return malformed("null string data buffer");
    return Utf8View{offsets, data, *bitmap, a.length};
}

std::expected<void, std::string> check_known_layout(const Column& c) {
    // A view that fits the format either succeeds or reports Malformed; the
    // others report WrongType.
    auto malformed = [](const ViewError& e) { return e.kind == ViewFailure::Malformed; };
    if (auto t = timestamp_ms_view(c); !t && malformed(t.error())) return std::unexpected(t.error().detail);
    if (auto f = float64_view(c); !f && malformed(f.error())) return std::unexpected(f.error().detail);
    auto d = dict_int64_view(c);
    if (!d) {
        if (malformed(d.error())) return std::unexpected(d.error().detail);
        // A column that is not an Int64-keyed dictionary passes, unless its format fitted one of
        // the checks above.
        return {};
    }
    // Dictionaries whose values are not Utf8 are WrongType here and pass.
    if (auto u = utf8_dictionary(*d); !u && malformed(u.error())) return std::unexpected(u.error().detail);
    return {};
}

}  // namespace tamrix::arrow
