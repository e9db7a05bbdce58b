#include "research/sweep.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "research/research_fixtures.hpp"

namespace kavora::research::sweep_driver_tests {
namespace {

using fixtures::OptD;

// An evaluation function over hand-built documents: a point's Sharpe ratio
// is `sharpe(FAST)`; it counts its calls and the threads it ran on.
struct FakeSweepEval {
  std::function<Result<Evaluation>(std::int64_t fast)> make;
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;

  EvaluateFn fn() {
    return [this](const ParamMap& params) -> Result<Evaluation> {
      calls.fetch_add(1);
      {
        const std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      return make(params.at("FAST").get<std::int64_t>());
    };
  }
};

Subgrid fast_axis_subgrid(std::int64_t lo, std::int64_t hi, ParamMap fixed = {}) {
  Axis axis{"FAST", {}};
  for (std::int64_t v = lo; v <= hi; ++v) axis.values.emplace_back(v);
  return fixtures::expanded_subgrid({axis}, std::move(fixed));
}

std::vector<std::int64_t> fast_cells(const Sweep& s) {
  std::vector<std::int64_t> out;
  const auto col = std::find(s.columns.begin(), s.columns.end(), "FAST") - s.columns.begin();
  for (const auto& r : s.rows) out.push_back(r.values[col]->get<std::int64_t>());
  return out;
}

SweepRequest ranked_by(std::string name) {
  SweepRequest r;
  r.best_by = std::move(name);
  return r;
}

TEST(SweepDriverTest, OnePointWithoutAxesIsTheFirstRowAndBuildsNoPool) {
  FakeSweepEval eval;
  eval.make = [](std::int64_t) { return fixtures::single_eval(1.0); };
  ParamMap fixed{{"FAST", Json(3)}};
  std::vector<Subgrid> grid = {fixtures::expanded_subgrid({}, fixed)};
  SweepRequest req = ranked_by("sharpe");
  req.jobs = std::uint64_t{1} << 40;  // a pool of that size cannot be built
  auto s = optimize(std::move(grid), req, eval.fn());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->rows.size(), 1u);
  EXPECT_EQ(eval.calls.load(), 1);
  EXPECT_EQ(eval.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_TRUE(s->columns.empty());
  EXPECT_EQ(s->subgrid_labels, (std::vector<std::pair<std::string, std::uint64_t>>{{"(baseline)", 1}}));
}

TEST(SweepDriverTest, WithoutBestByRowsKeepPlanOrderOverThreads) {
  FakeSweepEval eval;
  eval.make = [](std::int64_t f) { return fixtures::single_eval(static_cast<double>(-f)); };
  std::vector<Subgrid> grid = {fast_axis_subgrid(1, 150), fast_axis_subgrid(200, 209, {{"SLOW", Json(9)}})};
  SweepRequest req;
  req.jobs = 4;
  auto s = optimize(std::move(grid), req, eval.fn());
  ASSERT_TRUE(s) << s.error();
  std::vector<std::int64_t> expect;
  for (std::int64_t f = 1; f <= 150; ++f) expect.push_back(f);
  for (std::int64_t f = 200; f <= 209; ++f) expect.push_back(f);
  EXPECT_EQ(fast_cells(*s), expect);
  EXPECT_EQ(eval.calls.load(), 160);
  for (const auto& r : s->rows) {  // every row holds its own point's evaluation
    const auto f = r.values[0]->get<std::int64_t>();
    EXPECT_EQ(std::get<Evaluation::Single>(r.evaluation.value).metrics->risk_adjusted.sharpe, static_cast<double>(-f));
    EXPECT_FALSE(r.smoothed);
  }
  EXPECT_EQ(s->columns, (std::vector<std::string>{"FAST", "SLOW"}));
  EXPECT_FALSE(s->best_by);
  EXPECT_FALSE(s->plateau);
  EXPECT_FALSE(s->smoothing);
  EXPECT_TRUE(s->member_winners.empty());
  EXPECT_EQ(s->metric_columns.size(), 68u);  // every flattened figure, in the document's order
  EXPECT_EQ(s->metric_columns.front(), (std::pair<std::string, std::string>{"run.bars", "run.bars"}));
}

TEST(SweepDriverTest, RankedAndEveryRowRuined) {
  FakeSweepEval eval;
  eval.make = [](std::int64_t f) { return fixtures::single_eval(static_cast<double>(f % 3)); };
  std::vector<Subgrid> grid = {fast_axis_subgrid(1, 6)};
  auto s = optimize(grid, ranked_by("sharpe"), eval.fn());
  ASSERT_TRUE(s);
  // Sharpe 1 2 0 1 2 0: the higher first, ties in plan order.
  EXPECT_EQ(fast_cells(*s), (std::vector<std::int64_t>{2, 5, 1, 4, 3, 6}));
  ASSERT_TRUE(s->best_by);
  EXPECT_EQ(s->best_by->key, "risk_adjusted.sharpe");
  EXPECT_EQ(s->best_by->direction, Direction::Higher);

  eval.make = [](std::int64_t f) { return fixtures::single_eval(static_cast<double>(f), 3); };
  auto ruined = optimize(grid, ranked_by("sharpe"), eval.fn());
  ASSERT_TRUE(ruined);
  EXPECT_EQ(fast_cells(*ruined), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

TEST(SweepDriverTest, KeysAndNamesRefusedAfterOneEvaluation) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::optional<std::string> best_by;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"no direction", {}, "run.bars", "best_by `run.bars` names a metric with no built-in direction"},
      {"unknown best-by", {}, "nope", ""},
      {"unknown metric", {"sharpe", "nope"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    FakeSweepEval eval;
    eval.make = [](std::int64_t) { return fixtures::single_eval(1.0); };
    SweepRequest req;
    req.metric_names = c.names;
    req.best_by = c.best_by;
    auto s = optimize({fast_axis_subgrid(1, 40)}, req, eval.fn());
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(eval.calls.load(), 1) << c.what;
    EXPECT_EQ(s.error().rfind(c.error_start, 0), 0u) << c.what << ": " << s.error();
    if (c.error_start.empty()) {
      EXPECT_NE(s.error().find("nope"), std::string::npos) << s.error();
    }
  }
}

TEST(SweepDriverTest, FirstPointWithoutWindowsHasNoDocument) {
  for (bool panel : {false, true}) {
    FakeSweepEval eval;
    eval.make = [panel](std::int64_t) { return panel ? fixtures::panel_eval({}) : fixtures::windowed_eval({}); };
    auto s = optimize({fast_axis_subgrid(1, 3)}, ranked_by("nope"), eval.fn());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), kNoDocument);  // before the names are resolved
    EXPECT_EQ(eval.calls.load(), 1);
  }
}

TEST(SweepDriverTest, OptionChecksComeBeforeAnyPoint) {
  struct Case {
    double k;
    bool shrink;
    bool smooth;
    std::optional<std::string> best_by;
    std::string error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {-1.0, false, false, "sharpe", "--risk-aversion must be >= 0 (got -1)"},
      {nan, false, false, "sharpe", "--risk-aversion must be >= 0 (got NaN)"},
      {0.5, true, false, "sharpe", "--shrink and --risk-aversion are rival answers to the same question. `-k` charges"},
      {0.0, false, true, std::nullopt,
       "--smooth needs --best-by: there is no ranking key to average over the "
       "neighbourhood"},
  };
  for (const auto& c : cases) {
    FakeSweepEval eval;
    eval.make = [](std::int64_t) { return fixtures::single_eval(1.0); };
    SweepRequest req;
    req.risk_aversion = c.k;
    req.shrink = c.shrink;
    req.best_by = c.best_by;
    if (c.smooth) req.smoothing = Smoothing{};
    auto s = optimize({fast_axis_subgrid(1, 3)}, req, eval.fn());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind(c.error, 0), 0u) << s.error();
    EXPECT_EQ(eval.calls.load(), 0);
  }
  FakeSweepEval eval;
  eval.make = [](std::int64_t) { return fixtures::single_eval(1.0); };
  auto none = optimize({}, SweepRequest{}, eval.fn());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "optimize: called with zero subgrids");
  SweepRequest zero_with_shrink = ranked_by("sharpe");
  zero_with_shrink.shrink = true;  // risk aversion 0 with shrink is accepted
  EXPECT_TRUE(optimize({fast_axis_subgrid(1, 3)}, zero_with_shrink, eval.fn()));
}

