// The _tamrix extension module: its definition and initialisation.
#include <Python.h>

#include "boundary.hpp"
#include "functions.hpp"
#include "numerics.hpp"
#include "python_module/interrupt.hpp"
#include "python_module/pyerror.hpp"
#include "python_module/numpy_api.hpp"
#include "timetable_type.hpp"
#include "volatility.hpp"

namespace tamrix_basic {

// The InternalError class, created once per process and kept afterwards. It has external linkage,
// so the module's other files can refer to it.
PyObject* internal_error_type = nullptr;

namespace {

// METH_FASTCALL | METH_KEYWORDS functions take four parameters, so they are cast to PyCFunction
// for the table. The cast goes through void (*)() to avoid incompatible-function-type warnings.
#define TAMRIX_FN(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name))

// Each docstring opens with a signature line followed by "\n--\n\n", from which CPython takes
// __text_signature__; the table ends with an all-null sentinel.
PyMethodDef methods[] = {
    {"mc_price", TAMRIX_FN(mc_price), METH_FASTCALL | METH_KEYWORDS,
     "mc_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates price using monte carlo simulation. "
     "It is a thin Python wrapper around the calculate function of the core library's Monte Carlo module."},
    {"fixed_price", TAMRIX_FN(fixed_price), METH_FASTCALL | METH_KEYWORDS,
     "fixed_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates price using the fixed model. "
     "It is a thin Python wrapper around the calculate function of the core library's fixed model module."},
    {"fd_hullwhite_price", TAMRIX_FN(fd_hullwhite_price), METH_FASTCALL | METH_KEYWORDS,
     "fd_hullwhite_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates price using finite difference grid. "
     "It is a thin Python wrapper around the calculate function of the core library's finite-difference module."},
    {"fd_blackscholes_price", TAMRIX_FN(fd_blackscholes_price), METH_FASTCALL | METH_KEYWORDS,
     "fd_blackscholes_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates price using finite difference grid. "
     "It is a thin Python wrapper around the calculate function of the core library's finite-difference module."},
    {"backtest_csv", TAMRIX_FN(backtest_csv), METH_FASTCALL | METH_KEYWORDS,
     "backtest_csv(events_rb, py_state, _filename, base, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates cashflows using valuation along historic data "
     "read from the CSV file _filename (time,asset,value rows or one column per asset). "
     "It is a thin Python wrapper around the calculate function of the core library's historic module."},
    {"backtest_py", TAMRIX_FN(backtest_py), METH_FASTCALL | METH_KEYWORDS,
     "backtest_py(events_rb, py_state, expressions, base)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates cashflows using valuation along historic data. "
     "It is a thin Python wrapper around the calculate function of the core library's historic module."},
    {"curve_values", TAMRIX_FN(curve_values), METH_FASTCALL | METH_KEYWORDS,
     "curve_values(dataset, asset, times)\n--\n\n"
     "The asset's curve of the dataset at the year fractions `times` (a one-dimensional float64 array), by the "
     "engine's own interpolation: discount factors for a ZERO_RATES curve, forwards for FORWARDS. Returns a new "
     "float64 array."},
    {"hull_white_shift", TAMRIX_FN(hull_white_shift), METH_FASTCALL | METH_KEYWORDS,
     "hull_white_shift(dataset, times)\n--\n\n"
     "The Hull-White grid's shift phi(t) at the year fractions `times` (a one-dimensional float64 array), as "
     "fd_hullwhite_price applies it over the lattice step from t to t + TIMESTEP with the dataset's \"HW\" "
     "section (CONVEXITY included): the short rate at grid value x is x + phi(t). Returns a new float64 array."},
    {"early_choice", TAMRIX_FN(early_choice), METH_FASTCALL | METH_KEYWORDS,
     "early_choice(events_rb)\n--\n\n"
     "True when a \">\" or \"<\" choice of the event batch (or TimeTable) comes before its last event time."},
    {"black_price", TAMRIX_FN(black_price), METH_FASTCALL | METH_KEYWORDS,
     "black_price(forward, strike, expiry, vol, discount, is_call)\n--\n\n"
     "Discounted Black prices of calls (is_call True) and puts, elementwise over one-dimensional float64 arrays "
     "(is_call a bool array) of one length n, an array of one entry standing for n equal ones. expiry is in "
     "years. NaN where forward or strike is not positive, expiry or vol is negative, or an input is NaN. Returns a "
     "new float64 array."},
    {"implied_vol", TAMRIX_FN(implied_vol), METH_FASTCALL | METH_KEYWORDS,
     "implied_vol(price, forward, strike, expiry, discount, is_call)\n--\n\n"
     "Black implied volatilities of discounted call (is_call True) and put prices, elementwise as black_price. "
     "0 at the intrinsic value, inf at the upper bound (forward for a call, strike for a put, discounted); NaN "
     "outside those bounds, above intrinsic at zero expiry, and for a non-positive forward, strike or discount, a "
     "negative expiry or a non-finite input. Returns a new float64 array."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 gives the module no per-module state, which is why InternalError and the initialised
// flag are process globals.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_tamrix", "basic", 0, methods, nullptr, nullptr, nullptr, nullptr};

// Set only after initialisation succeeds; any later call of PyInit__tamrix in the same process is
// refused.
bool initialised = false;

}  // namespace

}  // namespace tamrix_basic

PyMODINIT_FUNC PyInit__tamrix() {
    using namespace tamrix_basic;
    // A second initialisation in the process, for example after _tamrix was removed from
    // sys.modules, fails with ImportError.
    if (initialised) {
        PyErr_SetString(PyExc_ImportError, "_tamrix may be initialised only once per process");
        return nullptr;
    }
    // NumPy's C API and the main thread are set up before the module object exists, so failing
    // here leaves nothing to release.
    if (!tamrix::python_module::import_numpy()) return nullptr;
    if (!tamrix::python_module::remember_main_thread()) return nullptr;
    PyObject* m = PyModule_Create(&module_def);
    if (!m) return nullptr;
    // The type is created only when an earlier failed attempt did not already create it; because
    // initialised stays false after a failure, a retried import reuses it.
    if (!internal_error_type) {
        internal_error_type = PyErr_NewExceptionWithDoc(
            "_tamrix.InternalError", "A violated internal invariant of the engine.", PyExc_BaseException, nullptr);
        if (!internal_error_type) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    // The global keeps its own reference, so an extra one is added for PyModule_AddObject to take.
    Py_INCREF(internal_error_type);
    if (PyModule_AddObject(m, "InternalError", internal_error_type) < 0) {  // steals only on success
        // On failure nothing was taken, so the extra reference is dropped by hand.
        Py_DECREF(internal_error_type);
        Py_DECREF(m);
        return nullptr;
    }
    if (!tamrix::python_module::add_error_types(m)) {
        Py_DECREF(m);
        return nullptr;
    }
    // PyType_Ready must finish before the type is exposed. PyModule_AddObjectRef adds its own
    // reference, so the static type needs no separate increment.
    if (PyType_Ready(&timetable_type) < 0 || PyModule_AddObjectRef(m, "TimeTable", reinterpret_cast<PyObject*>(&timetable_type)) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    // Reached only when every step succeeded; any earlier failure returns null with the flag still
    // false.
    initialised = true;
    return m;
}
