/*
 * Binds multi-output indicators to Python through two boxed classes. The first advances its
 * indicator by one sample or by a whole series and answers with a dict keyed by line name. The
 * second holds a separate copy and hands out single lines of it as standalone indicators. Methods
 * that move or reset state take an exclusive borrow of their box, and readers take a shared one.
 * The series path works on a copy and stores it back as its last step, so an error part way leaves
 * the indicator as it was. Both Python types are built on first request and kept in a cell.
 */
#include "classes/multi_indicator.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "carriers/copy_session.hpp"
#include "carriers/feed_input.hpp"
#include "classes/feed_support.hpp"
#include "classes/indicator.hpp"
#include "classes/samples.hpp"
#include "classes/selector.hpp"
#include "convert/outputs.hpp"

namespace kavora::py::classes {

using bind::Ref;
using carriers::AnyMulti;
using carriers::AnySharedMulti;

namespace multi_indicator_detail {

// ---- MultiIndicator ----

AnyMulti& multi_of(PyObject* self) { return multi_indicator_data(self); }
bind::BorrowFlag& multi_flag(PyObject* self) { return multi_indicator_borrow(self); }

// An indicator that has no value yet becomes None rather than an empty dict. Otherwise the names
// and the values are paired by position.
Ref lines_dict(const AnyMulti& m, const std::optional<std::vector<double>>& values) {
  if (!values) return bind::none();
  return convert::values_to_dict(m.names(), *values);
}

constexpr bind::Params<1> kUpdate{"update", {"sample"}, 1};

// The line names as a tuple of Python strings, made on first use.
PyObject* line_keys(MultiIndicatorData& d) {
  // Filling the cache writes to the data, so the caller must hold the exclusive borrow, as update
  // does.
  if (!d.keys) {
    const auto names = d.multi.names();
    Ref keys = bind::check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    // PyTuple_SET_ITEM takes over the reference it is given, which is why each new string is
    // released from its Ref here.
    for (std::size_t i = 0; i < names.size(); ++i)
      PyTuple_SET_ITEM(keys.get(), static_cast<Py_ssize_t>(i), bind::py_str(names[i]).release());
    // The tuple is stored only when it is full. An exception while it is being filled leaves the
    // cache empty, and the next call starts again.
    d.keys = std::move(keys);
  }
  return d.keys.get();
}

// Advances the indicator by one sample in place. Unlike feed, it makes no working copy: the
// carrier itself moves on, and the Python dict is built afterwards from the thread's buffer.
Ref update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* const sample = kUpdate.one(args, nargs, kwnames);
  bind::ExclusiveBorrow borrow(multi_flag(self));
  MultiIndicatorData& d = bind::value_of<MultiIndicatorData>(self);
  AnyMulti& m = d.multi;
  // One buffer per thread for the lines of a record: no allocation per call
  // (the chain never calls back into Python, so no update runs inside another).
  thread_local std::vector<double> values;
  // The active alternative of the variant fixes the input type, so the sample is converted to
  // exactly what this indicator's root consumes. The result comes back through out because the
  // lambda given to with_sample returns nothing.
  const bool produced = std::visit(
      [&](auto& p) {
        using I = typename std::decay_t<decltype(*p)>::Input;
        bool out = false;
        with_sample<I>(sample, [&](const I& in) { out = p->update_into(in, values); });
        return out;
      },
      m.variant());
  // The buffer outlives the call and serves every indicator updated on this thread. Without a new
  // record it may still hold the lines of an earlier one, so it must not be read here.
  if (!produced) return bind::none();
  PyObject* keys = line_keys(d);
  // The smaller of the two counts bounds the loop, because neither PyTuple_GET_ITEM nor the vector
  // index checks its range. With three names and two values, the dict would get two entries.
  const Py_ssize_t n = PyTuple_GET_SIZE(keys) < static_cast<Py_ssize_t>(values.size())
                           ? PyTuple_GET_SIZE(keys)
                           : static_cast<Py_ssize_t>(values.size());
  // Each record gets a new dict, so a caller may keep or change one without touching later
  // results. Only the key strings are shared between them.
  Ref dict = bind::check(PyDict_New());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PyDict_SetItem takes its own reference to the value, so v can drop its reference at the end
    // of each turn.
    Ref v = bind::py_float(values[static_cast<std::size_t>(i)]);
    bind::check_status(PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(keys, i), v.get()));
  }
  return dict;
}

