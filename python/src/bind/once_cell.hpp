#pragma once
// A process-wide cell holding one Python object, built on first use.
//
// The first thread that needs the value builds it; a thread that finds the
// cell being built waits for it with the interpreter lock released (the
// builder needs the lock to build). The value is kept for the life of the
// process.
#include <atomic>
#include <exception>
#include <mutex>

#include "bind/gil.hpp"
#include "bind/python.hpp"

namespace kavora::py::bind {

class OnceCell {
 public:
  // Call with the interpreter lock held; `init` runs with it held and returns
  // a new reference or throws. A failed build leaves the cell empty.
  template <class F>
  PyObject* get(F&& init) {
    if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
    PyThreadState* ts = PyEval_SaveThread();
    try {
      std::call_once(flag_, [&] {
        restore_thread(ts);
        PyObject* v = nullptr;
        try {
          v = init();
        } catch (...) {
          ts = PyEval_SaveThread();
          throw;
        }
        if (PyObject* old = value_.exchange(v, std::memory_order_acq_rel)) Py_DECREF(old);
        ts = PyEval_SaveThread();
      });
    } catch (...) {
      restore_thread(ts);
      throw;
    }
    restore_thread(ts);
    return value_.load(std::memory_order_acquire);
  }

  PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::once_flag flag_;
};

}  // namespace kavora::py::bind
