/*
 * Cuts run reports into windows and checks the metrics of each piece, both for back-to-back
 * windows and for windows that start one bar apart. Expected values come from a ten-bar report
 * worked by hand or, for the parallel runs, from slicing a long random report serially and
 * measuring each slice. Reported bounds include the end bar, while a slice takes a half-open
 * range, so the window `{0, 3}` matches the slice from 0 to 4.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "report_fixtures.hpp"
#include "spec/metrics/windows.hpp"
#include "util/stop.hpp"

namespace kavora::spec {
namespace {

using kavora::testing::buy;
using kavora::testing::report;
using kavora::testing::sell;
using Bounds = std::vector<std::pair<Count, Count>>;

const MetricSettings kSettings{};

Bounds bounds_of(const std::vector<WindowMetrics>& w) {
  Bounds out;
  for (const auto& x : w) out.emplace_back(x.start_bar, x.end_bar);
  return out;
}

// Fills sit on bars 1, 3, 5 and 8, each priced at the curve's value on its bar; several tests
// below rely on these positions.
backtest::RunReport ten_bars() {
  return report({100, 101, 99, 102, 104, 103, 105, 107, 106, 108}, 100.0,
                {buy(1, 1, 101), sell(3, 1, 102), buy(5, 2, 103), sell(8, 2, 106)});
}

TEST(Windows, BoundsOfTenBarsByFour) {
  const auto r = ten_bars();
  EXPECT_EQ(bounds_of(windowed_from_report(r, 4, kSettings)), (Bounds{{0, 3}, {4, 7}, {8, 9}}));
  Bounds rolling;
  // Rolling windows are never short: ten bars by four give 10 - 4 + 1 = 7 starts, 0 to 6.
  for (Count i = 0; i < 7; ++i) rolling.emplace_back(i, i + 3);
  EXPECT_EQ(bounds_of(rolling_from_report(r, 4, kSettings)), rolling);
  // A length beyond the run still gives one short back-to-back window, but no rolling one.
  EXPECT_EQ(bounds_of(windowed_from_report(r, 11, kSettings)), (Bounds{{0, 9}}));
  EXPECT_TRUE(rolling_from_report(r, 11, kSettings).empty());
  EXPECT_EQ(bounds_of(windowed_from_report(r, 10, kSettings)), (Bounds{{0, 9}}));
  EXPECT_EQ(bounds_of(rolling_from_report(r, 10, kSettings)), (Bounds{{0, 9}}));
  const auto empty = report({}, 100.0);
  EXPECT_TRUE(windowed_from_report(empty, 4, kSettings).empty());
  EXPECT_TRUE(rolling_from_report(empty, 4, kSettings).empty());
}

TEST(Windows, ZeroLengthStops) {
  const auto r = ten_bars();
  for (auto* op : {&windowed_from_report, &rolling_from_report}) {
    try {
      op(r, 0, kSettings);
      ADD_FAILURE() << "no stop";
    } catch (const Stop& s) {
      EXPECT_EQ(s.message(), "window length must be positive");
    }
  }
}

TEST(Windows, RuinBarIsReBased) {
  auto r = ten_bars();
  r.ruin_bar = 5;
  // Windows start at bars 0, 4 and 8. Ruin at bar 5 lies after the first, at 5 - 4 = 1 in the
  // second, and before the third, which counts as ruined from its bar 0.
  const auto w = windowed_from_report(r, 4, kSettings);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].metrics.run.ruin_bar, std::nullopt);
  EXPECT_EQ(w[1].metrics.run.ruin_bar, 1u);
  EXPECT_EQ(w[2].metrics.run.ruin_bar, 0u);
}

TEST(ReportSlice, CutsAndReBases) {
  auto r = ten_bars();
  r.carry_coverage = backtest::CarryCoverage{3, 2};
  r.rejections.push_back({4, {}});
  r.rejections.push_back({9, {}});
  // The end is exclusive, so bars 3, 4 and 5 remain; fills at 3 and 5 move to 0 and 2, the
  // rejection at 4 moves to 1 and the one at 9 drops out.
  const auto s = report_slice(r, 3, 6);
  EXPECT_EQ(s.equity_curve, (std::vector<double>{102, 104, 103}));
  EXPECT_EQ(s.initial_equity, 99.0);  // the point before the window
  ASSERT_EQ(s.fills.size(), 2u);
  EXPECT_EQ(s.fills[0].bar, 0u);  // the closing fill at bar 3
  EXPECT_EQ(s.fills[1].bar, 2u);
  ASSERT_EQ(s.rejections.size(), 1u);
  EXPECT_EQ(s.rejections[0].bar, 1u);
  EXPECT_EQ(s.carry_coverage, r.carry_coverage);
  // An empty range is allowed, and at bar 0 the starting equity is the report's own.
  EXPECT_EQ(report_slice(r, 0, 0).initial_equity, 100.0);
  EXPECT_THROW(report_slice(r, 4, 3), Stop);
  EXPECT_THROW(report_slice(r, 0, 11), Stop);
  // Only five attribution rows for ten bars: a slice may end at 5 but not at 6, although the curve
  // reaches that far.
  r.attribution = strategy::Attribution{{}, {}, std::vector<std::vector<double>>(5, std::vector<double>{1.0})};
  EXPECT_EQ(report_slice(r, 1, 5).attribution->equity.size(), 4u);
  EXPECT_THROW(report_slice(r, 1, 6), Stop);
}

TEST(Windows, APositionOpenedBeforeTheWindow) {
  // Bought at bar 1, sold at bar 3: the window from bar 2 sees only the sale,
  // which opens a short leg of its own there.
  const auto w = windowed_from_report(ten_bars(), 2, kSettings);
  const auto& m = w[1].metrics;  // bars 2 and 3
  EXPECT_EQ(m.trades.total, 0u);
  EXPECT_EQ(m.trades.total_fills, 1u);
  EXPECT_DOUBLE_EQ(m.trades.exposure_pct, 50.0);  // from bar 1 of the window to its end
}

TEST(Windows, ReturnsOfConsecutiveWindowsChainUp) {
  const auto r = ten_bars();
  const auto whole = from_report(r, kSettings);
  double growth = 1.0;
  // Each window starts from the equity just before it, so the factors telescope: 99/100 * 103/99 *
  // 106/103 * 108/106 = 1.08.
  for (const auto& w : windowed_from_report(r, 3, kSettings)) growth *= 1.0 + w.metrics.returns.total;
  EXPECT_NEAR(growth - 1.0, whole.returns.total, 1e-12);
}

// A long random run for the parallel checks.
backtest::RunReport long_run(std::size_t n) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> d(0.0003, 0.01);
  std::vector<double> curve(n);
  std::vector<backtest::Fill> fills;
  double e = 1000.0;
  for (std::size_t i = 0; i < n; ++i) {
    curve[i] = e = e * (1.0 + d(gen));
    if (i % 37 == 0) fills.push_back((i / 37) % 2 == 0 ? buy(i, 1, e) : sell(i, 1, e));
  }
  return report(std::move(curve), 1000.0, std::move(fills));
}

TEST(Windows, ParallelEqualsASerialLoop) {
  const auto r = long_run(3000);
  const MetricSettings s{252.0, 0.02, 3600.0};
  std::vector<Json> serial_windowed, serial_rolling;
  // The last start is 2944, whose window is cut to 56 bars and ends at bar 2999.
  for (Count start = 0; start < 3000; start += 64)
    serial_windowed.push_back(
        to_json(WindowMetrics{start, std::min<Count>(start + 64, 3000) - 1,
                              from_report(report_slice(r, start, std::min<Count>(start + 64, 3000)), s)}));
  for (Count i = 0; i + 252 <= 3000; ++i)
    serial_rolling.push_back(to_json(WindowMetrics{i, i + 251, from_report(report_slice(r, i, i + 252), s)}));
  for (int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    // An `ASSERT_` that fails in here leaves only the lambda, so the remaining thread counts are
    // still tried.
    arena.execute([&] {
      const auto w = windowed_from_report(r, 64, s);
      ASSERT_EQ(w.size(), serial_windowed.size());
      for (std::size_t k = 0; k < w.size(); ++k)
        ASSERT_TRUE(json::strict_equal(to_json(w[k]), serial_windowed[k])) << threads << " " << k;
      const auto roll = rolling_from_report(r, 252, s);
      ASSERT_EQ(roll.size(), serial_rolling.size());
      for (std::size_t k = 0; k < roll.size(); ++k)
        ASSERT_TRUE(json::strict_equal(to_json(roll[k]), serial_rolling[k])) << threads << " " << k;
    });
  }
}

TEST(Windows, AStopInsideAPoolTaskReachesTheCaller) {
  auto r = long_run(500);
  // Attribution covers 300 of the 500 bars, so windows starting at 291 or later stop while earlier
  // ones succeed.
  r.attribution = strategy::Attribution{{}, {}, std::vector<std::vector<double>>(300, std::vector<double>{1.0})};
  tbb::task_arena arena(8);
  arena.execute([&] { EXPECT_THROW(rolling_from_report(r, 10, kSettings), Stop); });
}

TEST(MeanStd, PopulationDeviation) {
  // Squared deviations sum to 5 and are divided by 4, not 3: sqrt(1.25) = 1.118.
  EXPECT_EQ(mean_std(std::vector<double>{1, 2, 3, 4}), std::make_pair(2.5, 1.118033988749895));
  EXPECT_EQ(mean_std(std::vector<double>{}), std::nullopt);
  EXPECT_EQ(mean_std(std::vector<double>{7.5}), std::make_pair(7.5, 0.0));
}

TEST(WindowJson, KeysAndOrder) {
  const auto w = windowed_from_report(ten_bars(), 4, kSettings);
  const Json j = to_json(std::span<const WindowMetrics>(w));
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[2]["start_bar"], 8u);
  EXPECT_EQ(j[2]["end_bar"], 9u);
  EXPECT_TRUE(j[2]["metrics"].contains("returns"));
  // `end_bar` leads the text although `start_bar` comes first in the struct.
  EXPECT_EQ(json::compact(j[0]).substr(0, 13), "{\"end_bar\":3,");
}

}  // namespace
}  // namespace kavora::spec