TEST(SweepDriverTest, AFailingPointStopsTheSweep) {
  constexpr std::int64_t kFailAt = 7;  // plan index 6
  for (const char* error : {"boom at 7", "interrupted"}) {
    // One thread takes the pieces in plan order: exactly the points up to
    // the failing one run.
    FakeSweepEval serial;
    serial.make = [error](std::int64_t f) -> Result<Evaluation> {
      if (f >= kFailAt) return fail(error);
      return fixtures::single_eval(1.0);
    };
    SweepRequest one;
    one.jobs = 1;
    auto s = optimize({fast_axis_subgrid(1, 300)}, one, serial.fn());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), error);
    EXPECT_EQ(serial.calls.load(), kFailAt);

    // Four threads: once the failure is recorded, at most the points
    // already running finish; slow points make that visible.
    std::atomic<bool> cancelled{false};
    std::atomic<int> after{0};
    FakeSweepEval parallel;
    parallel.make = [&](std::int64_t f) -> Result<Evaluation> {
      if (cancelled.load()) {
        after.fetch_add(1);
        return fail("interrupted");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (f == kFailAt) {
        cancelled.store(true);
        return fail(error);
      }
      return fixtures::single_eval(1.0);
    };
    SweepRequest four;
    four.jobs = 4;
    auto p = optimize({fast_axis_subgrid(1, 400)}, four, parallel.fn());
    ASSERT_FALSE(p);
    EXPECT_LE(after.load(), 3) << "points started after the failure";
    EXPECT_LT(parallel.calls.load(), 120);
  }
}

