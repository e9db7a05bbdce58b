/*
 * Creates heap types from specs, throwing on failure before the second overload can write its
 * vectorcall slot through a null pointer.
 */
#include "bind/box.hpp"

namespace kavora::py::bind {

PyObject* make_heap_type(PyType_Spec* spec) {
  PyObject* t = PyType_FromSpec(spec);
  if (!t) throw_error_set();
  return t;
}

PyObject* make_heap_type(PyType_Spec* spec, vectorcallfunc call) {
  PyObject* t = make_heap_type(spec);
  reinterpret_cast<PyTypeObject*>(t)->tp_vectorcall = call;
  return t;
}

}  // namespace kavora::py::bind
