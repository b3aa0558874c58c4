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
    if (!PyArray_Check(obj)) return "'" + pm::type_name_of(obj) + "' object";
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    pm::PyRef dtype = pm::PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
    const char* name = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
    if (!name) PyErr_Clear();
    return "an array of dtype " + std::string(name ? name : "?") + " with " + std::to_string(PyArray_NDIM(arr)) +
           " dimension" + (PyArray_NDIM(arr) == 1 ? "" : "s");
}

// The entries of a one-dimensional float64 (or, for a flag, bool) array;
// otherwise none with a TypeError naming the argument.
std::optional<ValueVec> convert_column(PyObject* obj, const char* param, bool flag) {
    if (auto v = flag ? pm::copy_bool_1d(obj) : pm::copy_float64_1d(obj)) return v;
    const std::string text = std::string("argument '") + param + "': expected a one-dimensional " +
                             (flag ? "bool" : "float64") + " array, got " + description(obj);
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return std::nullopt;
}

using Kernel = double (*)(double, double, double, double, double, bool);

// out[i] = kernel(c0[i], ..., c4[i], c5[i] != 0) over six columns of one
// length n, a column of one entry standing for n equal ones.
PyObject* elementwise(const char* fname, const std::array<const char*, 6>& params, Kernel kernel,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    if (!bind_args(fname, params, args, nargs, kwnames, a)) return nullptr;
    std::array<ValueVec, 6> cols;
    std::size_t n = 1;
    std::size_t longest = 0;  // the first column of length n
    for (std::size_t j = 0; j < 6; ++j) {
        auto col = convert_column(a[j], params[j], j == 5);
        if (!col) return nullptr;
        cols[j] = std::move(*col);
        if (n == 1 && cols[j].size() != 1) {
            n = cols[j].size();
            longest = j;
        }
    }
    for (std::size_t j = 0; j < 6; ++j) {
        if (cols[j].size() == n || cols[j].size() == 1) continue;
        const std::string text = std::string("argument '") + params[j] + "' has " + std::to_string(cols[j].size()) +
                                 " entries, expected " + std::to_string(n) + " (as '" + params[longest] + "') or 1";
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return nullptr;
    }
    ValueVec out(n);
    auto run = [&] {
        std::array<std::size_t, 6> step;
        for (std::size_t j = 0; j < 6; ++j) step[j] = cols[j].size() == 1 ? 0 : 1;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = kernel(cols[0][i * step[0]], cols[1][i * step[1]], cols[2][i * step[2]], cols[3][i * step[3]],
                            cols[4][i * step[4]], cols[5][i * step[5]] != 0);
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
        [&] { return elementwise("black_price", params, tamrix::vol::black_price, args, nargs, kwnames); });
}

PyObject* implied_vol(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 6> params{"price", "forward", "strike", "expiry", "discount", "is_call"};
    return guarded(
        [&] { return elementwise("implied_vol", params, tamrix::vol::implied_vol, args, nargs, kwnames); });
}

}  // namespace tamrix_basic
