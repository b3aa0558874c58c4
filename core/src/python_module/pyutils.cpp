/*
 * Converts Python values to native strings, numbers and vectors, and reads typed entries from
 * parameter dictionaries. Failures come back as text in "{type name}: {message}" form, taken from
 * the pending Python exception, or as a PyParseError that tells a missing key apart from a wrong
 * value. Dictionary lookups go through key_object, which interns each key string once and reuses
 * it on later calls. Array readers accept only float64 data in native byte order; float64_in_place
 * also needs the data one-dimensional, aligned and contiguous, while get_2col_array copies through
 * the strides.
 */
#include "python_module/pyutils.hpp"

#include <array>
#include <cstring>
#include <string>

#include "python_module/interrupt.hpp"
#include "python_module/numpy_api.hpp"
#include "python_module/pyref.hpp"

namespace tamrix::python_module {

PyRef py_text(std::string_view text) {
    // The "replace" error handler turns invalid UTF-8 bytes into replacement characters instead of
    // failing. The result is null only if the decode itself fails.
    return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::expected<std::string, std::string> to_text(PyObject* v) {
    if (!PyUnicode_Check(v)) return std::unexpected("TypeError: " + cannot_convert(v, "PyString"));
    Py_ssize_t n = 0;
    // n excludes the terminator, so the copy keeps any embedded NUL characters. Strings holding
    // lone surrogates cannot be encoded and take the error path.
    const char* p = PyUnicode_AsUTF8AndSize(v, &n);
    if (!p) return std::unexpected(take_error_text());
    return std::string(p, static_cast<std::size_t>(n));
}

std::expected<std::vector<std::string>, std::string> to_text_list(PyObject* v) {
    // A str is itself a sequence of one-character strs, so without this check "abc" would be read
    // as ["a", "b", "c"].
    if (PyUnicode_Check(v)) return std::unexpected("TypeError: a 'str' cannot be read as a list of strings");
    if (!PySequence_Check(v)) return std::unexpected("TypeError: " + cannot_convert(v, "Sequence"));
    const Py_ssize_t n = PySequence_Size(v);
    if (n < 0) return std::unexpected(take_error_text());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PySequence_GetItem returns a new reference, hence steal.
        PyRef item = PyRef::steal(PySequence_GetItem(v, i));
        if (!item) return std::unexpected(take_error_text());
        auto s = to_text(item.get());
        // The first failing item decides the error; items already converted are dropped.
        if (!s) return std::unexpected(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    return out;
}

std::expected<double, std::string> to_f64(PyObject* v) {
    const double x = PyFloat_AsDouble(v);
    // -1.0 is also a valid result, so only a pending exception marks a failure.
    if (x == -1.0 && PyErr_Occurred()) return std::unexpected(take_error_text());
    return x;
}

std::expected<std::vector<double>, std::string> to_f64_list(PyObject* v) {
    // bytes are sequences of ints, which PyFloat_AsDouble accepts, so b"ab" would otherwise read
    // as [97.0, 98.0].
    if (PyUnicode_Check(v) || PyBytes_Check(v))
        return std::unexpected("TypeError: a '" + type_name_of(v) + "' cannot be read as a list of numbers");
    if (!PySequence_Check(v)) return std::unexpected("TypeError: " + cannot_convert(v, "Sequence"));
    const Py_ssize_t n = PySequence_Size(v);
    if (n < 0) return std::unexpected(take_error_text());
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(v, i));
        if (!item) return std::unexpected(take_error_text());
        auto x = to_f64(item.get());
        if (!x) return std::unexpected(std::move(x.error()));
        out.push_back(*x);
    }
    return out;
}

std::optional<double> float_of(PyObject* v) {
    PyRef scalar;
    if (PyArray_Check(v)) {
        auto* arr = reinterpret_cast<PyArrayObject*>(v);
        // Only one-element arrays of any shape qualify; an empty or longer array yields none.
        if (PyArray_SIZE(arr) != 1) return std::nullopt;
        // PyArray_GETITEM reads the element at the data pointer back as a Python scalar, which
        // then goes through float().
        scalar = PyRef::steal(PyArray_GETITEM(arr, static_cast<char*>(PyArray_DATA(arr))));
        if (!scalar) {
            discard_error();
            return std::nullopt;
        }
        v = scalar.get();
    }
    const double x = PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred()) {
        discard_error();
        return std::nullopt;
    }
    return x;
}

std::optional<std::span<const double>> float64_in_place(PyObject* v) {
    if (!PyArray_Check(v)) return std::nullopt;
    auto* arr = reinterpret_cast<PyArrayObject*>(v);
    if (PyArray_NDIM(arr) != 1 || !PyArray_EquivTypenums(PyArray_TYPE(arr), NPY_FLOAT64) ||
        !PyArray_ISNOTSWAPPED(arr) || !PyArray_ISALIGNED(arr))
        return std::nullopt;
    const npy_intp n = PyArray_DIM(arr, 0);
    // A single element needs no stride check. A column taken from a C-ordered 2-D array has a
    // stride of 8 times the column count and is refused here.
    if (n > 1 && PyArray_STRIDE(arr, 0) != static_cast<npy_intp>(sizeof(double))) return std::nullopt;
    return std::span<const double>(static_cast<const double*>(PyArray_DATA(arr)), static_cast<std::size_t>(n));
}

std::expected<std::int64_t, std::string> to_i64(PyObject* v) {
    // __index__ only: before 3.10 PyLong_AsLongLong also took __int__ (a float, truncated).
    PyRef index = PyRef::steal(PyNumber_Index(v));
    // PyNumber_Index rejects floats with a TypeError but accepts ints, bools and NumPy integers.
    if (!index) return std::unexpected(take_error_text());
    const long long x = PyLong_AsLongLong(index.get());
    if (x == -1 && PyErr_Occurred()) return std::unexpected(take_error_text());
    return static_cast<std::int64_t>(x);
}

