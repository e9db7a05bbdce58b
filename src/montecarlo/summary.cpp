/*
 * Reduces a sample to an optional number, skipping values that cannot be used and returning
 * nothing when too few remain. The percentile sorts a copy, so the caller's data keeps its order;
 * the deviation takes two passes, mean first.
 */
#include "montecarlo/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kavora::montecarlo {

std::optional<double> percentile(std::span<const double> values, double p) {
  std::vector<double> s;
  s.reserve(values.size());
  for (double v : values)
    if (!std::isnan(v)) s.push_back(v);
  if (s.empty() || !std::isfinite(p)) return std::nullopt;
  if (s.size() == 1) return s.front();
  // No NaN is left, so the ordinary ordering is total.
  std::sort(s.begin(), s.end());
  const double q = p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p);
  // Fractional rank between neighbours: for 1, 2, 3, 4 and q = 0.5, pos is 1.5, giving 2 + 0.5 *
  // (3 - 2) = 2.5.
  const double pos = static_cast<double>(s.size() - 1) * q;
  const auto i = static_cast<std::size_t>(std::floor(pos));
  const std::size_t j = i + 1 < s.size() ? i + 1 : s.size() - 1;
  return (s[j] - s[i]) * (pos - static_cast<double>(i)) + s[i];
}

std::optional<double> std_dev(std::span<const double> values) {
  double sum = -0.0;
  std::size_t k = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    sum += v;
    ++k;
  }
  if (k < 2) return std::nullopt;
  const double mean = sum / static_cast<double>(k);
  double ss = -0.0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    const double d = v - mean;
    ss += d * d;
  }
  return std::sqrt(ss / static_cast<double>(k - 1));
}

}  // namespace kavora::montecarlo
