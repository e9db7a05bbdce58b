#pragma once
// Argument parsing for fast-call entry points and for tp_new.
//
// A Signature names the parameters in order; the first `required` must be
// given, the first `positional` may be given by position (the rest are
// keyword-only). Every parameter may be given by keyword. Missing optional
// parameters come back as null.
#include <array>
#include <cstddef>
#include <initializer_list>

#include "bind/ref.hpp"

namespace kavora::py::bind {

struct Signature {
  const char* name;  // as shown in messages, e.g. "Snapshot.push"
  const char* const* params;
  std::size_t count;
  std::size_t required;
  std::size_t positional;
};

void parse_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
void parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// The parsed arguments of one call (borrowed references, null when absent).
template <std::size_t N>
struct Args {
  std::array<PyObject*, N> v{};
  PyObject* operator[](std::size_t i) const noexcept { return v[i]; }
  // Absent or None.
  bool given(std::size_t i) const noexcept { return v[i] && v[i] != Py_None; }
};

template <std::size_t N>
struct Params {
  const char* name;
  std::array<const char*, N> params;
  std::size_t required;
  std::size_t positional = N;

  Signature sig() const noexcept { return Signature{name, params.data(), N, required, positional}; }
  Args<N> fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    Args<N> a;
    parse_fast(sig(), args, nargs, kwnames, a.v.data());
    return a;
  }
  // The argument of a one-parameter call: a lone positional argument is
  // taken as it is (the call of every per-row loop), anything else matched.
  PyObject* one(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const requires(N == 1) {
    if (kwnames == nullptr && PyVectorcall_NARGS(nargs) == 1) [[likely]]
      return args[0];
    return fast(args, nargs, kwnames)[0];
  }
  Args<N> tuple(PyObject* args, PyObject* kwargs) const {
    Args<N> a;
    parse_tuple(sig(), args, kwargs, a.v.data());
    return a;
  }
};

// A callable that takes no arguments at all, given them anyway.
void expect_no_args(const char* name, PyObject* args, PyObject* kwargs);

}  // namespace kavora::py::bind
