#include "classes/bar_checks.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bind/error.hpp"
#include "bind/ref.hpp"
#include "classes/snapshots.hpp"
#include "convert/frame_times.hpp"
#include "util/text.hpp"

namespace kavora::py::classes {

// A time out of order: bar `i` at `now` after bar `j` at `then`, in `stream` when named.
std::string disorder_message(const std::string& stream, std::size_t i, const std::string& now, std::size_t j,
                             const std::string& then) {
  return "bars out of time order" + (stream.empty() ? std::string() : " in " + stream) + ": bar " + std::to_string(i) +
         " (time " + now + ") comes after bar " + std::to_string(j) + " (time " + then +
         "); sort the bars by time before running them";
}

std::string repeat_message(const std::string& stream, std::size_t i, const std::string& time, std::size_t j) {
  return "bar " + std::to_string(i) + " repeats the time " + time + " of bar " + std::to_string(j) +
         (stream.empty() ? std::string() : " in " + stream);
}

namespace bar_checks_detail {

using snapshot::Entry;

// The first price of a candle that is not a finite positive number, by column.
const char* unpriced_column(const market::Candle& c) {
  auto bad = [](double x) { return !(std::isfinite(x) && x > 0.0); };
  if (bad(c.open)) return "open";
  if (bad(c.high)) return "high";
  if (bad(c.low)) return "low";
  if (bad(c.close)) return "close";
  return nullptr;
}

double column_value(const market::Candle& c, std::string_view column) {
  if (column == "open") return c.open;
  if (column == "high") return c.high;
  if (column == "low") return c.low;
  return c.close;
}

void warn(const std::string& message) {
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) bind::throw_error_set();
}

// Whether the four prices are finite positive numbers, tested two at a time.
[[gnu::always_inline]] inline bool all_priced(const market::Candle& c) noexcept {
  constexpr double inf = std::numeric_limits<double>::infinity();
  static_assert(offsetof(market::Candle, high) == offsetof(market::Candle, open) + sizeof(double) &&
                offsetof(market::Candle, close) == offsetof(market::Candle, low) + sizeof(double));
#if defined(__SSE2__)
  const __m128d oh = _mm_loadu_pd(&c.open), lc = _mm_loadu_pd(&c.low);
  const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(inf);
  const __m128d ok = _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(oh, zero), _mm_cmplt_pd(oh, top)),
                                _mm_and_pd(_mm_cmpgt_pd(lc, zero), _mm_cmplt_pd(lc, top)));
  return _mm_movemask_pd(ok) == 3;
#else
  return (c.open > 0.0) & (c.open < inf) & (c.high > 0.0) & (c.high < inf) & (c.low > 0.0) & (c.low < inf) &
         (c.close > 0.0) & (c.close < inf);
#endif
}

// Bars with an unpriced candle: the first one's index, what it is, and the count.
struct Unpriced {
  std::uint64_t count = 0;
  std::size_t first = 0;
  std::string what;

  // Whether the candle is priced; `of` names its stream, when it has one.
  template <class Of>
  bool note(std::size_t bar, const market::Candle& c, Of&& of) {
    // Every bar is asked: the four prices tested at once, the column named
    // only for a bar that fails.
    if (all_priced(c)) [[likely]]
      return true;
    return note_unpriced(bar, c, of);
  }

  template <class Of>
  [[gnu::noinline]] bool note_unpriced(std::size_t bar, const market::Candle& c, Of& of) {
    const char* column = unpriced_column(c);
    if (column == nullptr) return true;
    if (count++ == 0) {
      first = bar;
      what = of() + (column[0] == 'o' ? "has an " : "has a ") + column + " of " +
             text::debug_float(column_value(c, column));
    }
    return false;
  }
  void report() const {
    if (count == 0) return;
    warn("bar " + std::to_string(first) + " " + what + " (" + std::to_string(count) + (count == 1 ? " bar" : " bars") +
         " with a price that is not a finite positive number); the bars run as given: an order due at such a "
         "price is rejected, and a NaN keeps running sums NaN until they are reset");
  }
};

