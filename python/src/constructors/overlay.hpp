#pragma once
// Module-level overlay-column readers: `get` (typed by the column's declared
// type), `get_real`, `get_bool` and `get_str`.
#include "bind/ref.hpp"

namespace kavora::py::constructors {

extern PyMethodDef get_def, get_real_def, get_bool_def, get_str_def;

}  // namespace kavora::py::constructors
