/*
 * Turns one Python object into a double; -1.0 counts as failure only when an error is also set.
 */
#include "convert/extract_real.hpp"

#include "bind/error.hpp"

namespace kavora::py::convert {

double extract_real(PyObject* obj) {
  const double x = PyFloat_AsDouble(obj);
  if (x == -1.0 && PyErr_Occurred()) {
    bind::discard_error();
    bind::raise_type_error("this indicator consumes a value stream; pass a float");
  }
  return x;
}

}  // namespace kavora::py::convert