// Reads the last output without advancing. It builds its names through lines_dict and not through
// line_keys, which may write the cache and so does not fit a shared borrow.
Ref value(PyObject* self) {
  bind::SharedBorrow borrow(multi_flag(self));
  const AnyMulti& m = multi_of(self);
  return lines_dict(m, m.value());
}

// Readiness is taken from the presence of a value and not from a bar count, so it always agrees
// with whether value returns None.
Ref is_ready(PyObject* self) {
  bind::SharedBorrow borrow(multi_flag(self));
  return bind::py_bool(multi_of(self).value().has_value());
}

Ref warm_up_bars(PyObject* self) {
  bind::SharedBorrow borrow(multi_flag(self));
  return bind::py_uint(multi_of(self).warm_up_bars());
}

Ref unstable_bars(PyObject* self) {
  bind::SharedBorrow borrow(multi_flag(self));
  return bind::py_uint(multi_of(self).unstable_bars());
}

// Both counts are read under the same borrow, so no update or reset can fall between them. For
// example, 34 warm-up bars and 100 unstable bars give 134.
Ref stable_bars(PyObject* self) {
  bind::SharedBorrow borrow(multi_flag(self));
  const AnyMulti& m = multi_of(self);
  return bind::py_uint(sat_add(m.warm_up_bars(), m.unstable_bars()));
}

// Clears the indicator's state but leaves the cached key tuple in place, which the next update
// goes on using.
Ref reset(PyObject* self) {
  bind::ExclusiveBorrow borrow(multi_flag(self));
  multi_of(self).reset();
  return bind::none();
}

// The borrow is held while the copy is taken, so no update can advance the indicator in the middle
// of it.
Ref shared(PyObject* self) {
  bind::SharedBorrow borrow(multi_flag(self));
  return wrap_shared_multi_indicator(AnySharedMulti::share(multi_of(self)));
}

