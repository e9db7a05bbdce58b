#pragma once
// Obv<In>: the on-balance volume line, a running total that adds a candle's
// volume when its close is above the previous close, subtracts it when the
// close is below and stays put otherwise (equal closes, or a NaN on either
// side). The line starts at the first candle's own volume. A bar without a
// candle yields nothing and changes nothing, so value() goes on reporting
// the total of the last candle.
#include <optional>

#include "indicators/instances.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

template <class In>
class Obv {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  explicit Obv(Source source);

  std::optional<double> update(const In& in) {
    const std::optional<market::Candle> c = source_.update(in);
    if (!c) return std::nullopt;
    const double cl = c->close;
    const double v = c->volume;
    double total = v;
    if (prev_close_ && value_) {
      if (cl > *prev_close_) {
        total = *value_ + v;
      } else if (cl < *prev_close_) {
        total = *value_ - v;
      } else {
        total = *value_;
      }
    }
    prev_close_ = cl;
    value_ = total;
    return value_;
  }

  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1), u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const;
  void reset();
  // {"prev_close", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  const Source& source() const noexcept { return source_; }
  std::optional<double> prev_close() const noexcept { return prev_close_; }

 private:
  Source source_;
  std::optional<double> prev_close_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

extern template class ::kavora::indicators::Obv<::kavora::snapshot::Snapshot>;
KAVORA_EXTERN_NODE(::kavora::indicators::Obv<::kavora::snapshot::Snapshot>)
extern template class ::kavora::indicators::Obv<::kavora::market::Candle>;
KAVORA_EXTERN_NODE(::kavora::indicators::Obv<::kavora::market::Candle>)
