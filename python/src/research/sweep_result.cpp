/*
 * Turns a finished engine sweep into two read-only Python types and answers their attributes. The
 * entry point is sweep_to_py, which moves the column lists into one shared block, resolves metric
 * keys to positions once, and then boxes the rows one by one while emptying the engine's record.
 * From then on the stored data is only read: getters build fresh Python lists and dicts on each
 * access, while the row objects themselves are kept and handed out again. Cells and metric values
 * carry no names of their own and are matched to columns by index, so their order must follow the
 * shared lists.
 */
#include "research/sweep_result.hpp"

#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "bind/box.hpp"
#include "bind/entry.hpp"
#include "research/panel_readings.hpp"
#include "research/pooled_metric.hpp"
#include "spec/json_bridge.hpp"
#include "spec/metrics/names.hpp"
#include "spec/metrics/windows.hpp"

namespace kavora::py::research {

using bind::Ref;
using kavora::research::Evaluation;

namespace sweep_result_detail {

// What every row of one sweep shares.
struct SweepColumns {
  std::vector<std::string> columns;
  // Pairs of label and key. The label becomes the dict key in a row's metrics, while the key is
  // what gets looked up among the metric names, so the two are not interchangeable.
  std::vector<std::pair<std::string, std::string>> metric_columns;
};
using SharedColumns = std::shared_ptr<const SweepColumns>;

// One optional float per metric column, held as the values and a mask of
// the defined ones: half the size of a list of optionals, for rows that a
// sweep keeps by the thousand.
class MetricValues {
 public:
  void reserve(std::size_t n) {
    values_.reserve(n);
    defined_.reserve(n);
  }
  void push_back(const std::optional<double>& v) {
    // An undefined value still takes a slot, filled with 0.0, so both vectors stay the same
    // length. Pushing 1.5 and then nothing stores {1.5, 0.0} with the mask {true, false}, and
    // index 1 reads back as absent, not as zero.
    values_.push_back(v ? *v : 0.0);
    defined_.push_back(v.has_value());
  }
  std::size_t size() const noexcept { return values_.size(); }
  // There is no bounds check, so callers must keep i below size(). The mask has to be consulted
  // first, because a stored 0.0 may be either a real zero or a filler.
  std::optional<double> operator[](std::size_t i) const {
    return defined_[i] ? std::optional<double>(values_[i]) : std::nullopt;
  }

