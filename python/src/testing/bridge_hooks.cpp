// kavora._testing hooks over the Python-JSON bridges, which only the spec
// front's entry points use: a round trip, the JSON text a value converts
// to, a JSON text as Python data, and an empty metrics document as dicts.
#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "spec/json_bridge.hpp"
#include "spec/metrics/document.hpp"
#include "testing/hooks.hpp"
#include "util/json.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace bridge_hooks_detail {

constexpr bind::Params<1> kValue{"json_round_trip", {"value"}, 1};

// json_round_trip(value) -> json_to_py(py_to_json(value))
Ref json_round_trip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kValue.fast(args, nargs, kwnames);
  return py::spec::json_to_py(py::spec::py_to_json(a[0]));
}

constexpr bind::Params<1> kText{"json_text", {"value"}, 1};

// json_text(value) -> the compact JSON text of py_to_json(value)
Ref json_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kText.fast(args, nargs, kwnames);
  return bind::py_str(json::compact(py::spec::py_to_json(a[0])));
}

constexpr bind::Params<1> kParse{"json_to_py", {"text"}, 1};

// json_to_py(text) -> json_to_py of the parsed text
Ref json_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kParse.fast(args, nargs, kwnames);
  auto j = json::parse(bind::to_str(a[0], "text"));
  if (!j) bind::raise_value_error(j.error());
  return py::spec::json_to_py(*j);
}

// empty_metrics_to_py() -> metrics_to_py of a document with no figures
Ref empty_metrics(PyObject*) { return py::spec::metrics_to_py(kavora::spec::Metrics{}); }

PyMethodDef functions[] = {
    bind::fast_method<json_round_trip>("json_round_trip", "json_round_trip(value)\n--\n\nPython -> JSON -> Python."),
    bind::fast_method<json_text>("json_text", "json_text(value)\n--\n\nThe JSON text a Python value converts to."),
    bind::fast_method<json_parse>("json_to_py", "json_to_py(text)\n--\n\nA JSON text as Python data."),
    bind::noargs_method<empty_metrics>("empty_metrics_to_py",
                                       "empty_metrics_to_py()\n--\n\nAn empty metrics document as dicts."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace bridge_hooks_detail

void fill_bridge_hooks(PyObject* module) { add_hooks(module, bridge_hooks_detail::functions); }

}  // namespace kavora::py::testing
