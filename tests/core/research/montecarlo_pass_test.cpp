// The Monte Carlo pass: metric names, the bootstrap paths and intervals, the
// empty and degenerate runs, and one seed giving one result on any pool.
#include <cmath>
#include <limits>
#include <new>

#include <tbb/task_arena.h>

#include "metrics/series.hpp"
#include "montecarlo/summary.hpp"
#include "research/montecarlo/montecarlo.hpp"
#include "research/montecarlo_fixtures.hpp"

namespace kavora::research {
namespace {

using namespace montecarlo_test_detail;

constexpr double kMcNaN = std::numeric_limits<double>::quiet_NaN();

// Members are initialised in declaration order, and report is computed from doc, bars and ctx, so
// it has to stay below them.
struct McPassFixture : ::testing::Test {
  spec::StrategySpec doc = mc_load(kMcCross);
  std::vector<Snapshot> bars = mc_walk_bars(60);
  spec::EvalContext ctx = mc_context();
  backtest::RunReport report = mc_observed(doc, bars, ctx);

  // Runs a pass that is expected to succeed. An error is recorded as a failure and gives an empty
  // outcome; tests that expect an error call run_montecarlo themselves.
  McOutcome pass(const MonteCarloConfig& c) {
    auto r = run_montecarlo(doc, bars, ctx, report, c);
    EXPECT_TRUE(r.ok()) << (r ? std::string() : r.error());
    return r ? std::move(*r) : McOutcome{};
  }
};

// With no metrics configured, the six default names appear in the same order in the samples and in
// the section, so slot k means the same metric in both.
TEST_F(McPassFixture, DefaultAndLeafNames) {
  const std::vector<std::string> six = {"risk_adjusted.sharpe", "risk_adjusted.sortino",       "risk_adjusted.calmar",
                                        "returns.total_pct",    "returns.annualized_mean_pct", "drawdown.max_pct"};
  EXPECT_EQ(default_metrics(), six);
  const McOutcome plain = pass(mc_config(5));
  EXPECT_EQ(plain.samples.metric_names, six);
  ASSERT_EQ(plain.section.metrics.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(plain.section.metrics[k].name, six[k]);
  EXPECT_EQ(plain.section.scheme, "stationary(mean_block=10)");
  EXPECT_EQ(plain.section.permutations, 5u);
  EXPECT_EQ(plain.section.seed, 7u);

  // A bare leaf name is resolved to its full dotted name, "sharpe" to "risk_adjusted.sharpe", and
  // the results carry the full one.
  const McOutcome leaf = pass(mc_config(3, 7, {"sharpe", "max_pct"}));
  EXPECT_EQ(leaf.samples.metric_names, (std::vector<std::string>{"risk_adjusted.sharpe", "drawdown.max_pct"}));
  EXPECT_EQ(leaf.section.metrics[0].name, "risk_adjusted.sharpe");
  // The observed value is the observed document's figure.
  EXPECT_EQ(leaf.section.metrics[0].observed, spec::from_report(report, ctx.metric_settings()).risk_adjusted.sharpe);
}

// One bad name fails the whole call even when a good name stands before it, and the error text is
// the one MetricKey::from_name gives. "total" is a real leaf but fits both returns.total and
// trades.total.
TEST_F(McPassFixture, UnknownOrAmbiguousNameIsTheWholeResult) {
  const spec::Metrics observed = spec::from_report(report, ctx.metric_settings());
  for (const char* bad : {"no_such_metric", "total", "risk_adjusted.nope"}) {
    auto expected = spec::MetricKey::from_name(bad, observed);
    ASSERT_FALSE(expected.ok()) << bad;
    auto r = run_montecarlo(doc, bars, ctx, report, mc_config(4, 7, {"sharpe", bad}));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), expected.error());
  }
}

// Zero permutations is a valid request: both sample sets exist with no rows, the observed values
// are filled in, and the interval, standard error and p-value stay absent.
TEST_F(McPassFixture, ZeroPermutationsAndNoNull) {
  const McOutcome zero = pass(mc_config(0));
  ASSERT_EQ(zero.samples.sets.size(), 2u);
  EXPECT_EQ(zero.samples.sets[0].estimator, "bootstrap_ci");
  EXPECT_EQ(zero.samples.sets[1].estimator, "null_rerun");
  EXPECT_EQ(zero.samples.sets[0].rows(), 0u);
  EXPECT_EQ(zero.samples.sets[1].rows(), 0u);
  for (const auto& m : zero.section.metrics) {
    EXPECT_TRUE(m.observed.has_value()) << m.name;
    EXPECT_FALSE(m.ci_lower || m.ci_upper || m.std_error || m.p_value_rerun) << m.name;
  }

  // Switching the null off removes its sample set altogether instead of leaving an empty one, so
  // code that reads sets[1] has to check the size first.
  MonteCarloConfig none = mc_config(6);
  none.null_rerun = false;
  const McOutcome only = pass(none);
  ASSERT_EQ(only.samples.sets.size(), 1u);
  EXPECT_EQ(only.samples.sets[0].estimator, "bootstrap_ci");
  EXPECT_EQ(only.samples.sets[0].rows(), 6u);
  for (const auto& m : only.section.metrics) EXPECT_FALSE(m.p_value_rerun.has_value()) << m.name;
  // The bootstrap draws come first, so they do not depend on the null.
  EXPECT_EQ(only.samples.sets[0].values, pass(mc_config(6)).samples.sets[0].values);
}

// The seed stays the same for each level, so the same 40 bootstrap values come back and just the
// quantiles read from them change. The level acts as if limited to 0..1: 1.5 gives the minimum and
// maximum, while 0 and -2 both give the median twice. NaN gives no bounds but leaves the standard
// error in place.
TEST_F(McPassFixture, ConfidenceLevels) {
  MonteCarloConfig c = mc_config(40, 3, {"total_pct"});
  c.null_rerun = false;
  const McOutcome base = pass(c);
  std::vector<double> values;
  // One metric is configured, so slot 0 is the whole row.
  for (std::size_t i = 0; i < base.samples.sets[0].rows(); ++i) values.push_back(*base.samples.sets[0].row(i)[0]);
  const double lo = *std::min_element(values.begin(), values.end());
  const double hi = *std::max_element(values.begin(), values.end());
  struct Case {
    double level;
    OptReal lower, upper;
  };
  // 0.95 reads the 0.025 and 0.975 quantiles, as (1 - c) * 0.5 and its complement.
  const double q1 = (1.0 - 0.95) * 0.5;
  ASSERT_NEAR(q1, 0.025, 1e-16);
  ASSERT_NEAR(1.0 - q1, 0.975, 1e-16);
  const Case cases[] = {
      {0.95, mc_rng::percentile(values, q1), mc_rng::percentile(values, 1.0 - q1)},
      {1.5, lo, hi},
      {0.0, mc_rng::percentile(values, 0.5), mc_rng::percentile(values, 0.5)},
      {-2.0, mc_rng::percentile(values, 0.5), mc_rng::percentile(values, 0.5)},
      {kMcNaN, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    c.ci_level = k.level;
    const McOutcome o = pass(c);
    const spec::McMetric& m = o.section.metrics[0];
    EXPECT_EQ(m.ci_lower, k.lower) << k.level;
    EXPECT_EQ(m.ci_upper, k.upper) << k.level;
    EXPECT_EQ(m.std_error, mc_rng::std_dev(values)) << k.level;
    // NaN never equals itself, so it needs its own check. The section reports the level as it was
    // given, 1.5 or -2 included, not the limited one.
    if (std::isnan(k.level)) {
      EXPECT_TRUE(std::isnan(o.section.ci_level));
    } else {
      EXPECT_EQ(o.section.ci_level, k.level);
    }
  }
  // If the bootstrap values were all equal, each level would give the same bounds and the cases
  // above would prove nothing.
  ASSERT_LT(*cases[0].lower, *cases[0].upper);
}

// A sequence over one bar can only hold index 0, so the bootstrap rows are identical and the
// standard error is exactly 0, not absent.
TEST(McPass, OneBarAndNoBars) {
  const auto doc = mc_load(kMcCross);
  const auto ctx = mc_context();
  const auto one = mc_walk_bars(1);
  const McOutcome single = *run_montecarlo(doc, one, ctx, mc_observed(doc, one, ctx),
                                           mc_config(5, 1, {"total_pct", "worst_bar", "max_pct"}));
  for (const auto& m : single.section.metrics) {
    ASSERT_TRUE(m.std_error.has_value()) << m.name;
    EXPECT_EQ(*m.std_error, 0.0) << m.name;
  }
  ASSERT_EQ(single.samples.sets[0].rows(), 5u);
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_TRUE(std::ranges::equal(single.samples.sets[0].row(i), single.samples.sets[0].row(0)));

  // Without bars the pass still succeeds and keeps one row per permutation in both sets.
  const std::vector<Snapshot> none;
  auto empty = run_montecarlo(doc, none, ctx, mc_observed(doc, none, ctx), mc_config(4));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->section.metrics.size(), 6u);
  ASSERT_EQ(empty->samples.sets.size(), 2u);
  EXPECT_EQ(empty->samples.sets[0].rows(), 4u);
  EXPECT_EQ(empty->samples.sets[1].rows(), 4u);
}

TEST(McPass, PathBelowZeroAndBack) {
  // Two returns below -1: the product turns negative, then positive again.
  const std::vector<double> r = {0.1, -2.0, 0.5, -3.0, 0.1};
  const std::vector<std::uint64_t> identity = {0, 1, 2, 3, 4};
  const auto path = bootstrap_report(r, identity, 100.0);
  // From 100 the running product goes 110, -110, -165, 330, 363. The curve stores 0 for the two
  // negative values, but the product itself keeps its value, so the fourth bar shows 330 and not
  // 0. The ruin bar stays at the first bar that fell to 0 or below, index 1. The factors are
  // multiplied in the same order as the path, which lets the test compare doubles exactly.
  const double e1 = 100.0 * 1.1, e2 = e1 * -1.0, e3 = e2 * 1.5, e4 = e3 * -2.0, e5 = e4 * 1.1;
  EXPECT_EQ(path.equity_curve, (std::vector<double>{e1, 0.0, 0.0, e4, e5}));
  EXPECT_GT(e4, 0.0);
  EXPECT_EQ(path.ruin_bar, std::optional<std::uint64_t>(1));
  EXPECT_EQ(path.initial_equity, 100.0);
  EXPECT_TRUE(path.fills.empty() && path.rejections.empty() && !path.carry_coverage && !path.attribution);
  // A NaN product stores 0 and ruins; indices pick the returns.
  const auto nan_path = bootstrap_report(std::vector<double>{kMcNaN, 0.5}, std::vector<std::uint64_t>{1, 0, 1}, 10.0);
  // Index 1 comes first: 10 * 1.5 = 15. Index 0 then brings in the NaN, and the last factor cannot
  // clear it, so both remaining bars store 0. The curve is as long as the index list, three bars
  // from two returns.
  EXPECT_EQ(nan_path.equity_curve, (std::vector<double>{15.0, 0.0, 0.0}));
  EXPECT_EQ(nan_path.ruin_bar, std::optional<std::uint64_t>(1));
  EXPECT_FALSE(bootstrap_report(r, std::vector<std::uint64_t>{0, 2}, 100.0).ruin_bar.has_value());
}

// A bootstrap path is an equity curve without fills, so its trade counts are 0 and the win rate,
// which has no trades to divide by, is absent. Trade metrics vary only through the re-runs.
TEST_F(McPassFixture, TradeMetricsInTheBootstrap) {
  // The observed run must have traded, or the zeros below could come from an idle strategy instead
  // of the missing fills.
  ASSERT_FALSE(report.fills.empty());
  const McOutcome o = pass(mc_config(8, 2, {"trades.total", "trades.win_rate_pct", "trades.total_fills"}));
  const auto& boot = o.samples.sets[0];
  for (std::size_t i = 0; i < boot.rows(); ++i) {
    EXPECT_EQ(boot.row(i)[0], OptReal(0.0));
    EXPECT_FALSE(boot.row(i)[1].has_value());
    EXPECT_EQ(boot.row(i)[2], OptReal(0.0));
  }
  // The re-runs trade.
  const auto& rerun = o.samples.sets[1];
  bool traded = false;
  // One trading re-run is enough, since a resampled market need not make the averages cross.
  for (std::size_t i = 0; i < rerun.rows(); ++i) traded = traded || (rerun.row(i)[2] && *rerun.row(i)[2] > 0.0);
  EXPECT_TRUE(traded);
}

// The outcome may depend on the seed and the scheme but not on how work is spread over threads, so
// the full text of a pass is compared for 1, 2 and 8 threads under each scheme.
TEST_F(McPassFixture, OneSeedOneResultOnAnyPool) {
  for (const mc_rng::ResampleScheme scheme :
       {mc_rng::ResampleScheme(mc_rng::Iid{}), mc_rng::ResampleScheme(mc_rng::MovingBlock{4}),
        mc_rng::ResampleScheme(mc_rng::Stationary{2.5})}) {
    MonteCarloConfig c = mc_config(24, 99, {"sharpe", "total_pct", "trades.total", "worst_bar"});
    c.scheme = scheme;
    std::vector<std::string> texts;
    for (const int threads : {1, 2, 8}) {
      // Parallel work started inside execute is held to the arena's thread count, so the whole
      // pass has to run within it.
      tbb::task_arena arena(threads);
      arena.execute([&] { texts.push_back(mc_outcome_text(pass(c))); });
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0], texts[2]);
    c.seed = 100;
    EXPECT_NE(mc_outcome_text(pass(c)), texts[0]);
  }
}

