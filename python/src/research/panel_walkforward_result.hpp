#pragma once
// The Python classes PanelWalkForwardResult, PanelFold and MemberComposite:
// a finished pooled walk-forward, read-only. Every read converts the stored
// data afresh; the fold and composite objects are made once and shared by
// every read.
#include "bind/ref.hpp"
#include "research/panel_walkforward.hpp"

namespace kavora::py::research {

PyTypeObject* panel_walkforward_result_type();
PyTypeObject* panel_fold_type();
PyTypeObject* member_composite_type();

// The Python PanelWalkForwardResult of an engine result (consumed).
bind::Ref panel_walkforward_to_py(kavora::research::panel::PanelWalkForward result);

}  // namespace kavora::py::research
