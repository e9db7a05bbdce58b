// The fold layout and the single-stream walk-forward driven by hand-built
// runs: which point wins a fold, how the composite is stitched, and how the
// callbacks are called.
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "research/lattice.hpp"
#include "research/walkforward.hpp"
#include "research_fixtures.hpp"
#include "spec/metrics/windows.hpp"

namespace kavora::research {
namespace walkforward_test_detail {

using backtest::RunReport;

// A report of `bars` bars from 100 growing by `step` per bar.
inline RunReport line_report(std::size_t bars, double step) {
  std::vector<double> e(bars);
  for (std::size_t i = 0; i < bars; ++i) e[i] = 100.0 + step * static_cast<double>(i + 1);
  return RunReport::from_curve(std::move(e), 100.0);
}

// Runs a walk-forward over the reports (one per point) and counts the calls.
struct FakeRuns {
  std::vector<RunReport> reports;
  std::vector<std::uint64_t> ready;  // per point; empty: 0
  std::map<std::size_t, std::string> failures;
  std::vector<std::atomic<int>> run_calls;
  std::vector<std::atomic<int>> ready_calls;
  // The boundary fills asked for: (bar, symbol, units).
  std::vector<std::tuple<std::uint64_t, std::string, double>> boundary_calls;

  explicit FakeRuns(std::vector<RunReport> r)
      : reports(std::move(r)), run_calls(reports.size()), ready_calls(reports.size()) {}

  Result<WalkForwardResult> go(WalkForwardRequest req) {
    const auto grid = fixtures::numbered_grid(reports.size());
    if (req.total_bars == 0) req.total_bars = reports.front().equity_curve.size();
    if (req.cash == 0.0) req.cash = 1000.0;
    return walkforward(
        grid, req,
        [&](const ParamMap& p) -> Result<std::uint64_t> {
          const std::size_t i = fixtures::numbered_point(p);
          ++ready_calls[i];
          return ready.empty() ? 0 : ready[i];
        },
        [&](const ParamMap& p) -> Result<RunReport> {
          const std::size_t i = fixtures::numbered_point(p);
          ++run_calls[i];
          if (const auto f = failures.find(i); f != failures.end()) return fail(f->second);
          return reports[i];
        },
        [&](std::uint64_t bar, const market::Symbol& symbol, double units) -> Result<BoundaryFill> {
          boundary_calls.emplace_back(bar, std::string(symbol.view()), units);
          return boundary_fill(bar, symbol, units);
        });
  }

