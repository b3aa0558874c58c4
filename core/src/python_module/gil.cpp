#include "python_module/gil.hpp"

namespace tamrix::python_module {

namespace {

// This thread's state while an AllowThreads scope has released the lock.
thread_local PyThreadState* released = nullptr;

}  // namespace

AllowThreads::AllowThreads() : outer_(released) { released = PyEval_SaveThread(); }

AllowThreads::~AllowThreads() {
    PyThreadState* state = released;
    released = outer_;
    PyEval_RestoreThread(state);
}

HoldGil::HoldGil() : state_(released) {
    if (!state_) return;
    released = nullptr;
    PyEval_RestoreThread(state_);
}

HoldGil::~HoldGil() {
    if (state_) released = PyEval_SaveThread();
}

}  // namespace tamrix::python_module