// Whether the candle's open and close lie within [low, high] (so high is
// not below low); asked of priced candles only.
[[gnu::always_inline]] inline bool in_range(const market::Candle& c) noexcept {
  return (c.low <= c.open) & (c.open <= c.high) & (c.low <= c.close) & (c.close <= c.high);
}

// Bars with a candle whose high lies below its low, or whose open or close
// lies outside [low, high]: the first one, what is wrong, and the count.
struct Broken {
  std::uint64_t count = 0;
  std::size_t first = 0;
  std::size_t last = 0;  // the bar counted last
  std::string what;

  template <class Of>
  void note(std::size_t bar, const market::Candle& c, Of&& of) {
    if (in_range(c)) [[likely]]
      return;
    note_broken(bar, c, of);
  }

  template <class Of>
  [[gnu::noinline]] void note_broken(std::size_t bar, const market::Candle& c, Of& of) {
    if (count != 0 && last == bar) return;
    last = bar;
    if (count++ != 0) return;
    first = bar;
    using text::debug_float;
    if (c.high < c.low) {
      what = of() + "has a high of " + debug_float(c.high) + " below its low of " + debug_float(c.low);
    } else if (c.open > c.high || c.open < c.low) {
      what =
          of() + "has an open of " + debug_float(c.open) +
          (c.open > c.high ? " above its high of " + debug_float(c.high) : " below its low of " + debug_float(c.low));
    } else {
      what =
          of() + "has a close of " + debug_float(c.close) +
          (c.close > c.high ? " above its high of " + debug_float(c.high) : " below its low of " + debug_float(c.low));
    }
  }
  // "N bars have a candle ...", for the warnings.
  std::string counted() const {
    return std::to_string(count) + (count == 1 ? " bar has" : " bars have") +
           " a high below its low, or an open or close outside [low, high]";
  }
  void report() const {
    if (count == 0) return;
    warn("bar " + std::to_string(first) + " " + what + " (" + counted() +
         "); the bars run as given, and an order that would fill outside its bar's range is rejected");
  }
};

std::string stream_name(const Entry& e) {
  std::string out = e.symbol ? e.symbol->debug() : std::string();
  if (e.stream) out += (out.empty() ? "" : " ") + e.stream->debug();
  return out;
}

void warn_repeats(const std::string& first, std::uint64_t count) {
  warn(first + " (" + std::to_string(count) + (count == 1 ? " repeated time" : " repeated times") +
       " in all); the bars run in the order given");
}

// The last time seen in one stream, and its bar.
struct Track {
  std::optional<market::Symbol> symbol;
  std::optional<market::StreamId> stream;
  std::int64_t time = 0;
  std::size_t bar = 0;
  bool matches(const Entry& e) const { return symbol == e.symbol && stream == e.stream; }
};

// The checks, one bar at a time as the bars are converted, and the schema
// of the first entry with overlays; `finish` raises or warns what they
// found, as check_run_bars describes.
class Checks {
 public:
  [[gnu::always_inline]] void read(std::size_t i, const snapshot::Snapshot& bar) {
    if (disordered_) return;  // the ValueError stands; nothing after it is reported
    const auto& entries = bar.entries();
    if (entries.size() != 1) [[unlikely]] {
      // A bar of plain priced candles, as an earlier read found it, has
      // nothing to note.
      const snapshot::Entries& body = bar.body();
      if (body.plain() == true) return;
      if (read_entries(i, entries)) body.set_plain(true);
      return;
    }
    // The usual bar: one entry, its stream (when it has a time) the first one met.
    const Entry& e = entries[0];
    if (e.atom.overlays && !schema) [[unlikely]]
      schema = e.atom.overlays->schema();
    if (e.atom.candle) note_candle(i, e);
    if (!e.atom.time) return;
    if (!tracks_.empty() && tracks_[0].matches(e)) [[likely]] {
      advance(tracks_[0], i, e);
      return;
    }
    stream_time(i, 0, e);
  }

  void finish() const {
    if (disordered_) bind::raise_value_error(disorder_);
    if (repeats_ != 0) warn_repeats(first_repeat_, repeats_);
    broken_.report();
    unpriced_.report();
  }

  market::SchemaPtr schema;

