#pragma once
// Entry points: the C signatures the interpreter calls, wrapping C++ code
// that returns owned references and throws on failure. Nothing thrown
// crosses into the interpreter: every wrapper maps the exception onto the
// Python error state (set_error_from_current_exception). The one exception
// let through is the unwinding of a thread the interpreter ends while it
// exits: it must pass every frame up to the thread's start, so the wrappers
// are not noexcept.
#include <cxxabi.h>

#include "bind/error.hpp"
#include "bind/ref.hpp"

namespace kavora::py::bind {

template <class F>
PyObject* guard(F&& f) {
  try {
    return f().release();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class R, class F>
R guard_value(F&& f, R failed) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return failed;
  }
}

using FastFn = Ref (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using UnaryFn = Ref (*)(PyObject* self);
using BinaryFn = Ref (*)(PyObject* self, PyObject* other);
using NewFn = Ref (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
using CallNewFn = Ref (*)(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using CompareFn = Ref (*)(PyObject* self, PyObject* other, int op);
using HashFn = Py_hash_t (*)(PyObject* self);
using LenFn = Py_ssize_t (*)(PyObject* self);
using ContainsFn = bool (*)(PyObject* self, PyObject* item);
using AssignFn = void (*)(PyObject* self, PyObject* key, PyObject* value);

template <FastFn F>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] { return F(self, args, nargs, kwnames); });
}
template <UnaryFn F>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard([&] { return F(self); });
}
template <UnaryFn F>
PyObject* unary_entry(PyObject* self) {
  return guard([&] { return F(self); });
}
template <UnaryFn F>
PyObject* getter_entry(PyObject* self, void*) {
  return guard([&] { return F(self); });
}
template <BinaryFn F>
PyObject* binary_entry(PyObject* self, PyObject* other) {
  return guard([&] { return F(self, other); });
}
template <NewFn F>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] { return F(type, args, kwargs); });
}
// A class's vectorcall: the class called with its arguments in place.
template <CallNewFn F>
PyObject* call_new_entry(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return guard([&] { return F(reinterpret_cast<PyTypeObject*>(type), args, PyVectorcall_NARGS(nargsf), kwnames); });
}
template <CompareFn F>
PyObject* compare_entry(PyObject* self, PyObject* other, int op) {
  return guard([&] { return F(self, other, op); });
}
template <HashFn F>
Py_hash_t hash_entry(PyObject* self) {
  return guard_value<Py_hash_t>([&] { return F(self); }, -1);
}
template <LenFn F>
Py_ssize_t len_entry(PyObject* self) {
  return guard_value<Py_ssize_t>([&] { return F(self); }, -1);
}
template <ContainsFn F>
int contains_entry(PyObject* self, PyObject* item) {
  return guard_value<int>([&] { return F(self, item) ? 1 : 0; }, -1);
}
template <AssignFn F>
int assign_entry(PyObject* self, PyObject* key, PyObject* value) {
  return guard_value<int>(
      [&] {
        F(self, key, value);
        return 0;
      },
      -1);
}

// Method table rows. `doc` starts with the text signature: "name($self, a)\n--\n\n...".
template <FastFn F>
constexpr PyMethodDef fast_method(const char* name, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<F>)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}
template <UnaryFn F>
constexpr PyMethodDef noargs_method(const char* name, const char* doc) {
  return PyMethodDef{name, &noargs_entry<F>, METH_NOARGS, doc};
}

// A slot pointer as PyType_Slot wants it.
template <class P>
void* slot(P p) {
  return reinterpret_cast<void*>(p);
}

// NotImplemented, for comparisons the class does not support.
inline Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }

}  // namespace kavora::py::bind
