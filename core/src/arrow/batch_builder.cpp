/*
 * Exports two columns as a single-batch Arrow C stream whose structs own their memory through heap
 * holders. Each holder keeps the C pointer arrays that the exported structs point into, so a
 * holder's address must not change once it is exported. The stream holder keeps the struct array
 * until the first get_next hands it over. Every later get_next returns a released struct, which
 * marks the end of the stream. A schema is built afresh on each get_schema call, and
 * stream_release frees the batch only if it was never taken.
 */
#include "arrow/batch_builder.hpp"

#include <cerrno>
#include <memory>

#include "util/internal_error.hpp"

namespace tamrix::arrow {

namespace {

// ---- schema -------------------------------------------------------------

struct SchemaHolder {
    ArrowSchema child_index{};
    ArrowSchema child_value{};
    // Points at this holder's own members, so out->children is valid only while the heap holder
    // lives; a copy of the holder would still point at the original's children.
    ArrowSchema* children[2] = {&child_index, &child_value};
};

// Leaf formats and names are string literals, so a leaf owns nothing and releasing it only marks
// it released.
void release_leaf_schema(ArrowSchema* s) { s->release = nullptr; }

// Children are released before the holder that contains them is deleted, and release is cleared
// last so the struct reads as released.
void release_struct_schema(ArrowSchema* s) {
    auto* h = static_cast<SchemaHolder*>(s->private_data);
    for (ArrowSchema* c : h->children)
        if (c->release) c->release(c);
    delete h;
    s->release = nullptr;
}

ArrowSchema leaf_schema(const char* format, const char* name) {
    ArrowSchema s{};
    s.format = format;
    s.name = name;
    s.release = release_leaf_schema;
    return s;
}

// Ownership passes to the caller through release_struct_schema; the holder is handed over last, so
// a throwing allocation leaks nothing.
void export_schema(ArrowSchema* out) {
    auto h = std::make_unique<SchemaHolder>();
    h->child_index = leaf_schema("L", "index");
    h->child_value = leaf_schema("g", "value");
    *out = ArrowSchema{};
    out->format = "+s";
    out->name = "";
    out->n_children = 2;
    out->children = h->children;
    out->release = release_struct_schema;
    out->private_data = h.release();
}

// ---- arrays -------------------------------------------------------------

template <class T>
struct LeafHolder {
    std::vector<T> data;
    // The validity slot stays null, meaning every value is valid; null_count stays 0 from the
    // zero-initialised ArrowArray.
    const void* buffers[2] = {nullptr, nullptr};
};

template <class T>
void release_leaf_array(ArrowArray* a) {
    delete static_cast<LeafHolder<T>*>(a->private_data);
    a->release = nullptr;
}

template <class T>
ArrowArray leaf_array(std::vector<T> data) {
    auto h = std::make_unique<LeafHolder<T>>();
    h->data = std::move(data);
    // Set after the vector is moved into the holder, so it points at storage the holder keeps and
    // never resizes.
    h->buffers[1] = h->data.data();
    ArrowArray a{};
    a.length = static_cast<std::int64_t>(h->data.size());
    a.n_buffers = 2;
    a.buffers = h->buffers;
    a.release = release_leaf_array<T>;
    a.private_data = h.release();
    return a;
}

struct StructHolder {
    ArrowArray child_index{};
    ArrowArray child_value{};
    ArrowArray* children[2] = {&child_index, &child_value};
    // A null struct validity buffer: the batch has no null rows.
    const void* buffers[1] = {nullptr};
};

void release_struct_array(ArrowArray* a) {
    auto* h = static_cast<StructHolder*>(a->private_data);
    for (ArrowArray* c : h->children)
        if (c->release) c->release(c);
    delete h;
    a->release = nullptr;
}

ArrowArray struct_array(std::vector<std::uint64_t> index, std::vector<double> value) {
    // Checked before anything is allocated, so the throw leaves nothing to free.
    if (index.size() != value.size()) throw InternalError("cashflow columns of different lengths");
    auto h = std::make_unique<StructHolder>();
    // Taken before the vectors are moved into the children.
    const auto n = static_cast<std::int64_t>(index.size());
    h->child_index = leaf_array(std::move(index));
    h->child_value = leaf_array(std::move(value));
    ArrowArray a{};
    a.length = n;
    a.n_buffers = 1;
    a.buffers = h->buffers;
    a.n_children = 2;
    a.children = h->children;
    a.release = release_struct_array;
    a.private_data = h.release();
    return a;
}

// ---- stream -------------------------------------------------------------

struct StreamHolder {
    ArrowArray pending{};  // moved out by the first get_next
};

// Called from the consumer's C code: nothing may be thrown across it.
int stream_get_schema(ArrowArrayStream*, ArrowSchema* out) noexcept {
    // export_schema can fail only by allocating, so any exception is reported as ENOMEM.
    try {
        export_schema(out);
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

// The first call hands the array and its ownership to the consumer; later calls copy the
// already-released struct and so report the end.
int stream_get_next(ArrowArrayStream* s, ArrowArray* out) noexcept {
    auto* h = static_cast<StreamHolder*>(s->private_data);
    *out = h->pending;  // a released struct marks the end of the stream
    // Clearing release here keeps stream_release from freeing an array the consumer now owns.
    h->pending.release = nullptr;
    return 0;
}

// get_next and get_schema report no text, so there is never a message.
const char* stream_last_error(ArrowArrayStream*) noexcept { return nullptr; }

void stream_release(ArrowArrayStream* s) noexcept {
    auto* h = static_cast<StreamHolder*>(s->private_data);
    // Frees the batch only when get_next never took it.
    if (h->pending.release) h->pending.release(&h->pending);
    delete h;
    s->release = nullptr;
}

}  // namespace

// The struct array is built before the stream fields, so a length mismatch throws before the
// stream holder is handed over and the unique_ptr frees it.
ArrowArrayStream cashflow_stream(std::vector<std::uint64_t> index, std::vector<double> value) {
    auto h = std::make_unique<StreamHolder>();
    h->pending = struct_array(std::move(index), std::move(value));
    ArrowArrayStream s{};
    s.get_schema = stream_get_schema;
    s.get_next = stream_get_next;
    s.get_last_error = stream_last_error;
    s.release = stream_release;
    s.private_data = h.release();
    return s;
}

}  // namespace tamrix::arrow
