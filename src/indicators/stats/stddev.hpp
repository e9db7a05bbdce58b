#pragma once
// StdDev<In> and ZScore<In>: the population standard deviation of the last
// `period` source values (divisor `period`), and how many of them the
// newest value lies from the window's mean (0 while the variance is below
// 1e-12). Both use the running sum for the mean and the window's fixed
// four-partial-sum order for the squared deviations.
#include <cmath>
#include <cstddef>

#include "indicators/node/flat.hpp"
#include "indicators/node/rolling_stat.hpp"
#include "indicators/node/description.hpp"

namespace kavora::indicators {

// Population variance of a full window: centred_sum_sq(sum / n) / n, the
// squares in slot order.
struct WindowVariance {
  double mean;
  double variance;
};
inline WindowVariance window_variance(const WindowStats& w) noexcept {
  const double n = static_cast<double>(w.period());
  const double mean = w.sum() / n;
  return WindowVariance{mean, w.centred_sum_sq(mean) / n};
}

struct StdDevOp {
  static double output(const WindowStats& w, double) noexcept { return std::sqrt(window_variance(w).variance); }
  static double output_centred(double, double var, double) noexcept { return std::sqrt(var); }
};
struct ZScoreOp {
  // 0 when v is flat for the mean (a NaN v takes the formula); else
  // (x - mean) / sqrt(v).
  static double output(const WindowStats& w, double x) noexcept { return of(window_variance(w), x); }
  static double output_centred(double mean, double var, double x) noexcept { return of(WindowVariance{mean, var}, x); }
  static double of(const WindowVariance& mv, double x) noexcept {
    if (variance_is_flat(mv.variance, mv.mean)) return 0.0;
    return (x - mv.mean) / std::sqrt(mv.variance);
  }
};

template <class In>
using StdDev = RollingStat<In, StdDevOp>;
template <class In>
using ZScore = RollingStat<In, ZScoreOp>;

// stddev(source, period) and zscore(source, period).
inline constexpr ParamDescription kStdDevParams[] = {
    describe::child("source", "close", "the values measured"),
    describe::count("period", describe::window(sizeof(double), "window period must be greater than zero"),
                    "the number of values measured"),
};
inline constexpr NodeDescription kStdDevNode{"stddev", "oscillators", kStdDevParams,
                                             "Rolling standard deviation of `source` over `period`."};
inline constexpr NodeDescription kZScoreNode{"zscore", "rolling statistics", kStdDevParams,
                                             "Rolling z-score of `source` over `period`: `(x - mean) / stddev`."};

// What StdDev's and ZScore's constructors would stop with.
inline Status stddev_check(Count period) { return check_params(kStdDevNode, {period}); }

}  // namespace kavora::indicators

KAVORA_EXTERN_NODES(RollingStat, StdDevOp)
KAVORA_EXTERN_NODES(RollingStat, ZScoreOp)
