#pragma once
#include <Python.h>

#include "util/cancel.hpp"

namespace tamrix::python_module {

// Interruptions end a module call with the exception itself, not a RuntimeError
// that wraps its text: a KeyboardInterrupt or SystemExit raised in Python code
// that the engine calls, or whatever a signal handler raised. Such an
// exception is kept aside when the engine meets it and raised when the call
// returns, even if the engine had discarded the error (as with set_stat).

// Remembers which thread is the main one: only it runs signal handlers.
// Called once at module initialisation.
bool remember_main_thread();

// An exception as the three references of PyErr_Fetch.
struct KeptException {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
};

// Every module call runs inside one scope; nested calls (a phrase calling the
// module again) keep their own.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
    // If an interruption was kept, makes it the pending exception and returns true.
    bool raise_kept();

private:
    KeptException outer_;
};

// Keeps (type, value, traceback) if it is a KeyboardInterrupt or SystemExit and
// nothing is kept yet; steals the three references either way.
void keep_if_interrupt(PyObject* type, PyObject* value, PyObject* tb);

// Clears the pending exception, keeping it if it is an interruption. Used where
// an error is deliberately discarded.
void discard_error();

// Pending signals, for the engine's long loops: runs the handlers (with the
// lock) on the main thread; a handler's exception stops the work and ends the call.
class SignalCheck final : public util::CancelCheck {
public:
    SignalCheck();
    bool cancelled() override;

private:
    bool main_thread_;
};

}  // namespace tamrix::python_module
