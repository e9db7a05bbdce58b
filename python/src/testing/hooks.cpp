/*
 * Gives Python direct access to inner steps of the binding layer, such as column conversion,
 * interruptible bar loops, error translation and borrow flags, and assembles the module that holds
 * these hooks. A typical hook reads its arguments through a Params table, converts them, calls the
 * one step under test and wraps the result together with details like chunk sizes or poll counts.
 * The error hooks end in an exception on purpose. fill_testing_module installs this table first
 * and then calls the fill functions of the other hook groups. add_hooks is the shared installer,
 * and the tables given to it must outlive the module.
 */
#include "testing/hooks.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "classes/atom.hpp"
#include "classes/candle.hpp"
#include "classes/frequency.hpp"
#include "classes/selector.hpp"
#include "classes/schema.hpp"
#include "classes/snapshot.hpp"
#include "convert/columns.hpp"
#include "classes/extract_atom.hpp"
#include "convert/outputs.hpp"
#include "classes/bar_checks.hpp"
#include "classes/snapshots.hpp"
#include "errors/exceptions.hpp"
#include "interrupts/interrupts.hpp"
#include "util/result.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace hooks_detail {

// The same one-asset bar, `n` times.
class RepeatedBar {
 public:
  RepeatedBar(Snapshot bar, std::uint64_t n) : bar_(std::move(bar)), left_(n) {}
  // Hands out a copy, because the stored bar is needed again for the next call. With n = 2 the
  // calls give the bar, the bar and then nullopt for good.
  std::optional<Snapshot> next() {
    if (left_ == 0) return std::nullopt;
    --left_;
    return bar_;
  }

 private:
  Snapshot bar_;
  // Tested for 0 before it is decremented, so the unsigned count cannot wrap around.
  std::uint64_t left_;
};

// One entry with a candle whose close is 1.5, which is the number consume adds to the sink for
// each synthetic bar.
Snapshot probe_bar() {
  Snapshot s;
  s.push(market::symbol("PROBE"), std::nullopt, market::Atom::of_candle(market::Candle{1.0, 2.0, 0.5, 1.5, 10.0}));
  return s;
}

// A stand-in for one bar of work: read the close.
double consume(const Snapshot& s) {
  // Only the first entry is read, whatever else the snapshot holds. An atom without a candle
  // counts as 0.0.
  const market::Atom& a = s.entries().front().atom;
  return a.candle ? a.candle->close : 0.0;
}

// Puts the bar index in the message, so a test can see where the loop ended. Index 3 gives "probe
// stop at bar 3".
[[noreturn]] void probe_stop(std::uint64_t i) { stop(fmt::format("probe stop at bar {}", i)); }

// Feeds a stream to its end and returns the number of bars consumed. It works for both stream
// types of bar_loop, as it needs only a next() that yields an index and a bar.
template <class Stream>
std::uint64_t drive(Stream& stream, std::optional<std::uint64_t> panic_at, volatile double& sink) {
  std::uint64_t fed = 0;
  while (auto bar = stream.next()) {
    // Tested before the bar is consumed, so the bar that stops the loop is not added to the sink.
    // The stop leaves by exception and no count is returned.
    if (panic_at && bar->first == *panic_at) probe_stop(bar->first);
    // The sink is volatile so that the compiler cannot drop the work as unused. It is a plain
    // assignment because C++20 deprecates compound assignment on volatile objects.
    sink = sink + consume(bar->second);
    ++fed;
  }
  return fed;
}

// Only bars may be given by position, and threaded and panic_at are keyword only.
constexpr bind::Params<3> kBarLoop{"bar_loop", {"bars", "threaded", "panic_at"}, 1, 1};