TEST_F(McPassFixture, KeptGeneratorsGiveTheRowsOfDrawingUpFront) {
  MonteCarloConfig c = mc_config(12, 5, {"sharpe", "total_pct", "max_pct", "trades.total"});
  c.scheme = mc_rng::Stationary{3.0};
  const McOutcome o = pass(c);

  // Every sequence drawn first, in order, from one generator.
  const std::uint64_t n = report.equity_curve.size();
  auto rng = mc_rng::ChaCha8::from_seed(5);
  std::vector<std::vector<std::uint64_t>> sequences;
  // The 24 sequences are 12 for the bootstrap followed by 12 for the re-runs. This order is part
  // of the result: re-run i uses sequence 12 + i, and drawing the two kinds alternately would
  // change the rows for a given seed.
  for (int i = 0; i < 24; ++i) sequences.push_back(mc_rng::resample_indices(n, c.scheme, rng));
  const spec::Metrics observed = spec::from_report(report, ctx.metric_settings());
  const auto metrics = *resolve_metrics(c.metrics, observed);
  // The same indices pick returns here and bars in rebuild_market, so both need one element per
  // bar.
  const auto returns = kavora::metrics::per_bar_returns(report.equity_curve, report.initial_equity);
  const RebuildPlan plan = make_rebuild_plan(bars);
  for (std::size_t i = 0; i < 12; ++i) {
    // Rows are compared for exact equality, so the pass has to do the same arithmetic in the same
    // order as these direct calls.
    const auto boot = metric_row(spec::from_report(bootstrap_report(returns, sequences[i], report.initial_equity),
                                                   ctx.metric_settings()),
                                 metrics);
    EXPECT_TRUE(std::ranges::equal(o.samples.sets[0].row(i), boot)) << "bootstrap row " << i;
    const auto rerun = rerun_row(doc, rebuild_market(plan, bars, sequences[12 + i]), ctx, metrics);
    EXPECT_TRUE(std::ranges::equal(o.samples.sets[1].row(i), rerun)) << "re-run row " << i;
  }
  // The p-values are those of the up-front rows.
  const auto p = rerun_p_values(metric_row(observed, metrics), o.samples.sets[1].values, metrics);
  for (std::size_t k = 0; k < metrics.size(); ++k) EXPECT_EQ(o.section.metrics[k].p_value_rerun, p[k]);
}

