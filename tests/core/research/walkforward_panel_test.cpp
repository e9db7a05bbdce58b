// The pooled walk-forward driven by hand-built member runs: the checks, the
// replicate windows under shrink, the pooled and per-member picks, the
// member composites of a ragged panel and the readings of a finished run.
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "research/panel_walkforward.hpp"
#include "research_fixtures.hpp"
#include "spec/metrics/windows.hpp"

namespace kavora::research::panel {

namespace {

// A boundary fill at 100, without costs.
Result<BoundaryFill> flat_fill(std::size_t, std::uint64_t, const market::Symbol& symbol, double units) {
  wallet::Order o;
  o.symbol = symbol;
  // The sign of `units` carries the side and the order keeps only the magnitude, so -3 becomes a
  // sell of 3.
  o.side = units > 0.0 ? wallet::Side::Buy : wallet::Side::Sell;
  o.units = std::fabs(units);
  o.requested_units = o.units;
  o.price = 100.0;
  // Fill price and mark are the same 100, so a boundary trade has no price gap to take out of a
  // composite.
  return BoundaryFill{o, 100.0};
}

}  // namespace
namespace walkforward_panel_test_detail {

using backtest::RunReport;

// Times first, first + 1, ... of `bars` bars.
inline MemberAxis member_axis(std::string name, std::int64_t first, std::size_t bars) {
  MemberAxis m{std::move(name), {}};
  // Times are consecutive integers, so first = 100 with 100 bars covers 100 to 199. When the
  // panel's earliest member starts at 0, a time is also its shared bar index.
  for (std::size_t i = 0; i < bars; ++i) m.times.push_back(first + static_cast<std::int64_t>(i));
  return m;
}

// A curve from 100 compounding `growth` per bar with a small wobble that
// differs per bar, row and member.
inline RunReport growth_report(std::size_t bars, double growth, double seed) {
  std::vector<double> e(bars);
  double level = 100.0;
  for (std::size_t i = 0; i < bars; ++i) {
    // The level moves before it is stored, so e[0] is already one step away from the opening 100.
    // With growth 0.001 the factor stays between 0.999 and 1.003: single bars may fall, but the
    // curve never reaches zero.
    level *= 1.0 + growth + 0.002 * std::sin(0.9 * static_cast<double>(i) + seed);
    e[i] = level;
  }
  return RunReport::from_curve(std::move(e), 100.0);
}

// The reports of every (row, member) pair, row-major, and a call counter.
struct FakePanel {
  std::vector<MemberAxis> members;
  std::size_t rows = 0;
  // Must hold rows * members entries, each as long as its own member's axis rather than the shared
  // clock. The lookup in `go` has no bounds check.
  std::vector<RunReport> reports;
  // Atomic because the callbacks may run on several workers at once when `jobs` is above 1.
  std::atomic<int> runs{0};
  std::atomic<int> readies{0};

  // Takes the request by value and fills in cash and metric names only where the test left them
  // unset, so the caller's copy stays as it was.
  Result<PanelWalkForward, spec::Error> go(PanelWalkForwardRequest req) {
    if (req.cash == 0.0) req.cash = 1000.0;
    if (req.metric_names.empty()) req.metric_names = {"returns.total_pct"};
    const std::size_t M = members.size();
    return panel_walkforward(
        fixtures::numbered_grid(rows), members, req,
        [&](const ParamMap&, std::size_t) -> Result<std::uint64_t> {
          ++readies;
          return 0;
        },
        [&](const ParamMap& p, std::size_t m) -> Result<RunReport> {
          ++runs;
          // Row-major lookup: with three members, row 2 of member 1 is report 2 * 3 + 1 = 7.
          return reports[fixtures::numbered_point(p) * M + m];
        },
        flat_fill);
  }
};

// Ranks on total return, where a faster growing row has the better key, and uses two workers
// unless the test overrides `jobs`.
inline PanelWalkForwardRequest ranked(std::uint64_t is, std::uint64_t oos, bool shrink) {
  PanelWalkForwardRequest r;
  r.is_bars = is;
  r.oos_bars = oos;
  r.best_by = "total_pct";
  r.shrink = shrink;
  r.jobs = 2;
  return r;
}

// Keeps the order of the documents, so comparing the names also checks the order of the members.
inline std::vector<std::string> names_of(const std::vector<spec::PanelMetrics>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.name);
  return out;
}

}  // namespace walkforward_panel_test_detail