// bar_loop(bars, *, threaded=False, panic_at=None) -> (bars fed, signal checks)
//
// `bars` is a count of synthetic bars or an iterable of snapshots. On the
// calling thread the bars go through an interruptible stream with the
// interpreter lock released; with threaded=True they are fed on a worker
// under run_watched, which checks the cancel flag before every bar (the
// second number is then the count of polls). panic_at stops the loop with an
// engine stop at that bar.
Ref bar_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kBarLoop.fast(args, nargs, kwnames);
  const bool threaded = a.given(1) && PyObject_IsTrue(a[1]) == 1;
  std::optional<std::uint64_t> panic_at;
  if (a.given(2)) panic_at = bind::to_u64(a[2], "panic_at");
  std::vector<Snapshot> list;
  std::uint64_t count = 0;
  // An int is a count of probe bars, and anything else is converted as a sequence of snapshots. In
  // the first case list stays empty and in the second count stays 0.
  const bool synthetic = PyLong_Check(a[0]);
  if (synthetic) {
    count = bind::to_u64(a[0], "bars");
  } else {
    list = classes::snapshots_from_sequence(a[0]);
  }
  volatile double sink = 0.0;

  if (!threaded) {
    // Declared outside the unlocked block because it is read after the stream is gone.
    interrupts::InterruptSlot slot;
    std::uint64_t fed = 0, checks = 0;
    {
      // The block ends before raise_if_interrupted is called, since raising a Python error needs
      // the interpreter lock back.
      bind::GilRelease unlocked;
      if (synthetic) {
        // Synthetic bars are produced one at a time, so a very large count needs no list in
        // memory.
        interrupts::InterruptibleStream<RepeatedBar> stream(RepeatedBar(probe_bar(), count), slot);
        fed = drive(stream, panic_at, sink);
        // Read while the stream still exists, as the stream keeps the number of checks and ends
        // with this branch.
        checks = stream.checks();
      } else {
        auto stream = interrupts::interruptible(list, slot);
        fed = drive(stream, panic_at, sink);
        checks = stream.checks();
      }
    }
    // An interrupt noted in the slot is raised here. Otherwise the count passes through and is
    // returned.
    fed = interrupts::raise_if_interrupted(slot, fed);
    return bind::tuple_of({bind::py_uint(fed), bind::py_uint(checks)});
  }

  interrupts::SweepInterrupt si;
  const std::uint64_t total = synthetic ? count : list.size();
  // Built once and read by reference on each turn, so the threaded loop does not copy the bar as
  // RepeatedBar does.
  Snapshot bar = probe_bar();
  // The body runs on a worker and captures everything by reference, so list, bar and sink have to
  // stay in place until run_watched returns.
  Result<std::uint64_t> r = interrupts::run_watched(si, [&]() -> Result<std::uint64_t> {
    std::uint64_t fed = 0;
    for (std::uint64_t i = 0; i < total; ++i) {
      // Checked before the stop and before the work, so a cancelled run feeds no further bar. The
      // cancel is returned as an error value and not thrown.
      if (si.cancelled()) return fail("interrupted");
      // The index counts from 0, so panic_at=3 stops after bars 0, 1 and 2. A value at or past the
      // total never takes effect.
      if (panic_at && i == *panic_at) probe_stop(i);
      sink = sink + consume(synthetic ? bar : list[i]);
      ++fed;
    }
    return fed;
  });
  // Has to come before the error test below, which would otherwise report the "interrupted" result
  // to the caller as a ValueError.
  r = si.raise_over(std::move(r));
  if (!r) bind::raise_value_error(r.error());
  return bind::tuple_of({bind::py_uint(*r), bind::py_uint(si.polls())});
}

// Tells whether a column reads the caller's memory in place or holds values of its own.
Ref storage_word(const convert::Column& c) { return bind::py_str(c.in_place() ? "buffer" : "owned"); }

constexpr bind::Params<1> kFrame{"candle_columns", {"frame"}, 1};

// candle_columns(frame) -> (candles, chunk sizes, {column: "buffer" | "owned" | None})
Ref candle_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kFrame.fast(args, nargs, kwnames);
  convert::CandleColumns cols = convert::columns_from_frame(a[0]);
  Ref candles = bind::new_list(0);
  Ref chunks = bind::new_list(0);
  // One buffer serves the whole walk, so the callback takes what it needs from a chunk before it
  // returns. Here each candle is wrapped into a Python object straight away.
  std::array<market::Candle, convert::CandleColumns::kChunk> staging;
  cols.for_each_chunk(staging, [&](std::span<const market::Candle> chunk) {
    bind::list_append(chunks.get(), bind::py_uint(chunk.size()));
    for (const auto& c : chunk) bind::list_append(candles.get(), classes::wrap_candle(c));
  });
  Ref storage = bind::check(PyDict_New());
  // The close column is a plain member and is present in every frame, while the other four are
  // optional. A null pointer marks an absent one and becomes None in the dict.
  const std::pair<const char*, const convert::Column*> named[] = {{"close", &cols.close},
                                                                  {"open", cols.open ? &*cols.open : nullptr},
                                                                  {"high", cols.high ? &*cols.high : nullptr},
                                                                  {"low", cols.low ? &*cols.low : nullptr},
                                                                  {"volume", cols.volume ? &*cols.volume : nullptr}};
  // The temporary Ref from storage_word lives until the end of the statement, after the dict has
  // taken its own reference.
  for (const auto& [name, col] : named)
    bind::check_status(PyDict_SetItemString(storage.get(), name, col ? storage_word(*col).get() : Py_None));
  return bind::tuple_of({candles, chunks, storage});
}

