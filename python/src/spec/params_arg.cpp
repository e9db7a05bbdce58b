#include "spec/params_arg.hpp"

#include <string>

#include "bind/convert.hpp"
#include "bind/error.hpp"
#include "spec/json_bridge.hpp"

namespace kavora::py::spec {

kavora::spec::params::ParamMap extract_params(PyObject* params) {
  kavora::spec::params::ParamMap out;
  if (!params || params == Py_None) return out;
  if (!PyDict_Check(params)) bind::raise_type_error("`params` must be a dict[str, Any] (or None)");
  // A snapshot of the items: converting a value may run Python code that
  // changes the dict.
  const bind::Ref items = bind::check(PyDict_Items(params));
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key)) bind::raise_type_error("`params` keys must be strings");
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &len);  // a lone surrogate raises its encoding error
    if (!name) bind::throw_error_set();
    out.insert_or_assign(std::string(name, static_cast<std::size_t>(len)), py_to_json(PyTuple_GET_ITEM(pair, 1)));
  }
  return out;
}

}  // namespace kavora::py::spec
