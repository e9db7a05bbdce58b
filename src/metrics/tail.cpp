#include "metrics/tail.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "metrics/order.hpp"

namespace kavora::metrics {

double median_return(std::span<const double> returns) {
  const std::size_t n = returns.size();
  if (n == 0) return 0.0;
  const auto s = sorted_copy(returns);
  return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) * 0.5;
}

double value_at_risk(std::span<const double> returns, double confidence) {
  const std::size_t n = returns.size();
  if (n == 0) return 0.0;
  if (n == 1) return -returns[0];
  double q = 1.0 - confidence;
  if (q < 0.0) q = 0.0;  // a NaN stays NaN
  if (q > 1.0) q = 1.0;
  const auto s = sorted_copy(returns);
  return -interpolate_sorted(s, static_cast<double>(n - 1) * q);
}

double conditional_value_at_risk(std::span<const double> returns, double confidence) {
  const std::size_t n = returns.size();
  if (n == 0) return 0.0;
  const double fl = std::floor(static_cast<double>(n - 1) * (1.0 - confidence));
  std::size_t k = 1;
  if (fl > 0.0) k = fl >= static_cast<double>(n - 1) ? n : static_cast<std::size_t>(fl) + 1;
  const auto s = sorted_copy(returns);
  double sum = -0.0;
  for (std::size_t i = 0; i < k; ++i) sum += s[i];
  return -sum / static_cast<double>(k);
}

std::optional<double> tail_ratio(std::span<const double> returns) {
  const std::size_t n = returns.size();
  if (n == 0) return std::nullopt;
  double p95 = returns[0], p5 = returns[0];
  if (n > 1) {
    const auto s = sorted_copy(returns);
    p95 = interpolate_sorted(s, static_cast<double>(n - 1) * 0.95);
    p5 = interpolate_sorted(s, static_cast<double>(n - 1) * 0.05);
  }
  const double a = std::fabs(p5);
  if (a == 0.0 || !std::isfinite(a)) return std::nullopt;
  return std::fabs(p95 / p5);
}

}  // namespace kavora::metrics