 private:
  std::vector<double> values_;
  std::vector<bool> defined_;
};

// Which optionals are set tells the kind of row. A single run leaves windowed, panel,
// panel_windowed and metric_support empty; a windowed run sets only windowed of these; a pooled
// run sets panel and metric_support, and panel_windowed when some member has windows.
struct RowData {
  SharedColumns shared;
  // One cell per entry of the shared columns, by index; an absent cell becomes None in Python.
  std::vector<std::optional<Json>> values;
  MetricValues metric_values;
  std::optional<double> smoothed;
  std::optional<double> support;
  std::optional<std::uint64_t> ruin_bar;
  std::optional<kavora::research::DemeanedScore> demeaned;
  std::optional<std::vector<kavora::spec::Metrics>> windowed;
  std::optional<std::vector<std::pair<std::string, kavora::spec::Metrics>>> panel;
  std::optional<std::vector<std::pair<std::string, std::vector<kavora::spec::Metrics>>>> panel_windowed;
  // Runs parallel to metric_values. The outer optional is empty on a row that is not pooled, an
  // inner one is empty when the column has no pooled value, and the pair is (members with a finite
  // figure, all members).
  std::optional<std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>>> metric_support;
};

struct SweepData {
  SharedColumns shared;
  // The boxed SweepRow objects in the engine's order. The best and departed getters take the front
  // one as the best row when ranked is set, so this order must not be changed during conversion.
  std::vector<Ref> rows;
  bool ranked = false;  // a best-by key was given
  SweepWinners member_winners;
  std::optional<kavora::research::PanelShrinkage> shrinkage;
  std::optional<double> independent_searches;
  bool shrunk = false;
};

// ---- conversion ----

// Each metric column's position in the flattened document, when it has one.
std::vector<std::optional<std::size_t>> flat_positions(const SweepColumns& cols) {
  std::map<std::string_view, std::size_t, std::less<>> at;
  const auto names = kavora::spec::metric_names();
  // A name's index here is used directly as an index into a flattened document, so metric_names
  // and flatten must list the metrics in the same order. If a name came twice, emplace would keep
  // the first index.
  for (std::size_t i = 0; i < names.size(); ++i) at.emplace(names[i], i);
  std::vector<std::optional<std::size_t>> out;
  out.reserve(cols.metric_columns.size());
  for (const auto& [label, key] : cols.metric_columns) {
    const auto it = at.find(key);
    // An unknown key is not an error: it leaves an empty position, and the column then reads as
    // None on single and pooled rows. Windowed rows don't use positions but look the key up
    // themselves.
    out.push_back(it == at.end() ? std::nullopt : std::optional<std::size_t>(it->second));
  }
  return out;
}

// A row reads a figure as the metrics document does: a figure the document
// leaves out or writes as null (not finite) is None in the row, never NaN.
std::optional<double> finite_or_none(const std::optional<double>& v) {
  // The presence test comes first, so an empty optional is never dereferenced.
  return v && std::isfinite(*v) ? v : std::nullopt;
}

MetricValues single_values(const kavora::spec::Metrics& doc, const std::vector<std::optional<std::size_t>>& positions) {
  const auto flat = kavora::spec::flatten(doc);
  MetricValues out;
  out.reserve(positions.size());
  // Something is pushed for every position, even when the key is unknown or the position lies past
  // the end of the document. Skipping one would shift the later values onto the wrong columns.
  for (const auto& p : positions) out.push_back(p && *p < flat.size() ? finite_or_none(flat[*p].second) : std::nullopt);
  return out;
}

// Each metric column pooled over the members as pool_metric pools it (the
// finite figures, in member order), every member's document flattened once.
void pooled_values(const std::vector<kavora::spec::PanelMetrics>& members,
                   const std::vector<std::optional<std::size_t>>& positions, RowData& d) {
  // The call inside decltype is never evaluated; it only names the type flatten returns. An empty
  // member list is therefore harmless on this line.
  std::vector<decltype(kavora::spec::flatten(members.front().metrics))> flats;
  flats.reserve(members.size());
  for (const auto& m : members) flats.push_back(kavora::spec::flatten(m.metrics));
  d.metric_values.reserve(positions.size());
  d.metric_support.emplace();
  d.metric_support->reserve(positions.size());
  std::vector<double> values;
  values.reserve(members.size());
  for (const auto& p : positions) {
    // One buffer serves all columns, so it must be emptied before each; otherwise figures from the
    // previous column would be pooled into this one.
    values.clear();
    if (p)
      for (const auto& flat : flats)
        if (*p < flat.size() && flat[*p].second && std::isfinite(*flat[*p].second)) values.push_back(*flat[*p].second);
    // With three members reading 1.0, NaN and 3.0, the buffer holds {1.0, 3.0} and the support
    // becomes (2, 3). When mean_std returns nothing, both the value and its support are absent.
    const auto ms = kavora::spec::mean_std(values);
    d.metric_values.push_back(ms ? std::optional<double>(ms->first) : std::nullopt);
    using Support = std::pair<std::uint64_t, std::uint64_t>;
    d.metric_support->push_back(ms ? std::optional(Support(values.size(), members.size())) : std::nullopt);
  }
}

// Consumes the row: documents, member names and cells are moved out of it, so the caller must not
// read them afterwards. The metric columns are computed in one of three ways, depending on which
// kind of evaluation the row holds.
RowData row_data(kavora::research::Row& row, const SharedColumns& shared,
                 const std::vector<std::optional<std::size_t>>& positions) {
  RowData d;
  d.shared = shared;
  // Asked for before the branches below move documents out of the evaluation, so it sees the
  // evaluation whole.
  d.ruin_bar = row.evaluation.ruin_bar();
  d.demeaned = row.demeaned;
  // Key and support are taken together, so a row has both or neither.
  if (row.smoothed) {
    d.smoothed = row.smoothed->key;
    d.support = row.smoothed->support;
  }
  const auto& metric_columns = shared->metric_columns;
  if (auto* s = std::get_if<Evaluation::Single>(&row.evaluation.value)) {
    // The document is only read for its column values and is not kept; Python sees a single row's
    // figures through its metrics alone.
    d.metric_values = single_values(*s->metrics, positions);
  } else if (auto* w = std::get_if<Evaluation::Windowed>(&row.evaluation.value)) {
    d.metric_values.reserve(metric_columns.size());
    for (const auto& [label, key] : metric_columns) {
      // The lookup reads the windows' documents, so this loop has to finish before the one below
      // moves those documents away. Only the first part of the returned pair is kept.
      const auto mean = kavora::research::lookup_windowed(w->windows, key);
      d.metric_values.push_back(mean ? finite_or_none(mean->first) : std::nullopt);
    }
    d.windowed.emplace();
    d.windowed->reserve(w->windows.size());
    for (auto& win : w->windows) d.windowed->push_back(std::move(win.metrics));
  } else {
    // The last remaining kind. std::get throws if the evaluation holds something else, so a new
    // kind needs its own branch above.
    auto& p = std::get<Evaluation::Panel>(row.evaluation.value);
    // Must run before the member loop, which moves out the documents that are pooled here.
    pooled_values(p.members, positions, d);
    bool any_windows = false;
    // One member with windows is enough to give the row the windowed dict, and then each member
    // gets an entry. If A has two windows and B has none, the result is two documents for A and an
    // empty list for B.
    for (const auto& m : p.members) any_windows = any_windows || !m.windowed.empty();
    d.panel.emplace();
    if (any_windows) d.panel_windowed.emplace();
    for (auto& m : p.members) {
      if (any_windows) {
        std::vector<kavora::spec::Metrics> docs;
        docs.reserve(m.windowed.size());
        for (auto& win : m.windowed) docs.push_back(std::move(win.metrics));
        // The name is copied here because the panel entry below still needs it and moves it.
        d.panel_windowed->emplace_back(m.name, std::move(docs));
      }
      d.panel->emplace_back(std::move(m.name), std::move(m.metrics));
    }
  }
  d.values = std::move(row.values);
  return d;
}

// ---- shared readers ----

const RowData& row_of(PyObject* self) { return bind::value_of<RowData>(self); }
const SweepData& sweep_of(PyObject* self) { return bind::value_of<SweepData>(self); }

Ref opt_float(const std::optional<double>& x) { return x ? bind::py_float(*x) : bind::none(); }

// Builds a new list each time, so a caller who sorts or clears it leaves the sweep untouched. The
// elements are the sweep's own row objects, not copies.
Ref list_of_rows(const SweepData& s) {
  Ref out = bind::new_list(static_cast<Py_ssize_t>(s.rows.size()));
  for (std::size_t i = 0; i < s.rows.size(); ++i) bind::list_set(out.get(), static_cast<Py_ssize_t>(i), s.rows[i]);
  return out;
}

// PyDict_SetItem takes its own references to key and value, so the caller's Refs keep and release
// theirs as usual. Setting a key again replaces the earlier value, so two columns with the same
// label end up as one entry.
void dict_put(PyObject* dict, const Ref& key, const Ref& value) {
  bind::check_status(PyDict_SetItem(dict, key.get(), value.get()));
}

// {column: value} over the first min(columns, values) entries.
Ref values_dict(const std::vector<std::string>& columns, const std::vector<std::optional<Json>>& values) {
  Ref out = bind::check(PyDict_New());
  const std::size_t n = std::min(columns.size(), values.size());
  for (std::size_t i = 0; i < n; ++i)
    dict_put(out.get(), bind::py_str(columns[i]), values[i] ? spec::json_to_py(*values[i]) : bind::none());
  return out;
}

Ref documents_list(const std::vector<kavora::spec::Metrics>& docs) {
  Ref out = bind::new_list(static_cast<Py_ssize_t>(docs.size()));
  for (std::size_t i = 0; i < docs.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), spec::metrics_to_py(docs[i]));
  return out;
}

// ---- SweepRow ----

Ref row_repr(PyObject* self) {
  const RowData& d = row_of(self);
  return bind::py_str(
      fmt::format("SweepRow(axes={}, metrics={})", d.shared->columns.size(), d.shared->metric_columns.size()));
}

Ref row_values(PyObject* self) {
  const RowData& d = row_of(self);
  return values_dict(d.shared->columns, d.values);
}

Ref row_metrics(PyObject* self) {
  const RowData& d = row_of(self);
  Ref out = bind::check(PyDict_New());
  // The shorter length bounds the loop because MetricValues does not check its index.
  const std::size_t n = std::min(d.shared->metric_columns.size(), d.metric_values.size());
  for (std::size_t i = 0; i < n; ++i)
    dict_put(out.get(), bind::py_str(d.shared->metric_columns[i].first), opt_float(d.metric_values[i]));
  return out;
}

Ref row_ruin_bar(PyObject* self) {
  const auto& r = row_of(self).ruin_bar;
  // Tests presence, not value: ruin at bar 0 gives 0, while None means no ruin.
  return r ? bind::py_uint(*r) : bind::none();
}
Ref row_ruined(PyObject* self) { return bind::py_bool(row_of(self).ruin_bar.has_value()); }
Ref row_smoothed(PyObject* self) { return opt_float(row_of(self).smoothed); }
Ref row_support(PyObject* self) { return opt_float(row_of(self).support); }
Ref row_demeaned(PyObject* self) {
  const auto& d = row_of(self).demeaned;
  return d ? panels::wrap_demeaned(*d) : bind::none();
}

Ref row_metrics_windowed(PyObject* self) {
  const RowData& d = row_of(self);
  return d.windowed ? documents_list(*d.windowed) : bind::none();
}

Ref row_metrics_panel(PyObject* self) {
  const RowData& d = row_of(self);
  if (!d.panel) return bind::none();
  Ref out = bind::check(PyDict_New());
  for (const auto& [name, doc] : *d.panel) dict_put(out.get(), bind::py_str(name), spec::metrics_to_py(doc));
  return out;
}

Ref row_metrics_panel_windowed(PyObject* self) {
  const RowData& d = row_of(self);
  if (!d.panel_windowed) return bind::none();
  Ref out = bind::check(PyDict_New());
  for (const auto& [name, docs] : *d.panel_windowed) dict_put(out.get(), bind::py_str(name), documents_list(docs));
  return out;
}

// None for the whole attribute means the row is not pooled; None for one column means it has no
// pooled value. A column that two of three members define reads (2, 3).
Ref row_metrics_support(PyObject* self) {
  const RowData& d = row_of(self);
  if (!d.metric_support) return bind::none();
  Ref out = bind::check(PyDict_New());
  const std::size_t n = std::min(d.shared->metric_columns.size(), d.metric_support->size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = (*d.metric_support)[i];
    dict_put(out.get(), bind::py_str(d.shared->metric_columns[i].first),
             s ? bind::tuple_of({bind::py_uint(s->first), bind::py_uint(s->second)}) : bind::none());
  }
  return out;
}

// F is a template argument, so each attribute gets its own C entry point with no closure to pass.
// The null setter makes the attribute read-only: assigning to it raises AttributeError.
template <bind::UnaryFn F>
constexpr PyGetSetDef getter(const char* name, const char* doc) {
  return {name, &bind::getter_entry<F>, nullptr, doc, nullptr};
}

// The table must outlive the type, whose attribute descriptors point into it, hence static
// storage. The all-null last entry marks the end and has to stay last.
PyGetSetDef row_getset[] = {
    getter<row_values>("values", nullptr),
    getter<row_metrics>("metrics", nullptr),
    getter<row_ruin_bar>("ruin_bar",
                         "The first bar at which the run reached ruin (for a windowed row, the first "
                         "window that ruined, as an index into the whole run; for a pooled row, the "
                         "first member in member order that ruined), or None."),
    getter<row_ruined>("ruined", "Whether the run reached ruin (a ruined row never carries a ranking key)."),
    getter<row_smoothed>("smoothed",
                         "The smoothed ranking key, or None when the sweep was not smoothed or the "
                         "smoothing left this row without a value."),
    getter<row_support>("support",
                        "The neighbourhood support of the smoothed key (found weight over full "
                        "weight), or None like `smoothed`."),
    getter<row_demeaned>("demeaned",
                         "The member-demeaned score (mean, std, defined, members) of a pooled sweep "
                         "ranked with `best_by` whose score table could be fitted, or None."),
    getter<row_metrics_windowed>("metrics_windowed",
                                 "Each window's metrics document, in bar order, on a windowed "
                                 "row; None on a row that is not windowed."),
    getter<row_metrics_panel>("metrics_panel",
                              "{member name: metrics document}, in member order, on a pooled row; "
                              "None on a row that is not pooled."),
    getter<row_metrics_panel_windowed>("metrics_panel_windowed",
                                       "{member name: list of window documents}, in member order, on a pooled row "
                                       "some member of which has windows; None otherwise."),
    getter<row_metrics_support>("metrics_support",
                                "{metric name: (defined, members)} on a pooled row: how many "
                                "members define each metric column (None where none does); "
                                "None on a row that is not pooled."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot row_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<RowData>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<row_repr>)},
    {Py_tp_getset, row_getset},
    {0, nullptr},
};