// The order matters: the feed row has no doc text here, and make_multi_type fills it in by its
// position, index 1. The table must also stay static, because the method objects of the type keep
// pointing into it.
PyMethodDef multi_methods[] = {
    bind::fast_method<update>("update",
                              "update($self, sample)\n--\n\n"
                              "Feed the next sample; returns a dict of output lines, or `None` while\n"
                              "warming up. Pass a `Candle` for a candle-rooted indicator, a `float` for\n"
                              "an identity-rooted one."),
    bind::fast_method<multi_indicator_feed>("feed", nullptr),
    bind::noargs_method<value>("value", "value($self)\n--\n\nThe most recent output dict, without advancing."),
    bind::noargs_method<is_ready>("is_ready",
                                  "is_ready($self)\n--\n\nWhether enough samples have been seen to produce a value."),
    bind::noargs_method<warm_up_bars>("warm_up_bars",
                                      "warm_up_bars($self)\n--\n\n"
                                      "The number of samples needed before the first value can appear (for the\n"
                                      "slowest output line)."),
    bind::noargs_method<unstable_bars>("unstable_bars",
                                       "unstable_bars($self)\n--\n\n"
                                       "Extra samples after warm-up before a recursive indicator (MACD, ADX, …)\n"
                                       "has effectively converged; `0` for windowed indicators."),
    bind::noargs_method<stable_bars>("stable_bars",
                                     "stable_bars($self)\n--\n\n"
                                     "`warm_up_bars() + unstable_bars()`: how much history to feed before\n"
                                     "trusting the output."),
    bind::noargs_method<reset>("reset", "reset($self)\n--\n\nReset all internal state."),
    bind::noargs_method<shared>("shared",
                                "shared($self)\n--\n\n"
                                "A `SharedMultiIndicator` over this indicator: its per-line accessors\n"
                                "(`line()`, `signal()`, `upper()`, …) project into one underlying copy\n"
                                "that advances at most once per bar, however many of its lines an\n"
                                "expression reads. This `MultiIndicator` is left untouched: the handle\n"
                                "keeps a deep-cloned copy, state included, and the two evolve\n"
                                "independently.\n\n"
                                "    macd = ta.macd(ta.close(), 12, 26, 9).shared()\n"
                                "    bullish = macd.line().crosses_above(macd.signal())"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kMultiDoc =
    "A multi-output indicator (MACD, Bollinger, ADX, …). `update`/`value`\n"
    "return a dict of the named output lines. Terminal: it cannot be used as a\n"
    "source for further composition.";

PyObject* make_multi_type() {
  // Inserting or moving a row ahead of feed would put this text on a different method, so the
  // index has to change along with the table.
  multi_methods[1].ml_doc = kMultiFeedDoc;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kMultiDoc)},
      {Py_tp_dealloc, bind::slot(&bind::box_dealloc<MultiIndicatorData>)},
      {Py_tp_methods, multi_methods},
      {0, nullptr},
  };
  // Instances come only from wrap_multi_indicator. Calling the class from Python raises a
  // TypeError, so no box can appear without an indicator inside it.
  PyType_Spec spec = {"kavora.MultiIndicator", sizeof(bind::Box<MultiIndicatorData>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return bind::make_heap_type(&spec);
}

bind::OnceCell multi_cell;

// ---- MultiIndicator.feed ----

Ref float_list(const std::vector<double>& values) {
  // Used by feed when build_multi fails: the column becomes a plain Python list, with the NaN of
  // the warm-up bars kept as float values.
  Ref list = bind::new_list(static_cast<Py_ssize_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i)
    bind::list_set(list.get(), static_cast<Py_ssize_t>(i), bind::py_float(values[i]));
  return list;
}

// The (lines, n) float64 buffer, and one row view per line.
struct LineBuffer {
  // The whole allocation. Each row below is a view that also holds a reference to it, so the
  // memory lives until the last row is gone.
  Ref array;
  std::vector<Ref> rows;
};

// Calls numpy.empty((lines, n), dtype=float64), checks that the memory can be written as doubles,
// then takes one view per line. Three lines over 500 bars give one block of 12000 bytes and three
// rows of 500 values. numpy.empty does not clear its memory, so the rows must not reach the caller
// before the fold has filled them.
LineBuffer line_buffer(std::size_t lines, std::size_t n) {
  Ref numpy = bind::import("numpy");
  Ref empty = bind::getattr(numpy.get(), "empty");
  Ref kwargs = bind::check(PyDict_New());
  bind::check_status(PyDict_SetItemString(kwargs.get(), "dtype", bind::getattr(numpy.get(), "float64").get()));
  Ref shape = bind::tuple_of({bind::py_uint(lines), bind::py_uint(n)});
  LineBuffer b;
  // The shape is wrapped in a one-element argument tuple. Passed directly, its second number would
  // land in the dtype position and clash with the keyword.
  b.array = bind::check(PyObject_Call(empty.get(), bind::tuple_of({shape}).get(), kwargs.get()));
  {
    // The request does not ask for a writable buffer, so a read-only array still answers and is
    // then turned down by the readonly test below.
    Py_buffer view;
    if (PyObject_GetBuffer(b.array.get(), &view, PyBUF_ND | PyBUF_FORMAT) != 0) {
      bind::discard_error();
      bind::raise_type_error("numpy array is not writable");
    }
    // The verdict is saved before the release, after which the fields of the view must not be
    // read. A null pointer is accepted only for an empty array, as happens when the input has no
    // rows.
    const bool usable = !view.readonly && view.itemsize == 8 && (view.buf || view.len == 0);
    // Released before the possible raise on the next line, which would otherwise leave the array
    // with an open export.
    PyBuffer_Release(&view);
    if (!usable) bind::raise_type_error("numpy array is not writable");
  }
  // Indexing a two-dimensional array with an integer gives a view and not a copy, so writing to a
  // row fills the shared block.
  for (std::size_t l = 0; l < lines; ++l)
    b.rows.push_back(bind::check(PySequence_GetItem(b.array.get(), static_cast<Py_ssize_t>(l))));
  return b;
}

}  // namespace multi_indicator_detail