// The largest count overflows as soon as it is multiplied by the six default metrics. For 2^60 the
// number of slots still fits in 64 bits, about 6.9e18, but their size in bytes does not. Both have
// to end in std::bad_alloc, not in an error result or a wrapped, too small buffer.
TEST_F(McPassFixture, RowsThatCannotBeHeldFailBeforeAnyDraw) {
  EXPECT_THROW((void)run_montecarlo(doc, bars, ctx, report, mc_config(std::numeric_limits<std::uint64_t>::max())),
               std::bad_alloc);
  EXPECT_THROW((void)run_montecarlo(doc, bars, ctx, report, mc_config(std::uint64_t{1} << 60)), std::bad_alloc);
}

// This text goes into section.scheme, so its form is part of the output: a whole mean block prints
// without a decimal point, and a tiny one is written out in plain decimals, not with an exponent.
TEST(McPass, SchemeTexts) {
  EXPECT_EQ(scheme_text(mc_rng::Iid{}), "iid");
  EXPECT_EQ(scheme_text(mc_rng::MovingBlock{7}), "moving_block(block=7)");
  EXPECT_EQ(scheme_text(mc_rng::Stationary{10.0}), "stationary(mean_block=10)");
  EXPECT_EQ(scheme_text(mc_rng::Stationary{2.5}), "stationary(mean_block=2.5)");
  EXPECT_EQ(scheme_text(mc_rng::Stationary{1e-7}), "stationary(mean_block=0.0000001)");
}

}  // namespace
}  // namespace kavora::research
