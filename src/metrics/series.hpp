#pragma once
// Return series and drawdown stretches of an equity curve.
#include <cstdint>
#include <span>
#include <vector>

namespace kavora::metrics {

// One stretch from a peak down to its trough and on until the curve rises
// above the peak again (or ends).
struct DrawdownSegment {
  std::uint64_t peak_bar = 0;
  std::uint64_t trough_bar = 0;
  double depth_ratio = 0.0;           // (peak - trough) / peak; 0 when the peak is <= 0
  std::uint64_t duration_bars = 0;    // trough_bar - peak_bar
  std::uint64_t underwater_bars = 0;  // bars strictly below the peak
  bool operator==(const DrawdownSegment&) const = default;
};

// (e - prev) / prev per bar, prev starting at initial_equity; 0 where prev is 0.
std::vector<double> per_bar_returns(std::span<const double> equity_curve, double initial_equity);

// The segments in curve order; the first point is the first peak.
std::vector<DrawdownSegment> drawdown_segments(std::span<const double> equity_curve);

}  // namespace kavora::metrics
