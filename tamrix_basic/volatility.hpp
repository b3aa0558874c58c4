#pragma once
#include <Python.h>

namespace tamrix_basic {

// Black prices and implied volatilities over arrays of options.
PyObject* black_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* implied_vol(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tamrix_basic