// Python code can neither call this type to make a row nor set attributes on the type. The
// instance size must be that of the same Box<RowData> that the deallocator and row_of work on.
PyType_Spec row_spec = {"kavora.SweepRow", sizeof(bind::Box<RowData>), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, row_slots};
bind::OnceCell row_cell;

// ---- Sweep ----

Py_ssize_t sweep_len(PyObject* self) { return static_cast<Py_ssize_t>(sweep_of(self).rows.size()); }

Ref sweep_repr(PyObject* self) {
  const SweepData& s = sweep_of(self);
  return bind::py_str(fmt::format("Sweep(rows={}, columns={})", s.rows.size(), s.shared->columns.size()));
}

// The iterator holds its own reference to the temporary list, so the list outlives this call and
// lasts as long as the iteration needs it.
Ref sweep_iter(PyObject* self) { return bind::check(PyObject_GetIter(list_of_rows(sweep_of(self)).get())); }

// The rules of a list: an int or a slice, IndexError and TypeError as a list gives them.
Ref sweep_getitem(PyObject* self, PyObject* key) {
  // Handing the key to a real list gives negative indices and slices for free: sweep[-1] is the
  // last row, and sweep[0:2] is a plain list, not a Sweep. The whole list is built for each
  // lookup, so a loop over many rows is cheaper through iteration.
  return bind::check(PyObject_GetItem(list_of_rows(sweep_of(self)).get(), key));
}

