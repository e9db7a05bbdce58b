#pragma once
// Vwap<In>: the rolling volume-weighted average price of the last `period`
// candles, Σ typical × volume / Σ volume over the window, from running sums
// (never recomputed from the window). A full window whose volume sums to
// zero yields nothing. A bar without a candle yields nothing and changes
// nothing, so value() goes on reporting the last bar that had a candle.
#include <optional>
#include <utility>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/ring.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// vwap(period) over candles.
inline constexpr ParamDescription kVwapParams[] = {
    describe::child("source", "current", "the candles read"),
    describe::count("period", describe::window(2 * sizeof(double), "ring capacity must be greater than zero"),
                    "the number of candles weighed"),
};
inline constexpr NodeDescription kVwapNode{"vwap", "bar indicators", kVwapParams,
                                           "Volume-weighted average price over `period` (rolling)."};

// What Vwap's constructor would stop with: a period of 0 gives
// "ring capacity must be greater than zero".
Status vwap_check(Count period);

template <class In>
class Vwap {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;
  // (typical price × volume, volume) of one candle.
  using Pair = std::pair<double, double>;

  // Stops as vwap_check says.
  Vwap(Source source, Count period);
  static Result<Vwap> create(Source source, Count period);

  std::optional<double> update(const In& in) {
    const std::optional<market::Candle> c = source_.update(in);
    if (!c) return std::nullopt;
    const double pv = ((c->high + c->low) + c->close) / 3.0 * c->volume;
    const double v = c->volume;
    if (const std::optional<Pair> evicted = window_.push(Pair(pv, v))) {
      sum_pv_ = (pv + sum_pv_) - evicted->first;
      sum_volume_ = (v + sum_volume_) - evicted->second;
    } else {
      sum_pv_ = pv + sum_pv_;
      sum_volume_ = v + sum_volume_;
      if (!window_.full()) {
        value_.reset();
        return value_;
      }
    }
    if (sum_volume_ == 0.0) {
      value_.reset();
    } else {
      value_ = sum_pv_ / sum_volume_;
    }
    return value_;
  }

  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // w + period - 1 (the source's warm-up unchanged), u, and their
  // saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"period", "source", "sum_pv", "sum_volume", "value", "window"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return period_; }
  const Source& source() const noexcept { return source_; }
  const Ring<Pair>& window() const noexcept { return window_; }
  double sum_pv() const noexcept { return sum_pv_; }
  double sum_volume() const noexcept { return sum_volume_; }

 private:
  std::optional<double> value_;
  Source source_;
  Ring<Pair> window_;
  Count period_;
  double sum_pv_ = 0.0;
  double sum_volume_ = 0.0;
};

}  // namespace kavora::indicators

extern template class ::kavora::indicators::Vwap<::kavora::snapshot::Snapshot>;
KAVORA_EXTERN_NODE(::kavora::indicators::Vwap<::kavora::snapshot::Snapshot>)
extern template class ::kavora::indicators::Vwap<::kavora::market::Candle>;
KAVORA_EXTERN_NODE(::kavora::indicators::Vwap<::kavora::market::Candle>)
