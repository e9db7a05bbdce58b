/*
 * Checks the drawdown section on short equity curves whose falls can be worked out by hand: no
 * fall, two falls, one still open at the end, and no bars. The helper cuts a curve into segments
 * and summarises them with the bar count, which the time share is divided by, and the total, which
 * the recovery factor is built on.
 */
#include <gtest/gtest.h>

#include <vector>

#include "metrics/series.hpp"
#include "spec/metrics/drawdown_stats.hpp"

namespace kavora::spec {
namespace {

DrawdownSection section_of(const std::vector<double>& curve, double total) {
  const auto segs = metrics::drawdown_segments(curve);
  return drawdown_section(segs, curve.size(), total);
}

TEST(DrawdownStats, NeverBelowThePeak) {
  const auto d = section_of({100, 100, 101, 105}, 0.05);
  EXPECT_EQ(d.max, 0.0);
  EXPECT_EQ(d.max_pct, 0.0);
  EXPECT_EQ(d.max_duration_bars, 0u);
  EXPECT_EQ(d.count, 0u);
  EXPECT_EQ(d.time_in_drawdown_pct, 0.0);
  EXPECT_FALSE(d.avg || d.avg_pct || d.avg_duration_bars || d.recovery_factor);
}

TEST(DrawdownStats, SegmentsDepthAndTime) {
  // Segments {0,1,0.1,1,2} and {4,5,21/101,1,1}.
  const auto d = section_of({100, 90, 95, 100, 101, 80}, 0.25);
  const double second = (101.0 - 80.0) / 101.0;
  EXPECT_EQ(d.max, second);
  EXPECT_EQ(d.max_pct, 100.0 * second);
  EXPECT_EQ(d.max_duration_bars, 2u);
  // Equality is exact here, so the expected mean adds the depths in segment order.
  EXPECT_EQ(d.avg, (-0.0 + 0.1 + second) / 2.0);
  EXPECT_EQ(d.avg_pct, 100.0 * *d.avg);
  EXPECT_EQ(d.avg_duration_bars, 1.5);
  EXPECT_EQ(d.count, 2u);
  EXPECT_EQ(d.time_in_drawdown_pct, 100.0 * 3.0 / 6.0);
  EXPECT_EQ(d.recovery_factor, 0.25 / second);
}

TEST(DrawdownStats, FallsAndNeverRecovers) {
  // Low 70 under peak 100 gives depth 0.3; the open segment runs to the last bar, so 3 of 4 bars
  // count.
  const auto d = section_of({100, 80, 70, 75}, -0.25);
  EXPECT_EQ(d.count, 1u);
  EXPECT_EQ(d.max, 0.3);
  EXPECT_EQ(d.max_duration_bars, 3u);
  EXPECT_EQ(d.time_in_drawdown_pct, 75.0);
}

TEST(DrawdownStats, FirstBarLossIsNoDrawdown) {
  // Equity 100 -> 90 on the first bar: the first point is the first peak.
  const auto d = section_of({90, 95}, -0.05);
  EXPECT_EQ(d.count, 0u);
  // Zero bars must give 0, not 0/0.
  EXPECT_EQ(drawdown_section({}, 0, 0.0).time_in_drawdown_pct, 0.0);
}

}  // namespace
}  // namespace kavora::spec
