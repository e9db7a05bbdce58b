#pragma once
// Owned references to Python objects.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bind/exit_gate.hpp"
#include "bind/python.hpp"

namespace kavora::py::bind {

// Thrown by binding code once a Python error has been set on this thread;
// the entry point that catches it returns the interpreter's error value.
struct ErrorSet {};

[[noreturn]] inline void throw_error_set() { throw ErrorSet{}; }

// An owned (strong) reference; null is the empty state. Destroy only with
// the interpreter lock held (but see may_release in bind/exit_gate.hpp).
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr && may_release()) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept { Py_CLEAR(p_); }

 private:
  PyObject* p_ = nullptr;
};

// A new reference returned by a C API call; null means the call set an error.
inline Ref check(PyObject* p) {
  if (!p) throw_error_set();
  return Ref::steal(p);
}
inline void check_status(int rc) {
  if (rc < 0) throw_error_set();
}

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref py_bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref py_float(double x) { return check(PyFloat_FromDouble(x)); }
inline Ref py_int(long long v) { return check(PyLong_FromLongLong(v)); }
inline Ref py_uint(unsigned long long v) { return check(PyLong_FromUnsignedLongLong(v)); }
inline Ref py_str(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// A new list of n empty slots (fill every one with list_set), and a tuple of
// the given items.
Ref new_list(Py_ssize_t n);
Ref tuple_of(std::initializer_list<Ref> items);
inline void list_set(PyObject* list, Py_ssize_t i, Ref item) { PyList_SET_ITEM(list, i, item.release()); }
inline void list_append(PyObject* list, const Ref& item) { check_status(PyList_Append(list, item.get())); }
// A new list of Python floats / ints, one per value, in order.
Ref float_list(std::span<const double> values);
Ref uint_list(std::span<const std::uint64_t> values);

// import `name`, then getattr.
Ref import(const char* name);
Ref getattr(PyObject* obj, const char* name);

// The name of the object's type (`__name__`) into `out`; false when it cannot
// be read (the error is discarded).
bool type_name(PyObject* obj, std::string& out);

}  // namespace kavora::py::bind
