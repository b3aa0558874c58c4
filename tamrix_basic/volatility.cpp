// Black prices and implied volatilities for the package, elementwise over
// one-dimensional arrays.
#include "volatility.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "binder.hpp"
#include "boundary.hpp"
#include "python_module/gil.hpp"
#include "python_module/numpy_api.hpp"
#include "python_module/pyerror.hpp"
#include "python_module/pyref.hpp"
#include "python_module/pyutils.hpp"
#include "vol/black.hpp"
#include "vol/implied_vol.hpp"

namespace tamrix_basic {

namespace pm = tamrix::python_module;
using tamrix::util::ValueVec;

namespace {

// Below this many options the loop keeps the interpreter lock.
constexpr std::size_t RELEASE_GIL_FROM = 4096;

// What `obj` is, for a TypeError: its type, or an array's dtype and dimensions.
std::string description(PyObject* obj) {
    std::string text;
    if (!PyArray_Check(obj)) {
        text.append(1, '\'').append(pm::type_name_of(obj)).append("' object");
        return text;
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    pm::PyRef dtype = pm::PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
    const char* name = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
    if (!name) PyErr_Clear();
    text.append("an array of dtype ").append(name ? name : "?").append(" with ");
    text.append(std::to_string(PyArray_NDIM(arr))).append(PyArray_NDIM(arr) == 1 ? " dimension" : " dimensions");
    return text;
}

// A column of entries: read in place from a contiguous float64 array, or a
// copy of any other one-dimensional float64 (or, for a flag, bool) array.
struct Column {
    const double* data = nullptr;
    std::size_t size = 0;
    ValueVec copy;
};

// The column of `obj`; otherwise none with a TypeError naming the argument.
std::optional<Column> convert_column(PyObject* obj, const char* param, bool flag) {
    Column col;
    if (!flag) {
        if (auto in_place = pm::float64_in_place(obj)) {
            col.data = in_place->data();
            col.size = in_place->size();
            return col;
        }
    }
    if (auto copy = flag ? pm::copy_bool_1d(obj) : pm::copy_float64_1d(obj)) {
        col.copy = std::move(*copy);
        col.data = col.copy.data();
        col.size = col.copy.size();
        return col;
    }
    std::string text;
    text.append("argument '").append(param).append("': expected a one-dimensional ");
    text.append(flag ? "bool" : "float64").append(" array, got ").append(description(obj));
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return std::nullopt;
}

// out[i] = kernel(c0[i], ..., c4[i], c5[i] != 0) over six columns of one
// length n, a column of one entry standing for n equal ones. The arrays read
// in place stay referenced by the caller for the call; NumPy's own loops read
// them without the interpreter lock in the same way.
template <double (*kernel)(double, double, double, double, double, bool)>
PyObject* elementwise(const char* fname, const std::array<const char*, 6>& params, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    if (!bind_args(fname, params, args, nargs, kwnames, a)) return nullptr;
    std::array<Column, 6> cols;
    std::size_t n = 1;
    std::size_t longest = 0;  // the first column of length n
    for (std::size_t j = 0; j < 6; ++j) {
        auto col = convert_column(a[j], params[j], j == 5);
        if (!col) return nullptr;
        cols[j] = std::move(*col);
        if (n == 1 && cols[j].size != 1) {
            n = cols[j].size;
            longest = j;
        }
    }
    for (std::size_t j = 0; j < 6; ++j) {
        if (cols[j].size == n || cols[j].size == 1) continue;
        std::string text;
        text.append("argument '").append(params[j]).append("' has ").append(std::to_string(cols[j].size));
        text.append(" entries, expected ").append(std::to_string(n)).append(" (as '").append(params[longest]);
        text.append("') or 1");
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return nullptr;
    }
    ValueVec out(n);
    auto run = [&] {
        std::array<std::size_t, 6> step;
        for (std::size_t j = 0; j < 6; ++j) step[j] = cols[j].size == 1 ? 0 : 1;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = kernel(cols[0].data[i * step[0]], cols[1].data[i * step[1]], cols[2].data[i * step[2]],
                            cols[3].data[i * step[3]], cols[4].data[i * step[4]], cols[5].data[i * step[5]] != 0);
    };
    if (n >= RELEASE_GIL_FROM) {
        pm::AllowThreads nogil;
        run();
    } else {
        run();
    }
    return pm::adopt_as_array(std::move(out)).release();
}

}  // namespace

PyObject* black_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 6> params{"forward", "strike", "expiry", "vol", "discount", "is_call"};
    return guarded(
        [&] { return elementwise<tamrix::vol::black_price>("black_price", params, args, nargs, kwnames); });
}

PyObject* implied_vol(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 6> params{"price", "forward", "strike", "expiry", "discount", "is_call"};
    return guarded(
        [&] { return elementwise<tamrix::vol::implied_vol>("implied_vol", params, args, nargs, kwnames); });
}

}  // namespace tamrix_basic