 private:
  std::vector<Track> tracks_;
  std::unordered_map<std::string, std::size_t> by_name_;  // beyond the entries' own positions
  Unpriced unpriced_;
  Broken broken_;
  std::uint64_t repeats_ = 0;
  std::string first_repeat_;
  bool disordered_ = false;
  std::string disorder_;  // the first time out of order, when one is

  bool note_candle(std::size_t i, const Entry& e) {
    const auto of = [&] { return e.symbol || e.stream ? "(" + stream_name(e) + ") " : std::string(); };
    if (!unpriced_.note(i, *e.atom.candle, of)) return false;
    broken_.note(i, *e.atom.candle, of);
    return true;
  }

  // The entry's time on its stream's track `t`; false once out of order.
  bool advance(Track& t, std::size_t i, const Entry& e) {
    const std::int64_t now = e.atom.time->ms;
    if (now < t.time) [[unlikely]] {
      out_of_order(t, i, e);
      return false;
    }
    if (now == t.time && t.bar != i && repeats_++ == 0) [[unlikely]]
      first_repeat(t, i, e);
    t.time = now;
    t.bar = i;
    return true;
  }

  // The messages, written out of the loop.
  [[gnu::noinline]] void out_of_order(const Track& t, std::size_t i, const Entry& e) {
    disordered_ = true;
    disorder_ = disorder_message(stream_name(e), i, std::to_string(e.atom.time->ms), t.bar, std::to_string(t.time));
  }
  [[gnu::noinline]] void first_repeat(const Track& t, std::size_t i, const Entry& e) {
    first_repeat_ = repeat_message(stream_name(e), i, std::to_string(e.atom.time->ms), t.bar);
  }

  // The time of entry `j`, on the track at its own position when that is
  // its stream's, else on its stream's track (made when it has none).
  [[gnu::noinline]] bool stream_time(std::size_t i, std::size_t j, const Entry& e) {
    Track* t = j < tracks_.size() && tracks_[j].matches(e) ? &tracks_[j] : nullptr;
    if (t == nullptr) {
      const std::string name = stream_name(e);
      auto it = by_name_.find(name);
      if (it == by_name_.end()) {
        by_name_.emplace(name, tracks_.size());
        tracks_.push_back(Track{e.symbol, e.stream, e.atom.time->ms, i});
        return true;
      }
      t = &tracks_[it->second];
    }
    return advance(*t, i, e);
  }

  // The checks of a bar of several entries; true when every entry is a
  // plain priced candle (see Entries::plain), which a later read of the
  // same bar may skip.
  [[gnu::noinline]] bool read_entries(std::size_t i, const snapshot::Entries& entries) {
    bool priced = true;
    bool plain = true;
    for (std::size_t j = 0; j < entries.size(); ++j) {
      const Entry& e = entries[j];
      if (e.atom.overlays && !schema) schema = e.atom.overlays->schema();
      if (priced && e.atom.candle) priced = note_candle(i, e);
      plain = plain && e.atom.candle && !e.atom.overlays && !e.atom.time && in_range(*e.atom.candle);
      if (e.atom.time && !stream_time(i, j, e)) return false;
    }
    return plain && priced;
  }
};

}  // namespace bar_checks_detail

void check_run_bars(std::span<const snapshot::Snapshot> bars) {
  bar_checks_detail::Checks checks;
  for (std::size_t i = 0; i < bars.size(); ++i) checks.read(i, bars[i]);
  checks.finish();
}

RunList run_list(PyObject* obj) {
  bar_checks_detail::Checks checks;
  RunList out{snapshots_from_sequence(obj, checks), nullptr};
  checks.finish();
  out.schema = checks.schema ? std::move(checks.schema) : market::Schema::empty();
  return out;
}

std::vector<snapshot::Snapshot> run_snapshots(PyObject* obj) {
  bar_checks_detail::Checks checks;
  std::vector<snapshot::Snapshot> bars = snapshots_from_sequence(obj, checks);
  checks.finish();
  return bars;
}