  // At bar b a close of 100 + b, a fill one above it for a buy and one below
  // for a sell, and a commission of 0.5.
  static BoundaryFill boundary_fill(std::uint64_t bar, const market::Symbol& symbol, double units) {
    const double mark = 100.0 + static_cast<double>(bar);
    wallet::Order o;
    o.symbol = symbol;
    o.side = units > 0.0 ? wallet::Side::Buy : wallet::Side::Sell;
    o.units = std::fabs(units);
    o.requested_units = o.units;
    o.price = units > 0.0 ? mark + 1.0 : mark - 1.0;
    o.commission = 0.5;
    return {o, mark};
  }
};

inline backtest::Fill fill_of(std::uint64_t bar, wallet::Side side, double units, double price) {
  backtest::Fill f;
  f.bar = bar;
  f.order.symbol = market::Symbol("X");
  f.order.side = side;
  f.order.units = units;
  f.order.requested_units = units;
  f.order.price = price;
  return f;
}

inline WalkForwardRequest windows(std::uint64_t is, std::uint64_t oos, std::optional<std::string> best_by = {}) {
  WalkForwardRequest r;
  r.is_bars = is;
  r.oos_bars = oos;
  r.best_by = std::move(best_by);
  r.metric_names = {"returns.total_pct"};
  r.jobs = 2;
  return r;
}

inline std::vector<std::size_t> winners(const WalkForwardResult& r) {
  std::vector<std::size_t> w;
  for (const auto& f : r.folds) w.push_back(f.point);
  return w;
}

}  // namespace walkforward_test_detail

using namespace walkforward_test_detail;

TEST(WalkforwardLayout, FoldsOfTheWindowSettings) {
  struct Case {
    std::uint64_t total, prefix, is, oos, embargo;
    std::size_t folds;
    FoldRange first, last;
  };
  const std::vector<Case> cases = {
      {1000, 0, 300, 100, 0, 7, {0, 300, 300, 400}, {600, 900, 900, 1000}},
      {1000, 0, 500, 100, 0, 5, {0, 500, 500, 600}, {400, 900, 900, 1000}},
      {1050, 0, 300, 100, 0, 7, {0, 300, 300, 400}, {600, 900, 900, 1050}},
      {1000, 0, 300, 100, 10, 7, {0, 300, 310, 400}, {600, 900, 910, 1000}},
      {1000, 0, 500, 100, 20, 5, {0, 500, 520, 600}, {400, 900, 920, 1000}},
      {1000, 50, 300, 100, 0, 6, {50, 350, 350, 450}, {550, 850, 850, 1000}},
      {600, 0, 500, 100, 0, 1, {0, 500, 500, 600}, {0, 500, 500, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " bars at (" << c.is << ", " << c.oos << ", " << c.embargo
                                    << ") after " << c.prefix);
    const auto layout = walkforward_layout(c.total, c.prefix, c.is, c.oos, c.embargo);
    ASSERT_TRUE(layout) << layout.error();
    ASSERT_EQ(layout->size(), c.folds);
    EXPECT_EQ(layout->front(), c.first);
    EXPECT_EQ(layout->back(), c.last);
    // Consecutive out-of-sample windows end where the next in-sample window ends.
    for (std::size_t i = 0; i + 1 < layout->size(); ++i) EXPECT_EQ((*layout)[i].oos_end, (*layout)[i + 1].is_end);
  }
}

TEST(WalkforwardLayout, RefusalsInTheirOrder) {
  struct Case {
    std::uint64_t total, prefix, is, oos, embargo;
    const char* message;
  };
  const std::vector<Case> cases = {
      {1000, 0, 300, 100, 100,
       "walkforward: embargo (100 bars) >= OS (100 bars) \u2014 the entire out-of-sample window would be embargoed"},
      {1000, 0, 300, 0, 0,
       "walkforward: embargo (0 bars) >= OS (0 bars) \u2014 the entire out-of-sample window would be embargoed"},
      {1000, 1000, 300, 100, 0,
       "walkforward: prefix skip (1000 bars) is >= total bars (1000); the strategy grid's readiness period doesn't "
       "fit in the input"},
      {0, 0, 300, 100, 0,
       "walkforward: prefix skip (0 bars) is >= total bars (0); the strategy grid's readiness period doesn't fit in "
       "the input"},
      {649, 50, 500, 100, 0,
       "walkforward: one IS+OOS fold (500+100 = 600 bars) doesn't fit into the usable range (599 bars, after "
       "skipping 50 for readiness) \u2014 shrink the windows or extend the input"},
      // The fit is checked before the embargo.
      {100, 0, 300, 100, 200,
       "walkforward: one IS+OOS fold (300+100 = 400 bars) doesn't fit into the usable range (100 bars, after "
       "skipping 0 for readiness) \u2014 shrink the windows or extend the input"},
      {10, 0, std::numeric_limits<std::uint64_t>::max(), 2, 0,
       "walkforward: one IS+OOS fold (18446744073709551615+2 = 18446744073709551617 bars) doesn't fit into the "
       "usable range (10 bars, after skipping 0 for readiness) \u2014 shrink the windows or extend the input"},
  };
  for (const auto& c : cases) {
    const auto layout = walkforward_layout(c.total, c.prefix, c.is, c.oos, c.embargo);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error(), c.message);
  }
}

TEST(Walkforward, EveryPointRunsOnceAndTheFirstWinsWithoutBestBy) {
  std::vector<RunReport> reports;
  for (int i = 0; i < 5; ++i) reports.push_back(line_report(20, 1.0 + i));
  FakeRuns runs(std::move(reports));
  runs.ready = {0, 2, 1, 0, 0};
  const auto r = runs.go(windows(5, 5));
  ASSERT_TRUE(r) << r.error();
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(runs.run_calls[i].load(), 1) << i;
    EXPECT_EQ(runs.ready_calls[i].load(), 1) << i;
  }
  EXPECT_EQ(r->prefix_skip, 2u);
  ASSERT_EQ(r->layout.size(), 2u);  // (20 - 2 - 5) / 5
  EXPECT_EQ(r->layout.front(), (FoldRange{2, 7, 7, 12}));
  EXPECT_EQ(r->layout.back().oos_end, 20u);
  EXPECT_EQ(winners(*r), (std::vector<std::size_t>{0, 0}));
  EXPECT_FALSE(r->ranking);
  for (const auto& f : r->folds) {
    EXPECT_FALSE(f.is_smoothed);
    EXPECT_FALSE(f.is_support);
    ASSERT_EQ(f.values.size(), 1u);
    EXPECT_EQ(*f.values[0], Json(0.0));
  }
  EXPECT_EQ(r->columns, (std::vector<std::string>{"P"}));
  EXPECT_EQ(r->metric_columns,
            (std::vector<std::pair<std::string, std::string>>{{"returns.total_pct", "returns.total_pct"}}));
  EXPECT_EQ(r->composite_equity.size(), 13u);
  EXPECT_EQ(r->cash, 1000.0);
}

