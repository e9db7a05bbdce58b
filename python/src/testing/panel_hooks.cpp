// kavora._testing hooks over the panel readings, which only a pooled sweep
// or a fit would otherwise make: a PanelShrinkage, a DemeanedScore and a
// PanelBreadth from given fields, and the member-winners dict.
#include <optional>
#include <string>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "research/panel_readings.hpp"
#include "spec/json_bridge.hpp"
#include "testing/hooks.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace panel_hooks_detail {

// Lets Python tests set the figures of a panel reading by hand and get the wrapped object back.
// Each hook pairs a Params table with a function: fast() sorts positional and keyword arguments
// into slots, the function converts the slots to C++ values, and a py::panels call makes the
// Python result. Slot numbers follow the order of names in the table, so reordering the names
// means renumbering the reads. No state is kept between calls.
constexpr bind::Params<7> kShrinkage{"panel_shrinkage",
                                     {"disagreement", "row_variance", "interaction_variance", "support", "cells",
                                      "residual_variance", "balanced"},
                                     3};

// panel_shrinkage(disagreement, row_variance, interaction_variance, support=0.0, cells=0,
// residual_variance=None, balanced=False)
Ref panel_shrinkage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kShrinkage.fast(args, nargs, kwnames);
  ::kavora::research::PanelShrinkage s;
  // The argument is required, so this test is about an explicit None, which leaves the member as
  // PanelShrinkage initialises it.
  if (a.given(0)) s.disagreement = bind::to_f64(a[0], "disagreement");
  s.row_variance = bind::to_f64(a[1], "row_variance");
  s.interaction_variance = bind::to_f64(a[2], "interaction_variance");
  // The defaults in the signature text are not applied here. An omitted argument keeps the
  // struct's own initial value, so a change to either must be matched in the other.
  if (a.given(3)) s.support = bind::to_f64(a[3], "support");
  if (a.given(4)) s.cells = bind::to_u64(a[4], "cells");
  if (a.given(5)) s.residual_variance = bind::to_f64(a[5], "residual_variance");
  if (a.given(6)) s.balanced = bind::to_bool(a[6], "balanced");
  return py::panels::wrap_shrinkage(s);
}

constexpr bind::Params<4> kDemeaned{"demeaned_score", {"mean", "std", "defined", "members"}, 4};

// demeaned_score(mean, std, defined, members); None for mean or std is an absent figure.
Ref demeaned_score(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kDemeaned.fast(args, nargs, kwnames);
  ::kavora::research::DemeanedScore d;
  // All four arguments must be passed, so absence is written out: demeaned_score(None, None, 0, 3)
  // sets defined to 0 and members to 3 and leaves mean and std untouched.
  if (a.given(0)) d.mean = bind::to_f64(a[0], "mean");
  if (a.given(1)) d.std = bind::to_f64(a[1], "std");
  d.defined = bind::to_u64(a[2], "defined");
  d.members = bind::to_u64(a[3], "members");
  return py::panels::wrap_demeaned(d);
}

constexpr bind::Params<3> kBreadth{"panel_breadth", {"mean_correlation", "members", "pairs"}, 3};

// panel_breadth(mean_correlation, members, pairs): the engine's reading of those figures.
Ref panel_breadth(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kBreadth.fast(args, nargs, kwnames);
  // Unlike the two hooks above, this one sets no fields itself: breadth_reading makes the reading
  // from the three figures, so a test sees the engine's own result.
  return py::panels::wrap_breadth(::kavora::research::breadth_reading(bind::to_f64(a[0], "mean_correlation"),
                                                                      bind::to_u64(a[1], "members"),
                                                                      bind::to_u64(a[2], "pairs")));
}

constexpr bind::Params<2> kWinners{"winners_to_py", {"columns", "winners"}, 2};

// winners_to_py(columns, [(member, [value or None, ...]), ...])
Ref winners(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kWinners.fast(args, nargs, kwnames);
  const std::vector<std::string> columns = bind::to_str_list(a[0], "columns");
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<Json>>> values;
  for (const Ref& w : bind::to_list(a[1], "winners")) {
    const std::vector<Ref> pair = bind::to_list(w.get(), "winners");
    // The length check comes before pair[0] and pair[1] are read, so a tuple that is too short
    // raises ValueError instead of being indexed past its end.
    if (pair.size() != 2) bind::raise_value_error("a winner is a (member, values) pair");
    names.emplace_back(bind::to_str(pair[0].get(), "winners"));
    // The row is opened before its values are read and filled through back(), which keeps names
    // and values in step. A member with an empty list still gets an empty row.
    values.emplace_back();
    for (const Ref& v : bind::to_list(pair[1].get(), "winners")) {
      // None becomes an empty optional, not a JSON null, so [("a", [1, None])] yields one row
      // holding 1 and an absent value.
      if (v.get() == Py_None)
        values.back().emplace_back();
      else
        values.back().emplace_back(py::spec::py_to_json(v.get()));
    }
  }
  std::vector<py::panels::WinnerView> views;
  // Views are made only once both vectors are complete, because a growing vector can move its
  // elements and leave anything referring to them dangling.
  for (std::size_t i = 0; i < names.size(); ++i) views.push_back({names[i], values[i]});
  return py::panels::winners_to_py(columns, views);
}

PyMethodDef functions[] = {
    bind::fast_method<panel_shrinkage>(
        "panel_shrinkage",
        "panel_shrinkage(disagreement, row_variance, interaction_variance, support=0.0, cells=0, "
        "residual_variance=None, balanced=False)\n--\n\n"),
    bind::fast_method<demeaned_score>("demeaned_score", "demeaned_score(mean, std, defined, members)\n--\n\n"),
    bind::fast_method<panel_breadth>("panel_breadth", "panel_breadth(mean_correlation, members, pairs)\n--\n\n"),
    bind::fast_method<winners>("winners_to_py", "winners_to_py(columns, winners)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace panel_hooks_detail

void fill_panel_hooks(PyObject* module) { add_hooks(module, panel_hooks_detail::functions); }

}  // namespace kavora::py::testing
