#pragma once
// TrueRange<In> and Atr<In>: the size of a bar's move over a candle source.
// The true range is high - low widened to cover a gap from the previous
// close; the average true range is its Wilder average, seeded by the mean
// of the first `period` true ranges. A bar without a candle yields nothing
// and changes nothing: value() still reports the last result.
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/wilder_state.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// true_range() and atr(period=14) over candles.
inline constexpr ParamDescription kTrueRangeParams[] = {
    describe::child("source", "current", "the candles measured"),
};
inline constexpr NodeDescription kTrueRangeNode{"true_range", "bar indicators", kTrueRangeParams,
                                                "True range of the current bar."};
inline constexpr ParamDescription kAtrParams[] = {
    describe::child("source", "current", "the candles measured"),
    describe::count("period", 14, describe::non_zero("Wilder period must be greater than zero"),
                    "the Wilder smoothing period"),
};
inline constexpr NodeDescription kAtrNode{"atr", "bar indicators", kAtrParams, "Average true range over `period`."};

// The true range of a bar (high h, low l) after a close pc: m = h - l when
// that exceeds |h - pc|, else |h - pc|; then m when it exceeds |l - pc|,
// else |l - pc|. Ordered comparisons: a NaN operand selects the right one.
inline double true_range_after(double h, double l, double pc) noexcept {
  const double range = h - l;
  const double up = std::fabs(h - pc);
  const double m = range > up ? range : up;
  const double down = std::fabs(l - pc);
  return m > down ? m : down;
}

template <class In>
class Atr;

template <class In>
class TrueRange {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  explicit TrueRange(Source source);

  std::optional<double> update(const In& in) { return runtime::update_by_step(*this, in); }
  bool step(const In& in, double& out);
  // update over a column of inputs (or of candle columns read in place),
  // each row's result into `sink`, with the previous close in locals.
  static constexpr bool kCandleColumns = std::is_same_v<In, market::Candle>;
  template <class Rows, class Sink>
  void column(const Rows& in, const Sink& sink) {
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      // Locals over the run (the sink's stores cannot alias them), stored
      // back at its end, so a stop in a later run of the source leaves the
      // node holding exactly the rows it took.
      Run r = run();
      bool took = false;
      double tr = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (rows.has(i)) {
          tr = r.step(rows.get(i));
          took = true;
          sink.put(b + i, tr);
        } else {
          sink.none(b + i);
        }
      }
      commit(r, took, tr);
    });
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // The high, low and close of the source's candles.
  runtime::CandleFields candle_fields() const noexcept {
    return source_.passes_through()
               ? runtime::CandleFields(runtime::kHighField | runtime::kLowField | runtime::kCloseField)
               : source_.candle_fields();
  }
  // max(w, 1), u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"prev_close", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  const Source& source() const noexcept { return source_; }
  std::optional<double> prev_close() const noexcept { return prev_close_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  friend class Atr<In>;

  // The previous close as plain values, for the batch loops: step(c) is the
  // true range update(c) computes from a present candle.
  struct Run {
    double prev_close;
    bool have_prev;

    double step(const market::Candle& c) noexcept {
      const double tr = have_prev ? true_range_after(c.high, c.low, prev_close) : c.high - c.low;
      prev_close = c.close;
      have_prev = true;
      return tr;
    }
  };
  Run run() const noexcept { return Run{prev_close_ ? *prev_close_ : 0.0, prev_close_.has_value()}; }
  // Stores the run back; `took` tells whether it took a candle, `last` the
  // true range of the last one.
  void commit(const Run& r, bool took, double last) noexcept {
    if (!took) return;
    prev_close_ = r.prev_close;
    value_ = last;
  }

  Source source_;
  std::optional<double> prev_close_;
  std::optional<double> value_;
};

template <class In>
class Atr {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  // Stops as wilder_check (rma.hpp) says.
  Atr(Source source, Count period);
  static Result<Atr> create(Source source, Count period);

  std::optional<double> update(const In& in) { return runtime::update_by_step(*this, in); }
  bool step(const In& in, double& out);
  // update over a column of inputs (or of candle columns read in place),
  // each row's result into `sink`: the candles from the true range's
  // source, the true range and its average in locals.
  static constexpr bool kCandleColumns = std::is_same_v<In, market::Candle>;
  template <class Rows, class Sink>
  void column(const Rows& in, const Sink& sink) {
    runtime::with_source_rows(true_range_.source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      // Locals over the run (the sink's stores cannot alias them), stored
      // back at its end, so a stop in a later run of the source leaves the
      // node holding exactly the rows it took.
      typename TrueRange<In>::Run t = true_range_.run();
      WilderState::Run r = state_.run();
      bool took = false;
      double tr = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (rows.has(i)) {
          tr = t.step(rows.get(i));
          took = true;
          if (r.step(tr)) {
            sink.put(b + i, r.value);
            continue;
          }
        }
        sink.none(b + i);
      }
      true_range_.commit(t, took, tr);
      state_.commit(r);
      if (took) value_ = state_.value();
    });
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  runtime::CandleFields candle_fields() const noexcept { return true_range_.candle_fields(); }
  // max(w, 1) + period - 1, u + s(period), and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"state", "true_range", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return state_.period(); }
  const TrueRange<In>& true_range() const noexcept { return true_range_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  TrueRange<In> true_range_;
  WilderState state_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
KAVORA_EXTERN_CANDLE_NODES(TrueRange)
KAVORA_EXTERN_CANDLE_NODES(Atr)
