#pragma once
// WilliamsR<In>: where the latest close sits within the range of the last
// `period` candles, on the scale -100 (at the lowest low) to 0 (at the
// highest high): (highest - close) × -100 / (highest - lowest), and 0 for a
// window whose highest high equals its lowest low. A bar without a candle
// yields nothing and changes nothing, so value() goes on reporting the last
// candle that came through; the windows span candles, not bars.
#include <optional>

#include "indicators/instances.hpp"
#include "indicators/stats/window_extreme.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// What WilliamsR's constructor would stop with: a period of 0 gives
// "window period must be greater than zero".
Status williams_r_check(Count period);

template <class In>
class WilliamsR {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  // Stops as williams_r_check says.
  WilliamsR(Source source, Count period);
  static Result<WilliamsR> create(Source source, Count period);

  std::optional<double> update(const In& in) {
    const std::optional<market::Candle> c = source_.update(in);
    if (!c) return std::nullopt;
    const std::optional<double> hi = highest_.update(c->high);
    const std::optional<double> lo = lowest_.update(c->low);
    if (!hi || !lo) {
      value_.reset();
      return value_;
    }
    const double range = *hi - *lo;
    value_ = range == 0.0 ? 0.0 : (*hi - c->close) * -100.0 / range;
    return value_;
  }

  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const;
  void reset();
  // {"highest", "lowest", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return highest_.period(); }
  const Source& source() const noexcept { return source_; }

 private:
  Source source_;
  WindowMax highest_;
  WindowMin lowest_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

extern template class ::kavora::indicators::WilliamsR<::kavora::snapshot::Snapshot>;
KAVORA_EXTERN_NODE(::kavora::indicators::WilliamsR<::kavora::snapshot::Snapshot>)
extern template class ::kavora::indicators::WilliamsR<::kavora::market::Candle>;
KAVORA_EXTERN_NODE(::kavora::indicators::WilliamsR<::kavora::market::Candle>)