// Runs a whole series in four stages: read the input, fold it through a copy of the indicator,
// collect one column per line, and wrap the columns in the caller's kind of frame. The indicator
// itself changes only at the end.
Ref multi_indicator_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr bind::Params<1> kFeed{"feed", {"data"}, 1};
  auto a = kFeed.fast(args, nargs, kwnames);
  // Held to the end of the function, across the calls into numpy and the frame library, because m
  // is read at the start and replaced in the last step.
  bind::ExclusiveBorrow borrow(multi_indicator_detail::multi_flag(self));
  AnyMulti& m = multi_indicator_detail::multi_of(self);
  const convert::OutputKind kind = convert::OutputKind::detect(a[0]);
  // A span over storage that this function does not own. It is last read while the dict is being
  // filled, before m is replaced.
  const std::span<const std::string> names = m.names();
  const std::size_t lines = names.size();
  const bool numpy = numpy_importable();
  // The limit belongs to the column fold, so it is tested only on the numpy path; the row fold
  // below has no such test. It comes before the input is read, so an indicator with too many lines
  // is turned down early.
  if (numpy && lines > carriers::MAX_LINES)
    bind::raise_type_error(fmt::format(
        "multi-output indicator emits {} lines; the fold stages at most {} (raise MAX_LINES in python/src/carriers)",
        lines, carriers::MAX_LINES));
  // The root of the indicator decides how the data is read: as candle columns or as a single
  // series.
  const carriers::FeedInput input = read_feed_input(m.root(), a[0]);
  const std::size_t n = input.rows();
  // From here on the fold advances work and not m, so an exception in any later stage leaves the
  // indicator's state untouched.
  AnyMulti work = carriers::session_copy(m);
  FeedSignalCheck check;
  Ref dict = bind::check(PyDict_New());
  if (numpy) {
    multi_indicator_detail::LineBuffer buffer = multi_indicator_detail::line_buffer(lines, n);
    {
      // The views live in this inner block so that they are destroyed before the rows are handed
      // to the dict. Holding them by unique_ptr keeps the raw pointers in outputs valid while the
      // vector grows.
      std::vector<std::unique_ptr<convert::WritableF64>> views;
      std::vector<convert::WritableF64*> outputs;
      for (const Ref& row : buffer.rows) {
        views.push_back(std::make_unique<convert::WritableF64>(row.get()));
        outputs.push_back(views.back().get());
      }
      carriers::feed_into_columns(work, input, outputs, check);
    }
    for (std::size_t l = 0; l < lines; ++l)
      bind::check_status(PyDict_SetItem(dict.get(), bind::py_str(names[l]).get(), buffer.rows[l].get()));
  } else {
    // Without numpy the fold yields one optional record per bar, which has to be turned into
    // columns.
    const auto rows = carriers::feed_rows(work, input, check);
    std::vector<std::vector<double>> columns(lines, std::vector<double>(rows.size()));
    // Swaps rows and columns. A bar without a record, or a record too short to have the line,
    // becomes NaN: the rows {none, [1, 2]} give the columns [NaN, 1] and [NaN, 2].
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t l = 0; l < lines; ++l)
        columns[l][r] = rows[r] && l < rows[r]->size() ? (*rows[r])[l] : std::numeric_limits<double>::quiet_NaN();
    std::vector<Ref> values;
    // Any Python error from build_multi selects the fallback to plain lists. The pending error has
    // to be discarded first, or it would still be set while the lists are built.
    try {
      values = carriers::build_multi(columns);
    } catch (const bind::ErrorSet&) {
      bind::discard_error();
      values.clear();
      for (const auto& c : columns) values.push_back(multi_indicator_detail::float_list(c));
    }
    for (std::size_t l = 0; l < lines; ++l)
      bind::check_status(PyDict_SetItem(dict.get(), bind::py_str(names[l]).get(), values[l].get()));
  }
  // Uses the kind detected from the argument at the start, so the answer matches the library the
  // data came from. This step can still fail, so it runs before the state is stored.
  Ref result = mirror(kind, std::move(dict), "DataFrame");
  // The commit comes after everything that builds the result. A failed call can therefore be
  // repeated with the same data without counting its bars twice.
  m = std::move(work);
  return result;
}

