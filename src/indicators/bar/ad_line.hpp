#pragma once
// Ad<In>: the accumulation/distribution line, a running total of each
// candle's money-flow volume: the volume weighted by where the close sits in
// the candle's range, ((close - low) - (high - close)) / (high - low), from
// -1 at the low to +1 at the high. A flat candle (high equal to low) adds
// nothing. A bar without a candle yields nothing and changes nothing, so
// value() goes on reporting the last total.
#include <optional>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// ad() over candles.
inline constexpr ParamDescription kAdParams[] = {
    describe::child("source", "current", "the candles read"),
};
inline constexpr NodeDescription kAdNode{"ad", "bar indicators", kAdParams,
                                         "Chaikin accumulation/distribution line (cumulative)."};

template <class In>
class Ad {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  explicit Ad(Source source);

  std::optional<double> update(const In& in) {
    const std::optional<market::Candle> c = source_.update(in);
    if (!c) return std::nullopt;
    const double h = c->high;
    const double l = c->low;
    const double cl = c->close;
    const double r = h - l;
    // A NaN range divides.
    if (!(r == 0.0)) cumulative_ = ((cl - l) - (h - cl)) / r * c->volume + cumulative_;
    value_ = cumulative_;
    return value_;
  }

  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1), u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"cumulative", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  const Source& source() const noexcept { return source_; }
  double cumulative() const noexcept { return cumulative_; }

 private:
  Source source_;
  double cumulative_ = 0.0;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

extern template class ::kavora::indicators::Ad<::kavora::snapshot::Snapshot>;
KAVORA_EXTERN_NODE(::kavora::indicators::Ad<::kavora::snapshot::Snapshot>)
extern template class ::kavora::indicators::Ad<::kavora::market::Candle>;
KAVORA_EXTERN_NODE(::kavora::indicators::Ad<::kavora::market::Candle>)