TEST(SweepDriverTest, RanksOnSmoothedKeysWithPlateauAndDsr) {
  // Sharpe by FAST 1..5: 1 5 1 1 1. Raw, FAST=2 wins; under box:1 the
  // edge point FAST=1 averages (1 + 5) / 2 = 3 over 7/3 for FAST=2 and 3.
  const std::vector<double> sharpe = {1, 5, 1, 1, 1};
  FakeSweepEval eval;
  eval.make = [&](std::int64_t f) { return fixtures::single_eval(sharpe[static_cast<std::size_t>(f - 1)]); };
  std::vector<Subgrid> grid = {fast_axis_subgrid(1, 5)};
  auto raw = optimize(grid, ranked_by("sharpe"), eval.fn());
  ASSERT_TRUE(raw);
  EXPECT_EQ(fast_cells(*raw), (std::vector<std::int64_t>{2, 1, 3, 4, 5}));
  ASSERT_TRUE(raw->dsr);
  EXPECT_EQ(raw->dsr->trials, 5u);
  EXPECT_DOUBLE_EQ(raw->dsr->variance, 3.2);  // sample variance of 1 5 1 1 1

  SweepRequest req = ranked_by("sharpe");
  Smoothing smoothing;
  smoothing.kernel = SmoothKernel::box(1);
  req.smoothing = smoothing;
  auto s = optimize(grid, req, eval.fn());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(fast_cells(*s), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(s->rows[0].smoothed, (SmoothedKey{3.0, 2.0 / 3.0}));
  EXPECT_EQ(s->plateau, 1u);  // nothing else within 5 % of 3
  ASSERT_TRUE(s->smoothing);
  ASSERT_TRUE(s->axis_scales);
  EXPECT_EQ(*s->axis_scales, (std::vector<std::pair<std::string, AxisScale>>{{"FAST", AxisScale::Linear}}));
  ASSERT_TRUE(s->dsr);
  EXPECT_EQ(s->dsr->trials, 5u);
  EXPECT_DOUBLE_EQ(s->dsr->variance, 3.2);

  // A broad top: FAST 1..3 all smooth to 5 or near it.
  const std::vector<double> broad = {5, 5, 5, 5, 1};
  eval.make = [&](std::int64_t f) { return fixtures::single_eval(broad[static_cast<std::size_t>(f - 1)]); };
  auto b = optimize(grid, req, eval.fn());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->plateau, 3u);  // 5, 5, 5 (FAST 1..3); FAST 4 smooths to 11/3
}

