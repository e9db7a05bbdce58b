#pragma once
// The float of one Python sample for an identity-rooted chain.
#include "bind/ref.hpp"

namespace kavora::py::convert {

// The interpreter's float conversion (float, int, bool, objects with a float
// or index hook). A failure's own error is discarded and TypeError "this
// indicator consumes a value stream; pass a float" raised instead.
double extract_real(PyObject* obj);

}  // namespace kavora::py::convert