using namespace walkforward_panel_test_detail;

TEST(PanelWalkforward, ReplicateWindows) {
  using W = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The cases fit a count of length / 30, capped at four, with equal floor-sized windows and the
  // remainder going to the last. Here 150 bars would allow five, so four are cut: 150 / 4 = 37,
  // and the last takes 150 - 111 = 39.
  EXPECT_EQ(replicate_windows(10, 160), (W{{10, 47}, {47, 84}, {84, 121}, {121, 160}}));  // 37, 37, 37, 39
  EXPECT_EQ(replicate_windows(0, 61), (W{{0, 30}, {30, 61}}));                            // 30, 31
  // 60 bars is the shortest range that splits, into two windows of 30.
  EXPECT_EQ(replicate_windows(5, 65), (W{{5, 35}, {35, 65}}));
  // One bar less leaves room for a single window, which replicates nothing, so the result is empty
  // instead of one window.
  EXPECT_EQ(replicate_windows(0, 59), W{});
  EXPECT_EQ(replicate_windows(0, 1000).size(), 4u);
  EXPECT_EQ(replicate_windows(3, 3), W{});
}

TEST(PanelWalkforward, ChecksBeforeAnyWork) {
  Smoothing smoothing{SmoothKernel::box(1), {}, 0.0};
  struct Case {
    const char* name;
    std::size_t subgrids;
    std::size_t members;
    PanelWalkForwardRequest req;
    std::string message;
  };
  const auto req = [](double k, bool shrink, bool best_by, std::optional<Smoothing> s) {
    PanelWalkForwardRequest r;
    r.is_bars = 10;
    r.oos_bars = 5;
    r.risk_aversion = k;
    r.shrink = shrink;
    if (best_by) r.best_by = "sharpe";
    r.smoothing = std::move(s);
    return r;
  };
  const std::string rival =
      "--shrink and --risk-aversion are rival answers to the same question. `-k` charges a parameter set for the "
      "spread between members; --shrink models that spread and lets each member move by however much of it is "
      "real. Applying both pays for the same disagreement twice. Pick one";
  // The order of the checks is tested too: most cases also break later rules, and the message
  // shows which check came first. The first case breaks the member, risk aversion, smoothing and
  // shrink rules as well, yet only the missing subgrids are reported. The NaN case breaks nothing
  // else, so it stands on its own.
  const std::vector<Case> cases = {
      {"no subgrid", 0, 0, req(-1, true, false, smoothing), "pooled walkforward: called with zero subgrids"},
      {"no member", 1, 0, req(-1, true, false, smoothing), "pooled walkforward: called with zero panel members"},
      {"negative k", 1, 2, req(-1.5, true, false, smoothing), "--risk-aversion must be >= 0 (got -1.5)"},
      {"NaN k", 1, 2, req(std::nan(""), false, true, {}), "--risk-aversion must be >= 0 (got NaN)"},
      {"smooth alone", 1, 2, req(0.5, true, false, smoothing),
       "--smooth needs --best-by: there is no ranking key to average over the neighbourhood"},
      {"shrink alone", 1, 2, req(0.5, true, false, {}),
       "--shrink needs --best-by: partial pooling shrinks a *ranking key* toward the panel's consensus, and "
       "without one there is no surface for a member to select off"},
      {"shrink and k", 1, 2, req(0.5, true, true, smoothing), rival},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePanel panel;
    for (std::size_t m = 0; m < c.members; ++m) panel.members.push_back(member_axis("M" + std::to_string(m), 0, 50));
    panel.rows = 3;
    const auto grid = fixtures::numbered_grid(3);
    // Calls the function directly because `go` passes the full grid, while here the span is cut to
    // c.subgrids, which may be zero.
    const auto r = panel_walkforward(
        std::span<const Subgrid>(grid).first(c.subgrids), panel.members, c.req,
        [&](const ParamMap&, std::size_t) -> Result<std::uint64_t> {
          ++panel.readies;
          return 0;
        },
        [&](const ParamMap&, std::size_t) -> Result<RunReport> {
          ++panel.runs;
          return RunReport{};
        },
        flat_fill);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.message);
    // Neither callback may have been called: a bad request is refused before even the readiness is
    // asked for.
    EXPECT_EQ(panel.readies.load(), 0);
    EXPECT_EQ(panel.runs.load(), 0);
  }
}

