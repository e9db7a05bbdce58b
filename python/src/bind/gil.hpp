#pragma once
// Scopes that give the interpreter lock up and take it back.
#include "bind/python.hpp"

namespace kavora::py::bind {

// Releases the lock held by this thread for the scope; takes it back on
// exit, also when an exception leaves the scope.
class GilRelease {
 public:
  GilRelease() noexcept : ts_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(ts_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* ts_;
};

// Takes the lock for the scope from any thread, whether or not it has a
// thread state of its own, and gives it back on exit.
class GilEnsure {
 public:
  GilEnsure() noexcept : state_(PyGILState_Ensure()) {}
  ~GilEnsure() { PyGILState_Release(state_); }
  GilEnsure(const GilEnsure&) = delete;
  GilEnsure& operator=(const GilEnsure&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace kavora::py::bind