std::expected<std::uint64_t, std::string> to_u64(PyObject* v) {
    PyRef index = PyRef::steal(PyNumber_Index(v));
    if (!index) return std::unexpected(take_error_text());
    // Negative values fail here with an OverflowError, so -1 is not wrapped to the maximum value.
    const unsigned long long x = PyLong_AsUnsignedLongLong(index.get());
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(take_error_text());
    return static_cast<std::uint64_t>(x);
}

namespace {

// The key as an interned str made once: datasets are read through the same few
// keys on every call, and an interned key keeps its hash. Guarded by the
// interpreter lock; past its capacity a key is made afresh.
PyRef key_object(const char* key) {
    static std::array<std::pair<std::string, PyObject*>, 64> made;
    static std::size_t count = 0;
    // This is a linear scan of at most 64 entries, comparing the stored text with key.
    for (std::size_t i = 0; i < count; ++i)
        if (made[i].first == key) return PyRef::borrow(made[i].second);
    PyRef k = PyRef::steal(PyUnicode_InternFromString(key));
    // The table keeps a reference of its own through the released copy, and k is still returned to
    // the caller.
    if (k && count < made.size()) made[count++] = {key, PyRef(k).release()};
    return k;
}

}  // namespace

std::expected<PyRef, PyParseError> get_any(PyObject* dict, const char* key) {
    PyRef k = key_object(key);
    if (!k) return std::unexpected(PyParseError::python(take_error_text()));
    // PyDict_GetItemWithError returns a borrowed reference. It returns null with no exception when
    // the key is absent, and with an exception when hashing or comparison fails.
    PyObject* v = PyDict_GetItemWithError(dict, k.get());
    if (!v) {
        if (PyErr_Occurred()) return std::unexpected(PyParseError::python(take_error_text()));
        // The MissingKey kind lets get_optional and get_flag treat an absent key as a default
        // instead of an error.
        return std::unexpected(PyParseError{PyParseError::MissingKey{key}});
    }
    return PyRef::borrow(v);
}

std::expected<PyRef, PyParseError> get_dict(PyObject* dict, const char* key) {
    auto v = get_any(dict, key);
    if (!v) return v;
    if (!PyDict_Check(v->get()))
        return std::unexpected(
            PyParseError{PyParseError::WrongType{key, "TypeError: " + cannot_convert(v->get(), "PyDict")}});
    return v;
}

std::expected<std::uint32_t, PyParseError> get_flag(PyObject* dict) {
    auto v = get_any(dict, "FLAGS");
    if (!v) {
        // Only absence defaults to 0; a lookup error is still propagated.
        if (std::holds_alternative<PyParseError::MissingKey>(v.error().kind)) return 0u;
        return std::unexpected(std::move(v.error()));
    }
    PyRef index = PyRef::steal(PyNumber_Index(v->get()));
    if (!index) return std::unexpected(PyParseError{PyParseError::WrongType{"FLAGS", take_error_text()}});
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (x == -1 && PyErr_Occurred())
        return std::unexpected(PyParseError{PyParseError::WrongType{"FLAGS", take_error_text()}});
    // The range check runs before the bit check. For example, -1 and 2^40 report an OverflowError,
    // 16 reports invalid bits, and 5 is returned.
    if (overflow != 0 || x < 0 || x > 0xFFFFFFFFLL)
        return std::unexpected(PyParseError{
            PyParseError::WrongType{"FLAGS", "OverflowError: out of range integral type conversion attempted"}});
    // The accepted values are 0 to 15, i.e. only the low four bits.
    if (x >= 16) return std::unexpected(PyParseError::message("Invalid bits set in FLAG"));
    return static_cast<std::uint32_t>(x);
}

std::expected<std::pair<std::vector<double>, std::vector<double>>, std::string> get_2col_array(PyObject* v) {
    if (!PyArray_Check(v)) return std::unexpected("TypeError: " + cannot_convert(v, "Float64Array2D"));
    auto* arr = reinterpret_cast<PyArrayObject*>(v);
    if (PyArray_NDIM(arr) != 2 || !PyArray_EquivTypenums(PyArray_TYPE(arr), NPY_FLOAT64) ||
        !PyArray_ISNOTSWAPPED(arr))
        return std::unexpected("TypeError: " + cannot_convert(v, "Float64Array2D"));
    const npy_intp rows = PyArray_DIM(arr, 0), cols = PyArray_DIM(arr, 1);
    if (cols < 2)
        return std::unexpected("ValueError: the curve array has " + std::to_string(cols) +
                               " column(s); it needs two: times and values");
    // Alignment and contiguity are not required: each element is copied through the strides. For a
    // C-ordered rows×3 array, rs is 24 and cs is 8, so row r's value sits at r*24+8. Negative
    // strides from reversed views work the same way.
    const npy_intp rs = PyArray_STRIDE(arr, 0), cs = PyArray_STRIDE(arr, 1);
    const char* base = static_cast<const char*>(PyArray_DATA(arr));
    // An array with zero rows yields two empty vectors.
    std::vector<double> c0(static_cast<std::size_t>(rows)), c1(static_cast<std::size_t>(rows));
    for (npy_intp r = 0; r < rows; ++r) {
        std::memcpy(&c0[r], base + r * rs, sizeof(double));
        std::memcpy(&c1[r], base + r * rs + cs, sizeof(double));
    }
    return std::pair{std::move(c0), std::move(c1)};
}

}  // namespace tamrix::python_module
