/*
 * Reduces drawdown segments to depth and duration figures, and an equity curve to ratios of return
 * against drawdown. The segment functions work on a list the caller already has, while
 * recovery_factor derives its own from the curve. The ulcer functions use no segments: ulcer_index
 * tracks a running peak itself, and its result divides the excess growth in
 * ulcer_performance_index.
 */
#include "metrics/drawdowns.hpp"

#include <cmath>

#include "metrics/basics.hpp"
#include "metrics/returns.hpp"
#include "util/sat.hpp"

namespace kavora::metrics {

double max_drawdown(std::span<const DrawdownSegment> segments) {
  double m = 0.0;
  for (const auto& s : segments)
    if (s.depth_ratio > m) m = s.depth_ratio;
  return m;
}

std::optional<double> average_drawdown(std::span<const DrawdownSegment> segments) {
  if (segments.empty()) return std::nullopt;
  double sum = -0.0;
  for (const auto& s : segments) sum += s.depth_ratio;
  return sum / static_cast<double>(segments.size());
}

std::uint64_t max_drawdown_duration(std::span<const DrawdownSegment> segments) {
  if (segments.empty()) return 0;
  std::uint64_t m = segments[0].underwater_bars;
  for (const auto& s : segments)
    if (s.underwater_bars > m) m = s.underwater_bars;
  return m;
}

std::optional<double> average_drawdown_duration(std::span<const DrawdownSegment> segments) {
  if (segments.empty()) return std::nullopt;
  double sum = -0.0;
  for (const auto& s : segments) sum += static_cast<double>(s.underwater_bars);
  return sum / static_cast<double>(segments.size());
}

double time_in_drawdown_ratio(std::span<const DrawdownSegment> segments, std::uint64_t total_bars) {
  if (total_bars == 0) return 0.0;
  Count under = 0;
  // Segments are summed without a cap at total_bars, so 12 underwater bars over a total of 10 give
  // 1.2.
  for (const auto& s : segments) under = sat_add(under, s.underwater_bars);
  return static_cast<double>(under) / static_cast<double>(total_bars);
}

std::optional<double> recovery_factor(std::span<const double> equity_curve, double initial_equity) {
  const double depth = max_drawdown(drawdown_segments(equity_curve));
  // A curve that never falls has depth 0 and so gives no factor, rather than a division by zero.
  if (!positive_finite(depth)) return std::nullopt;
  return total_return(equity_curve, initial_equity) / depth;
}

double ulcer_index(std::span<const double> equity_curve) {
  if (equity_curve.empty()) return 0.0;
  double peak = 0.0, sum = 0.0;
  for (double v : equity_curve) {
    if (v > peak) peak = v;
    // Bars before the first positive peak add nothing to the sum but still count in the mean. For
    // 100, 90, 120, 60 the squares are 0, 0.01, 0, 0.25, giving sqrt(0.26 / 4), about 0.255.
    if (peak > 0.0) {
      const double d = (v - peak) / peak;
      sum += d * d;
    }
  }
  return std::sqrt(sum / static_cast<double>(equity_curve.size()));
}

std::optional<double> ulcer_performance_index(std::span<const double> equity_curve, double initial_equity,
                                              double risk_free_rate, double bars_per_year) {
  if (equity_curve.empty()) return std::nullopt;
  const double u = ulcer_index(equity_curve);
  // isnormal also refuses zero, subnormals, infinities and NaN, any of which would make the
  // quotient meaningless.
  if (!std::isnormal(u) || u < 0.0) return std::nullopt;
  const auto growth = cagr(equity_curve, initial_equity, bars_per_year);
  if (!growth) return std::nullopt;
  return (*growth - risk_free_rate) / u;
}

}  // namespace kavora::metrics
