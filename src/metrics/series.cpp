#include "metrics/series.hpp"

#include <cmath>

namespace kavora::metrics {

std::vector<double> per_bar_returns(std::span<const double> equity_curve, double initial_equity) {
  std::vector<double> out;
  out.reserve(equity_curve.size());
  double prev = initial_equity;
  for (double e : equity_curve) {
    out.push_back(prev != 0.0 ? (e - prev) / prev : 0.0);  // a NaN prev divides
    prev = e;
  }
  return out;
}

std::vector<DrawdownSegment> drawdown_segments(std::span<const double> equity_curve) {
  std::vector<DrawdownSegment> out;
  if (equity_curve.empty()) return out;
  double peak = equity_curve.front();
  std::uint64_t peak_bar = 0;
  double trough = 0.0;
  std::uint64_t trough_bar = 0;
  bool underwater = false;
  std::uint64_t count = 0;
  auto close = [&] {
    // A NaN peak is "not > 0" only through the comparison; the depth divides.
    const double depth = (peak > 0.0 || std::isnan(peak)) ? (peak - trough) / peak : 0.0;
    out.push_back({peak_bar, trough_bar, depth, trough_bar - peak_bar, count});
    count = 0;
  };
  for (std::uint64_t i = 0; i < equity_curve.size(); ++i) {
    const double v = equity_curve[i];
    if (v > peak) {
      if (underwater) close();
      underwater = false;
      peak = v;
      peak_bar = i;
    } else if (v < peak) {
      if (!underwater || v < trough) {
        trough = v;
        trough_bar = i;
      }
      underwater = true;
      ++count;
    }
  }
  if (underwater) close();
  return out;
}

}  // namespace kavora::metrics