constexpr bind::Params<1> kSeries{"series", {"values"}, 1};

// series(values) -> (output container, chunk sizes, "buffer" | "owned"): an
// identity feed of a bare series, returned in the family of its input.
Ref series(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kSeries.fast(args, nargs, kwnames);
  // Detected from the original object, because the column made on the next line no longer tells
  // which library the values came from.
  convert::OutputKind kind = convert::OutputKind::detect(a[0]);
  convert::Column col = convert::reals_from_series(a[0]);
  std::vector<std::optional<double>> out;
  out.reserve(col.size());
  Ref chunks = bind::new_list(0);
  // The sizes are noted as the chunks arrive and add up to the column's length, so a test can see
  // how the feed was split.
  col.for_each_chunk([&](std::span<const double> chunk) {
    bind::list_append(chunks.get(), bind::py_uint(chunk.size()));
    for (double x : chunk) out.push_back(x);
  });
  Ref array = convert::ndarray_from_values(out);
  // The array is already the answer for the numpy family. The branches below replace it only for
  // pandas and Polars.
  Ref result = array;
  if (kind.family == convert::OutputKind::Family::Pandas) {
    Ref cls = bind::getattr(bind::import("pandas").get(), "Series");
    Ref kwargs = bind::check(PyDict_New());
    // The input's index is passed on so that the new Series keeps the same labels. Polars has no
    // index, so its branch needs only the array.
    bind::check_status(PyDict_SetItemString(kwargs.get(), "index", kind.index.get()));
    result = bind::check(PyObject_Call(cls.get(), bind::tuple_of({array}).get(), kwargs.get()));
  } else if (kind.family == convert::OutputKind::Family::Polars) {
    Ref cls = bind::getattr(bind::import("polars").get(), "Series");
    result = bind::check(PyObject_CallOneArg(cls.get(), array.get()));
  }
  return bind::tuple_of({result, chunks, storage_word(col)});
}

constexpr bind::Params<2> kMultiLines{"multi_lines", {"values", "lines"}, 2};

// multi_lines(values, lines) -> list of arrays: a stand-in multi-output chain
// whose line k is value * (k + 1), fed chunk by chunk through the line writer.
Ref multi_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kMultiLines.fast(args, nargs, kwnames);
  convert::Column col = convert::reals_from_series(a[0]);
  const std::uint64_t lines = bind::to_u64(a[1], "lines");
  // The range is tested before any array is allocated. At least one line is needed for there to be
  // an output.
  if (lines == 0 || lines > 16) bind::raise_value_error("lines must be 1 to 16");
  std::vector<Ref> arrays;
  // Each view is held by pointer, so its address stays the same when the vector grows. The raw
  // pointers in outs depend on that.
  std::vector<std::unique_ptr<convert::WritableF64>> views;
  std::vector<convert::WritableF64*> outs;
  for (std::uint64_t k = 0; k < lines; ++k) {
    arrays.push_back(convert::empty_f64_array(col.size()));
    views.push_back(std::make_unique<convert::WritableF64>(arrays.back().get()));
    outs.push_back(views.back().get());
  }
  auto flat = [](std::span<const double> chunk, std::span<double> scratch, std::size_t l) {
    for (std::size_t k = 0; k < l; ++k)
      for (std::size_t j = 0; j < chunk.size(); ++j) scratch[k * chunk.size() + j] = chunk[j] * double(k + 1);
  };
  convert::LineWriter writer(flat, outs);
  col.for_each_chunk([&](std::span<const double> chunk) { writer(chunk); });
  // Drops the write views before the arrays are handed to the caller. The pointers in outs are
  // dead from here on, so the writer must not be called again.
  views.clear();
  Ref list = bind::new_list(0);
  for (const Ref& arr : arrays) bind::list_append(list.get(), arr);
  return list;
}