TEST(PanelWalkforward, LayoutErrorUnderItsContext) {
  FakePanel panel;
  // A covers 0 to 199 and B 100 to 249. The hundred shared times count once, which gives the 250
  // bars in the message.
  panel.members = {member_axis("A", 0, 200), member_axis("B", 100, 150)};
  panel.rows = 1;
  auto req = ranked(100, 50, false);
  // An embargo equal to the out-of-sample length is the smallest one that is refused, as it leaves
  // no bar to trade.
  req.embargo_bars = 50;
  const auto r = panel.go(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "pooled walkforward over 2 members on a shared clock of 250 bars (the union of every member's, of which "
            "0 are the readiness prefix)");
  // The layout's own message stays intact as the cause, while the outer message adds the size of
  // the panel.
  ASSERT_TRUE(r.error().cause());
  EXPECT_EQ(r.error().cause()->message(),
            "walkforward: embargo (50 bars) >= OS (50 bars) \u2014 the entire out-of-sample window would be "
            "embargoed");
  // The layout is settled before the first run, so a failed layout costs no backtest.
  EXPECT_EQ(panel.runs.load(), 0);
}

TEST(PanelWalkforward, RaggedPanelWithoutBestBy) {
  // B lists at shared bar 100; folds (0, 60, 60, 100), (40, 100, 100, 140), (80, 140, 140, 200).
  FakePanel panel;
  // With 200 shared bars, 60 in and 40 out give (200 - 60) / 40 = 3 folds, and the 20 bars left
  // over extend the last one to 200.
  panel.members = {member_axis("A", 0, 200), member_axis("B", 100, 100)};
  panel.rows = 2;
  for (std::size_t r = 0; r < 2; ++r) {
    panel.reports.push_back(growth_report(200, 0.001 * (r + 1), 1.0 + r));
    // B's curve has 100 bars and is indexed from its own first bar, so its index 0 is shared bar
    // 100.
    panel.reports.push_back(growth_report(100, 0.002 * (r + 1), 2.0 + r));
  }
  PanelWalkForwardRequest req;
  req.is_bars = 60;
  req.oos_bars = 40;
  const auto out = panel.go(req);
  ASSERT_TRUE(out) << out.error().render();
  // Each of the 2 * 2 pairs runs once for the whole call; the folds are cut from those runs and do
  // not start new ones.
  EXPECT_EQ(panel.runs.load(), 4);
  EXPECT_EQ(panel.readies.load(), 4);
  ASSERT_EQ(out->folds.size(), 3u);
  // Fold 0 ends at shared bar 100, exclusive, just before B's first bar, so B has no document on
  // either side.
  EXPECT_EQ(names_of(out->folds[0].metrics_is), (std::vector<std::string>{"A"}));
  EXPECT_EQ(names_of(out->folds[0].metrics_oos), (std::vector<std::string>{"A"}));
  EXPECT_EQ(names_of(out->folds[1].metrics_is), (std::vector<std::string>{"A"}));
  // B has no in-sample bar in [40, 100) but is present for all of [100, 140), so a member can
  // trade a fold it had no part in choosing.
  EXPECT_EQ(names_of(out->folds[1].metrics_oos), (std::vector<std::string>{"A", "B"}));
  // B has only 40 of the 60 in-sample bars in [80, 140), and that partial history is enough for a
  // document.
  EXPECT_EQ(names_of(out->folds[2].metrics_is), (std::vector<std::string>{"A", "B"}));
  for (const auto& f : out->folds) {
    // Without a ranking key the first row is taken in every fold, and no member gets a pick of its
    // own.
    EXPECT_EQ(f.row, 0u);
    EXPECT_TRUE(f.member_winners.empty());
    EXPECT_FALSE(f.shrinkage);
    EXPECT_FALSE(f.is_smoothed);
  }
  EXPECT_FALSE(out->shrinkage);
  EXPECT_FALSE(out->ranking);
  EXPECT_TRUE(out->departures().empty());

  // B's composite starts at its first out-of-sample bar, scaled from cash.
  const auto& b = out->composites[1];
  EXPECT_EQ(b.member, "B");
  // B's out-of-sample bars are 40 from fold 1 and 60 from fold 2, which is its whole history.
  ASSERT_EQ(b.equity.size(), 100u);
  const auto& eb = panel.reports[1].equity_curve;
  // B has no bar before this one to scale from, so its report's opening 100 is the base: a factor
  // of 1000 / 100 = 10.
  EXPECT_EQ(b.equity[0], eb[0] * (1000.0 / 100.0));
  const auto& a = out->composites[0];
  // A trades all three folds: 40 + 40 + 60 bars.
  ASSERT_EQ(a.equity.size(), 140u);
  const auto& ea = panel.reports[0].equity_curve;
  // The base is the equity at bar 59, the last one before the window, so the return of bar 60
  // itself counts in the composite.
  EXPECT_EQ(a.equity[0], ea[60] * (1000.0 / ea[59]));

  const auto keys = out->composite_keys();
  ASSERT_EQ(keys.size(), 2u);
  ASSERT_EQ(keys[1].size(), 100u);
  // Keys are times on the shared clock, not indices into the composite, which lets curves of
  // different lengths be aligned.
  EXPECT_EQ(keys[1].front(), 100);
  EXPECT_EQ(keys[1].back(), 199);
  EXPECT_EQ(keys[0].front(), 60);
  const auto members = out->composite_members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].name, "B");
  EXPECT_TRUE(members[1].windowed.empty());
  EXPECT_EQ(members[1].metrics.run.final_equity, b.equity.back());
  // A and B share 100 composite bars, enough to correlate.
  const auto breadth = out->effective_breadth();
  ASSERT_TRUE(breadth);
  EXPECT_EQ(breadth->members, 2u);
}

