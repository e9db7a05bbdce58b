// The data API's grammar and frame building without a download, and the
// default hosts of its clients.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "data/download.hpp"
#include "data/frame.hpp"
#include "data/grammar.hpp"
#include "data/providers.hpp"
#include "sources/binance.hpp"
#include "testing/hooks.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace data_hooks_detail {

constexpr bind::Params<2> kDate{"parse_date_token", {"token", "today"}, 2};

// parse_date_token(token, today) -> day number; today as days since 1970-01-01
Ref parse_date(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kDate.fast(args, nargs, kwnames);
  const std::string_view token = bind::to_str(a[0], "token");
  // The caller supplies today, and no clock is read here, so a token can be tried against a chosen
  // day. For example, today=1 stands for 1970-01-02. A token the grammar refuses leaves through
  // value_or_raise.
  return bind::py_int(data::value_or_raise(data::parse_date_token(token, bind::to_i64(a[1], "today"))));
}

constexpr bind::Params<3> kWindow{"resolve_since_until", {"since", "until", "today"}, 3};

// resolve_since_until(since, until, today) -> (since_ms, until_ms or None,
// clock reads) over a clock fixed at `today` that counts its reads.
Ref resolve_window(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kWindow.fast(args, nargs, kwnames);
  const std::string_view since = bind::to_str(a[0], "since");
  std::optional<std::string_view> until;
  if (a.given(1)) until = bind::to_str(a[1], "until");
  const std::int64_t today = bind::to_i64(a[2], "today");
  // Counts the calls the resolver makes to the clock below. The lambda captures it by reference,
  // so the total is complete once resolve_since_until has returned.
  int reads = 0;
  // The clock is a callback and not a plain number, which lets the caller see how often the day is
  // asked for. Two calls would both return the same today and leave reads at 2.
  auto w = data::resolve_since_until(since, until, [&] {
    ++reads;
    return today;
  });
  // A refused window raises here, before the tuple is made, so the read count is reported only for
  // a window that resolved.
  if (!w) bind::raise_value_error(w.error());
  // An open end comes back as None in the second place, which keeps it distinct from an until of 0
  // ms.
  return bind::tuple_of(
      {bind::py_int(w->since_ms), w->until_ms ? bind::py_int(*w->until_ms) : bind::none(), bind::py_int(reads)});
}

constexpr bind::Params<1> kInterval{"parse_interval_token", {"token"}, 1};

// parse_interval_token(token) -> the interval's debug form, "Minute(15)"
Ref parse_interval(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The parsed arguments are a temporary that is gone by the next line, while the view lives on.
  // What it points into must therefore belong to the caller's str object, which stays alive during
  // the call.
  const std::string_view token = bind::to_str(kInterval.fast(args, nargs, kwnames)[0], "token");
  return bind::py_str(data::value_or_raise(data::parse_interval_token(token)).debug());
}

// Matches the three words exactly, case included. Any other word raises a ValueError, so
// build_frame never adds a column of unknown type.
market::OverlayType type_named(std::string_view t) {
  if (t == "real") return market::OverlayType::Real;
  if (t == "bool") return market::OverlayType::Bool;
  if (t == "str") return market::OverlayType::Str;
  bind::raise_value_error("a column type is 'real', 'bool' or 'str'");
}

// A row's values under a schema of their own types (keys "c0", "c1", ...),
// None an empty slot of a Real column.
market::OverlayInfo row_of(PyObject* values) {
  // The builder and the slots grow in step, one of each per value, so slot i belongs to key "c"
  // plus i. As an example, [1.5, None, True, "x"] gives c0 Real 1.5, c1 Real and empty, c2 Bool
  // true and c3 Str "x".
  market::SchemaBuilder b;
  std::vector<market::OverlaySlot> slots;
  const std::vector<Ref> items = bind::to_list(values, "row");
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* v = items[i].get();
    const std::string key = "c" + std::to_string(i);
    if (v == Py_None) {
      // An empty slot has no value to take a type from, so it is entered as Real. It still uses up
      // an index, which keeps the later keys lined up with their positions.
      b.add_typed(key, market::OverlayType::Real);
      slots.emplace_back();
    } else if (PyBool_Check(v)) {
      // Bools have to be caught before the number branch, because Python's bool is a subclass of
      // int and True would otherwise be handled there as a number.
      b.add_typed(key, market::OverlayType::Bool);
      slots.emplace_back(market::OverlayValue(v == Py_True));
    } else if (PyUnicode_Check(v)) {
      b.add_typed(key, market::OverlayType::Str);
      slots.emplace_back(market::OverlayValue::str(bind::to_str(v, "row")));
    } else {
      b.add_typed(key, market::OverlayType::Real);
      slots.emplace_back(market::OverlayValue(bind::to_f64(v, "row")));
    }
  }
  // Finishing consumes the builder, so nothing may be added to it after this point.
  return market::OverlayInfo(std::move(b).finish(), std::move(slots));
}

constexpr bind::Params<3> kFrame{"build_series_frame", {"output", "columns", "atoms"}, 3};