constexpr bind::Params<1> kKind{"output_kind", {"obj"}, 1};

Ref output_kind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kKind.fast(args, nargs, kwnames);
  convert::OutputKind kind = convert::OutputKind::detect(a[0]);
  // numpy is the fallback word, used for whatever is detected as neither pandas nor Polars.
  const char* word = kind.family == convert::OutputKind::Family::Pandas   ? "pandas"
                     : kind.family == convert::OutputKind::Family::Polars ? "polars"
                                                                          : "numpy";
  // A kind without an index reports None in the second place, since a null Ref must not go into
  // the tuple.
  return bind::tuple_of({bind::py_str(word), kind.index ? kind.index : bind::none()});
}

// Takes the vector by value so that each snapshot can be moved into its wrapper and not copied.
Ref snapshot_list(std::vector<Snapshot> snaps) {
  // Made at full length with empty slots, so the loop has to fill every one before the list may be
  // seen by Python code.
  Ref list = bind::new_list(static_cast<Py_ssize_t>(snaps.size()));
  for (std::size_t i = 0; i < snaps.size(); ++i)
    bind::list_set(list.get(), static_cast<Py_ssize_t>(i), classes::wrap_snapshot(std::move(snaps[i])));
  return list;
}

constexpr bind::Params<1> kCheckBarsTimed{"check_bars_timed", {"bars"}, 1};

// The seconds the run's check of its bars takes over the converted bars.
Ref check_bars_timed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCheckBarsTimed.fast(args, nargs, kwnames);
  // Converted before the clock starts, so the figure covers the check alone. If the check raises,
  // no time is returned.
  const std::vector<Snapshot> bars = classes::snapshots_from_sequence(a[0]);
  const auto t0 = std::chrono::steady_clock::now();
  classes::check_run_bars(bars);
  return bind::py_float(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

constexpr bind::Params<1> kSnapshots{"snapshots", {"bars"}, 1};

// A round trip from Python bars to engine snapshots and back, which shows what the sequence
// conversion made of them.
Ref snapshots(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kSnapshots.fast(args, nargs, kwnames);
  return snapshot_list(classes::snapshots_from_sequence(a[0]));
}

constexpr bind::Params<2> kFrameSnapshots{"frame_snapshots", {"frame", "symbol"}, 2};

Ref frame_snapshots(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kFrameSnapshots.fast(args, nargs, kwnames);
  // Made once and passed to the conversion as one object. symbol_ids can then show whether the
  // resulting snapshots share its text.
  Symbol sym(bind::to_str(a[1], "symbol"));
  return snapshot_list(classes::single_snapshots_from_frame(a[0], sym));
}

constexpr bind::Params<1> kSymbolIds{"symbol_ids", {"snapshot"}, 1};

// The address of each entry's symbol text (None without a symbol): equal
// addresses mean one shared allocation.
Ref symbol_ids(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kSymbolIds.fast(args, nargs, kwnames);
  if (!classes::is_snapshot(a[0])) bind::raise_wrong_type(a[0], "Snapshot", "snapshot");
  Snapshot s = classes::snapshot_value(a[0]);
  Ref list = bind::new_list(0);
  // An address is comparable only while its snapshot is alive, since freed memory can be given to
  // another text. Keep the snapshots of a comparison until all ids are read.
  for (const auto& e : s)
    bind::list_append(list.get(),
                      e.symbol ? bind::py_uint(reinterpret_cast<std::uintptr_t>(&e.symbol->text())) : bind::none());
  return list;
}

constexpr bind::Params<1> kNdarray{"ndarray", {"values"}, 1};

Ref ndarray(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kNdarray.fast(args, nargs, kwnames);
  std::vector<std::optional<double>> v;
  for (const Ref& item : bind::to_list(a[0], "values")) {
    // None becomes an empty optional and not a number, so gaps reach ndarray_from_values as gaps.
    if (item.get() == Py_None) {
      v.emplace_back();
    } else {
      v.emplace_back(bind::to_f64(item.get(), "values"));
    }
  }
  return convert::ndarray_from_values(v);
}

constexpr bind::Params<2> kValuesDict{"values_dict", {"names", "values"}, 2};

Ref values_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kValuesDict.fast(args, nargs, kwnames);
  std::vector<std::string> names = bind::to_str_list(a[0], "names");
  std::vector<double> values;
  // The two lists are converted separately and handed on with the lengths they came with.
  for (const Ref& item : bind::to_list(a[1], "values")) values.push_back(bind::to_f64(item.get(), "values"));
  return convert::values_to_dict(names, values);
}