// CPython takes the first line, up to the two dashes, as the signature shown by inspection tools,
// so that layout has to be kept.
const char* const kMultiFeedDoc =
    "feed($self, data)\n--\n\n"
    "Compute the indicator over a whole series at once. `data` is the same as\n"
    "for `Indicator.feed`: a DataFrame/dict of OHLCV columns for\n"
    "a candle-rooted indicator, or a 1-D series for an identity-rooted one.\n\n"
    "Returns one column per output line: a pandas/polars `DataFrame` (index\n"
    "preserved for pandas) when given that library's frame/series, otherwise a\n"
    "`dict` of NumPy arrays. Warm-up bars are `NaN`. The data is fed through\n"
    "the current state — call `reset()` first for a clean pass.\n\n"
    "The NumPy columns are views over one shared `(lines, n)` allocation:\n"
    "separate allocations cost 10.70 ns per sample against 1.61 (NumPy's\n"
    "allocator caches one buffer of a stable size and thrashes on several).\n"
    "Keeping one column therefore keeps the whole buffer alive — holding `adx`\n"
    "alone out of a three-line result retains three times its own `nbytes`\n"
    "(`sys.getsizeof` reports 112 bytes; `arr.base.nbytes` tells the truth).\n"
    "The retention is bounded by the line count and everything frees with the\n"
    "last column; `.copy()` of a kept line releases the rest at about a tenth\n"
    "of what the sharing saves. The pandas path is unaffected: pandas\n"
    "consolidates into its own blocks.";