Ref sweep_best(PyObject* self) {
  const SweepData& s = sweep_of(self);
  // Unranked sweeps give None even when they have rows, since their first row is merely first. The
  // emptiness test guards front(), which is undefined on an empty vector.
  return s.ranked && !s.rows.empty() ? s.rows.front() : bind::none();
}
Ref sweep_rows(PyObject* self) { return list_of_rows(sweep_of(self)); }

Ref sweep_columns(PyObject* self) {
  const auto& cols = sweep_of(self).shared->columns;
  Ref out = bind::new_list(static_cast<Py_ssize_t>(cols.size()));
  for (std::size_t i = 0; i < cols.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_str(cols[i]));
  return out;
}

Ref sweep_metric_columns(PyObject* self) {
  const auto& cols = sweep_of(self).shared->metric_columns;
  Ref out = bind::new_list(static_cast<Py_ssize_t>(cols.size()));
  for (std::size_t i = 0; i < cols.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i),
                   bind::tuple_of({bind::py_str(cols[i].first), bind::py_str(cols[i].second)}));
  return out;
}

Ref sweep_shrunk(PyObject* self) { return bind::py_bool(sweep_of(self).shrunk); }
Ref sweep_shrinkage(PyObject* self) {
  const auto& s = sweep_of(self).shrinkage;
  return s ? panels::wrap_shrinkage(*s) : bind::none();
}
Ref sweep_independent_searches(PyObject* self) { return opt_float(sweep_of(self).independent_searches); }