constexpr bind::Params<1> kPanicMessage{"panic_message", {"payload"}, 1};

// panic_message(payload): the text of a stop thrown with `payload`: "stop"
// (a formatted message), "fixed" (a static text) or anything else (a value
// that carries no text).
Ref panic_message(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kPanicMessage.fast(args, nargs, kwnames);
  std::string kind(bind::to_str(a[0], "payload"));
  // One of the three throws is always reached, so the function can only return from the handler.
  try {
    if (kind == "stop") stop(fmt::format("window period must be greater than {}", 0));
    // Throws a plain character pointer, which is not derived from std::exception, so the message
    // has to be found by its type.
    if (kind == "fixed") throw "Book lock poisoned";
    throw 42;
  } catch (...) {
    // Called inside the handler because current_exception gives a null pointer outside one.
    return bind::py_str(bind::panic_message(std::current_exception()));
  }
}

constexpr bind::Params<2> kRaiseStop{"raise_stop", {"message", "caught"}, 1};

// raise_stop(message, caught=False): an engine stop that the entry point
// catches (ValueError) or lets escape (PanicException).
Ref raise_stop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRaiseStop.fast(args, nargs, kwnames);
  std::string message(bind::to_str(a[0], "message"));
  // The stop inside never returns, so with caught=True control leaves from catch_stop and the last
  // line is reached only when caught is false or absent.
  if (a.given(1) && PyObject_IsTrue(a[1]) == 1) errors::catch_stop([&] { stop(message); });
  stop(message);
}

constexpr bind::Params<2> kRaiseError{"raise_error", {"kind", "message"}, 2};

// raise_error(kind, message): "spec", "wallet" or "fetch" through the
// module's error value.
Ref raise_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRaiseError.fast(args, nargs, kwnames);
  std::string_view kind = bind::to_str(a[0], "kind");
  std::string message(bind::to_str(a[1], "message"));
  // These helpers return an error object for this function to throw, unlike the raise_ functions,
  // which throw by themselves.
  if (kind == "spec") throw errors::spec_failure(message);
  if (kind == "wallet") throw errors::wallet_failure(message);
  if (kind == "fetch") throw errors::fetch_failure(message);
  bind::raise_value_error("kind must be spec, wallet or fetch");
}

constexpr bind::Params<1> kExtractAtom{"extract_atom", {"obj"}, 1};

// Wraps the extracted atom again, so a test can compare what went in with what the conversion
// understood.
Ref extract_atom(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kExtractAtom.fast(args, nargs, kwnames);
  return classes::wrap_atom(classes::extract_atom(a[0]));
}

constexpr bind::Params<3> kWithBorrow{"with_borrow", {"obj", "exclusive", "fn"}, 3};

// with_borrow(obj, exclusive, fn): calls fn() while holding the borrow of a
// Snapshot or SchemaBuilder, as a re-entrant call from inside one of its
// methods would find it.
Ref with_borrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kWithBorrow.fast(args, nargs, kwnames);
  // Points at the flag inside the object itself. The caller's argument keeps that object alive
  // while fn runs.
  bind::BorrowFlag* flag = nullptr;
  if (classes::is_snapshot(a[0])) {
    flag = &classes::snapshot_borrow(a[0]);
  } else if (classes::is_schema_builder(a[0])) {
    flag = &classes::schema_builder_borrow(a[0]);
  } else {
    bind::raise_wrong_type(a[0], "Snapshot or SchemaBuilder", "obj");
  }
  const bool exclusive = PyObject_IsTrue(a[1]) == 1;
  if (exclusive) {
    // The guard is a local, so the result of fn is computed while the borrow is held and the
    // borrow ends afterwards. If fn raises, unwinding releases it as well, and the object is
    // usable again.
    bind::ExclusiveBorrow borrow(*flag);
    return bind::check(PyObject_CallNoArgs(a[2]));
  }
  // Held in the same way as the exclusive one, so fn can test which calls are still allowed under
  // a shared borrow.
  bind::SharedBorrow borrow(*flag);
  return bind::check(PyObject_CallNoArgs(a[2]));
}

