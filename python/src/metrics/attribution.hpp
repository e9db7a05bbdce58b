#pragma once
// The Python classes Attribution and ChildFill: read-only views of a
// portfolio run's per-child split.
#include "bind/box.hpp"
#include "strategy/strategy.hpp"

namespace kavora::py::pymetrics {

PyTypeObject* attribution_type();
PyTypeObject* child_fill_type();
// A new Attribution holding its own copy of the record.
bind::Ref wrap_attribution(kavora::strategy::Attribution a);

}  // namespace kavora::py::pymetrics
