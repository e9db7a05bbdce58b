#pragma once
// The arithmetic every statistic shares: sums left to right from -0.0, the
// mean, the sample deviation and the positive-and-finite test.
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

namespace kavora::metrics {

// 0 < x < inf (zero, negatives, infinities and NaN fail).
inline bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// x when `keep`, else -0.0 (which adds nothing to a sum), without a branch:
// a sum over a sign that flips at random would otherwise mispredict at
// every other value.
inline double kept_or_neg_zero(bool keep, double x) {
  const std::uint64_t mask = 0 - static_cast<std::uint64_t>(keep);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(x) & mask) | (~mask & (std::uint64_t{1} << 63)));
}

inline double sum_of(std::span<const double> x) {
  double s = -0.0;
  for (double v : x) s += v;
  return s;
}

// The sum over the count; 0 for an empty series.
inline double mean_of(std::span<const double> x) { return x.empty() ? 0.0 : sum_of(x) / static_cast<double>(x.size()); }

// sqrt(sum (x - m)^2 / (n - 1)) about the given mean; 0 for fewer than two values.
inline double sample_deviation(std::span<const double> x, double m) {
  if (x.size() < 2) return 0.0;
  double ss = -0.0;
  for (double v : x) {
    const double d = v - m;
    ss += d * d;
  }
  return std::sqrt(ss / static_cast<double>(x.size() - 1));
}

}  // namespace kavora::metrics