// build_series_frame(output, [(key, "real" | "bool" | "str"), ...],
//                    [(time_ms, (o, h, l, c, v) or None, [value, ...] or None), ...])
Ref build_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kFrame.fast(args, nargs, kwnames);
  // Resolved first, so a bad output word raises before the columns and atoms are walked.
  const data::CandlesOutput output =
      data::value_or_raise(data::CandlesOutput::from_kwarg(bind::to_str(a[0], "output")));
  market::SchemaBuilder b;
  for (const Ref& col : bind::to_list(a[1], "columns")) {
    const std::vector<Ref> kt = bind::to_list(col.get(), "columns");
    // The size is tested before the two elements are indexed. The order of the pairs is the order
    // in which the columns enter the schema.
    if (kt.size() != 2) bind::raise_value_error("a column is a (key, type) pair");
    b.add_typed(bind::to_str(kt[0].get(), "columns"), type_named(bind::to_str(kt[1].get(), "columns")));
  }
  std::vector<market::Atom> atoms;
  for (const Ref& item : bind::to_list(a[2], "atoms")) {
    const std::vector<Ref> parts = bind::to_list(item.get(), "atoms");
    if (parts.size() != 3) bind::raise_value_error("an atom is a (time, candle, row) triple");
    market::Atom atom;
    // A time of None leaves the atom's time as the default constructor made it. The candle and the
    // row are skipped in the same way, so an atom may lack any of its three parts.
    if (parts[0].get() != Py_None) atom.time = time::Timestamp(bind::to_i64(parts[0].get(), "atoms"));
    if (parts[1].get() != Py_None) {
      const std::vector<Ref> c = bind::to_list(parts[1].get(), "atoms");
      // The five numbers are taken by position as open, high, low, close and volume. The length
      // test has to come before the indexing below.
      if (c.size() != 5) bind::raise_value_error("a candle is five numbers");
      atom.candle = market::Candle{bind::to_f64(c[0].get(), "atoms"), bind::to_f64(c[1].get(), "atoms"),
                                   bind::to_f64(c[2].get(), "atoms"), bind::to_f64(c[3].get(), "atoms"),
                                   bind::to_f64(c[4].get(), "atoms")};
    }
    // The row brings a schema made from its own values, with keys c0, c1 and so on, while the
    // frame gets the schema built from the columns argument. Nothing here compares the two, so the
    // frame builder can be handed rows that differ from the declared columns.
    if (parts[2].get() != Py_None) atom.overlays = row_of(parts[2].get());
    atoms.push_back(std::move(atom));
  }
  return data::build_series_frame(output, std::move(b).finish(), std::move(atoms), false);
}

constexpr bind::Params<7> kTimed{"fetch_binance_timed",
                                 {"base_url", "symbol", "freq", "since_ms", "until_ms", "output", "pause_ms"},
                                 7};

// fetch_binance_timed(base_url, symbol, freq, since_ms, until_ms, output, pause_ms)
//   -> (frame, download seconds, frame seconds): a Binance download with a
// pause of its own, the wait (transfers and page decoding) and the frame
// building timed apart. For the benchmarks.
Ref fetch_binance_timed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Clock = std::chrono::steady_clock;
  auto a = kTimed.fast(args, nargs, kwnames);
  sources::Binance client;
  client.base_url = std::string(bind::to_str(a[0], "base_url"));
  // Held in a named string that outlives the wait below, so the download does not depend on a
  // temporary.
  const std::string symbol(bind::to_str(a[1], "symbol"));
  const sources::Interval interval = data::value_or_raise(data::parse_interval_token(bind::to_str(a[2], "freq")));
  const auto since = time::Timestamp(bind::to_i64(a[3], "since_ms"));
  const auto until = time::Timestamp(bind::to_i64(a[4], "until_ms"));
  const data::CandlesOutput output =
      data::value_or_raise(data::CandlesOutput::from_kwarg(bind::to_str(a[5], "output")));
  client.pause = std::chrono::milliseconds(bind::to_i64(a[6], "pause_ms"));
  // The clock starts after every argument has been converted and checked, so the download figure
  // holds no parsing time.
  const auto t0 = Clock::now();
  // Blocks until the whole range has arrived or the download has failed. The atoms come back as
  // one result, so there is no partial frame to build from.
  auto atoms = data::block_on_released(client.atoms(symbol, interval, since, until));
  const auto t1 = Clock::now();
  // A failed download is thrown as a Python error, and the time spent on it is not reported.
  if (!atoms) throw data::source_error_to_py(atoms.error());
  // Read in a statement of its own, before the atoms are moved. Function arguments have no fixed
  // order of evaluation, so reading the schema inside the call below could find the vector already
  // emptied.
  market::SchemaPtr schema = sources::schema_of(*atoms);
  Ref frame = data::build_series_frame(output, std::move(schema), std::move(*atoms), true);
  // The second interval covers both the schema lookup and the frame building.
  const auto t2 = Clock::now();
  // A duration over double with no period given counts in seconds, so 250 ms becomes 0.25.
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  return bind::tuple_of({std::move(frame), bind::py_float(secs(t1 - t0)), bind::py_float(secs(t2 - t1))});
}

PyMethodDef functions[] = {
    bind::fast_method<parse_date>("parse_date_token", "parse_date_token(token, today)\n--\n\n"),
    bind::fast_method<resolve_window>("resolve_since_until", "resolve_since_until(since, until, today)\n--\n\n"),
    bind::fast_method<parse_interval>("parse_interval_token", "parse_interval_token(token)\n--\n\n"),
    bind::fast_method<build_frame>("build_series_frame", "build_series_frame(output, columns, atoms)\n--\n\n"),
    bind::fast_method<fetch_binance_timed>(
        "fetch_binance_timed",
        "fetch_binance_timed(base_url, symbol, freq, since_ms, until_ms, output, pause_ms)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace data_hooks_detail

void fill_data_hooks(PyObject* module) {
  add_hooks(module, data_hooks_detail::functions);
  // Copied here, at module creation: the row is set up when its own file is.
  static PyMethodDef hosts[] = {data::data_hosts_def, {nullptr, nullptr, 0, nullptr}};
  // The array is static because each function object keeps a pointer to its row. A plain local
  // would leave the module with a dangling pointer once this function returns.
  add_hooks(module, hosts);
}

}  // namespace kavora::py::testing
