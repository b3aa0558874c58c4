/*
 * Keeps a thread's first interruption aside from where the engine meets it until the module call
 * ends. Each InterruptScope saves the enclosing scope's slot and starts empty; keep_if_interrupt,
 * discard_error and SignalCheck fill the slot only while it is empty, and raise_kept hands it to
 * Python as the pending exception. SignalCheck runs handlers only on the thread that
 * remember_main_thread recorded.
 */
#include "python_module/interrupt.hpp"

#include <pythread.h>

#include "python_module/gil.hpp"
#include "python_module/pyref.hpp"

namespace tamrix::python_module {

namespace {

using Kept = KeptException;

// The interruption that ends this thread's current module call.
thread_local Kept kept;

// Set once by remember_main_thread and read by every thread, unlike the thread_local slot above.
unsigned long main_thread_ident = 0;
bool main_thread_known = false;

// Releases the three references and empties the slot, so that a later interruption can be kept.
void drop(Kept& k) {
    Py_XDECREF(k.type);
    Py_XDECREF(k.value);
    Py_XDECREF(k.tb);
    k = {};
}

}  // namespace

bool remember_main_thread() {
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
    PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    if (!ident) return false;
    main_thread_ident = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) return false;
    main_thread_known = true;
    return true;
}

InterruptScope::InterruptScope() : outer_(kept) { kept = {}; }

// An interruption kept but never raised is released here, then the enclosing call's slot comes
// back.
InterruptScope::~InterruptScope() {
    drop(kept);
    kept = outer_;
}

bool InterruptScope::raise_kept() {
    if (!kept.type) return false;
    // PyErr_Restore takes over the three references, so the slot is emptied without releasing
    // them.
    PyErr_Restore(kept.type, kept.value, kept.tb);
    kept = {};
    return true;
}

void keep_if_interrupt(PyObject* type, PyObject* value, PyObject* tb) {
    const bool interrupt = type && (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) ||
                                    PyErr_GivenExceptionMatches(type, PyExc_SystemExit));
    // Only the first interruption is kept; a later one falls through and is released like any
    // other error.
    if (interrupt && !kept.type) {
        kept = {type, value, tb};
        return;
    }
    // Since 3.12 a raised exception carries its traceback, whose frames hold the
    // caller's arguments: detach it, as before 3.12, in case the exception
    // object outlives this call (a phrase raising one stored instance).
    if (value && PyExceptionInstance_Check(value)) PyException_SetTraceback(value, Py_None);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

void discard_error() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    keep_if_interrupt(type, value, tb);
}

SignalCheck::SignalCheck() : main_thread_(main_thread_known && PyThread_get_thread_ident() == main_thread_ident) {}

bool SignalCheck::cancelled() {
    if (!main_thread_) return false;
    HoldGil gil;
    // A nonzero result means a handler raised: the fetch clears it, and it is kept unless the slot
    // already holds one.
    if (PyErr_CheckSignals() == 0) return false;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    Kept raised{type, value, tb};
    if (!kept.type) kept = raised;
    else drop(raised);
    return true;
}

}  // namespace tamrix::python_module
