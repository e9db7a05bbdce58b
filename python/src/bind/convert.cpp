/*
 * Turns Python arguments into C++ values, mostly by running the interpreter's own conversion and
 * then looking for a pending error. Failures leave through reraise_for_argument, directly or by
 * way of raise_wrong_type, and the Python error is set before that call. str_view differs: it
 * reports failure by its result alone.
 */
#include "bind/convert.hpp"

#include <fmt/format.h>

#include <cstring>

#include "bind/error.hpp"

namespace kavora::py::bind {

namespace {
// Sets TypeError(message) as the pending error without throwing.
void set_type_error(std::string_view message) {
  // raise_type_error sets the error and also throws; swallowing ErrorSet leaves just the pending
  // error, so the caller can add the argument note before throwing.
  try {
    raise_type_error(message);
  } catch (const ErrorSet&) {
  }
}
}  // namespace

void raise_wrong_type(PyObject* obj, const char* expected, const char* name) {
  if (obj == Py_None) {
    set_type_error(fmt::format("'None' is not an instance of '{}'", expected));
  } else {
    std::string got;
    if (!type_name(obj, got)) got = "<unknown>";
    set_type_error(fmt::format("'{}' object is not an instance of '{}'", got, expected));
  }
  reraise_for_argument(name);
}

double to_f64(PyObject* obj, const char* name) {
  double x = PyFloat_AsDouble(obj);
  // -1.0 is also a valid result, so only a pending error marks failure: the float -1.0 is returned
  // as is.
  if (x == -1.0 && PyErr_Occurred()) reraise_for_argument(name);
  return x;
}

std::int64_t to_i64(PyObject* obj, const char* name) {
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) reraise_for_argument(name);
  return static_cast<std::int64_t>(v);
}

std::uint64_t to_u64(PyObject* obj, const char* name) {
  // PyLong_AsUnsignedLongLong does not apply __index__ itself, so it is done first. An int of -1
  // then raises OverflowError, while 18446744073709551615 equals the failure value but passes
  // because no error is pending.
  PyObject* idx = PyNumber_Index(obj);
  if (!idx) reraise_for_argument(name);
  Ref i = Ref::steal(idx);
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) reraise_for_argument(name);
  return static_cast<std::uint64_t>(v);
}

bool str_view(PyObject* obj, std::string_view& out) noexcept {
  if (!PyUnicode_Check(obj)) return false;
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) {
    // A lone surrogate such as U+D800 has no UTF-8 form; its error is cleared so that false leaves
    // nothing pending.
    PyErr_Clear();
    return false;
  }
  out = std::string_view(s, static_cast<std::size_t>(len));
  return true;
}

std::string_view to_str(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) raise_wrong_type(obj, "str", name);
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) reraise_for_argument(name);
  return std::string_view(s, static_cast<std::size_t>(len));
}

bool to_bool(PyObject* obj, const char* name) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  const char* tn = Py_TYPE(obj)->tp_name;
  if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
    int r = PyObject_IsTrue(obj);
    if (r < 0) reraise_for_argument(name);
    return r != 0;
  }
  raise_wrong_type(obj, "bool", name);
}

std::vector<Ref> to_list(PyObject* obj, const char* name) {
  if (PyUnicode_Check(obj)) {
    set_type_error("Can't extract `str` to `Vec`");
    reraise_for_argument(name);
  }
  // PySequence_Fast accepts any iterable, so this check is what refuses sets and generators.
  if (!PySequence_Check(obj)) raise_wrong_type(obj, "Sequence", name);
  PyObject* fast = PySequence_Fast(obj, "expected a sequence");
  if (!fast) reraise_for_argument(name);
  Ref seq = Ref::steal(fast);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  std::vector<Ref> out;
  out.reserve(static_cast<std::size_t>(n));
  PyObject** items = PySequence_Fast_ITEMS(fast);
  // Each item gets its own reference because seq, possibly their last holder, is released on
  // return.
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(Ref::borrow(items[i]));
  return out;
}

std::vector<std::string> to_str_list(PyObject* obj, const char* name) {
  std::vector<Ref> items = to_list(obj, name);
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const Ref& item : items) {
    if (!PyUnicode_Check(item.get())) raise_wrong_type(item.get(), "str", name);
    out.emplace_back(to_str(item.get(), name));
  }
  return out;
}

}  // namespace kavora::py::bind
