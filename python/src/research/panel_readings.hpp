#pragma once
// The read-only readings of a panel's two-way layout of scores:
// PanelDecomposition (a fit and the table it came from), PanelShrinkage
// (how much of the spread between members is genuine disagreement),
// PanelBreadth (how many independent members a panel is worth) and
// DemeanedScore (one row's cross-member score without the member level);
// and the member-winners dict the result classes share.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bind/box.hpp"
#include "research/pooled_metric.hpp"
#include "research/shrinkage.hpp"
#include "util/json.hpp"

namespace kavora::py::panels {

namespace engine = ::kavora::research;

PyTypeObject* panel_shrinkage_type();
PyTypeObject* panel_decomposition_type();
PyTypeObject* panel_breadth_type();
PyTypeObject* demeaned_score_type();

// New reading objects.
bind::Ref wrap_shrinkage(const engine::PanelShrinkage& s);
// Takes the fit and a copy of the table it was fitted from.
bind::Ref wrap_decomposition(engine::Decomposition d, engine::ScoreTable table);
bind::Ref wrap_breadth(const engine::PanelBreadth& b);
// An absent mean or deviation (a row without demeaned cells) reads NaN.
bind::Ref wrap_demeaned(const engine::DemeanedScore& d);

// The verdict on a disagreement, and whether the swept parameter moves the
// metric at all.
bool parameter_matters(const engine::PanelShrinkage& s);
std::string verdict(const engine::PanelShrinkage& s);

// {member: {column: value}} for winners in list order; each inner dict keys
// column i to value i (None when absent) over the shorter of the two lists.
struct WinnerView {
  std::string_view member;
  std::span<const std::optional<Json>> values;
};
bind::Ref winners_to_py(std::span<const std::string> columns, std::span<const WinnerView> winners);

}  // namespace kavora::py::panels
