#pragma once
// Keltner<In>: an exponential moving average of a real source and the bands
// `multiplier` average true ranges above and below it. The average has
// factor 2 / (ema_period + 1); the range average is the Wilder ATR of a bar
// source over `atr_period` bars, seeded by the mean of the first true
// ranges. The average advances on every bar with a source value, the ATR on
// every bar with a candle; a record needs both on the same bar.
#include <optional>

#include "indicators/node/band_lines.hpp"
#include "indicators/averages/ema.hpp"
#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/bar/true_range.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

struct KeltnerTag {};
using KeltnerValue = BandLines<KeltnerTag>;

// keltner(source, candle_source, ema_period=20, atr_period=10, multiplier=2.0).
inline constexpr ParamDescription kKeltnerParams[] = {
    describe::child("source", "close", "the values averaged"),
    describe::child("candle_source", "current", "the candles of the average true range"),
    describe::count("ema_period", 20, describe::non_zero("alpha must be in (0, 1]"), "the middle line's EMA period"),
    describe::count("atr_period", 10, describe::non_zero("Wilder period must be greater than zero"),
                    "the average true range's period"),
    describe::number("multiplier", 2.0, {}, "the bands' distance in average true ranges"),
};
inline constexpr NodeDescription kKeltnerNode{"keltner", "bands", kKeltnerParams,
                                              "Keltner channels around an EMA of `source`: {upper, middle, lower}.",
                                              BandLines<KeltnerTag>::kLineNames};

// What Keltner's constructor would stop with: "alpha must be in (0, 1]" for
// an ema_period of 0, then the ATR's own stop for an atr_period of 0. The
// multiplier is not restricted.
Status keltner_check(Count ema_period, Count atr_period);

template <class In>
class Keltner {
 public:
  using Input = In;
  using Output = KeltnerValue;
  using Source = runtime::Chain<In, double>;
  using BarSource = runtime::Chain<In, market::Candle>;

  // Stops as keltner_check says.
  Keltner(Source source, BarSource candle_source, Count ema_period, Count atr_period, double multiplier);
  static Result<Keltner> create(Source source, BarSource candle_source, Count ema_period, Count atr_period,
                                double multiplier);

  std::optional<KeltnerValue> update(const In& in);
  std::optional<KeltnerValue> value() const noexcept { return band_record<KeltnerTag>(upper_, middle_, lower_); }
  bool is_ready() const noexcept { return upper_ && middle_ && lower_; }
  // Warm-up max(w, atr_period, 1) with w the source's; stable the larger of
  // the average's (max(w, 1) + u + its settling tail) and the ATR's
  // (atr_period + its settling tail); unstable their difference.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset();
  // {"atr", "ema", "lower", "middle", "multiplier", "upper"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  std::optional<double> upper() const noexcept { return upper_; }
  std::optional<double> middle() const noexcept { return middle_; }
  std::optional<double> lower() const noexcept { return lower_; }
  double multiplier() const noexcept { return multiplier_; }
  const Ema<In>& ema() const noexcept { return ema_; }
  const Atr<In>& atr() const noexcept { return atr_; }

 private:
  void clear_lines() noexcept {
    upper_.reset();
    middle_.reset();
    lower_.reset();
  }

  Ema<In> ema_;
  Atr<In> atr_;
  std::optional<double> upper_;
  std::optional<double> middle_;
  std::optional<double> lower_;
  double multiplier_;
};

}  // namespace kavora::indicators

KAVORA_EXTERN_CANDLE_NODES(Keltner)
