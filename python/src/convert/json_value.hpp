#pragma once
// JSON values to and from plain Python data: null / None, booleans, ints,
// floats (a non-finite float becomes null), str, lists and tuples as arrays,
// dicts with str keys as objects (a JSON object comes back in key order).
#include "bind/ref.hpp"
#include "util/json.hpp"

namespace kavora::py::convert {

bind::Ref py_from_json(const Json& j);
// TypeError for a value of another type or a dict key that is not a str.
// Nesting deeper than 256 levels is a ValueError. With `keep_non_finite`
// NaN and the infinities stay floats (for callers that hand the numbers on
// to code that judges them itself, never to a JSON writer).
Json json_from_py(PyObject* obj, bool keep_non_finite = false);

}  // namespace kavora::py::convert
