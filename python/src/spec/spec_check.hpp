#pragma once
// check_spec: a strategy document checked with its placeholders unbound,
// reported as a SpecCheck holding one SpecHole per open placeholder.
#include "bind/box.hpp"

namespace kavora::py::spec {

PyTypeObject* spec_check_type();
PyTypeObject* spec_hole_type();

extern PyMethodDef check_spec_def;

}  // namespace kavora::py::spec