Ref sweep_member_winners(PyObject* self) {
  const SweepData& s = sweep_of(self);
  std::vector<panels::WinnerView> views;
  views.reserve(s.member_winners.size());
  for (const auto& w : s.member_winners) views.push_back(panels::WinnerView{w.member, w.values});
  return panels::winners_to_py(s.shared->columns, views);
}

Ref sweep_departed(PyObject* self) {
  const SweepData& s = sweep_of(self);
  Ref out = bind::new_list(0);
  // Without a ranking there is no best row to compare with, and front() below needs at least one
  // row. Each of these cases returns the empty list, not None.
  if (!s.ranked || s.rows.empty() || s.member_winners.empty()) return out;
  // The best row's cells are read back out of its boxed Python object, because the engine's row
  // was emptied during conversion.
  for (const auto& name : departed_members(row_of(s.rows.front().get()).values, s.member_winners))
    bind::list_append(out.get(), bind::py_str(name));
  return out;
}

PyGetSetDef sweep_getset[] = {
    getter<sweep_best>("best", nullptr),
    getter<sweep_rows>("rows", nullptr),
    getter<sweep_columns>("columns", nullptr),
    getter<sweep_metric_columns>("metric_columns", nullptr),
    getter<sweep_shrunk>("shrunk", "Whether `shrink=` ranked the sweep by the member-demeaned score."),
    getter<sweep_shrinkage>("shrinkage",
                            "The panel analysis's shrinkage summary (a PanelShrinkage), or None when "
                            "the sweep was not pooled and ranked or its score table was too sparse "
                            "to fit."),
    getter<sweep_member_winners>("member_winners",
                                 "{member: {column: value}}: each panel member's own winning "
                                 "grid point under `shrink=`; {} when there are none."),
    getter<sweep_departed>("departed",
                           "The members, in member-winner order, whose own winner differs from the "
                           "best row's values (compared as JSON values, so 10 and 10.0 differ); [] "
                           "when the sweep is unranked or has no member winners."),
    getter<sweep_independent_searches>("independent_searches",
                                       "How many independent searches the per-member selections amounted to "
                                       "(under `shrink=`, when the disagreement was measurable), or None."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Subscripting goes through the mapping slot, which passes the key on unconverted, so
// sweep_getitem sees ints and slices alike. The two length slots share one function and cannot
// disagree.
PyType_Slot sweep_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<SweepData>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<sweep_repr>)},
    {Py_tp_iter, bind::slot(&bind::unary_entry<sweep_iter>)},
    {Py_sq_length, bind::slot(&bind::len_entry<sweep_len>)},
    {Py_mp_length, bind::slot(&bind::len_entry<sweep_len>)},
    {Py_mp_subscript, bind::slot(&bind::binary_entry<sweep_getitem>)},
    {Py_tp_getset, sweep_getset},
    {0, nullptr},
};

