/*
 * Builds Python lists and tuples and wraps imports and attribute lookups, so that a failed
 * interpreter call leaves as a thrown ErrorSet; type_name instead clears the error and returns
 * false.
 */
#include "bind/ref.hpp"

namespace kavora::py::bind {

Ref new_list(Py_ssize_t n) { return check(PyList_New(n)); }

Ref tuple_of(std::initializer_list<Ref> items) {
  Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  // The list's items are const, so each is copied to gain a reference of its own, which release
  // then hands to the tuple.
  for (const Ref& item : items) PyTuple_SET_ITEM(t.get(), i++, Ref(item).release());
  return t;
}

Ref float_list(std::span<const double> values) {
  Ref out = new_list(static_cast<Py_ssize_t>(values.size()));
  // If py_float throws midway, out is released with its later slots still null, which a list's
  // deallocation accepts.
  for (std::size_t i = 0; i < values.size(); ++i) list_set(out.get(), static_cast<Py_ssize_t>(i), py_float(values[i]));
  return out;
}

Ref uint_list(std::span<const std::uint64_t> values) {
  Ref out = new_list(static_cast<Py_ssize_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) list_set(out.get(), static_cast<Py_ssize_t>(i), py_uint(values[i]));
  return out;
}

Ref import(const char* name) { return check(PyImport_ImportModule(name)); }

Ref getattr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

bool type_name(PyObject* obj, std::string& out) {
  PyObject* n = PyType_GetName(Py_TYPE(obj));
  if (!n) {
    PyErr_Clear();
    return false;
  }
  Ref name = Ref::steal(n);
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &len);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  // The bytes belong to name, so they are copied before it goes.
  out.assign(s, static_cast<std::size_t>(len));
  return true;
}

}  // namespace kavora::py::bind
