#pragma once
// Python objects to and from the engine's JSON values, and the metrics
// document as nested dicts.
#include "bind/ref.hpp"
#include "util/json.hpp"

namespace kavora::spec {
struct Metrics;
}

namespace kavora::py::spec {

// None, bool, ints that fit 64 bits, floats (non-finite as null), str,
// dict (str keys), list, tuple and any other iterable; TypeError for the
// rest. Nesting is bounded by the interpreter's recursion limit
// (RecursionError), so a container that holds itself ends in an error.
Json py_to_json(PyObject* obj);
// dicts come back in the object's ascending key order.
bind::Ref json_to_py(const Json& j);
bind::Ref metrics_to_py(const kavora::spec::Metrics& m);

}  // namespace kavora::py::spec