TEST(PanelWalkforward, OneMemberFallsBackToPooledKeys) {
  FakePanel panel;
  panel.members = {member_axis("A", 0, 200)};
  panel.rows = 3;
  for (std::size_t r = 0; r < 3; ++r) panel.reports.push_back(growth_report(200, 0.001 * (r + 1), r));
  const auto out = panel.go(ranked(100, 50, true));
  ASSERT_TRUE(out) << out.error().render();
  for (const auto& f : out->folds) {
    // Row 2 has the highest growth, so the pooled keys pick it even though shrink was asked for
    // and could not be fitted.
    EXPECT_EQ(f.row, 2u);
    EXPECT_FALSE(f.shrinkage);  // one member never fits
    EXPECT_TRUE(f.member_winners.empty());
    ASSERT_EQ(f.metrics_is.size(), 1u);
    const auto& w = f.metrics_is[0].windowed;
    ASSERT_EQ(w.size(), 3u);  // K = 100: windows of 33, 33, 34
    EXPECT_EQ(w[0].start_bar, f.is_range.first);
    // end_bar is inclusive: from bar 0 the three windows are 0 to 32, 33 to 65 and 66 to 99.
    EXPECT_EQ(w[0].end_bar, f.is_range.first + 32);
    EXPECT_EQ(w[2].start_bar, f.is_range.first + 66);
    EXPECT_EQ(w[2].end_bar, f.is_range.second - 1);
  }
  EXPECT_FALSE(out->shrinkage);
  // Breadth compares members with each other, and a single member has nobody to be compared with.
  EXPECT_FALSE(out->effective_breadth());
}

// Row 2 grows fastest for every member but ruins member A in sample; row 1
// is the next best.
class ShrinkRuling : public testing::Test {
 protected:
  // Builds a new panel for each test, so a test may change the reports without affecting the next.
  void SetUp() override {
    panel.members = {member_axis("A", 0, 300), member_axis("B", 0, 300), member_axis("C", 0, 300)};
    panel.rows = 3;
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t m = 0; m < 3; ++m)
        panel.reports.push_back(growth_report(300, 0.001 * (r + 1) + 0.0003 * m, 1.7 * r + 0.6 * m));
    // Only the flag is set and the curve goes on rising, so A's row 2 would still win on return if
    // ruin were ignored. Bar 20 lies in the first in-sample window; the later ones start at 50,
    // 100 and 150 and must treat the row as ruined too.
    panel.reports[2 * 3 + 0].ruin_bar = 20;
  }
  FakePanel panel;
};

