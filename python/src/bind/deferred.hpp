#pragma once
// Deferred releases: a reference to a Python object dropped on a thread
// that does not hold the interpreter lock cannot be released there. It
// waits in a process-wide queue that is emptied the next time binding code
// takes the lock back (apply_deferred_releases).
//
// SharedPyRef holds one strong reference shared by every copy (copies need
// no lock); the last copy to go releases it, at once when its thread holds
// the lock, through the queue otherwise.
#include <memory>

#include "bind/python.hpp"

namespace kavora::py::bind {

// Any thread, with or without the lock: releases `obj` now when this thread
// holds the lock, else queues it.
void release_reference(PyObject* obj) noexcept;
// With the lock held: releases every queued reference.
void apply_deferred_releases() noexcept;
// How many references wait in the queue (for tests).
std::size_t deferred_release_count() noexcept;

class SharedPyRef {
 public:
  SharedPyRef() = default;
  // Takes a new strong reference to `obj` (the lock held).
  static SharedPyRef borrow(PyObject* obj);
  PyObject* get() const noexcept { return p_ ? p_->obj : nullptr; }
  explicit operator bool() const noexcept { return static_cast<bool>(p_); }
  // Whether this copy is the only one: the reference then belongs to the
  // object holding it, which may report it to the garbage collector.
  bool sole() const noexcept { return p_ && p_.use_count() == 1; }
  // This copy as one of its own (a new strong reference; the lock held).
  SharedPyRef own() const { return p_ ? borrow(p_->obj) : SharedPyRef(); }

 private:
  struct Held {
    PyObject* obj;
    explicit Held(PyObject* o) noexcept : obj(o) {}
    ~Held() { release_reference(obj); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
  };
  std::shared_ptr<Held> p_;
};

}  // namespace kavora::py::bind
