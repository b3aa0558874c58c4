#pragma once
#include <Python.h>

#include <expected>

#include "python_module/pyerror.hpp"
#include "qfd/params.hpp"
#include "qfd/state.hpp"

namespace tamrix::python_module {

// The optional grid numerics in the "FD" section: "MESH_CENTER" (float),
// "MESH_DENSITY" (float, positive; 0.1 when absent), "DAMPING_STEPS"
// (unsigned) and "GRID_STATS" (True or False).
std::expected<qfd::GridOptions, PyParseError> read_grid_options(PyObject* fd);

// The optional "CONVEXITY" key of the "HW" section: "start" (the default) or
// "midpoint"; true for "midpoint".
std::expected<bool, PyParseError> read_midpoint_convexity(PyObject* hw);

// "GRID" (the grid variable per node), "PV_NEXT" with "PV_NEXT_TS" when the
// walk passed a time one step after the pricing time, and "PV_NEXT2" with
// "PV_NEXT2_TS" for the step above that; failures are discarded like those of
// set_stat.
void save_grid_report(qfd::GridReport& report, PyObject* py_state);

}  // namespace tamrix::python_module