TEST_F(ShrinkRuling, RuinedRowsNeverSelect) {
  const auto out = panel.go(ranked(100, 50, true));
  ASSERT_TRUE(out) << out.error().render();
  ASSERT_EQ(out->folds.size(), 4u);
  for (const auto& f : out->folds) {
    SCOPED_TRACE(f.fold);
    ASSERT_TRUE(f.shrinkage);
    ASSERT_TRUE(f.shrinkage->disagreement);
    EXPECT_EQ(f.shrinkage->support, 1.0);  // every cell replicated (K = 100: three windows)
    // The consensus key of row 2 is absent: A's document for it is ruined.
    EXPECT_EQ(f.row, 1u);
    ASSERT_EQ(f.member_winners.size(), 3u);
    EXPECT_EQ(f.member_winners[0].member, "A");
    // A's own best usable row is also the consensus row, so this is not a departure.
    EXPECT_EQ(f.member_winners[0].row, 1u);  // A skips its ruined row
    EXPECT_FALSE(f.member_winners[0].departed);
    for (std::size_t u = 1; u < 3; ++u) {
      // The ruin belongs to A alone: B and C may still take row 2, which differs from the
      // consensus row 1 and so counts as a departure.
      EXPECT_EQ(f.member_winners[u].row, 2u);
      EXPECT_TRUE(f.member_winners[u].departed);
      EXPECT_EQ(*f.member_winners[u].values[0], Json(2.0));
    }
    ASSERT_EQ(f.metrics_is.size(), 3u);
    EXPECT_EQ(f.metrics_is[0].windowed.size(), 3u);
  }
  // B traded row 2 out of sample: its composite continues row 2's own curve.
  const auto& eb = panel.reports[2 * 3 + 1].equity_curve;
  // The first out-of-sample bar is 100, and the piece is scaled by the equity at bar 99 of the row
  // B picked, not of the consensus row.
  EXPECT_EQ(out->composites[1].equity[0], eb[100] * (1000.0 / eb[99]));
  const auto& ea = panel.reports[1 * 3 + 0].equity_curve;
  EXPECT_EQ(out->composites[0].equity[0], ea[100] * (1000.0 / ea[99]));
  // Both members depart in all four folds, so the tie is settled by name.
  EXPECT_EQ(out->departures(), (std::vector<std::pair<std::string, std::uint64_t>>{{"B", 4}, {"C", 4}}));
  ASSERT_TRUE(out->shrinkage);
  // Three rows by three members: the ruined pair still counts as a cell.
  EXPECT_EQ(out->shrinkage->cells, 9u);
}

TEST_F(ShrinkRuling, PooledKeysSkipRuinedRowsToo) {
  const auto out = panel.go(ranked(100, 50, false));
  ASSERT_TRUE(out) << out.error().render();
  for (const auto& f : out->folds) {
    EXPECT_EQ(f.row, 1u);
    EXPECT_FALSE(f.shrinkage);
    EXPECT_TRUE(f.member_winners.empty());
    // Replicate windows are attached to the in-sample documents only under shrink.
    EXPECT_TRUE(f.metrics_is[0].windowed.empty());
  }
  // The run table still gathers one replicate per fold in every cell.
  ASSERT_TRUE(out->shrinkage);
  EXPECT_EQ(out->shrinkage->support, 1.0);
}

TEST_F(ShrinkRuling, EveryRowRuinedSomewhereFallsBackToRowZero) {
  // Ruins member C in all three rows. With A's row 2 already ruined, no row has a usable key for
  // the whole panel, and the fold falls back to row 0 with or without shrink.
  for (std::size_t r = 0; r < 3; ++r) panel.reports[r * 3 + 2].ruin_bar = 5;
  for (const bool shrink : {false, true}) {
    const auto out = panel.go(ranked(100, 50, shrink));
    ASSERT_TRUE(out) << out.error().render();
    for (const auto& f : out->folds) {
      EXPECT_EQ(f.row, 0u);
      // The fallback still trades: C keeps its out-of-sample document although none of its rows
      // could be selected.
      EXPECT_EQ(f.metrics_oos.size(), 3u);
      // Under shrink C skips every row; A and B still find their own.
      if (shrink) {
        EXPECT_EQ(f.member_winners.size(), 2u);
      }
    }
  }
}

