#pragma once
// Mfi<In>: the money flow index over `period` candles, a volume-weighted
// relative strength on the scale 0 to 100. Each candle's raw money flow
// (volume × typical price) is positive flow when the typical price rose
// against the previous candle's, negative flow when it fell and neither
// otherwise; the index is 100 - 100 / (p / n + 1) of the mean positive and
// negative flows of the last `period` steps, and 100 when the negative mean
// is zero. The first candle only seeds the previous typical price. A bar
// without a candle yields nothing and changes nothing.
#include <optional>

#include "indicators/instances.hpp"
#include "indicators/stats/window_stats.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// What Mfi's constructor would stop with: a period of 0 gives
// "window period must be greater than zero".
Status mfi_check(Count period);

template <class In>
class Mfi {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  // Stops as mfi_check says.
  Mfi(Source source, Count period);
  static Result<Mfi> create(Source source, Count period);

  std::optional<double> update(const In& in) {
    const std::optional<market::Candle> c = source_.update(in);
    if (!c) return std::nullopt;
    const double tp = ((c->high + c->low) + c->close) / 3.0;
    if (!prev_typical_) {
      prev_typical_ = tp;
      value_.reset();
      return value_;
    }
    const double prev = *prev_typical_;
    prev_typical_ = tp;
    const double v = c->volume;
    positive_.update(tp > prev ? v * tp : 0.0);
    negative_.update(tp < prev ? v * tp : 0.0);
    if (!positive_.full()) {
      value_.reset();
      return value_;
    }
    const double p = positive_.sum() / static_cast<double>(positive_.period());
    const double n = negative_.sum() / static_cast<double>(negative_.period());
    value_ = n == 0.0 ? 100.0 : 100.0 - 100.0 / (p / n + 1.0);
    return value_;
  }

  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const;
  void reset();
  // {"negative", "positive", "prev_typical", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return positive_.period(); }
  const Source& source() const noexcept { return source_; }

 private:
  Source source_;
  std::optional<double> prev_typical_;
  WindowStats positive_;
  WindowStats negative_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

extern template class ::kavora::indicators::Mfi<::kavora::snapshot::Snapshot>;
KAVORA_EXTERN_NODE(::kavora::indicators::Mfi<::kavora::snapshot::Snapshot>)
extern template class ::kavora::indicators::Mfi<::kavora::market::Candle>;
KAVORA_EXTERN_NODE(::kavora::indicators::Mfi<::kavora::market::Candle>)