// A panel of three members over FAST 1..6, each cell measured twice (two
// windows 0.1 apart): A and C score 3 at FAST 2 and B scores 3 at FAST 5,
// every other cell 1. `ruined_at` ruins member A's run at that FAST.
Evaluation disagreeing_panel(std::int64_t fast, std::int64_t ruined_at = 0) {
  Evaluation::Panel p;
  for (const char* name : {"A", "B", "C"}) {
    const bool b = name[0] == 'B';
    const double v = fast == (b ? 5 : 2) ? 3.0 : 1.0;
    const std::optional<std::uint64_t> ruin =
        name[0] == 'A' && fast == ruined_at ? std::optional<std::uint64_t>(4) : std::nullopt;
    spec::PanelMetrics m = fixtures::sharpe_member(name, v, ruin);
    m.windowed = {fixtures::sharpe_window(0, v - 0.05), fixtures::sharpe_window(10, v + 0.05)};
    p.members.push_back(std::move(m));
  }
  return Evaluation{std::move(p)};
}

std::map<std::string, std::int64_t> winner_fast(const Sweep& s) {
  std::map<std::string, std::int64_t> out;
  for (const auto& w : s.member_winners) out[w.member] = w.values.at(0)->get<std::int64_t>();
  return out;
}

TEST(SweepDriverTest, PanelAnalysisUnderShrinkage) {
  FakeSweepEval eval;
  eval.make = [](std::int64_t f) { return disagreeing_panel(f); };
  std::vector<Subgrid> grid = {fast_axis_subgrid(1, 6)};
  SweepRequest req = ranked_by("sharpe");
  req.shrink = true;
  req.jobs = 4;
  auto s = optimize(grid, req, eval.fn());
  ASSERT_TRUE(s) << s.error();
  // Every row carries its demeaned score, and the rows are ranked by its mean.
  std::vector<double> means;
  for (const auto& r : s->rows) {
    ASSERT_TRUE(r.demeaned && r.demeaned->mean);
    EXPECT_EQ(r.demeaned->defined, 3u);
    EXPECT_EQ(r.demeaned->members, 3u);
    means.push_back(*r.demeaned->mean);
  }
  EXPECT_TRUE(std::is_sorted(means.rbegin(), means.rend()));
  EXPECT_EQ(fast_cells(*s).front(), 2);
  // The winners name plan-ordered rows; their cells are copied from them.
  EXPECT_EQ(winner_fast(*s), (std::map<std::string, std::int64_t>{{"A", 2}, {"B", 5}, {"C", 2}}));
  EXPECT_EQ(s->member_winners.front().member, "A");
  ASSERT_TRUE(s->shrinkage);
  ASSERT_TRUE(s->shrinkage->disagreement);
  EXPECT_GT(*s->shrinkage->disagreement, 0.9);
  EXPECT_EQ(s->shrinkage->support, 1.0);
  EXPECT_EQ(s->pooled, 3u);
  // The trials count every independent search the members made.
  ASSERT_TRUE(s->selection_breadth);
  const double effective = s->selection_breadth->effective;
  EXPECT_GT(effective, 1.0);
  ASSERT_TRUE(s->dsr);
  EXPECT_EQ(s->dsr->trials, static_cast<std::uint64_t>(std::ceil(6 * effective)));

  // A ruined row never ranks and never selects: FAST 2 ruins member A, so
  // it sorts last and A takes its next best row, while C keeps FAST 2.
  eval.make = [](std::int64_t f) { return disagreeing_panel(f, 2); };
  auto ruined = optimize(grid, req, eval.fn());
  ASSERT_TRUE(ruined) << ruined.error();
  EXPECT_EQ(fast_cells(*ruined).back(), 2);
  ASSERT_TRUE(ruined->rows.back().demeaned && ruined->rows.back().demeaned->mean);
  const auto winners = winner_fast(*ruined);
  EXPECT_NE(winners.at("A"), 2);
  EXPECT_EQ(winners.at("B"), 5);
  EXPECT_EQ(winners.at("C"), 2);
}

