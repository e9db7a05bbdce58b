#include "metrics/tail.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "metrics/order.hpp"

namespace kavora::metrics {

namespace {

constexpr double kNoOrder = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double median_return(std::span<const double> returns) {
  const std::size_t n = returns.size();
  if (n == 0) return 0.0;
  if (holds_nan(returns)) return kNoOrder;
  if (n % 2 == 1) return sorted_ranks(returns, n / 2, 1)[0];
  const auto s = sorted_ranks(returns, n / 2 - 1, 2);
  return (s[0] + s[1]) * 0.5;
}

double value_at_risk(std::span<const double> returns, double confidence) {
  const std::size_t n = returns.size();
  if (n == 0) return 0.0;
  if (n == 1) return -returns[0];
  if (holds_nan(returns)) return kNoOrder;
  double q = 1.0 - confidence;
  if (q < 0.0) q = 0.0;  // a NaN stays NaN
  if (q > 1.0) q = 1.0;
  return -interpolate_ranks(returns, static_cast<double>(n - 1) * q);
}

double conditional_value_at_risk(std::span<const double> returns, double confidence) {
  const std::size_t n = returns.size();
  if (n == 0) return 0.0;
  if (holds_nan(returns)) return kNoOrder;
  const double fl = std::floor(static_cast<double>(n - 1) * (1.0 - confidence));
  std::size_t k = 1;
  if (fl > 0.0) k = fl >= static_cast<double>(n - 1) ? n : static_cast<std::size_t>(fl) + 1;
  double sum = -0.0;
  for (double x : sorted_ranks(returns, 0, k)) sum += x;
  return -sum / static_cast<double>(k);
}

std::optional<double> tail_ratio(std::span<const double> returns) {
  const std::size_t n = returns.size();
  if (n == 0) return std::nullopt;
  double p95 = returns[0], p5 = returns[0];
  if (n > 1) {
    if (holds_nan(returns)) return std::nullopt;  // P5 is NaN
    p95 = interpolate_ranks(returns, static_cast<double>(n - 1) * 0.95);
    p5 = interpolate_ranks(returns, static_cast<double>(n - 1) * 0.05);
  }
  const double a = std::fabs(p5);
  if (a == 0.0 || !std::isfinite(a)) return std::nullopt;
  return std::fabs(p95 / p5);
}

}  // namespace kavora::metrics
