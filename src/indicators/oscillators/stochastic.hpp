#pragma once
// Stochastic<In, S>: the stochastic oscillator %K of a Real source, where
// the newest value lies within the range of the source's last `period`
// values, as the fraction (x - lowest) / (highest - lowest): 0 at the low,
// 1 at the high, 0 for a flat window (a range at rounding level of its
// values, node/flat.hpp). The windows count source values, not
// bars: a bar without a value yields nothing and pushes nothing.
//
// The source is a boxed chain by default. The stochastic RSI is this node
// over an Rsi held by value (StochRsi<In>), so the composite is one node
// with one nested state and a bar costs one dispatch, into the RSI's root.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "indicators/node/flat.hpp"
#include "indicators/node/block_columns.hpp"
#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/node/source_rows.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// stochastic(source, period=14): the stochastic oscillator %K.
inline constexpr ParamDescription kStochasticParams[] = {
    describe::child("source", "close", "the values ranged"),
    describe::count("period", 14, describe::window(2 * sizeof(ExtremeEntry), "window period must be greater than zero"),
                    "the window of the range"),
};
inline constexpr NodeDescription kStochasticNode{"stochastic", "oscillators", kStochasticParams,
                                                 "Stochastic %K of `source` over `period`."};

// What Stochastic's constructor would stop with: a period of 0 gives
// "window period must be greater than zero".
Status stochastic_check(Count period);

template <class In, class S = runtime::Chain<In, double>>
class Stochastic {
  static_assert(std::same_as<typename S::Input, In> && std::same_as<typename S::Output, double>,
                "the source reads the node's input and yields numbers");

 public:
  using Input = In;
  using Output = double;
  using Source = S;

  // Stops as stochastic_check says.
  Stochastic(Source source, Count period);
  static Result<Stochastic> create(Source source, Count period);

  std::optional<double> update(const In& in) {
    const std::optional<double> x = source_.update(in);
    if (!x) {
      value_.reset();
      return value_;
    }
    const std::optional<double> lo = min_.update(*x);
    const std::optional<double> hi = max_.update(*x);
    if (!lo || !hi) {
      value_.reset();
      return value_;
    }
    const double range = *hi - *lo;
    value_ = range_is_flat(range, *lo, *hi) ? 0.0 : (*x - *lo) / range;
    return value_;
  }

  // update over a column of inputs, each row's result into `sink`: the
  // values of a block of rows through both windows' runs, then the fraction
  // of every row.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    constexpr std::size_t kBlock = 512;
    if (in.empty()) return;
    const std::uint64_t period = min_.period();
    bool have = value_.has_value();
    double v = have ? *value_ : 0.0;
    source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      BlockColumns<3, kBlock> cols;
      double* const xs = cols.column(0);
      double* const lo = cols.column(1);
      double* const hi = cols.column(2);
      for (std::size_t s = 0; s < n; s += kBlock) {
        const std::size_t m = n - s < kBlock ? n - s : kBlock;
        std::size_t c = 0;
        for (std::size_t i = s; i < s + m; ++i) {
          if (rows.has(i)) xs[c++] = rows.get(i);
        }
        const std::uint64_t seen = min_.count();
        min_.update_run(xs, c, lo);
        max_.update_run(xs, c, hi);
        std::size_t j = 0;
        for (std::size_t i = s; i < s + m; ++i) {
          if (!rows.has(i)) {
            have = false;
            sink.none(b + i);
            continue;
          }
          have = seen + j + 1 >= period;
          if (have) {
            const double range = hi[j] - lo[j];
            v = range_is_flat(range, lo[j], hi[j]) ? 0.0 : (xs[j] - lo[j]) / range;
            sink.put(b + i, v);
          } else {
            sink.none(b + i);
          }
          ++j;
        }
      }
    });
    if (have) {
      value_ = v;
    } else {
      value_.reset();
    }
  }

  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"max", "min", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return min_.period(); }
  const Source& source() const noexcept { return source_; }
  const WindowMin& min_window() const noexcept { return min_; }
  const WindowMax& max_window() const noexcept { return max_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  Source source_;
  WindowMin min_;
  WindowMax max_;
  std::optional<double> value_;
};

// The stochastic of an RSI of the source.
template <class In>
using StochRsi = Stochastic<In, Rsi<In>>;

// stoch_rsi(source, rsi_period=14, stoch_period=14): the stochastic of an RSI.
inline constexpr ParamDescription kStochRsiParams[] = {
    describe::child("source", "close", "the values the RSI reads"),
    describe::count("rsi_period", 14, describe::non_zero("period must be greater than zero"), "the RSI's period"),
    describe::count("stoch_period", 14,
                    describe::window(2 * sizeof(ExtremeEntry), "window period must be greater than zero"),
                    "the window of the range"),
};
inline constexpr NodeDescription kStochRsiNode{"stoch_rsi", "oscillators", kStochRsiParams,
                                               "Stochastic RSI: the stochastic transform over an RSI of `source`."};

// What make_stoch_rsi would stop with: the RSI's check, then the
// stochastic's.
Status stoch_rsi_check(Count rsi_period, Count stoch_period);

// Stochastic(Rsi(source, rsi_period), stoch_period); stops as
// stoch_rsi_check says.
template <class In>
StochRsi<In> make_stoch_rsi(runtime::Chain<In, double> source, Count rsi_period, Count stoch_period) {
  return StochRsi<In>(Rsi<In>(std::move(source), rsi_period), stoch_period);
}

}  // namespace kavora::indicators

#define KAVORA_STOCHASTIC_EXTERN(R)                                                        \
  extern template class ::kavora::indicators::Stochastic<R>;                               \
  KAVORA_EXTERN_NODE(::kavora::indicators::Stochastic<R>)                                  \
  extern template class ::kavora::indicators::Stochastic<R, ::kavora::indicators::Rsi<R>>; \
  KAVORA_EXTERN_NODE(::kavora::indicators::Stochastic<R, ::kavora::indicators::Rsi<R>>)
KAVORA_FOR_EACH_ROOT(KAVORA_STOCHASTIC_EXTERN)
#undef KAVORA_STOCHASTIC_EXTERN
