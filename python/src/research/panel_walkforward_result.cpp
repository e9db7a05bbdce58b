/*
 * Turns a finished pooled walk-forward from the engine into three read-only Python classes: the
 * run, its folds and the members' stitched composites. The conversion at the end consumes the
 * engine result, moves its parts into plain structs, boxes each fold and composite as a Python
 * object, and stores references to those in the box of the run. From then on the data is not
 * changed: getters look up the struct behind self and build new Python values from it. Folds and
 * run share one column list, which has to be in place before the first fold is boxed. Each class
 * is described by static tables of getters, slots and flags, from which its type object is made on
 * request.
 */
#include "research/panel_walkforward_result.hpp"

#include <memory>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/box.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "metrics/fill.hpp"
#include "research/panel_readings.hpp"
#include "research/pooled_metric.hpp"
#include "research/walkforward_result.hpp"
#include "spec/json_bridge.hpp"
#include "spec/metrics/names.hpp"
#include "util/text.hpp"

namespace kavora::py::research {

using bind::Ref;
namespace engine_panel = kavora::research::panel;

namespace panel_walkforward_result_detail {

using Columns = std::shared_ptr<const std::vector<std::string>>;
using MemberDocs = std::vector<std::pair<std::string, kavora::spec::Metrics>>;

// What a PanelFold holds. It keeps no reference to the run it came from, so a fold stays usable
// after Python has dropped the result.
struct PanelFoldData {
  // Shared with the run and its other folds. Getters dereference it without a null check, so it
  // must be set before the fold is boxed.
  Columns columns;
  std::uint64_t fold = 0;
  std::pair<std::uint64_t, std::uint64_t> is_range;
  std::pair<std::uint64_t, std::uint64_t> oos_range;
  // Paired with columns by index; an empty optional reads as None in Python.
  std::vector<std::optional<Json>> values;
  MemberDocs metrics_is;
  // May name fewer or other members than metrics_is, since a member can have bars in one window
  // and none in the other.
  MemberDocs metrics_oos;
  // Filled together with is_support from one engine optional, so either both are present or both
  // are empty.
  std::optional<double> is_smoothed;
  std::optional<double> is_support;
  std::optional<kavora::research::PanelShrinkage> shrinkage;
  // Kept as a list of pairs rather than a map, so the members stay in the engine's order up to the
  // Python dict.
  std::vector<std::pair<std::string, std::vector<std::optional<Json>>>> member_winners;
  // A subset of the names in member_winners, in the same order.
  std::vector<std::string> departed;
};

struct CompositeData {
  std::string member;
  std::vector<double> equity;
  std::vector<backtest::Fill> fills;
  kavora::spec::Metrics metrics;
};

// What a PanelWalkForwardResult holds. The folds and composites are owned references to objects
// already boxed, and neither of their structs holds a Ref back, so no reference cycle arises from
// them.
struct PanelResultData {
  std::vector<Ref> folds;
  std::vector<Ref> composites;
  // Each member's name and composite metrics, kept apart from the boxed composites so that
  // pooled() can work on engine data without going through Python objects.
  std::vector<kavora::spec::PanelMetrics> member_results;
  std::vector<std::string> members;
  Columns columns;
  std::vector<std::pair<std::string, std::string>> metric_columns;
  std::uint64_t is_bars = 0;
  std::uint64_t oos_bars = 0;
  std::uint64_t embargo_bars = 0;
  std::uint64_t prefix_skip = 0;
  std::uint64_t axis_len = 0;
  double cash = 0.0;
  std::optional<kavora::research::PanelShrinkage> shrinkage;
  std::optional<kavora::research::PanelBreadth> effective_breadth;
  // A list, not a map, because its order carries meaning: the dict built from it keeps insertion
  // order.
  std::vector<std::pair<std::string, std::uint64_t>> departures;
};

// These three lookups pick the struct by template argument alone. The argument has to match the
// struct boxed for that class, and the reference is good only while self is alive.
const PanelFoldData& pfold_of(PyObject* self) { return bind::value_of<PanelFoldData>(self); }
const CompositeData& composite_of(PyObject* self) { return bind::value_of<CompositeData>(self); }
const PanelResultData& presult_of(PyObject* self) { return bind::value_of<PanelResultData>(self); }

Ref opt_py_float(const std::optional<double>& x) { return x ? bind::py_float(*x) : bind::none(); }
// Gives (start, end) as stored; for {500, 600} Python sees (500, 600), which is 100 bars because
// the end is exclusive.
Ref span_tuple(const std::pair<std::uint64_t, std::uint64_t>& r) {
  return bind::tuple_of({bind::py_uint(r.first), bind::py_uint(r.second)});
}
// The list is new on each call while its elements are the stored objects. A caller may therefore
// append to or clear the list without changing the result, and r.folds[0] is r.folds[0] stays
// true.
Ref refs_list(const std::vector<Ref>& items) {
  Ref out = bind::new_list(static_cast<Py_ssize_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) bind::list_set(out.get(), static_cast<Py_ssize_t>(i), items[i]);
  return out;
}
// {member: metrics dict}, in list order.
Ref members_to_py(const MemberDocs& docs) {
  Ref out = bind::check(PyDict_New());
  // PyDict_SetItem takes its own references, so the temporary key and value may be released at the
  // end of each statement. Should a name occur twice, the later document replaces the earlier one.
  for (const auto& [name, doc] : docs)
    bind::check_status(PyDict_SetItem(out.get(), bind::py_str(name).get(), spec::metrics_to_py(doc).get()));
  return out;
}

// ---- PanelFold ----

Ref pfold_repr(PyObject* self) {
  // The members part reads out-of-sample over in-sample: with documents for 4 members in-sample
  // and 3 of them out-of-sample it prints members=3/4.
  const PanelFoldData& d = pfold_of(self);
  return bind::py_str(fmt::format("PanelFold(fold={}, is=({}, {}), oos=({}, {}), members={}/{})", d.fold,
                                  d.is_range.first, d.is_range.second, d.oos_range.first, d.oos_range.second,
                                  d.metrics_oos.size(), d.metrics_is.size()));
}
Ref pfold_fold(PyObject* self) { return bind::py_uint(pfold_of(self).fold); }
Ref pfold_is_range(PyObject* self) { return span_tuple(pfold_of(self).is_range); }
Ref pfold_oos_range(PyObject* self) { return span_tuple(pfold_of(self).oos_range); }
Ref pfold_values(PyObject* self) {
  const PanelFoldData& d = pfold_of(self);
  return values_to_py(*d.columns, d.values);
}
Ref pfold_metrics_is(PyObject* self) { return members_to_py(pfold_of(self).metrics_is); }
Ref pfold_metrics_oos(PyObject* self) { return members_to_py(pfold_of(self).metrics_oos); }
// Counted from the documents themselves, as is the out-of-sample count below, so the number cannot
// drift from the dict that metrics_is returns.
Ref pfold_is_support_members(PyObject* self) { return bind::py_uint(pfold_of(self).metrics_is.size()); }
Ref pfold_oos_support_members(PyObject* self) { return bind::py_uint(pfold_of(self).metrics_oos.size()); }
Ref pfold_is_smoothed(PyObject* self) { return opt_py_float(pfold_of(self).is_smoothed); }
Ref pfold_is_support(PyObject* self) { return opt_py_float(pfold_of(self).is_support); }
Ref pfold_shrinkage(PyObject* self) {
  const auto& s = pfold_of(self).shrinkage;
  return s ? panels::wrap_shrinkage(*s) : bind::none();
}
// Builds light views over the stored names and values and lets winners_to_py make the nested dict.
// The views borrow from the box and are used only within this call.
Ref pfold_member_winners(PyObject* self) {
  const PanelFoldData& d = pfold_of(self);
  std::vector<panels::WinnerView> views;
  views.reserve(d.member_winners.size());
  // The binding must stay a reference. Taken by value, name and values would be loop-local copies,
  // and each view would point at freed memory after its iteration.
  for (const auto& [name, values] : d.member_winners) views.push_back(panels::WinnerView{name, values});
  return panels::winners_to_py(*d.columns, views);
}
Ref pfold_departed(PyObject* self) { return str_list_to_py(pfold_of(self).departed); }

// The getter is a template argument, so each one gets its own C entry point and needs no closure
// pointer. The null in the setter position is what makes the attribute read-only in Python.
template <bind::UnaryFn F>
constexpr PyGetSetDef pwf_getter(const char* name, const char* doc) {
  return {name, &bind::getter_entry<F>, nullptr, doc, nullptr};
}

// CPython keeps pointers into this table for as long as the type lives, so it must have static
// storage. The all-null entry ends it; a getter added after that entry would not be seen.
PyGetSetDef pfold_getset[] = {
    pwf_getter<pfold_fold>("fold", "The fold's number, 0 for the first."),
    pwf_getter<pfold_is_range>("is_range", "The in-sample range (start, end) on the shared clock, end exclusive."),
    pwf_getter<pfold_oos_range>("oos_range",
                                "The out-of-sample range (start, end) on the shared clock, after the "
                                "embargo."),
    pwf_getter<pfold_values>("values",
                             "{column: value}: the pooled winner's parameters (None for a column its "
                             "grid point does not hold)."),
    pwf_getter<pfold_metrics_is>("metrics_is",
                                 "{member: metrics document} of the pooled winner in-sample, for the "
                                 "members with bars in the window."),
    pwf_getter<pfold_metrics_oos>("metrics_oos",
                                  "{member: metrics document} out-of-sample, for the members with "
                                  "bars in the window."),
    pwf_getter<pfold_is_support_members>("is_support_members", "How many members `metrics_is` holds."),
    pwf_getter<pfold_oos_support_members>("oos_support_members", "How many members `metrics_oos` holds."),
    pwf_getter<pfold_is_smoothed>("is_smoothed",
                                  "Under `smooth=`, the neighbourhood average of the winner's pooled "
                                  "in-sample key (the value the fold was chosen on); else None."),
    pwf_getter<pfold_is_support>("is_support", "The neighbourhood support behind `is_smoothed`, or None."),
    pwf_getter<pfold_shrinkage>("shrinkage",
                                "Under `shrink=`, this fold's own PanelShrinkage from sub-spans of its "
                                "in-sample window; None when not shrunk or too short to split."),
    pwf_getter<pfold_member_winners>("member_winners",
                                     "{member: {column: value}}: each member's own pick under "
                                     "`shrink=`; {} when not shrunk."),
    pwf_getter<pfold_departed>("departed", "The members whose own pick differed from the pooled winner."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The struct given to box_dealloc must be the one that sizes the box in the spec below, otherwise
// the wrong destructor would run on the memory.
PyType_Slot pfold_slots[] = {
    {Py_tp_doc, const_cast<char*>("One fold of a pooled walk-forward: the pooled winner and each member's "
                                  "documents over the fold's windows.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<PanelFoldData>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<pfold_repr>)},
    {Py_tp_getset, pfold_getset},
    {0, nullptr},
};
// Calling the class from Python raises TypeError because instantiation is disallowed, so instances
// come from make_box with a filled struct. The immutable flag also stops Python code from
// replacing attributes on the type.
PyType_Spec pfold_spec = {"kavora.PanelFold", sizeof(bind::Box<PanelFoldData>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          pfold_slots};
bind::OnceCell pfold_cell;

// ---- MemberComposite ----

Ref composite_repr(PyObject* self) {
  // The bar count is the length of the stitched equity curve, one point per bar of the composite.
  const CompositeData& d = composite_of(self);
  return bind::py_str(fmt::format("MemberComposite(member={}, bars={})", text::debug_str(d.member), d.equity.size()));
}
Ref composite_member(PyObject* self) { return bind::py_str(composite_of(self).member); }
Ref composite_equity(PyObject* self) { return bind::float_list(composite_of(self).equity); }
Ref composite_fills(PyObject* self) { return pymetrics::wrap_fills(composite_of(self).fills); }
Ref composite_metrics(PyObject* self) { return spec::metrics_to_py(composite_of(self).metrics); }

PyGetSetDef composite_getset[] = {
    pwf_getter<composite_member>("member", "The member's name."),
    pwf_getter<composite_equity>("equity", "The member's stitched out-of-sample equity curve."),
    pwf_getter<composite_fills>("fills",
                                "The fills of the member's out-of-sample pieces (Fill), bars counted along "
                                "the composite, each piece taking over flat and, but in the last fold, ending flat; "
                                "each keeps its own units, prices and commissions."),
    pwf_getter<composite_metrics>("metrics", "The metrics document of the member's composite."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot composite_slots[] = {
    {Py_tp_doc, const_cast<char*>("One member's stitched out-of-sample composite of a pooled walk-forward.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<CompositeData>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<composite_repr>)},
    {Py_tp_getset, composite_getset},
    {0, nullptr},
};
// Same flags as PanelFold: no construction from Python and no changes to the type.
PyType_Spec composite_spec = {"kavora.MemberComposite", sizeof(bind::Box<CompositeData>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              composite_slots};
bind::OnceCell composite_cell;

// ---- PanelWalkForwardResult ----

Py_ssize_t presult_len(PyObject* self) { return static_cast<Py_ssize_t>(presult_of(self).folds.size()); }
Ref presult_repr(PyObject* self) {
  const PanelResultData& d = presult_of(self);
  return bind::py_str(fmt::format("PanelWalkForwardResult(folds={}, members={}, is={}, oos={}, embargo={})",
                                  d.folds.size(), d.members.size(), d.is_bars, d.oos_bars, d.embargo_bars));
}
// Iterates over a temporary list of the folds. The iterator holds its own reference to that list,
// so releasing ours on return is harmless.
Ref presult_iter(PyObject* self) { return bind::check(PyObject_GetIter(refs_list(presult_of(self).folds).get())); }
// Leaves the key to a Python list, which brings its indexing rules along: result[-1] is the last
// fold, result[1:3] is a plain list of folds, an index past the end raises IndexError and a key of
// the wrong type raises TypeError.
Ref presult_getitem(PyObject* self, PyObject* key) {
  return bind::check(PyObject_GetItem(refs_list(presult_of(self).folds).get(), key));
}

Ref presult_is_bars(PyObject* self) { return bind::py_uint(presult_of(self).is_bars); }
Ref presult_oos_bars(PyObject* self) { return bind::py_uint(presult_of(self).oos_bars); }
Ref presult_embargo_bars(PyObject* self) { return bind::py_uint(presult_of(self).embargo_bars); }
Ref presult_prefix_skip(PyObject* self) { return bind::py_uint(presult_of(self).prefix_skip); }
Ref presult_axis_len(PyObject* self) { return bind::py_uint(presult_of(self).axis_len); }
Ref presult_members(PyObject* self) { return str_list_to_py(presult_of(self).members); }
Ref presult_columns(PyObject* self) { return str_list_to_py(*presult_of(self).columns); }
Ref presult_metric_columns(PyObject* self) { return str_pairs_to_py(presult_of(self).metric_columns); }
Ref presult_cash(PyObject* self) { return bind::py_float(presult_of(self).cash); }
Ref presult_effective_breadth(PyObject* self) {
  const auto& b = presult_of(self).effective_breadth;
  return b ? panels::wrap_breadth(*b) : bind::none();
}
// Python dicts keep insertion order, so the order of the stored pairs is the order a caller sees
// when iterating.
Ref presult_departures(PyObject* self) {
  Ref out = bind::check(PyDict_New());
  for (const auto& [name, folds] : presult_of(self).departures)
    bind::check_status(PyDict_SetItem(out.get(), bind::py_str(name).get(), bind::py_uint(folds).get()));
  return out;
}
Ref presult_shrinkage(PyObject* self) {
  const auto& s = presult_of(self).shrinkage;
  return s ? panels::wrap_shrinkage(*s) : bind::none();
}
Ref presult_folds(PyObject* self) { return refs_list(presult_of(self).folds); }
Ref presult_composites(PyObject* self) { return refs_list(presult_of(self).composites); }

constexpr bind::Params<1> kPooled{"pooled", {"metric"}, 1};

// Resolves the requested name to a metric key against the first member's document, then pools that
// key over all the members' composites. An unknown name is an error, while a known metric that no
// member defines gives None.
Ref presult_pooled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kPooled.fast(args, nargs, kwnames);
  const std::string_view metric = bind::to_str(a[0], "metric");
  const PanelResultData& d = presult_of(self);
  // Must precede the call to front() below, which is undefined on an empty vector.
  if (d.member_results.empty()) bind::raise_value_error("pooled(): the panel has no members");
  auto resolved = kavora::spec::resolve_metric(metric, d.member_results.front().metrics);
  // Relies on raise_value_error not returning, since the next statement dereferences resolved.
  if (!resolved) bind::raise_value_error("pooled(): " + std::move(resolved).error());
  const auto pooled = kavora::research::pool_metric(d.member_results, resolved->second);
  if (!pooled) return bind::none();
  // For three members of which two define the metric, with values 1.0 and 3.0, the tuple is (2.0,
  // 1.0, 2, 3). The deviation divides by the number of defining members, here 2, not by one less.
  return bind::tuple_of({bind::py_float(pooled->mean), bind::py_float(pooled->std), bind::py_uint(pooled->defined),
                         bind::py_uint(pooled->members)});
}

PyMethodDef presult_methods[] = {
    bind::fast_method<presult_pooled>("pooled",
                                      "pooled($self, metric)\n--\n\n"
                                      "The metric pooled over the members' composites: (mean, std, defined, members),\n"
                                      "the population deviation over the members that define it; None when no\n"
                                      "member does. Raises ValueError \"pooled(): ...\" for an unknown metric."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef presult_getset[] = {
    pwf_getter<presult_is_bars>("is_bars", "The in-sample window length, in bars of the shared clock."),
    pwf_getter<presult_oos_bars>("oos_bars", "The out-of-sample step and window length, in bars."),
    pwf_getter<presult_embargo_bars>("embargo_bars",
                                     "The bars skipped between each in-sample and out-of-sample "
                                     "window."),
    pwf_getter<presult_prefix_skip>("prefix_skip", "The bars of the shared clock skipped for grid-wide readiness."),
    pwf_getter<presult_axis_len>("axis_len", "The length of the shared clock (the union of the members' bar times)."),
    pwf_getter<presult_members>("members", "The member names, in panel order."),
    pwf_getter<presult_columns>("columns", "The parameter columns, sorted by name."),
    pwf_getter<presult_metric_columns>("metric_columns", "The metric columns as (label, key) pairs."),
    pwf_getter<presult_cash>("cash", "The starting cash of every member's runs."),
    pwf_getter<presult_effective_breadth>("effective_breadth",
                                          "The PanelBreadth of the composites' per-bar returns, or None when fewer "
                                          "than two members shared enough history."),
    pwf_getter<presult_departures>("departures",
                                   "{member: folds}: the members that left the pooled winner at least "
                                   "once, most folds first, ties by name."),
    pwf_getter<presult_shrinkage>("shrinkage",
                                  "The run's PanelShrinkage with the folds as replicates (a reading "
                                  "after the fact, not what any fold selected on), or None."),
    pwf_getter<presult_folds>("folds", "The folds (PanelFold), in order."),
    pwf_getter<presult_composites>("composites", "One MemberComposite per member, in panel order."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The mapping length slot serves len(), and with no boolean slot set it also decides truth: a
// result without folds is falsy in Python.
PyType_Slot presult_slots[] = {
    {Py_tp_doc, const_cast<char*>("A pooled walk-forward: its folds (a sequence of PanelFold), one composite per "
                                  "member, and the run-wide readings.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<PanelResultData>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<presult_repr>)},
    {Py_tp_iter, bind::slot(&bind::unary_entry<presult_iter>)},
    {Py_mp_length, bind::slot(&bind::len_entry<presult_len>)},
    {Py_mp_subscript, bind::slot(&bind::binary_entry<presult_getitem>)},
    {Py_tp_methods, presult_methods},
    {Py_tp_getset, presult_getset},
    {0, nullptr},
};
// The box size and the deallocator in the slots must name the same struct, here PanelResultData.
PyType_Spec presult_spec = {"kavora.PanelWalkForwardResult", sizeof(bind::Box<PanelResultData>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            presult_slots};
bind::OnceCell presult_cell;

// Takes the vector by value so that callers can move it in; names and documents are then moved on
// one by one, in the same order, without copying a metrics document.
MemberDocs member_docs(std::vector<kavora::spec::PanelMetrics> docs) {
  MemberDocs out;
  out.reserve(docs.size());
  for (auto& m : docs) out.emplace_back(std::move(m.name), std::move(m.metrics));
  return out;
}

}  // namespace panel_walkforward_result_detail

// The cell keeps the type object made from the spec. Code that needs the type should ask here
// rather than call make_heap_type again, which would give a second, unrelated class and break
// isinstance checks.
PyTypeObject* panel_walkforward_result_type() {
  return reinterpret_cast<PyTypeObject*>(panel_walkforward_result_detail::presult_cell.get(
      [] { return bind::make_heap_type(&panel_walkforward_result_detail::presult_spec); }));
}
PyTypeObject* panel_fold_type() {
  return reinterpret_cast<PyTypeObject*>(panel_walkforward_result_detail::pfold_cell.get(
      [] { return bind::make_heap_type(&panel_walkforward_result_detail::pfold_spec); }));
}
PyTypeObject* member_composite_type() {
  return reinterpret_cast<PyTypeObject*>(panel_walkforward_result_detail::composite_cell.get(
      [] { return bind::make_heap_type(&panel_walkforward_result_detail::composite_spec); }));
}

// Consumes the engine result. The order of steps matters: derived readings first, then the shared
// columns, then folds and composites, and the box of the run last, once its struct is complete.
Ref panel_walkforward_to_py(engine_panel::PanelWalkForward result) {
  using namespace panel_walkforward_result_detail;
  PanelResultData data;
  // This and the next two calls ask the engine result for derived readings. They come before any
  // part of it is moved out, so they see the folds and composites whole.
  data.member_results = result.composite_members();
  data.effective_breadth = result.effective_breadth();
  data.departures = result.departures();
  data.axis_len = result.axis.times().size();
  data.prefix_skip = result.axis.prefix();
  // Names are copied, as the axis is only read here. Their order is the panel order that the
  // members attribute reports.
  for (const auto& m : result.axis.members()) data.members.push_back(m.name);
  // Moved once into an immutable shared vector. This has to happen before the fold loop, because
  // each fold copies the pointer; done later, the folds would hold a null pointer and reading
  // their values would crash.
  data.columns = std::make_shared<const std::vector<std::string>>(std::move(result.columns));
  PyTypeObject* fold_type = panel_fold_type();
  for (auto& row : result.folds) {
    PanelFoldData f;
    f.columns = data.columns;
    f.fold = row.fold;
    f.is_range = row.is_range;
    f.oos_range = row.oos_range;
    f.values = std::move(row.values);
    f.metrics_is = member_docs(std::move(row.metrics_is));
    f.metrics_oos = member_docs(std::move(row.metrics_oos));
    // Without smoothing both optionals stay empty, and Python reads None for is_smoothed and
    // is_support alike.
    if (row.is_smoothed) {
      f.is_smoothed = row.is_smoothed->key;
      f.is_support = row.is_smoothed->support;
    }
    f.shrinkage = std::move(row.shrinkage);
    for (auto& w : row.member_winners) {
      // The name is copied here before the next line moves it away; with the two lines swapped,
      // departed would receive a moved-from string. If A departed and B did not, departed becomes
      // ["A"] while member_winners holds both.
      if (w.departed) f.departed.push_back(w.member);
      f.member_winners.emplace_back(std::move(w.member), std::move(w.values));
    }
    // From here the Python object owns the fold's data and the vector owns a reference to it. If a
    // later box cannot be made, unwinding releases the folds built so far.
    data.folds.push_back(bind::make_box(fold_type, std::move(f)));
  }
  // Composites are boxed in the engine's order; their strings, curves, fills and documents are
  // moved, not copied.
  PyTypeObject* composite_type = member_composite_type();
  for (auto& c : result.composites)
    data.composites.push_back(bind::make_box(composite_type, CompositeData{std::move(c.member), std::move(c.equity),
                                                                           std::move(c.fills), std::move(c.metrics)}));
  data.metric_columns = std::move(result.metric_columns);
  data.is_bars = result.is_bars;
  data.oos_bars = result.oos_bars;
  data.embargo_bars = result.embargo_bars;
  data.cash = result.cash;
  data.shrinkage = std::move(result.shrinkage);
  // Moving the struct hands over the references to folds and composites, so the finished run is
  // their owner and keeps them alive.
  return bind::make_box(panel_walkforward_result_type(), std::move(data));
}

}  // namespace kavora::py::research