TEST_F(ShrinkRuling, SameResultAtEveryThreadCount) {
  // Holds the single-worker result, which the runs with 2 and 8 workers are compared against.
  std::optional<PanelWalkForward> first;
  for (std::uint64_t jobs : {1, 2, 8}) {
    auto req = ranked(100, 50, true);
    req.jobs = jobs;
    req.smoothing = Smoothing{SmoothKernel::box(1), {}, 0.0};
    auto out = panel.go(req);
    ASSERT_TRUE(out) << out.error().render();
    if (!first) {
      first = std::move(*out);
      continue;
    }
    ASSERT_EQ(out->folds.size(), first->folds.size());
    for (std::size_t f = 0; f < first->folds.size(); ++f) {
      EXPECT_EQ(out->folds[f].row, first->folds[f].row);
      // Exact equality, with no tolerance: any sum whose order depended on the scheduling of the
      // workers could fail here.
      EXPECT_EQ(out->folds[f].is_smoothed, first->folds[f].is_smoothed);
    }
    for (std::size_t u = 0; u < 3; ++u) EXPECT_EQ(out->composites[u].equity, first->composites[u].equity);
  }
}

TEST(PanelWalkforward, DeparturesMostFoldsFirstThenByName) {
  PanelWalkForward run;
  // Builds a fold from (member, departed) pairs alone, as the flag and the name are what the
  // expected tally rests on.
  const auto fold = [](std::vector<std::pair<std::string, bool>> picks) {
    PanelFoldRow f;
    for (auto& [name, departed] : picks) f.member_winners.push_back(MemberWinner{name, {}, 0, departed});
    return f;
  };
  run.folds.push_back(fold({{"zeta", true}, {"beta", false}, {"alpha", true}}));
  run.folds.push_back(fold({{"zeta", true}, {"beta", true}, {"alpha", false}}));
  run.folds.push_back(fold({{"zeta", true}, {"beta", false}, {"alpha", true}}));
  run.folds.push_back(fold({{"zeta", false}, {"beta", false}, {"alpha", true}}));
  // zeta departs in the first three folds and alpha in the first, third and fourth, so both have
  // 3. alpha comes first by name although each fold lists zeta ahead of it; beta has 1.
  EXPECT_EQ(run.departures(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"alpha", 3}, {"zeta", 3}, {"beta", 1}}));
  EXPECT_TRUE(PanelWalkForward{}.departures().empty());
}

TEST(PanelWalkforward, RunErrorsEndTheCall) {
  FakePanel panel;
  panel.members = {member_axis("A", 0, 200), member_axis("B", 0, 200)};
  panel.rows = 2;
  const auto grid = fixtures::numbered_grid(2);
  PanelWalkForwardRequest req;
  // The windows fit the 200 bars, (200 - 100) / 50 = 2 folds, so the errors below come from what
  // the callbacks return.
  req.is_bars = 100;
  req.oos_bars = 50;
  req.jobs = 1;  // one worker: the first failing pair is the one reported
  {
    const auto r = panel_walkforward(
        grid, panel.members, req, [](const ParamMap&, std::size_t) -> Result<std::uint64_t> { return 0; },
        [](const ParamMap&, std::size_t m) -> Result<RunReport> {
          if (m == 1) return fail("interrupted");
          return growth_report(200, 0.001, 0);
        },
        flat_fill);
    ASSERT_FALSE(r);
    // A callback's error comes back bare, without the panel context that a layout error gets.
    EXPECT_EQ(r.error().render(), "interrupted");
  }
  {
    const auto r = panel_walkforward(
        grid, panel.members, req, [](const ParamMap&, std::size_t) -> Result<std::uint64_t> { return 0; },
        [](const ParamMap&, std::size_t) -> Result<RunReport> { return growth_report(150, 0.001, 0); }, flat_fill);
    ASSERT_FALSE(r);
    // A run must cover its member's axis in full. Both rows and both members are short here, and
    // the first pair in row-major order is the one named.
    EXPECT_EQ(r.error().render(), "pooled walkforward: grid row 0 ran 150 bars of member `A`'s 200");
  }
  {
    // A readiness of 200 equals the length of both members, so neither has a bar left after
    // warming up. This gets its own message instead of the layout's prefix refusal.
    const auto r = panel_walkforward(
        grid, panel.members, req, [](const ParamMap&, std::size_t) -> Result<std::uint64_t> { return 200; },
        [](const ParamMap&, std::size_t) -> Result<RunReport> { return growth_report(200, 0.001, 0); }, flat_fill);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "pooled panel: no member has more than 200 bars, which is the grid's readiness requirement \u2014 "
              "every member would be warming up for its whole history");
  }
}

}  // namespace kavora::research::panel
