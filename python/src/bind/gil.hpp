#pragma once
// Scopes that give the interpreter lock up and take it back. Taking it back
// passes the exit gate first (bind/exit_gate.hpp): a thread that would take
// it once the interpreter exits stops there instead.
#include "bind/exit_gate.hpp"
#include "bind/python.hpp"

namespace kavora::py::bind {

// Takes the lock back with the thread state `ts` had when it was given up.
inline void restore_thread(PyThreadState* ts) noexcept {
  before_taking_lock();
  PyEval_RestoreThread(ts);
  lock_taken();
}

// Releases the lock held by this thread for the scope; takes it back on
// exit, also when an exception leaves the scope.
class GilRelease {
 public:
  GilRelease() noexcept : ts_(PyEval_SaveThread()) {}
  ~GilRelease() { restore_thread(ts_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* ts_;
};

// Takes the lock for the scope from any thread, whether or not it has a
// thread state of its own, and gives it back on exit.
class GilEnsure {
 public:
  GilEnsure() noexcept : state_(ensure()) {}
  ~GilEnsure() { PyGILState_Release(state_); }
  GilEnsure(const GilEnsure&) = delete;
  GilEnsure& operator=(const GilEnsure&) = delete;

 private:
  static PyGILState_STATE ensure() noexcept {
    // A thread that holds the lock already takes nothing: it must not stop
    // at the gate with the lock in hand.
    if (PyGILState_Check() != 0) return PyGILState_Ensure();
    before_taking_lock();
    const PyGILState_STATE s = PyGILState_Ensure();
    lock_taken();
    return s;
  }
  PyGILState_STATE state_;
};

}  // namespace kavora::py::bind
