#pragma once
// RangeVol<In, Est>: volatility from the prices inside each bar. Every
// candle becomes a per-bar variance term (Est::term); the node keeps the
// last `period` terms with a running sum and yields √max(Est::scale(sum /
// period), 0), a per-bar volatility in log-price units (not annualised):
//   GarmanKlass     (0.5 hl) hl + (-(2 ln 2 - 1) co) co, hl = ln(high / low),
//                   co = ln(close / open);
//   Parkinson       hl hl, the mean scaled by 1 / (4 ln 2);
//   RogersSatchell  ln(low / open) ln(low / close) + ln(high / open) ln(high / close).
// Every logarithm is of a quotient of two prices. A bar without a candle
// yields nothing and leaves the window untouched.
//
// Prices are not validated, so a zero, negative or NaN price gives a
// non-finite term. Such a term is kept in the window (saved as null) but out
// of the running sum, which holds the finite terms only: while one is in
// the window the node yields nothing, and once it has left the estimate is
// the one of the finite terms again. A window without non-finite terms
// follows the running sum (sum - oldest) + term exactly.
#include <cmath>
#include <optional>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

struct GarmanKlassEst {
  static double term(const market::Candle& c) noexcept {
    const double hl = std::log(c.high / c.low);
    const double co = std::log(c.close / c.open);
    return (0.5 * hl) * hl + (-0.3862943611198906 * co) * co;
  }
  static double scale(double mean) noexcept { return mean; }
};
struct ParkinsonEst {
  static double term(const market::Candle& c) noexcept {
    const double hl = std::log(c.high / c.low);
    return hl * hl;
  }
  static double scale(double mean) noexcept { return mean * 0.36067376022224085; }
};
struct RogersSatchellEst {
  static double term(const market::Candle& c) noexcept {
    return std::log(c.low / c.open) * std::log(c.low / c.close) +
           std::log(c.high / c.open) * std::log(c.high / c.close);
  }
  static double scale(double mean) noexcept { return mean; }
};

// parkinson, garman_klass and rogers_satchell (period) over candles.
inline constexpr ParamDescription kRangeVolParams[] = {
    describe::child("source", "current", "the candles read"),
    describe::count("period", describe::window(sizeof(double), "window period must be greater than zero"),
                    "the number of bars averaged"),
};
inline constexpr NodeDescription kParkinsonNode{"parkinson", "bar indicators", kRangeVolParams,
                                                "Parkinson high/low range volatility estimator over `period`."};
inline constexpr NodeDescription kGarmanKlassNode{"garman_klass", "bar indicators", kRangeVolParams,
                                                  "Garman-Klass OHLC volatility estimator over `period`."};
inline constexpr NodeDescription kRogersSatchellNode{
    "rogers_satchell", "bar indicators", kRangeVolParams,
    "Rogers-Satchell drift-independent OHLC volatility estimator over `period`."};

// What the estimators' constructors would stop with.
Status range_vol_check(Count period);

template <class In, class Est>
class RangeVol {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  // Stops as range_vol_check says.
  RangeVol(Source source, Count period);
  static Result<RangeVol> create(Source source, Count period);

  std::optional<double> update(const In& in);
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"source", "stats": {"period", "window", "sum" (of the finite terms)},
  // "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return terms_.period(); }
  // The running sum of the finite terms in the window, and their count of
  // non-finite ones.
  double finite_sum() const noexcept { return sum_; }
  Count non_finite_terms() const noexcept { return non_finite_; }

 private:
  Source source_;
  // The terms in arrival order (its own running sum is not read).
  WindowStats terms_;
  double sum_ = 0.0;
  Count non_finite_ = 0;
  std::optional<double> value_;
};

template <class In>
using GarmanKlass = RangeVol<In, GarmanKlassEst>;
template <class In>
using Parkinson = RangeVol<In, ParkinsonEst>;
template <class In>
using RogersSatchell = RangeVol<In, RogersSatchellEst>;

}  // namespace kavora::indicators

KAVORA_EXTERN_CANDLE_NODES(RangeVol, GarmanKlassEst)
KAVORA_EXTERN_CANDLE_NODES(RangeVol, ParkinsonEst)
KAVORA_EXTERN_CANDLE_NODES(RangeVol, RogersSatchellEst)