TEST(SweepDriverTest, PanelAnalysisWithoutShrinkOrBestBy) {
  FakeSweepEval eval;
  eval.make = [](std::int64_t f) { return disagreeing_panel(f); };
  std::vector<Subgrid> grid = {fast_axis_subgrid(1, 6)};
  SweepRequest req = ranked_by("sharpe");
  req.risk_aversion = 0.5;
  auto s = optimize(grid, req, eval.fn());
  ASSERT_TRUE(s) << s.error();
  // Demeaned scores and the fit, but no member picks: the rows rank on the
  // pooled mean less half the spread, and the trials stay as counted.
  for (const auto& r : s->rows) EXPECT_TRUE(r.demeaned && r.demeaned->mean);
  EXPECT_TRUE(s->shrinkage);
  EXPECT_TRUE(s->member_winners.empty());
  EXPECT_FALSE(s->selection_breadth);
  std::vector<std::optional<double>> keys;
  for (const auto& r : s->rows)
    keys.push_back(ranking_value(r.evaluation, "risk_adjusted.sharpe", Direction::Higher, 0.5));
  EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend()));
  // 7/3 and 5/3 less half of 0.943, then the flat rows at 1 in plan order.
  EXPECT_EQ(fast_cells(*s), (std::vector<std::int64_t>{2, 5, 1, 3, 4, 6}));
  ASSERT_TRUE(s->dsr);
  EXPECT_EQ(s->dsr->trials, 6u);

  // Without a best-by key no analysis runs.
  auto plain = optimize(grid, SweepRequest{}, eval.fn());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->shrinkage);
  for (const auto& r : plain->rows) EXPECT_FALSE(r.demeaned);

  // A panel of one member cannot be analysed: shrink then ranks on the
  // pooled key.
  eval.make = [](std::int64_t f) { return fixtures::panel_eval({static_cast<double>(f % 4)}); };
  SweepRequest shrink = ranked_by("sharpe");
  shrink.shrink = true;
  auto one = optimize(grid, shrink, eval.fn());
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->shrinkage);
  EXPECT_TRUE(one->member_winners.empty());
  EXPECT_EQ(fast_cells(*one), (std::vector<std::int64_t>{3, 2, 6, 1, 5, 4}));
}

TEST(SweepDriverTest, PieceSizes) {
  EXPECT_EQ(sweep_piece(0, 4), 1u);
  EXPECT_EQ(sweep_piece(64, 4), 1u);
  EXPECT_EQ(sweep_piece(65, 4), 2u);
  EXPECT_EQ(sweep_piece(4949, 16), 20u);
  EXPECT_EQ(sweep_piece(10, 0), 1u);
}

}  // namespace
}  // namespace kavora::research::sweep_driver_tests
