#pragma once
// The Python classes WalkForwardResult and WalkForwardFold: a finished
// single-stream walk-forward, read-only. Every read converts the stored
// data afresh; the fold objects are made once and shared by every read.
#include "bind/ref.hpp"
#include "research/walkforward.hpp"

namespace kavora::py::research {

PyTypeObject* walkforward_result_type();
PyTypeObject* walkforward_fold_type();

// The Python WalkForwardResult of an engine result (consumed).
bind::Ref walkforward_to_py(kavora::research::WalkForwardResult result);

}  // namespace kavora::py::research