// One table serves both functions below, because each takes a single obj.
constexpr bind::Params<1> kCoerce{"coerce", {"obj"}, 1};

// coerce_stream(obj) / coerce_frequency(obj): the key coercions not yet
// reached through a public entry point; a stream comes back as its text, a
// frequency as a Frequency object.
Ref coerce_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCoerce.fast(args, nargs, kwnames);
  return bind::py_str(classes::coerce_stream(a[0]).text());
}

Ref coerce_frequency(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCoerce.fast(args, nargs, kwnames);
  return classes::wrap_frequency(classes::coerce_frequency(a[0]));
}

// The rows are pointed to by the function objects for as long as those live, so the table has
// static storage. The row of nulls marks its end, and a hook added after it would never be
// installed.
PyMethodDef functions[] = {
    bind::fast_method<coerce_stream>("coerce_stream", "coerce_stream(obj)\n--\n\n"),
    bind::fast_method<coerce_frequency>("coerce_frequency", "coerce_frequency(obj)\n--\n\n"),
    bind::fast_method<with_borrow>("with_borrow", "with_borrow(obj, exclusive, fn)\n--\n\n"),
    bind::fast_method<bar_loop>("bar_loop", "bar_loop(bars, *, threaded=False, panic_at=None)\n--\n\n"),
    bind::fast_method<candle_columns>("candle_columns", "candle_columns(frame)\n--\n\n"),
    bind::fast_method<series>("series", "series(values)\n--\n\n"),
    bind::fast_method<multi_lines>("multi_lines", "multi_lines(values, lines)\n--\n\n"),
    bind::fast_method<output_kind>("output_kind", "output_kind(obj)\n--\n\n"),
    bind::fast_method<snapshots>("snapshots", "snapshots(bars)\n--\n\n"),
    bind::fast_method<check_bars_timed>("check_bars_timed", "check_bars_timed(bars)\n--\n\n"),
    bind::fast_method<frame_snapshots>("frame_snapshots", "frame_snapshots(frame, symbol)\n--\n\n"),
    bind::fast_method<symbol_ids>("symbol_ids", "symbol_ids(snapshot)\n--\n\n"),
    bind::fast_method<ndarray>("ndarray", "ndarray(values)\n--\n\n"),
    bind::fast_method<values_dict>("values_dict", "values_dict(names, values)\n--\n\n"),
    bind::fast_method<panic_message>("panic_message", "panic_message(payload)\n--\n\n"),
    bind::fast_method<raise_stop>("raise_stop", "raise_stop(message, caught=False)\n--\n\n"),
    bind::fast_method<raise_error>("raise_error", "raise_error(kind, message)\n--\n\n"),
    bind::fast_method<extract_atom>("extract_atom", "extract_atom(obj)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace hooks_detail

// Creates one function per row and stops at the row without a name. The table is not copied, so it
// must not be a temporary or a plain local of the caller.
void add_hooks(PyObject* module, PyMethodDef* table) {
  Ref name = bind::getattr(module, "__name__");
  for (PyMethodDef* def = table; def->ml_name; ++def) {
    // Self is null for these functions, and the module's name becomes their __module__.
    Ref fn = bind::check(PyCFunction_NewEx(def, nullptr, name.get()));
    // The module adds its own reference. A name that is already there is replaced without an
    // error, so hook names have to be unique across the groups.
    bind::check_status(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
  }
}

void fill_testing_module(PyObject* module) {
  add_hooks(module, hooks_detail::functions);
  // Published so that a test can name the type that an uncaught raise_stop lets out. The module
  // takes a reference of its own.
  bind::check_status(PyModule_AddObjectRef(module, "PanicException", bind::panic_exception_type()));
  fill_indicator_hooks(module);
  fill_constructor_hooks(module);
  fill_spec_hooks(module);
  fill_spec_read_hooks(module);
  fill_spec_params_hooks(module);
  fill_spec_check_hooks(module);
  fill_grammar_hooks(module);
  fill_expression_hooks(module);
  fill_metrics_hooks(module);
  fill_wallet_hooks(module);
  fill_backtest_hooks(module);
  fill_document_hooks(module);
  fill_bridge_hooks(module);
  fill_report_hooks(module);
  fill_strategy_hooks(module);
  fill_score_hooks(module);
  fill_panel_hooks(module);
  fill_sweep_hooks(module);
  fill_data_hooks(module);
}

}  // namespace kavora::py::testing