namespace bar_checks_detail {

// The rows' times, when the frame carries them: a time going backwards
// raises, repeats warn once; times that cannot be read warn that they go
// unchecked.
void check_frame_times(PyObject* frame, std::size_t rows) {
  const std::optional<convert::FrameTimes> times = convert::FrameTimes::of(frame, rows);
  if (!times) return;
  if (const auto bad = times->unreadable()) {
    warn("bar " + std::to_string(*bad) + " has the time " + text::debug_str(times->text(*bad)) +
         ", which is not a time: the bars run in row order, their times unchecked (give times as numbers, "
         "date-times or texts such as \"2024-01-05T00:00:00Z\")");
    return;
  }
  const std::span<const double> keys = times->keys();
  std::uint64_t repeats = 0;
  std::string first_repeat;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i] > keys[i - 1]) [[likely]]
      continue;
    if (keys[i] < keys[i - 1])
      bind::raise_value_error(disorder_message({}, i, times->text(i), i - 1, times->text(i - 1)));
    if (repeats++ == 0) first_repeat = repeat_message({}, i, times->text(i), i - 1);
  }
  if (const auto unit = times->likely_unit()) {
    const bool early = *unit == "seconds";
    const char* scale = early ? "\xc3\x97 1000" : *unit == "microseconds" ? "\xc3\xb7 1000" : "\xc3\xb7 1000000";
    warn("the integer times of '" + times->name() + "' fall " + (early ? "before 1971" : "after 2200") +
         " read as milliseconds (bar 0: " + times->text(0) + "); they look like " + std::string(*unit) +
         ": give times as milliseconds since 1970 (" + std::string(*unit) + " " + scale +
         "), as date-times or as texts");
  }
  if (repeats != 0) warn_repeats(first_repeat, repeats);
}

// "open", "high and low", ... : the names joined, the last by `last`.
std::string joined(const std::vector<const char*>& names, const char* last) {
  std::string out;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k != 0) out += k + 1 == names.size() ? last : ", ";
    out += names[k];
  }
  return out;
}

}  // namespace bar_checks_detail

void check_run_columns(PyObject* frame, const convert::CandleColumns& columns) {
  using namespace bar_checks_detail;
  check_frame_times(frame, columns.rows());
  std::vector<const char*> given, missing;
  for (const auto& [name, column] : {std::pair{"open", &columns.open}, {"high", &columns.high}, {"low", &columns.low}})
    (*column ? given : missing).push_back(name);
  const bool partial = !given.empty() && !missing.empty();
  if (!partial && columns.all_priced() && columns.all_in_range()) return;
  // A row at a time only when something is wrong, to name the first row.
  Unpriced unpriced;
  Broken broken;
  const auto unnamed = [] { return std::string(); };
  for (std::size_t i = 0; i < columns.rows(); ++i) {
    const market::Candle c = columns.candle_at(i);
    if (unpriced.note(i, c, unnamed)) broken.note(i, c, unnamed);
  }
  if (partial) {
    std::string message = "the candles have " + joined(given, " and ") + " but no " + joined(missing, " or ") +
                          ": each bar's " + joined(missing, " and ") + (missing.size() == 1 ? " is" : " are") +
                          " taken as its close";
    if (broken.count != 0)
      message += "; so " + broken.counted() + " (the first, bar " + std::to_string(broken.first) + ", " + broken.what +
                 "), and an order that would fill outside its bar's range is rejected";
    warn(message);
  } else {
    broken.report();
  }
  unpriced.report();
}

void warn_wrong_side_level(const backtest::RunReport& report) {
  if (!report.wrong_side_level) return;
  const backtest::WrongSideLevel& w = *report.wrong_side_level;
  const char* side = w.is_long ? "long" : "short";
  const char* level = w.is_stop ? "stop-loss" : "take-profit";
  bar_checks_detail::warn(
      "bar " + std::to_string(w.bar) + " armed the " + side + " " + level + " of " + w.symbol.debug() + " at " +
      text::debug_float(w.level) + ", on the wrong side of its entry fill at " + text::debug_float(w.fill_price) +
      " (" + std::to_string(w.count) + (w.count == 1 ? " position" : " positions") +
      " with such a level in all): a long's stop lies below its fill and its take-profit above, a short's the "
      "other way round; the level acts as given. Levels are prices, not fractions of the fill.");
}

}  // namespace kavora::py::classes
