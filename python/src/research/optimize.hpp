#pragma once
// The module function optimize: a grid sweep of a strategy document's
// `!param` placeholders over one stream of snapshots (or, once they are
// built, a walk-forward or a pooled panel sweep), every argument checked in
// a fixed order before anything runs.
#include "bind/ref.hpp"

namespace kavora::py::research {

extern PyMethodDef optimize_def;

}  // namespace kavora::py::research