// References run one way, from a sweep to its rows, and a row holds none back. That is why the
// type can do without garbage collector support; storing arbitrary Python objects in SweepData
// would change this.
PyType_Spec sweep_spec = {"kavora.Sweep", sizeof(bind::Box<SweepData>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          sweep_slots};
bind::OnceCell sweep_cell;

}  // namespace sweep_result_detail

// The type is created on demand through its cell rather than at load time, since making a heap
// type needs a running interpreter.
PyTypeObject* sweep_type() {
  return reinterpret_cast<PyTypeObject*>(
      sweep_result_detail::sweep_cell.get([] { return bind::make_heap_type(&sweep_result_detail::sweep_spec); }));
}

PyTypeObject* sweep_row_type() {
  return reinterpret_cast<PyTypeObject*>(
      sweep_result_detail::row_cell.get([] { return bind::make_heap_type(&sweep_result_detail::row_spec); }));
}

// Names come out in the order of the winners. With best values {10, 3}, a winner of {10, 5}
// departs at index 1, while a winner of {10, 3} stays. A cell absent on both sides counts as
// equal.
std::vector<std::string> departed_members(const std::vector<std::optional<Json>>& best, const SweepWinners& winners) {
  std::vector<std::string> out;
  for (const auto& w : winners) {
    // A length mismatch settles the answer at once and keeps the loop from running, so indexing
    // both vectors by i stays in range.
    bool departs = w.values.size() != best.size();
    for (std::size_t i = 0; !departs && i < best.size(); ++i) {
      const auto& a = w.values[i];
      const auto& b = best[i];
      // The presence comparison comes first: once both sides agree and a is set, b is set too, and
      // both can be dereferenced.
      departs = a.has_value() != b.has_value() || (a && !json::strict_equal(*a, *b));
    }
    if (departs) out.push_back(w.member);
  }
  return out;
}

// Creates Python objects throughout, so the calling thread must hold the GIL. The sweep is taken
// by value and emptied as the conversion proceeds.
Ref sweep_to_py(kavora::research::Sweep sweep) {
  using namespace sweep_result_detail;
  auto shared =
      std::make_shared<const SweepColumns>(SweepColumns{std::move(sweep.columns), std::move(sweep.metric_columns)});
  // Worked out once for the whole sweep and reused for each row, since the rows share the same
  // metric columns. It reads the shared block because the engine's own lists have already been
  // moved from.
  const auto positions = flat_positions(*shared);
  SweepData data;
  data.shared = shared;
  data.ranked = sweep.best_by.has_value();
  data.shrunk = sweep.shrink;
  data.member_winners = std::move(sweep.member_winners);
  data.shrinkage = sweep.shrinkage;
  if (sweep.selection_breadth) data.independent_searches = sweep.selection_breadth->effective;
  data.rows.reserve(sweep.rows.size());
  PyTypeObject* row_type = sweep_row_type();
  for (auto& row : sweep.rows) {
    data.rows.push_back(bind::make_box(row_type, row_data(row, shared, positions)));
    row = kavora::research::Row{};  // each engine row released once converted
  }
  return bind::make_box(sweep_type(), std::move(data));
}

}  // namespace kavora::py::research
