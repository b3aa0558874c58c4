#pragma once
#include <Python.h>

namespace tamrix::python_module {

// Releases the interpreter lock for engine work that touches no Python object,
// so that other threads run meanwhile. Taken back when the scope ends.
class AllowThreads {
public:
    AllowThreads();
    ~AllowThreads();
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* outer_;
};

// Holds the interpreter lock for a call into Python made from engine work:
// takes it back if an AllowThreads scope of this thread released it, and
// releases it again when the scope ends. A no-op while the lock is held.
class HoldGil {
public:
    HoldGil();
    ~HoldGil();
    HoldGil(const HoldGil&) = delete;
    HoldGil& operator=(const HoldGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace tamrix::python_module
