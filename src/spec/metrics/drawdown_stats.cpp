/*
 * One pass over the segments gathers the longest duration, the depth sum and the bars under water;
 * the averages and the time share follow from these. Without segments the averages stay absent.
 */
#include "spec/metrics/drawdown_stats.hpp"

#include <cmath>

#include "metrics/drawdowns.hpp"
#include "util/sat.hpp"

namespace kavora::spec {

DrawdownSection drawdown_section(std::span<const metrics::DrawdownSegment> segments, Count n, double total) {
  DrawdownSection d;
  d.max = metrics::max_drawdown(segments);
  d.max_pct = 100.0 * d.max;
  d.count = segments.size();
  // Negative zero leaves every addend unchanged, even -0.0, which a start at 0.0 would turn into
  // 0.0.
  double depth_sum = -0.0;
  Count underwater = 0;
  for (const auto& s : segments) {
    if (s.underwater_bars > d.max_duration_bars) d.max_duration_bars = s.underwater_bars;
    depth_sum += s.depth_ratio;
    underwater = sat_add(underwater, s.underwater_bars);
  }
  if (!segments.empty()) {
    const double m = static_cast<double>(segments.size());
    d.avg = depth_sum / m;
    d.avg_pct = 100.0 * *d.avg;
    d.avg_duration_bars = static_cast<double>(underwater) / m;
  }
  d.time_in_drawdown_pct = n == 0 ? 0.0 : 100.0 * static_cast<double>(underwater) / static_cast<double>(n);
  // A total of 0.3 over a depth of 0.15 gives 2.
  if (d.max > 0.0 && std::isfinite(d.max)) d.recovery_factor = total / d.max;
  return d;
}

}  // namespace kavora::spec
