/*
 * Turns a finished walk-forward into two read-only Python objects, a result and its folds.
 * walkforward_to_py moves the engine's vectors into a ResultData box and each fold row into a
 * FoldData box of its own, and the folds and the result share one vector of column names. From
 * then on the slots and getters find that C++ data through fold_of and result_of and build Python
 * values from it. The two heap types are created on first use and cannot be instantiated from
 * Python, so walkforward_to_py is where boxes get filled. It makes Python objects as it goes and
 * therefore needs the interpreter lock.
 */
#include "research/walkforward_result.hpp"

#include <memory>

#include <fmt/format.h>

#include "bind/box.hpp"
#include "bind/entry.hpp"
#include "metrics/fill.hpp"
#include "spec/json_bridge.hpp"

namespace kavora::py::research {

using bind::Ref;

namespace walkforward_result_detail {

// A fold owns a share of the column names, so one that Python keeps after dropping the result can
// still label its values. It holds no reference back to the result, so the two cannot form a
// cycle.
struct FoldData {
  std::shared_ptr<const std::vector<std::string>> columns;
  kavora::research::WalkForwardRow row;
};

// `folds` holds strong references to finished Python objects, so copying or destroying this struct
// changes reference counts and needs the interpreter lock. The other members are plain C++ data
// that the getters convert when asked.
struct ResultData {
  kavora::spec::Metrics composite_metrics;
  std::vector<Ref> folds;
  std::vector<double> composite_equity;
  std::vector<backtest::Fill> composite_fills;
  std::shared_ptr<const std::vector<std::string>> columns;
  std::vector<std::pair<std::string, std::string>> metric_columns;
  std::uint64_t is_bars = 0;
  std::uint64_t oos_bars = 0;
  std::uint64_t embargo_bars = 0;
  std::uint64_t prefix_skip = 0;
  double cash = 0.0;
};

// self must be a box of FoldData. That holds because the callers sit in the fold type's own
// tables, and Python's descriptors refuse an object of another type before they call a getter. The
// reference points into the box and must not outlive self.
const FoldData& fold_of(PyObject* self) { return bind::value_of<FoldData>(self); }
const ResultData& result_of(PyObject* self) { return bind::value_of<ResultData>(self); }

// The test is on the optional and not on the number, so a present 0.0 comes back as 0.0 and only
// an absent value becomes None.
Ref maybe_float(const std::optional<double>& x) { return x ? bind::py_float(*x) : bind::none(); }

Ref range_tuple(const std::pair<std::uint64_t, std::uint64_t>& r) {
  return bind::tuple_of({bind::py_uint(r.first), bind::py_uint(r.second)});
}

// Puts the existing fold objects into a new list. A caller may sort or clear that list without
// touching the result, while `result.folds[0] is result.folds[0]` still holds because both lists
// refer to the same fold.
Ref fold_list(const ResultData& d) {
  Ref out = bind::new_list(static_cast<Py_ssize_t>(d.folds.size()));
  for (std::size_t i = 0; i < d.folds.size(); ++i) bind::list_set(out.get(), static_cast<Py_ssize_t>(i), d.folds[i]);
  return out;
}

// ---- WalkForwardFold ----

Ref fold_repr(PyObject* self) {
  // A row with fold 0, is_range {0, 100} and oos_range {110, 160} prints as
  // WalkForwardFold(fold=0, is=(0, 100), oos=(110, 160)). The gap between 100 and 110 is the
  // embargo.
  const auto& r = fold_of(self).row;
  return bind::py_str(fmt::format("WalkForwardFold(fold={}, is=({}, {}), oos=({}, {}))", r.fold, r.is_range.first,
                                  r.is_range.second, r.oos_range.first, r.oos_range.second));
}

Ref fold_is_smoothed(PyObject* self) { return maybe_float(fold_of(self).row.is_smoothed); }
Ref fold_is_support(PyObject* self) { return maybe_float(fold_of(self).row.is_support); }
Ref fold_number(PyObject* self) { return bind::py_uint(fold_of(self).row.fold); }
Ref fold_is_range(PyObject* self) { return range_tuple(fold_of(self).row.is_range); }
Ref fold_oos_range(PyObject* self) { return range_tuple(fold_of(self).row.oos_range); }
Ref fold_is_metrics(PyObject* self) { return spec::metrics_to_py(fold_of(self).row.is_metrics); }
Ref fold_oos_metrics(PyObject* self) { return spec::metrics_to_py(fold_of(self).row.oos_metrics); }

// Names and values are matched by position, so the row's values have to be in the order of the
// shared column vector.
Ref fold_values(PyObject* self) {
  const FoldData& d = fold_of(self);
  return values_to_py(*d.columns, d.row.values);
}

// F is a template argument, so each property gets its own C entry point and the closure pointer
// can stay null. The null setter makes the attribute read-only: assigning to it from Python raises
// AttributeError.
template <bind::UnaryFn F>
constexpr PyGetSetDef wf_getter(const char* name, const char* doc) {
  return {name, &bind::getter_entry<F>, nullptr, doc, nullptr};
}

// The type's descriptors keep pointers into this array, so it needs static storage. The all-null
// entry marks its end and has to stay last.
PyGetSetDef fold_getset[] = {
    wf_getter<fold_is_smoothed>("is_smoothed",
                                "Under `smooth=`, the neighbourhood average of the winner's "
                                "in-sample ranking key (the value the fold was chosen on); else None."),
    wf_getter<fold_is_support>("is_support", "The neighbourhood support behind `is_smoothed`, or None."),
    wf_getter<fold_number>("fold", "The fold's number, 0 for the first."),
    wf_getter<fold_is_range>("is_range", "The in-sample bars (start, end), end exclusive."),
    wf_getter<fold_oos_range>("oos_range", "The out-of-sample bars (start, end) after the embargo, end exclusive."),
    wf_getter<fold_values>("values",
                           "{column: value}: the winning grid point's parameters (None for a column its "
                           "subgrid does not hold)."),
    wf_getter<fold_is_metrics>("is_metrics", "The winner's metrics document over the in-sample window of its own run."),
    wf_getter<fold_oos_metrics>("oos_metrics",
                                "The metrics document of the winner's out-of-sample piece: its own run over the "
                                "window, taking over flat and, but in the last fold, ending flat (the boundary "
                                "fills and their costs included)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type named in box_dealloc must be the one the spec takes its size from and fold_of reads; a
// mismatch would run the wrong destructor on the box. The entry with slot 0 ends the table.
PyType_Slot fold_slots[] = {
    {Py_tp_doc, const_cast<char*>("One fold of a walk-forward: its windows, its in-sample winner and the winner's "
                                  "documents over both windows.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<FoldData>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<fold_repr>)},
    {Py_tp_getset, fold_getset},
    {0, nullptr},
};

// Barring instantiation means Python cannot make a fold whose FoldData was never constructed. The
// immutable flag refuses changes to the class's attributes, and without Py_TPFLAGS_BASETYPE the
// class cannot be subclassed.
PyType_Spec fold_spec = {"kavora.WalkForwardFold", sizeof(bind::Box<FoldData>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, fold_slots};
bind::OnceCell fold_cell;

// ---- WalkForwardResult ----

Py_ssize_t result_len(PyObject* self) { return static_cast<Py_ssize_t>(result_of(self).folds.size()); }

// Prints the number of folds and not the folds themselves, so the text stays one short line for a
// long walk-forward.
Ref result_repr(PyObject* self) {
  const ResultData& d = result_of(self);
  return bind::py_str(fmt::format("WalkForwardResult(folds={}, is={}, oos={}, embargo={})", d.folds.size(), d.is_bars,
                                  d.oos_bars, d.embargo_bars));
}

// The iterator keeps its own reference to the temporary list, so the list survives the end of this
// statement.
Ref result_iter(PyObject* self) { return bind::check(PyObject_GetIter(fold_list(result_of(self)).get())); }
// Indexing is handed to a list, which gives Python's usual rules: result[-1] is the last fold,
// result[0:2] is a list of two, and an index past the end raises IndexError. The list is rebuilt
// on each call, so a loop over indexes costs quadratic time where iterating costs linear.
Ref result_getitem(PyObject* self, PyObject* key) {
  return bind::check(PyObject_GetItem(fold_list(result_of(self)).get(), key));
}

Ref result_is_bars(PyObject* self) { return bind::py_uint(result_of(self).is_bars); }
Ref result_oos_bars(PyObject* self) { return bind::py_uint(result_of(self).oos_bars); }
Ref result_embargo_bars(PyObject* self) { return bind::py_uint(result_of(self).embargo_bars); }
Ref result_prefix_skip(PyObject* self) { return bind::py_uint(result_of(self).prefix_skip); }
Ref result_folds(PyObject* self) { return fold_list(result_of(self)); }
Ref result_cash(PyObject* self) { return bind::py_float(result_of(self).cash); }
Ref result_composite_fills(PyObject* self) { return pymetrics::wrap_fills(result_of(self).composite_fills); }
Ref result_composite_metrics(PyObject* self) { return spec::metrics_to_py(result_of(self).composite_metrics); }

Ref result_columns(PyObject* self) { return str_list_to_py(*result_of(self).columns); }
Ref result_metric_columns(PyObject* self) { return str_pairs_to_py(result_of(self).metric_columns); }
Ref result_composite_equity(PyObject* self) { return bind::float_list(result_of(self).composite_equity); }

PyGetSetDef result_getset[] = {
    wf_getter<result_is_bars>("is_bars", "The in-sample window length, in bars."),
    wf_getter<result_oos_bars>("oos_bars", "The out-of-sample step and window length, in bars."),
    wf_getter<result_embargo_bars>("embargo_bars",
                                   "The bars skipped between each in-sample and out-of-sample "
                                   "window (0 for a 2-tuple `walkforward=`)."),
    wf_getter<result_prefix_skip>("prefix_skip",
                                  "The bars skipped at the head of the input so that every grid "
                                  "point is ready before the first fold."),
    wf_getter<result_columns>("columns", "The parameter columns, sorted by name."),
    wf_getter<result_metric_columns>("metric_columns", "The metric columns as (label, key) pairs."),
    wf_getter<result_folds>("folds", "The folds (WalkForwardFold), in order."),
    wf_getter<result_composite_equity>("composite_equity",
                                       "The stitched out-of-sample equity curve: each fold's winner over its "
                                       "out-of-sample window, scaled to continue from the composite's level."),
    wf_getter<result_composite_fills>(
        "composite_fills",
        "Every fill of every out-of-sample piece (Fill), its bar counted along the composite: what a winner holds "
        "as its window opens is taken on at the close before it, what it holds at its last bar is closed at that "
        "close (the last fold keeps its own), so the fills balance. The fills keep each winner's own units, "
        "prices and commissions: only the equity curve is rescaled, so currency trade figures are each "
        "winner's own."),
    wf_getter<result_composite_metrics>("composite_metrics", "The metrics document of the stitched composite."),
    wf_getter<result_cash>("cash", "The starting equity of every run and of the composite."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// len() and [] go through the mapping slots. There is no bool slot, so truth follows the length
// and a result without folds is false. There is no contains slot either, so `in` falls back on
// iterating over the folds.
PyType_Slot result_slots[] = {
    {Py_tp_doc, const_cast<char*>("A walk-forward: its folds (a sequence of WalkForwardFold) and the stitched "
                                  "out-of-sample composite.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<ResultData>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<result_repr>)},
    {Py_tp_iter, bind::slot(&bind::unary_entry<result_iter>)},
    {Py_mp_length, bind::slot(&bind::len_entry<result_len>)},
    {Py_mp_subscript, bind::slot(&bind::binary_entry<result_getitem>)},
    {Py_tp_getset, result_getset},
    {0, nullptr},
};

// The size must be that of the box over ResultData, matching box_dealloc in the slots and value_of
// in result_of.
PyType_Spec result_spec = {"kavora.WalkForwardResult", sizeof(bind::Box<ResultData>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           result_slots};
bind::OnceCell result_cell;

}  // namespace walkforward_result_detail

// Columns {"fast", "slow"} with values {10, absent} give {"fast": 10, "slow": None}. Stopping at
// the shorter span keeps both indexes in range when the lengths differ. A repeated column name
// would leave a single key with the later value.
Ref values_to_py(std::span<const std::string> columns, std::span<const std::optional<Json>> values) {
  Ref out = bind::check(PyDict_New());
  const std::size_t n = std::min(columns.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    Ref value = values[i] ? spec::json_to_py(*values[i]) : bind::none();
    // PyDict_SetItem takes its own references to key and value, so both temporaries can be
    // released afterwards. It can fail, for example for lack of memory, hence the status check.
    bind::check_status(PyDict_SetItem(out.get(), bind::py_str(columns[i]).get(), value.get()));
  }
  return out;
}

// The list is sized first and filled by index, so each slot has to be set before the list is
// handed to Python.
Ref str_list_to_py(std::span<const std::string> items) {
  Ref out = bind::new_list(static_cast<Py_ssize_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_str(items[i]));
  return out;
}

// Keeps the order of the input, and repeated labels as well, which a dict could not do: {{"a",
// "x"}, {"a", "y"}} gives [("a", "x"), ("a", "y")].
Ref str_pairs_to_py(std::span<const std::pair<std::string, std::string>> items) {
  Ref out = bind::new_list(static_cast<Py_ssize_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i),
                   bind::tuple_of({bind::py_str(items[i].first), bind::py_str(items[i].second)}));
  return out;
}

// The first call makes the type and later calls return the stored one, so every result shares one
// class and isinstance tests work. The cell deals in plain objects, hence the cast.
PyTypeObject* walkforward_result_type() {
  return reinterpret_cast<PyTypeObject*>(walkforward_result_detail::result_cell.get(
      [] { return bind::make_heap_type(&walkforward_result_detail::result_spec); }));
}

PyTypeObject* walkforward_fold_type() {
  return reinterpret_cast<PyTypeObject*>(walkforward_result_detail::fold_cell.get(
      [] { return bind::make_heap_type(&walkforward_result_detail::fold_spec); }));
}

// Takes the result by value and empties it field by field. If making an object throws partway,
// `data` is destroyed and releases the folds made so far.
Ref walkforward_to_py(kavora::research::WalkForwardResult result) {
  using namespace walkforward_result_detail;
  // The names move into one immutable vector before any fold is made, because each FoldData takes
  // a share of it. A thousand folds thus add a thousand pointers and not a thousand copies of the
  // names.
  auto columns = std::make_shared<const std::vector<std::string>>(std::move(result.columns));
  ResultData data;
  data.columns = columns;
  data.folds.reserve(result.folds.size());
  PyTypeObject* fold_type = walkforward_fold_type();
  // Each row is moved into its box, so result.folds holds emptied rows after this loop and must
  // not be read again.
  for (auto& row : result.folds) data.folds.push_back(bind::make_box(fold_type, FoldData{columns, std::move(row)}));
  data.composite_metrics = std::move(result.composite_metrics);
  data.composite_equity = std::move(result.composite_equity);
  data.composite_fills = std::move(result.composite_fills);
  data.metric_columns = std::move(result.metric_columns);
  data.is_bars = result.is_bars;
  data.oos_bars = result.oos_bars;
  data.embargo_bars = result.embargo_bars;
  data.prefix_skip = result.prefix_skip;
  data.cash = result.cash;
  return bind::make_box(walkforward_result_type(), std::move(data));
}

}  // namespace kavora::py::research