TEST(Walkforward, WinnerByInSampleKey) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Fold in-sample windows [0, 5), [5, 10), [10, 15).
  struct Case {
    const char* name;
    std::vector<RunReport> reports;
    std::vector<std::size_t> winners;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"equal keys go to the later point", {line_report(20, 1), line_report(20, 1), line_report(20, 1)}, {2, 2, 2}});
  {
    std::vector<RunReport> ruined = {line_report(20, 3), line_report(20, 1), line_report(20, 2)};
    for (auto& rep : ruined) rep.ruin_bar = 0;
    cases.push_back({"no defined key: the first point", std::move(ruined), {0, 0, 0}});
  }
  {
    // Point 2 is the best but undefined (NaN) in the first two folds.
    std::vector<RunReport> reps = {line_report(20, 1), line_report(20, 2), line_report(20, 5)};
    reps[2].equity_curve[4] = nan;
    cases.push_back({"a NaN key never wins", std::move(reps), {1, 1, 2}});
  }
  {
    std::vector<RunReport> reps = {line_report(20, 3), line_report(20, 2), line_report(20, 1)};
    reps[0].ruin_bar = 12;  // ruined from the third in-sample window on
    cases.push_back({"a ruined window has no key", std::move(reps), {0, 0, 1}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuns runs(std::move(c.reports));
    const auto r = runs.go(windows(5, 5, "total_pct"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->ranking);
    EXPECT_EQ(r->ranking->key, "returns.total_pct");
    EXPECT_EQ(r->ranking->direction, Direction::Higher);
    EXPECT_EQ(winners(*r), c.winners);
  }
}

TEST(Walkforward, LowerIsBetterAndSmoothedKeys) {
  std::vector<RunReport> reps;
  for (double s : {1.0, 4.0, 2.0, 3.0, 5.0}) reps.push_back(line_report(20, s));
  {
    FakeRuns runs(reps);
    auto req = windows(5, 5, "total_pct");
    req.smoothing = Smoothing{SmoothKernel::box(1), {}, 0.0};
    const auto r = runs.go(req);
    ASSERT_TRUE(r) << r.error();
    for (const auto& f : r->folds) {
      ASSERT_TRUE(f.is_smoothed);
      ASSERT_TRUE(f.is_support);
    }
    // The first fold is won on the smoothed in-sample keys.
    std::vector<std::optional<double>> keys;
    for (const auto& rep : reps)
      keys.push_back(spec::from_report(spec::report_slice(rep, 0, 5), spec::MetricSettings{}).returns.total_pct);
    const auto grid = fixtures::numbered_grid(reps.size());
    const auto smoothed = smooth_keys(grid, keys, *req.smoothing);
    ASSERT_TRUE(smoothed);
    std::vector<std::optional<double>> smooth_values;
    for (const auto& k : *smoothed) smooth_values.push_back(k.key);
    const auto best = argbest(smooth_values, Direction::Higher);
    ASSERT_TRUE(best);
    EXPECT_EQ(r->folds[0].point, *best);
    EXPECT_EQ(r->folds[0].is_smoothed, (*smoothed)[*best].key);
    EXPECT_EQ(r->folds[0].is_support, (*smoothed)[*best].support);
  }
  {
    FakeRuns runs(reps);
    auto req = windows(5, 5, "max_pct");
    const auto r = runs.go(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ranking->direction, Direction::Lower);
    // Straight rising lines never draw down: every key is equal, the last point wins.
    EXPECT_EQ(winners(*r), (std::vector<std::size_t>{4, 4, 4}));
  }
}

TEST(Walkforward, StitchingScalesByTheRunningLevel) {
  // Point 0 only: the composite continues its curve from the cash level.
  RunReport rep = line_report(20, 1.0);
  rep.equity_curve[12] = 50.0;
  FakeRuns runs({rep});
  const auto r = runs.go(windows(5, 5));
  ASSERT_TRUE(r) << r.error();
  const auto& e = rep.equity_curve;
  const auto& c = r->composite_equity;
  ASSERT_EQ(c.size(), 15u);
  EXPECT_EQ(c[0], e[5] * (1000.0 / e[4]));
  // The second piece continues from the first one's last value.
  const double level = c[4];
  EXPECT_EQ(c[5], e[10] * (level / e[9]));
  EXPECT_EQ(r->composite_metrics.run.final_equity, c.back());
  EXPECT_FALSE(r->composite_metrics.run.ruin_bar);
}

TEST(Walkforward, PieceStartingAtNoEquityIsAppendedUnscaled) {
  RunReport rep = line_report(20, 1.0);
  rep.equity_curve[4] = 0.0;
  rep.equity_curve[9] = -5.0;
  FakeRuns runs({rep});
  const auto r = runs.go(windows(5, 5));
  ASSERT_TRUE(r) << r.error();
  const auto& c = r->composite_equity;
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(c[i], rep.equity_curve[5 + i]) << i;
  // The composite drops to -5 at its bar 4, the ruin bar; the next piece
  // starts from a negative equity and is unscaled too.
  EXPECT_EQ(r->composite_metrics.run.ruin_bar, std::optional<spec::Count>(4));
  for (std::size_t i = 5; i < 10; ++i) EXPECT_EQ(c[i], rep.equity_curve[5 + i]) << i;
}

TEST(Walkforward, CompositeRuinBar) {
  RunReport rep = line_report(30, 1.0);
  rep.equity_curve[17] = -1.0;  // in fold 1's out-of-sample window [15, 20)
  rep.equity_curve[18] = 0.0;
  FakeRuns runs({rep});
  const auto r = runs.go(windows(10, 5));
  ASSERT_TRUE(r) << r.error();
  // The composite starts at bar 10: bar 17 is its bar 7.
  EXPECT_EQ(r->composite_metrics.run.ruin_bar, std::optional<spec::Count>(7));
}

TEST(Walkforward, FillsMoveOntoTheCompositesBars) {
  RunReport rep = line_report(300, 1.0);
  backtest::Fill fill;
  fill.bar = 203;  // bar 3 of fold 1's piece [200, 300)
  fill.order.units = 2.5;
  fill.order.price = 101.0;
  fill.order.commission = 0.25;
  rep.fills = {fill};
  backtest::Rejected refused;
  refused.bar = 150;
  rep.rejections = {refused};
  FakeRuns runs({rep});
  const auto r = runs.go(windows(100, 100));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->layout.size(), 2u);
  ASSERT_EQ(r->composite_fills.size(), 1u);
  EXPECT_EQ(r->composite_fills[0].bar, 103u);
  // Units, prices and commissions stay the winner's own.
  EXPECT_EQ(r->composite_fills[0].order, fill.order);
  ASSERT_EQ(r->composite_rejections.size(), 1u);
  EXPECT_EQ(r->composite_rejections[0].bar, 50u);
}

TEST(Walkforward, CompositeDeploysEveryFoldFromFlat) {
  using wallet::Side;
  // Folds: OOS [100, 200) and the last, [200, 300). The point holds 2 from
  // bar 50 into fold 0, 3 from bar 180 across the boundary, and 1 from bar
  // 280 to the end.
  RunReport rep = line_report(300, 1.0);
  rep.fills = {fill_of(50, Side::Buy, 2, 150), fill_of(120, Side::Sell, 2, 221), fill_of(180, Side::Buy, 3, 281),
               fill_of(250, Side::Sell, 3, 345), fill_of(280, Side::Buy, 1, 381)};
  FakeRuns runs({rep});
  auto req = windows(100, 100);
  req.metric_names = {};
  const auto r = runs.go(req);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->layout.size(), 2u);

  // What the point holds as fold 0 opens is bought at bar 99's close; what it
  // holds at bar 199 is sold there and bought back for fold 1; the last
  // fold keeps its position.
  using Call = std::tuple<std::uint64_t, std::string, double>;
  EXPECT_EQ(runs.boundary_calls, (std::vector<Call>{{99, "X", 2.0}, {199, "X", -3.0}, {199, "X", 3.0}}));
  std::vector<std::pair<std::uint64_t, double>> fills;  // (bar, signed units)
  double net = 0.0;
  for (const auto& f : r->composite_fills) {
    const double u = f.order.side == Side::Buy ? f.order.units : -f.order.units;
    fills.emplace_back(f.bar, u);
    net += u;
  }
  EXPECT_EQ(fills, (std::vector<std::pair<std::uint64_t, double>>{
                       {0, 2}, {20, -2}, {80, 3}, {99, -3}, {100, 3}, {150, -3}, {180, 1}}));
  EXPECT_EQ(net, 1.0);
  EXPECT_EQ(r->composite_fills[3].order.price, 298.0);
  EXPECT_EQ(r->composite_fills[3].order.commission, 0.5);

  // Each boundary fill's cost (one unit of price per unit and 0.5) leaves
  // the equity; the pieces then scale as before. Fold 0 starts at the
  // point's 200 (scale 5): -2.5 on every bar, -3.5 more on its last.
  ASSERT_EQ(r->composite_equity.size(), 200u);
  EXPECT_EQ(r->composite_equity[0], (201.0 - 2.5) * 5.0);
  EXPECT_EQ(r->composite_equity[98], (299.0 - 2.5) * 5.0);
  EXPECT_EQ(r->composite_equity[99], (300.0 - 6.0) * 5.0);
  const double level = r->composite_equity[99];
  EXPECT_EQ(r->composite_equity[100], (301.0 - 3.5) * (level / 300.0));

  // The composite's trades are the folds' own: 2 in fold 0, 1 in fold 1.
  const auto& t = r->composite_metrics.trades;
  EXPECT_EQ(r->folds[0].oos_metrics.trades.total, 2u);
  EXPECT_EQ(r->folds[1].oos_metrics.trades.total, 1u);
  EXPECT_EQ(t.total, 3u);
  EXPECT_EQ(t.total_fills, r->folds[0].oos_metrics.trades.total_fills + r->folds[1].oos_metrics.trades.total_fills);
  EXPECT_EQ(t.max_bars, std::optional<spec::Count>(50));
  EXPECT_EQ(t.min_bars, std::optional<spec::Count>(19));
}

