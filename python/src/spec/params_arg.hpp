#pragma once
// The `params=` argument of the spec front: the values of a document's
// `!param` placeholders, by name.
#include "bind/ref.hpp"
#include "spec/params/params.hpp"

namespace kavora::py::spec {

// Absent or None gives the empty map; a dict gives one entry per item (a
// str key, the value through py_to_json, whose exception is raised as it
// is). Anything else raises TypeError "`params` must be a dict[str, Any] (or
// None)"; a key that is not a str raises TypeError "`params` keys must be
// strings".
kavora::spec::params::ParamMap extract_params(PyObject* params);

}  // namespace kavora::py::spec
