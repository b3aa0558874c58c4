#pragma once
// The one place that includes NumPy's C API; numpy_api.cpp owns the API table.
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL TAMRIX_ARRAY_API
#ifndef TAMRIX_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "python_module/pyref.hpp"
#include "expr/phrase.hpp"
#include "util/values.hpp"

namespace tamrix::python_module {

// Loads NumPy's C API; false with a Python exception set on failure.
bool import_numpy();

// Shared ownership of a Python object; the last owner drops the reference
// under the interpreter lock, from any thread.
std::shared_ptr<const void> hold_reference(PyRef obj);

// A read-only one-dimensional float64 array over n values that `keep` keeps
// alive and unchanged for as long as the array (or any view of it) lives.
PyRef read_only_array(const double* data, std::size_t n, std::shared_ptr<const void> keep);

// A one-dimensional, contiguous, aligned, native float64 array that owns its
// memory and that only `refs` references (the caller's) reach, as shared
// values that keep it; it is made read-only. None for any other object.
std::optional<expr::SharedValues> take_exclusive_float64(PyObject* obj, Py_ssize_t refs);

// One-dimensional arrays that take over the vector's memory (no copy).
PyRef adopt_as_array(util::ValueVec&& v);
PyRef adopt_as_array(std::vector<std::uint64_t>&& v);

// A copy of a one-dimensional float64 array (native byte order, any strides),
// or none if `obj` is not one. The copy takes over the storage of `room` when
// that holds room for between n and 2n entries, and leaves `room` as it was
// otherwise.
std::optional<util::ValueVec> copy_float64_1d(PyObject* obj, util::ValueVec* room = nullptr);
// A one-dimensional bool array as 1.0 / 0.0, or none if `obj` is not one.
std::optional<util::ValueVec> copy_bool_1d(PyObject* obj, util::ValueVec* room = nullptr);

}  // namespace tamrix::python_module