TEST(Walkforward, Failures) {
  {
    FakeRuns runs({line_report(20, 1), line_report(20, 2), line_report(20, 3)});
    runs.failures[1] = "interrupted";
    auto req = windows(5, 5);
    req.jobs = 1;
    const auto r = runs.go(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "interrupted");
    // One worker: the point after the failure never starts.
    EXPECT_EQ(runs.run_calls[2].load(), 0);
  }
  {
    FakeRuns runs({line_report(20, 1)});
    runs.ready = {20};
    const auto r = runs.go(windows(5, 5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "walkforward: prefix skip (20 bars) is >= total bars (20); the strategy grid's readiness period "
              "doesn't fit in the input");
    EXPECT_EQ(runs.run_calls[0].load(), 0);
  }
  {
    FakeRuns runs({line_report(20, 1)});
    const auto r = runs.go(windows(5, 5, "run.bars"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "best_by `run.bars` names a metric with no built-in direction (neither higher nor lower is known to be "
              "better), so it cannot rank the grid; pass one whose direction is known (e.g. sharpe, sortino, "
              "cagr_pct, max_pct, ulcer_index, annualized_volatility_pct)");
  }
  {
    FakeRuns runs({line_report(20, 1)});
    auto req = windows(5, 5);
    req.metric_names = {"no_such_metric"};
    EXPECT_FALSE(runs.go(req));
  }
  {
    // A run shorter than the input is refused, not cut past its end.
    FakeRuns runs({line_report(20, 1), line_report(12, 1)});
    const auto r = runs.go(windows(5, 5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "walkforward: grid point 1 ran 12 bars of an input of 20");
  }
  {
    auto req = windows(5, 5);
    req.total_bars = 20;
    const auto r = walkforward(
        {}, req, [](const ParamMap&) -> Result<std::uint64_t> { return 0; },
        [](const ParamMap&) -> Result<RunReport> { return RunReport{}; }, FakeRuns::boundary_fill);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "walkforward: called with zero subgrids");
  }
}

TEST(Walkforward, SameResultAtEveryThreadCount) {
  std::vector<RunReport> reps;
  for (int i = 0; i < 12; ++i) {
    RunReport rep = line_report(60, 0.0);
    for (std::size_t b = 0; b < 60; ++b)
      rep.equity_curve[b] = 100.0 + 10.0 * std::sin(0.3 * static_cast<double>(b) + i) + 0.1 * i * b;
    reps.push_back(std::move(rep));
  }
  std::optional<WalkForwardResult> first;
  for (std::uint64_t jobs : {1, 2, 8}) {
    FakeRuns runs(reps);
    auto req = windows(12, 6, "sharpe");
    req.jobs = jobs;
    const auto r = runs.go(req);
    ASSERT_TRUE(r) << r.error();
    if (!first) {
      first = *r;
      continue;
    }
    EXPECT_EQ(winners(*r), winners(*first)) << jobs;
    EXPECT_EQ(r->composite_equity, first->composite_equity) << jobs;
  }
}

}  // namespace kavora::research
