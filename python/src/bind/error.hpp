#pragma once
// Raising Python errors from binding code, holding fetched exceptions, and
// turning whatever a C++ call threw into the interpreter's error state.
#include <exception>
#include <string>
#include <string_view>

#include "bind/ref.hpp"

namespace kavora::py::bind {

// Sets `cls(message)` as the current Python error and throws ErrorSet.
[[noreturn]] void raise(PyObject* cls, std::string_view message);
[[noreturn]] inline void raise_type_error(std::string_view m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value_error(std::string_view m) { raise(PyExc_ValueError, m); }

// An error value that raises itself into Python later: made without touching
// the interpreter (possibly on a thread that does not hold its lock), raised
// on the calling thread once the lock is held again.
class Raisable : public std::exception {
 public:
  virtual void restore() const noexcept = 0;  // sets the Python error
};

// A Python exception taken out of the interpreter's error state. Holds owned
// references; create, move and destroy it with the interpreter lock held.
class FetchedError {
 public:
  FetchedError() = default;
  // Takes the pending error (there must be one).
  static FetchedError fetch() noexcept;
  explicit operator bool() const noexcept { return static_cast<bool>(value_); }
  // Puts the exception back as the pending error; the object becomes empty.
  void restore() noexcept;
  PyObject* value() const noexcept { return value_.get(); }

 private:
  Ref type_, value_, traceback_;
};

// Adds the note "while processing 'name'" to the pending exception (the
// same object, its class, message and arguments untouched) and throws
// ErrorSet: a conversion failure is thus attributed to the argument whose
// value failed. If the note cannot be attached, the exception is raised
// without it.
[[noreturn]] void reraise_for_argument(const char* name);

// Whether the pending error is one that no conversion may swallow, having
// not caused it: anything that is not an Exception (KeyboardInterrupt,
// SystemExit, PanicException), MemoryError, RecursionError and the borrow
// RuntimeError ("Already borrowed", "Already mutably borrowed").
bool pending_error_is_fatal() noexcept;
// Discards the pending error of a failed attempt that has a fallback; an
// error that must not be swallowed stays pending and ErrorSet is thrown.
void discard_error();

// The text of a caught stop's payload: the message of a Stop or of any other
// std::exception, a thrown string or C string; "unknown error" otherwise.
std::string panic_message(const std::exception_ptr& e);

// Maps the exception being handled (call only inside a catch block) onto the
// interpreter's error state: ErrorSet leaves the pending error, a Raisable
// restores itself, std::bad_alloc is MemoryError, a LimitStop (a request
// beyond a fixed limit) and an InputStop (input the operation cannot take)
// are ValueError and anything else - a stop no entry point caught - is
// PanicException with its message.
void set_error_from_current_exception() noexcept;

// PanicException: the class of a stop that escaped an entry point. Derived
// from BaseException so `except Exception` does not swallow it.
PyObject* panic_exception_type();

}  // namespace kavora::py::bind
