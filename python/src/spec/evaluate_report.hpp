#pragma once
// evaluate_report: a RunReport reduced to the metrics document, as nested
// dicts, without running anything.
#include "bind/ref.hpp"

namespace kavora::py::spec {

extern PyMethodDef evaluate_report_def;

}  // namespace kavora::py::spec
