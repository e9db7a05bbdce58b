#include "classes/frame_bars.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bind/convert.hpp"
#include "bind/error.hpp"
#include "classes/bar_checks.hpp"
#include "classes/selector.hpp"
#include "classes/snapshot.hpp"
#include "convert/columns.hpp"
#include "convert/frame_times.hpp"
#include "snapshot/snapshot.hpp"
#include "util/text.hpp"

namespace kavora::py::classes {

using bind::Ref;
using snapshot::Entry;

namespace frame_bars_detail {

// One frame: the key of its entries, its candle columns and its rows' times
// in milliseconds (none when the frame has no time column).
struct Series {
  std::optional<Symbol> symbol;
  std::optional<market::StreamId> stream;
  convert::CandleColumns columns;
  runtime::CandleColumnSpan span;
  std::vector<std::int64_t> times;
  bool timed = false;
};

[[noreturn]] void not_a_time(const convert::FrameTimes& t, std::size_t row) {
  bind::raise_value_error(
      fmt::format("bar {} has the time {}, which is not a time (give times as numbers, date-times or texts such as "
                  "\"2024-01-05T00:00:00Z\")",
                  row, text::debug_str(t.text(row))));
}

// The text of attribute `name` of `obj`, empty when it has none.
std::string attribute_text(PyObject* obj, const char* name) {
  PyObject* a = PyObject_GetAttrString(obj, name);
  if (!a) {
    bind::discard_error();
    return {};
  }
  Ref attr = Ref::steal(a);
  std::string_view text;
  if (!PyUnicode_Check(attr.get()) || !bind::str_view(attr.get(), text)) {
    bind::discard_error();
    return {};
  }
  return std::string(text);
}

// A NumPy date-time (or duration) array's tick as a fraction of a
// millisecond, `mul / div`; false for any other object.
bool datetime_tick(PyObject* values, std::int64_t& mul, std::int64_t& div) {
  PyObject* d = PyObject_GetAttrString(values, "dtype");
  if (!d) {
    bind::discard_error();
    return false;
  }
  Ref dtype = Ref::steal(d);
  const std::string kind = attribute_text(dtype.get(), "kind");
  if (kind != "M" && kind != "m") return false;
  // "<M8[ns]", "<M8[10ms]": a count and a unit in brackets.
  const std::string str = attribute_text(dtype.get(), "str");
  const std::size_t open = str.find('['), close = str.rfind(']');
  std::string_view unit = open != std::string::npos && close != std::string::npos && close > open
                              ? std::string_view(str).substr(open + 1, close - open - 1)
                              : std::string_view();
  std::int64_t count = 0;
  while (!unit.empty() && unit.front() >= '0' && unit.front() <= '9' && count < 1'000'000'000) {
    count = count * 10 + (unit.front() - '0');
    unit.remove_prefix(1);
  }
  if (count == 0) count = 1;
  struct Unit {
    std::string_view name;
    std::int64_t mul, div;
  };
  static constexpr Unit kUnits[] = {{"ns", 1, 1'000'000}, {"us", 1, 1000},      {"ms", 1, 1},
                                    {"s", 1000, 1},       {"m", 60'000, 1},     {"h", 3'600'000, 1},
                                    {"D", 86'400'000, 1}, {"W", 604'800'000, 1}};
  for (const Unit& u : kUnits)
    if (u.name == unit) {
      mul = u.mul * count;
      div = u.div;
      return true;
    }
  bind::raise_value_error(fmt::format("times in the unit {} cannot be read as milliseconds", text::debug_str(str)));
}

// The integer ticks of a NumPy date-time array, exactly (its values viewed
// as 64-bit integers).
std::vector<std::int64_t> ticks_of(PyObject* values) {
  PyObject* v = PyObject_CallMethod(values, "view", "s", "int64");
  if (!v) bind::throw_error_set();
  Ref view = Ref::steal(v);
  Py_buffer buf{};
  if (PyObject_GetBuffer(view.get(), &buf, PyBUF_FORMAT | PyBUF_STRIDES) != 0) bind::throw_error_set();
  std::vector<std::int64_t> out;
  const bool usable = buf.ndim == 1 && buf.itemsize == 8 && buf.shape != nullptr && buf.shape[0] >= 0;
  if (usable) {
    out.resize(static_cast<std::size_t>(buf.shape[0]));
    const Py_ssize_t stride = buf.strides != nullptr ? buf.strides[0] : 8;
    for (std::size_t i = 0; i < out.size(); ++i)
      std::memcpy(&out[i], static_cast<const char*>(buf.buf) + static_cast<Py_ssize_t>(i) * stride, 8);
  }
  PyBuffer_Release(&buf);
  if (!usable) bind::raise_value_error("the times cannot be read as 64-bit integers");
  return out;
}

// Floor division (the quotient rounded towards minus infinity).
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

// The rows' times in milliseconds, when the frame has them.
void read_times(PyObject* frame, Series& s) {
  const std::optional<convert::FrameTimes> times = convert::FrameTimes::of(frame, s.columns.rows());
  if (!times) return;
  s.timed = true;
  s.times.resize(s.columns.rows());
  std::int64_t mul = 1, div = 1;
  if (datetime_tick(times->values(), mul, div)) {
    const std::vector<std::int64_t> ticks = ticks_of(times->values());
    for (std::size_t i = 0; i < s.times.size(); ++i) {
      // NumPy's "not a time".
      if (ticks[i] == std::numeric_limits<std::int64_t>::min()) not_a_time(*times, i);
      std::int64_t ms = 0;
      if (__builtin_mul_overflow(ticks[i], mul, &ms)) not_a_time(*times, i);
      s.times[i] = floor_div(ms, div);
    }
    return;
  }
  if (const auto bad = times->unreadable()) not_a_time(*times, *bad);
  const std::span<const double> keys = times->keys();
  for (std::size_t i = 0; i < s.times.size(); ++i) {
    const double ms = std::floor(keys[i]);
    // Outside the 64-bit integers (a finite key, checked above, may still be).
    if (!(ms >= -9.2e18 && ms <= 9.2e18)) not_a_time(*times, i);
    s.times[i] = static_cast<std::int64_t>(ms);
  }
}

// The key as the caller wrote it: a symbol's text, else the selector.
std::string key_text(const market::Selector& key) {
  if (key.symbol && !key.stream) return key.symbol->text();
  return selector_repr_text(key);
}
std::string key_text(const Series& s) { return key_text(market::Selector{s.symbol, s.stream}); }

// A frame's times strictly increasing: a time out of order or repeated is
// refused, as a run refuses times out of order.
void check_time_order(const Series& s) {
  for (std::size_t i = 1; i < s.times.size(); ++i) {
    if (s.times[i] > s.times[i - 1]) [[likely]]
      continue;
    const std::string name = "'" + key_text(s) + "'";
    const std::string now = std::to_string(s.times[i]), then = std::to_string(s.times[i - 1]);
    if (s.times[i] < s.times[i - 1]) bind::raise_value_error(disorder_message(name, i, now, i - 1, then));
    bind::raise_value_error(repeat_message(name, i, now, i - 1) +
                            "; a frame gives one row per time, so that the frames line up by their times");
  }
}

// How the frames make bars: row by row (no frame has times, or every frame
// has the same ones), or one bar per distinct time.
struct Layout {
  bool by_row = true;
  std::size_t bars = 0;
};

// The distinct times of the frames, walked in order: `rows[k]` is frame k's
// first row not yet taken.
struct TimeWalk {
  explicit TimeWalk(const std::vector<Series>& s) : series(s), rows(s.size(), 0) {}
  // The earliest time of a row not yet taken (some frame has one).
  std::int64_t next_time() const noexcept {
    std::int64_t t = std::numeric_limits<std::int64_t>::max();
    for (std::size_t k = 0; k < series.size(); ++k)
      if (rows[k] < series[k].times.size() && series[k].times[rows[k]] < t) t = series[k].times[rows[k]];
    return t;
  }
  // The frames whose next row is at `t`.
  std::size_t count_at(std::int64_t t) const noexcept {
    std::size_t n = 0;
    for (std::size_t k = 0; k < series.size(); ++k)
      n += rows[k] < series[k].times.size() && series[k].times[rows[k]] == t;
    return n;
  }
  const std::vector<Series>& series;
  std::vector<std::size_t> rows;
};

Layout layout_of(const std::vector<Series>& series) {
  Layout out;
  if (series.empty()) return out;
  const Series& first = series.front();
  const Series* untimed = nullptr;
  const Series* other_times = nullptr;  // a timed frame whose times differ from the first timed one's
  const Series* timed = nullptr;
  for (const Series& s : series) {
    if (!s.timed) {
      if (!untimed) untimed = &s;
      continue;
    }
    if (!timed) {
      timed = &s;
    } else if (!other_times && s.times != timed->times) {
      other_times = &s;
    }
  }
  if (!other_times) {
    // Paired by row: every frame of one length.
    for (const Series& s : series)
      if (s.columns.rows() != first.columns.rows())
        bind::raise_value_error(fmt::format("the frame of '{}' has {} rows but the frame of '{}' has {}", key_text(s),
                                            s.columns.rows(), key_text(first), first.columns.rows()));
    out.bars = first.columns.rows();
    return out;
  }
  if (untimed)
    bind::raise_value_error(fmt::format(
        "the frames of '{}' and '{}' have different times, and the frame of '{}' has none to line it up by: give "
        "every frame a time column (or a DatetimeIndex) to align the frames by time, or none to pair them by row",
        key_text(*timed), key_text(*other_times), key_text(*untimed)));
  out.by_row = false;
  TimeWalk walk(series);
  for (;; ++out.bars) {
    const std::int64_t t = walk.next_time();
    bool any = false;
    for (std::size_t k = 0; k < series.size(); ++k) {
      std::size_t& row = walk.rows[k];
      if (row < series[k].times.size() && series[k].times[row] == t) {
        ++row;
        any = true;
      }
    }
    if (!any) break;
  }
  return out;
}

}  // namespace frame_bars_detail

Ref snapshots_from_frames(PyObject* frames) {
  using namespace frame_bars_detail;
  if (!PyDict_Check(frames))
    bind::raise_type_error(
        "Snapshot.from_frames: expected a dict of symbol to frame (a DataFrame or a dict of OHLCV columns)");
  // The pairs first: reading a frame may run Python code.
  Ref items = bind::check(PyDict_Items(frames));
  std::vector<Series> series;
  series.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* frame = PyTuple_GET_ITEM(pair, 1);
    market::Selector sel;
    std::string_view text;
    if (PyUnicode_Check(key) && bind::str_view(key, text)) {
      sel.symbol = Symbol(text);
    } else {
      sel = coerce_selector(key);
    }
    // A frame's failure names its key.
    const std::string label = key_text(sel);
    const auto noted = [&](auto&& read) {
      try {
        return read();
      } catch (const bind::ErrorSet&) {
        bind::reraise_for_argument(label.c_str());
      }
    };
    Series s{std::move(sel.symbol),
             std::move(sel.stream),
             noted([&] { return convert::columns_from_frame(frame); }),
             {},
             {},
             false};
    noted([&] {
      read_times(frame, s);
      check_time_order(s);
    });
    s.span = *s.columns.column_span();
    series.push_back(std::move(s));
  }
  const Layout layout = layout_of(series);
  Ref list = bind::new_list(static_cast<Py_ssize_t>(layout.bars));
  snapshot::BodyArena bodies;
  const auto made = [&](std::size_t r, Snapshot bar) {
    bind::list_set(list.get(), static_cast<Py_ssize_t>(r), wrap_snapshot(std::move(bar)));
    // A long conversion lets the interpreter run its signal handlers.
    if ((r + 1) % 65536 == 0 && PyErr_CheckSignals() != 0) bind::throw_error_set();
  };
  if (layout.by_row) {
    for (std::size_t r = 0; r < layout.bars; ++r) {
      Snapshot bar = bodies.with_room(series.size());
      for (const Series& s : series) {
        market::Atom atom = market::Atom::of_candle(s.span.candle(r));
        if (s.timed) atom.time = market::Timestamp(s.times[r]);
        bar.emplace(s.symbol, s.stream, std::move(atom));
      }
      made(r, std::move(bar));
    }
    return list;
  }
  // By time: each bar holds the frames that have a row at its time, the
  // earliest time not yet taken.
  TimeWalk walk(series);
  for (std::size_t r = 0; r < layout.bars; ++r) {
    const std::int64_t t = walk.next_time();
    Snapshot bar = bodies.with_room(walk.count_at(t));
    for (std::size_t k = 0; k < series.size(); ++k) {
      const Series& s = series[k];
      std::size_t& row = walk.rows[k];
      if (row == s.times.size() || s.times[row] != t) continue;
      market::Atom atom = market::Atom::of_candle(s.span.candle(row));
      atom.time = market::Timestamp(t);
      bar.emplace(s.symbol, s.stream, std::move(atom));
      ++row;
    }
    made(r, std::move(bar));
  }
  return list;
}

}  // namespace kavora::py::classes
