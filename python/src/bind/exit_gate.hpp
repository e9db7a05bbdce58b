#pragma once
// Interpreter exit and threads that give the interpreter lock up.
//
// Once the interpreter has started to finalize, a thread that asks for the
// lock back is ended by the interpreter on the spot (pthread_exit). Ending
// a thread that way unwinds the C++ frames above it, which hold Python
// references, borrows of module objects and locks, all without the lock.
// So the module closes a gate just before finalization starts (an atexit
// callback: every thread is still alive and the interpreter intact then),
// and every place of the module that takes the lock back passes the gate
// first: once it is closed, the thread stops there for good instead, and the
// process ends around it with the interpreter's own status.
//
// Closing waits (with the lock released) for the threads that passed the
// gate and are still waiting for the lock, so that none of them is waiting
// when finalization starts.
//
// A thread that holds the lock and runs Python code from the module's
// frames (a DataFrame's column read, say) may still be ended there; the
// unwinding then passes those frames without the lock, so once the gate is
// closed a reference is released only by a thread that holds the lock (the
// others leave theirs to the ending process).
#include <atomic>

#include "bind/python.hpp"

namespace kavora::py::bind {

namespace exit_gate_detail {
extern std::atomic<bool> closed;
}  // namespace exit_gate_detail

// Whether this thread may release a Python reference now.
inline bool may_release() noexcept {
  return !exit_gate_detail::closed.load(std::memory_order_relaxed) || PyGILState_Check() != 0;
}

// Before taking the lock back: returns when the gate is open (the thread
// is then counted until lock_taken()), never once it is closed.
void before_taking_lock() noexcept;
// After the lock was taken back.
void lock_taken() noexcept;

// Registers the gate's closing with the interpreter's atexit callbacks.
// Called once by the module's execution step.
void register_exit_gate();

}  // namespace kavora::py::bind
