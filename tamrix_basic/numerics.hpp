#pragma once
#include <Python.h>

namespace tamrix_basic {

// The engine's own numbers for the package: curve values, the Hull-White
// shift and whether a table has an early choice.
PyObject* curve_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* hull_white_shift(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* early_choice(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tamrix_basic