namespace multi_indicator_detail {

// ---- SharedMultiIndicator ----

AnySharedMulti& shared_of(PyObject* self) { return shared_multi_data(self); }
// This flag belongs to the handle's own box. Borrowing the handle does not block the
// MultiIndicator it was made from.
bind::BorrowFlag& shared_flag(PyObject* self) { return bind::box_of<AnySharedMulti>(self)->borrow; }

// The common path of the named accessors, component and subscripting. Each call wraps the
// projection in a new Indicator object.
Ref project(PyObject* self, std::string_view name) {
  bind::SharedBorrow borrow(shared_flag(self));
  return wrap_indicator(shared_of(self).project(name));
}

// Turns a line name into a function of its own at compile time, as the method table needs a
// separate entry point per name and passes no extra data.
template <const char* Line>
Ref accessor(PyObject* self) {
  return project(self, Line);
}

// A string literal cannot be a template argument, so each name is an array with static storage.
// Its text is what project looks up, so it has to match the line name exactly.
constexpr char kMacd[] = "macd";
constexpr char kSignalLine[] = "signal";
constexpr char kHistogram[] = "histogram";
constexpr char kUpper[] = "upper";
constexpr char kMiddle[] = "middle";
constexpr char kLower[] = "lower";
constexpr char kPlusDi[] = "plus_di";
constexpr char kMinusDi[] = "minus_di";
constexpr char kAdx[] = "adx";
constexpr char kUp[] = "up";
constexpr char kDown[] = "down";
constexpr char kOscillator[] = "oscillator";
constexpr char kSlope[] = "slope";
constexpr char kIntercept[] = "intercept";
constexpr char kValue[] = "value";
constexpr char kR2[] = "r2";

// Returns a copy, so the borrow ends with this call and the callers build their Python objects
// without holding it.
std::vector<std::string> names_of(PyObject* self) {
  bind::SharedBorrow borrow(shared_flag(self));
  return shared_of(self).names();
}

Ref names(PyObject* self) {
  const std::vector<std::string> all = names_of(self);
  Ref list = bind::new_list(static_cast<Py_ssize_t>(all.size()));
  for (std::size_t i = 0; i < all.size(); ++i)
    bind::list_set(list.get(), static_cast<Py_ssize_t>(i), bind::py_str(all[i]));
  return list;
}

constexpr bind::Params<1> kComponent{"component", {"name"}, 1};

Ref component(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kComponent.fast(args, nargs, kwnames);
  return project(self, bind::to_str(a[0], "name"));
}

Ref getitem(PyObject* self, PyObject* key) { return project(self, bind::to_str(key, "name")); }

bool contains(PyObject* self, PyObject* key) {
  const std::string_view name = bind::to_str(key, "name");
  // The comparison is exact and respects case: "macd" matches, "MACD" does not.
  for (const std::string& n : names_of(self))
    if (n == name) return true;
  return false;
}

Py_ssize_t length(PyObject* self) { return static_cast<Py_ssize_t>(names_of(self).size()); }

// Iteration runs over a copy of the line names, as with a dict's keys, and not over the projected
// indicators.
Ref iter(PyObject* self) { return iter_over(names_of(self)); }

Ref shared_repr(PyObject* self) {
  return bind::py_str("SharedMultiIndicator(fields=" + carriers::quoted_names(names_of(self)) + ")");
}

// The same table serves every indicator, so a MACD handle also has upper and adx. Whether the line
// exists is settled only when the accessor is called.
PyMethodDef shared_methods[] = {
    bind::noargs_method<accessor<kMacd>>(
        "macd", "macd($self)\n--\n\nMACD line (fast EMA − slow EMA) as a standalone indicator."),
    bind::noargs_method<accessor<kMacd>>(
        "line",
        "line($self)\n--\n\nThe MACD line (fast EMA − slow EMA) as a standalone indicator; an alias of `macd`."),
    bind::noargs_method<accessor<kSignalLine>>("signal",
                                               "signal($self)\n--\n\nMACD signal line (EMA of the MACD line)."),
    bind::noargs_method<accessor<kHistogram>>("histogram", "histogram($self)\n--\n\nMACD histogram (line − signal)."),
    bind::noargs_method<accessor<kUpper>>("upper", "upper($self)\n--\n\nBollinger / Keltner / Donchian upper band."),
    bind::noargs_method<accessor<kMiddle>>("middle",
                                           "middle($self)\n--\n\nBollinger / Keltner / Donchian middle band."),
    bind::noargs_method<accessor<kLower>>("lower", "lower($self)\n--\n\nBollinger / Keltner / Donchian lower band."),
    bind::noargs_method<accessor<kPlusDi>>("plus_di",
                                           "plus_di($self)\n--\n\nADX / DMI positive directional indicator, `+DI`."),
    bind::noargs_method<accessor<kMinusDi>>("minus_di",
                                            "minus_di($self)\n--\n\nADX / DMI negative directional indicator, `−DI`."),
    bind::noargs_method<accessor<kAdx>>("adx", "adx($self)\n--\n\nADX line (the trend-strength value)."),
    bind::noargs_method<accessor<kUp>>("up", "up($self)\n--\n\nAroon Up."),
    bind::noargs_method<accessor<kDown>>("down", "down($self)\n--\n\nAroon Down."),
    bind::noargs_method<accessor<kOscillator>>("oscillator", "oscillator($self)\n--\n\nAroon oscillator (up − down)."),
    bind::noargs_method<accessor<kSlope>>("slope",
                                          "slope($self)\n--\n\nLinear-regression slope, in source units per bar."),
    bind::noargs_method<accessor<kIntercept>>(
        "intercept", "intercept($self)\n--\n\nLinear-regression fit at the oldest bar of the window."),
    bind::noargs_method<accessor<kValue>>("value",
                                          "value($self)\n--\n\nLinear-regression fit at the newest bar of the window."),
    bind::noargs_method<accessor<kR2>>("r2",
                                       "r2($self)\n--\n\nLinear-regression coefficient of determination, in `[0, 1]`."),
    bind::noargs_method<names>("names",
                               "names($self)\n--\n\nThe output field names available on the underlying multi."),
    bind::fast_method<component>("component",
                                 "component($self, name)\n--\n\n"
                                 "Project the component named `name` (one of `names()`) as a standalone\n"
                                 "`Indicator`. Prefer the named accessors when one matches; this is the\n"
                                 "fallback for programmatic lookup."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kSharedDoc =
    "A shared handle over a multi-output indicator: per-line accessors\n"
    "(`.line()`, `.signal()`, `.histogram()`, `.upper()`, `.middle()`,\n"
    "`.lower()`, `.plus_di()`, `.minus_di()`, `.adx()`, `.up()`, `.down()`,\n"
    "`.oscillator()`) all project into the same underlying source, so the\n"
    "multi advances **once per bar** regardless of how many accessors the\n"
    "surrounding expression tree contains.\n\n"
    "Build one with `MultiIndicator.shared()`. Every accessor returns a plain\n"
    "`Indicator` that composes with the same operators (`gt`, `crosses_above`,\n"
    "`add`, …) as any other real-valued source.";

// Subscripting takes names, so the class fills the mapping slots. The sequence slots are there for
// the in operator and for len, which looks at the sequence length first.
PyType_Slot shared_slots[] = {
    {Py_tp_doc, const_cast<char*>(kSharedDoc)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<AnySharedMulti>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<shared_repr>)},
    {Py_tp_iter, bind::slot(&bind::unary_entry<iter>)},
    {Py_mp_subscript, bind::slot(&bind::binary_entry<getitem>)},
    {Py_mp_length, bind::slot(&bind::len_entry<length>)},
    {Py_sq_length, bind::slot(&bind::len_entry<length>)},
    {Py_sq_contains, bind::slot(&bind::contains_entry<contains>)},
    {Py_tp_methods, shared_methods},
    {0, nullptr},
};

PyType_Spec shared_spec = {"kavora.SharedMultiIndicator", sizeof(bind::Box<AnySharedMulti>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           shared_slots};

bind::OnceCell shared_cell;

}  // namespace multi_indicator_detail

// The first call builds the type and later calls get the same object. is_multi_indicator depends
// on that, because it tests instances against this one type.
PyTypeObject* multi_indicator_type() {
  return reinterpret_cast<PyTypeObject*>(
      multi_indicator_detail::multi_cell.get([] { return multi_indicator_detail::make_multi_type(); }));
}

// The key tuple starts empty and is made by the first update that produces a record.
Ref wrap_multi_indicator(AnyMulti m) {
  return bind::make_box(multi_indicator_type(), MultiIndicatorData{std::move(m), {}});
}

PyTypeObject* shared_multi_indicator_type() {
  return reinterpret_cast<PyTypeObject*>(multi_indicator_detail::shared_cell.get(
      [] { return bind::make_heap_type(&multi_indicator_detail::shared_spec); }));
}

// Takes the handle by value and moves it into the box, so the new Python object owns it.
Ref wrap_shared_multi_indicator(AnySharedMulti m) {
  return bind::make_box(shared_multi_indicator_type(), std::move(m));
}

}  // namespace kavora::py::classes
