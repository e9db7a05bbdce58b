/*
 * Matches the arguments of a Python call to the parameter slots of a Signature. Both parsers
 * follow one order: refuse surplus positionals, fill the slots by position and null the rest,
 * place the keywords, then look for missing required ones. A null slot means not given, so the
 * slots must be set before keywords are placed. The caller provides sig.count slots and receives
 * borrowed references.
 */
#include "bind/args.hpp"

#include <fmt/format.h>

#include <string>

#include "bind/error.hpp"

namespace kavora::py::bind {

namespace {

const char* plural(std::size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// With one required and three positional parameters, four arguments give "takes from 1 to 3
// positional arguments but 4 were given".
[[noreturn]] void too_many_positional(const Signature& sig, std::size_t given) {
  std::string takes =
      sig.required == sig.positional
          ? fmt::format("{} positional {}", sig.positional, plural(sig.positional, "argument", "arguments"))
          : fmt::format("from {} to {} positional arguments", sig.required, sig.positional);
  raise_type_error(fmt::format("{}() takes {} but {} {} given", sig.name, takes, given, plural(given, "was", "were")));
}

std::size_t find_param(const Signature& sig, PyObject* key) {
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) return i;
  }
  // The count serves as the not-found mark, since valid indices stop just below it.
  return sig.count;
}

void place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) raise_type_error(fmt::format("{}() keywords must be strings", sig.name));
  std::size_t i = find_param(sig, key);
  if (PyErr_Occurred()) throw_error_set();
  // This test must precede the access to out[i], which would otherwise reach past the last slot.
  if (i == sig.count) {
    // %U inserts the key as a Python string, so names outside ASCII appear intact.
    Ref msg = check(PyUnicode_FromFormat("%s() got an unexpected keyword argument '%U'", sig.name, key));
    PyErr_SetObject(PyExc_TypeError, msg.get());
    throw_error_set();
  }
  if (out[i]) raise_type_error(fmt::format("{}() got multiple values for argument '{}'", sig.name, sig.params[i]));
  out[i] = value;
}

void check_required(const Signature& sig, PyObject** out) {
  std::string names;
  std::size_t missing = 0;
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!out[i]) ++missing;
  if (missing == 0) return;
  // The separators depend on the total, hence the count before this second pass: two names read
  // 'a' and 'b', three read 'a', 'b', and 'c'.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i]) continue;
    ++seen;
    if (seen > 1) names += seen == missing ? (missing == 2 ? " and " : ", and ") : ", ";
    names += fmt::format("'{}'", sig.params[i]);
  }
  raise_type_error(fmt::format("{}() missing {} required positional {}: {}", sig.name, missing,
                               plural(missing, "argument", "arguments"), names));
}

}  // namespace

void parse_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
  // The raw count may carry the vectorcall offset flag in its top bit, which the macro removes.
  const auto n = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  if (n > sig.positional) too_many_positional(sig, n);
  for (std::size_t i = 0; i < sig.count; ++i) out[i] = i < n ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    // Keyword values follow the positionals in args, in the order of kwnames.
    for (Py_ssize_t k = 0; k < nk; ++k) place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[n + k], out);
  }
  check_required(sig, out);
}

void parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const auto n = static_cast<std::size_t>(args ? PyTuple_GET_SIZE(args) : 0);
  if (n > sig.positional) too_many_positional(sig, n);
  for (std::size_t i = 0; i < sig.count; ++i)
    out[i] = i < n ? PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)) : nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, key, value, out);
  }
  check_required(sig, out);
}

void expect_no_args(const char* name, PyObject* args, PyObject* kwargs) {
  // With no parameters, any positional is surplus and any keyword unknown, so the null params and
  // out are never dereferenced.
  Signature sig{name, nullptr, 0, 0, 0};
  parse_tuple(sig, args, kwargs, nullptr);
}

}  // namespace kavora::py::bind
