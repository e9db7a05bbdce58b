/*
 * Checks the return and risk-adjusted figures that return_sections computes from per-bar returns,
 * an equity curve, its starting value, bars per year, a yearly rate and a maximum drawdown. Most
 * tests go through run_of, which derives the returns from the curve; the order-statistic tests
 * pass the returns directly to control them exactly. Where expected values are rebuilt by hand,
 * the order of operations matters, since nearly all comparisons are exact. The edge cases fix
 * which figures turn 0 and which go absent when a denominator or the input degenerates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "metrics/normal.hpp"
#include "metrics/series.hpp"
#include "spec/metrics/return_stats.hpp"

namespace kavora::spec {
namespace {

using V = std::vector<double>;

// The sections of an equity curve, returns measured from the initial equity.
struct Run {
  V equity;
  V returns;
  ReturnSections s;
};
// dd_max is taken as given and not derived from the curve, so a test can supply or withhold it; 0
// leaves calmar absent.
Run run_of(V equity, double initial, double B = 252.0, double R = 0.0, double dd_max = 0.0) {
  Run r{std::move(equity), {}, {}};
  // Must read r.equity, since equity was moved from on the line above. Each point gives one
  // return, the first against initial: {110} from 100 gives 0.1.
  r.returns = metrics::per_bar_returns(r.equity, initial);
  r.s = return_sections({r.returns, r.equity, initial, B, R, dd_max});
  return r;
}

TEST(ReturnStats, NoBars) {
  const auto r = run_of({}, 100.0);
  const auto& s = r.s.returns;
  for (double x :
       {s.total, s.total_pct, s.mean_bar, s.median_bar, s.stddev_bar, s.best_bar, s.worst_bar, s.positive_bars_pct,
        s.var_95, s.cvar_95, s.annualized_mean_pct, s.annualized_volatility_pct, r.s.risk_adjusted.ulcer_index})
    EXPECT_EQ(x, 0.0);
  EXPECT_FALSE(s.cagr_pct || s.skewness || s.kurtosis || s.tail_ratio);
  const auto& a = r.s.risk_adjusted;
  EXPECT_FALSE(a.sharpe || a.sortino || a.calmar || a.omega || a.ulcer_performance_index || a.probabilistic_sharpe);
  for (double B : {-252.0, std::numeric_limits<double>::quiet_NaN()}) {
    const double x = run_of({}, 100.0, B).s.returns.annualized_mean_pct;
    // Plain multiplication would give -0.0 for -252 and NaN for NaN, so the sign is checked along
    // with the value.
    EXPECT_TRUE(x == 0.0 && !std::signbit(x)) << B;
  }
}

TEST(ReturnStats, OneBar) {
  struct Case {
    double equity;
    double R;
    double B;
    bool tail, omega, sortino;
  };
  // From 100: returns 0.1, -0.05, 0.
  const Case cases[] = {
      {110, 0.0, 252, true, false, false},  {95, 0.0, 252, true, true, true},
      {100, 0.0, 252, false, false, false}, {100, 2.52, 252, false, true, true},  // 0 lies below tau = 0.01
      {95, 0.0, -1, true, true, false},                                           // B <= 0: no downside deviation
  };
  // One return is its own mean, median, extreme and percentile, so the tail ratio is |x / x| = 1,
  // or absent for x = 0. Omega and sortino need a return below the per-bar threshold: with R =
  // 2.52 and 252 bars that is 0.01, and a return of 0 falls short of it.
  for (const auto& c : cases) {
    const auto r = run_of({c.equity}, 100.0, c.B, c.R);
    const double x = r.returns[0];
    const auto& s = r.s.returns;
    EXPECT_EQ(s.mean_bar, x);
    EXPECT_EQ(s.median_bar, x);
    EXPECT_EQ(s.best_bar, x);
    EXPECT_EQ(s.worst_bar, x);
    EXPECT_EQ(s.stddev_bar, 0.0);
    EXPECT_EQ(s.annualized_volatility_pct, 0.0);
    EXPECT_EQ(s.var_95, -x);
    EXPECT_EQ(s.cvar_95, -x);
    EXPECT_EQ(s.tail_ratio.has_value(), c.tail);
    if (c.tail) {
      EXPECT_EQ(*s.tail_ratio, 1.0);
    }
    EXPECT_FALSE(s.skewness || s.kurtosis);
    const auto& a = r.s.risk_adjusted;
    EXPECT_FALSE(a.sharpe || a.probabilistic_sharpe);
    EXPECT_EQ(a.omega.has_value(), c.omega) << c.equity << " " << c.R;
    if (c.omega) {
      EXPECT_EQ(*a.omega, 0.0);
    }
    EXPECT_EQ(a.sortino.has_value(), c.sortino) << c.equity << " " << c.R;
  }
}

TEST(ReturnStats, FlatCurve) {
  // Thirty zero returns: the plain figures are 0, while the ratios have nothing to divide by and
  // are absent.
  const auto r = run_of(V(30, 100.0), 100.0);
  const auto& s = r.s.returns;
  const auto& a = r.s.risk_adjusted;
  EXPECT_EQ(s.stddev_bar, 0.0);
  EXPECT_EQ(s.var_95, 0.0);
  EXPECT_EQ(s.cvar_95, 0.0);
  EXPECT_EQ(a.ulcer_index, 0.0);
  EXPECT_EQ(s.cagr_pct, 0.0);
  EXPECT_FALSE(a.sharpe || a.sortino || a.omega || a.calmar || a.ulcer_performance_index || a.probabilistic_sharpe ||
               s.skewness || s.kurtosis || s.tail_ratio);
}

TEST(ReturnStats, HundredReturnsInterpolationWeights) {
  // 1.0 - 0.95 is slightly more than 0.05 in doubles. The VaR weight is built from this value,
  // while the tail ratio below starts from a literal 0.05, so the two must not be merged.
  const double pv = 1.0 - 0.95;
  EXPECT_EQ(pv, 0.050000000000000044);
  EXPECT_EQ(pv * 99.0, 4.950000000000005);
  EXPECT_EQ(pv * 99.0 - 4.0, 0.9500000000000046);
  // Distinct returns in a scrambled order; the sections only see ranks.
  V sorted(100);
  // Steps of 0.001 with an offset of at most 0.000006 keep all values distinct, so each rank names
  // one value.
  for (int k = 0; k < 100; ++k) sorted[k] = (k - 40) * 0.001 + (k % 7) * 1e-6;
  std::sort(sorted.begin(), sorted.end());
  V returns = sorted;
  std::mt19937 gen(3);
  std::shuffle(returns.begin(), returns.end(), gen);
  V equity(100);
  double e = 1000.0;
  for (int i = 0; i < 100; ++i) equity[i] = e = e * (1.0 + returns[i]);
  const auto s = return_sections({returns, equity, 1000.0, 252.0, 0.0, 0.0}).returns;
  const double f = 0.9500000000000046;
  EXPECT_EQ(s.var_95, -((1.0 - f) * sorted[4] + f * sorted[5]));
  // Mean of the five lowest returns, added from the smallest up; another order could change the
  // last bits and break the exact comparison.
  EXPECT_EQ(s.cvar_95, -((((sorted[0] + sorted[1]) + sorted[2]) + sorted[3]) + sorted[4]) / 5.0);
  const double h05 = 0.05 * 99.0, h95 = 0.95 * 99.0;
  EXPECT_NEAR(h05, 4.95, 1e-15);
  EXPECT_NEAR(h95, 94.05, 1e-13);
  const double p05 = (1.0 - (h05 - 4.0)) * sorted[4] + (h05 - 4.0) * sorted[5];
  const double p95 = (1.0 - (h95 - 94.0)) * sorted[94] + (h95 - 94.0) * sorted[95];
  ASSERT_TRUE(s.tail_ratio);
  EXPECT_EQ(*s.tail_ratio, std::fabs(p95 / p05));
  EXPECT_EQ(s.median_bar, (sorted[49] + sorted[50]) * 0.5);
  EXPECT_EQ(s.best_bar, sorted[99]);
  EXPECT_EQ(s.worst_bar, sorted[0]);
}

TEST(ReturnStats, ANaNReturnLeavesNoOrderStatistics) {
  // The returns as given, whatever the equity: a NaN at each position, in a
  // short series and in one long enough to be gathered by sampling.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t n : {2u, 5u, 100000u}) {
    V returns(n), equity(n, 1000.0);
    // Spreads values between -0.005 and 0.00499; beyond 1000 elements they repeat, so the long
    // series also has ties.
    for (std::size_t i = 0; i < n; ++i) returns[i] = static_cast<double>((i * 7919) % 1000) * 1e-5 - 0.005;
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      V r = returns;
      r[at] = nan;
      const auto s = return_sections({r, equity, 1000.0, 252.0, 0.0, 0.0}).returns;
      EXPECT_TRUE(std::isnan(s.median_bar) && std::isnan(s.var_95) && std::isnan(s.cvar_95)) << n << " " << at;
      EXPECT_FALSE(s.tail_ratio) << n << " " << at;
    }
    const auto s = return_sections({returns, equity, 1000.0, 252.0, 0.0, 0.0}).returns;
    EXPECT_FALSE(std::isnan(s.median_bar) || std::isnan(s.var_95) || std::isnan(s.cvar_95)) << n;
  }
}

TEST(ReturnStats, MomentsAndRatiosOnAKnownSeries) {
  const V equity{100, 102, 101, 104, 103, 106, 105};
  const auto r = run_of(equity, 100.0, 252.0, 0.0, 0.0);
  const V& x = r.returns;
  const double n = 7.0;
  double sum = -0.0;
  for (double v : x) sum += v;
  const double mean = sum / n;
  double s2 = -0.0, s3 = -0.0, s4 = -0.0;
  for (double v : x) {
    const double d = v - mean;
    s2 += d * d;
    s3 += d * d * d;
    s4 += (d * d) * (d * d);
  }
  const auto& s = r.s.returns;
  EXPECT_EQ(s.mean_bar, mean);
  // The deviation divides by n - 1 = 6, the moments below by n = 7.
  EXPECT_EQ(s.stddev_bar, std::sqrt(s2 / 6.0));
  EXPECT_EQ(s.skewness, (s3 / n) / std::pow(s2 / n, 1.5));
  EXPECT_EQ(s.kurtosis, (s4 / n) / ((s2 / n) * (s2 / n)) - 3.0);
  EXPECT_EQ(s.positive_bars_pct, 100.0 * 3.0 / 7.0);  // the first return is 0
  EXPECT_EQ(s.total, 0.05);
  const double vol = s.stddev_bar * std::sqrt(252.0);
  EXPECT_EQ(s.annualized_volatility_pct, 100.0 * vol);
  const auto& a = r.s.risk_adjusted;
  EXPECT_EQ(a.sharpe, 252.0 * mean / vol);
  ASSERT_TRUE(a.probabilistic_sharpe);
  const double sr = *a.sharpe / std::sqrt(252.0);
  // Sharpe has been taken back to one bar above. Kurtosis here is excess, so adding 2 gives the
  // plain kurtosis less 1.
  const double v = 1.0 - *s.skewness * sr + (*s.kurtosis + 2.0) * 0.25 * sr * sr;
  EXPECT_EQ(*a.probabilistic_sharpe, metrics::normal_cdf(std::sqrt(6.0) * sr / std::sqrt(v)));
  // No drawdown max given: no calmar; the curve dips, so the ulcer index is positive.
  EXPECT_FALSE(a.calmar);
  EXPECT_GT(a.ulcer_index, 0.0);
  EXPECT_TRUE(a.ulcer_performance_index);
  EXPECT_TRUE(a.omega);
}

TEST(ReturnStats, CagrEdges) {
  EXPECT_EQ(run_of({50, 0}, 100.0).s.returns.cagr_pct, -100.0);
  // The 0.5 drawdown is supplied so that calmar is absent because growth is undefined, not because
  // the drawdown is zero.
  const auto neg = run_of({50, -10}, 100.0, 252.0, 0.0, 0.5);
  EXPECT_FALSE(neg.s.returns.cagr_pct || neg.s.risk_adjusted.calmar || neg.s.risk_adjusted.ulcer_performance_index);
  const auto zero_start = run_of({50, 60}, 0.0);
  EXPECT_FALSE(zero_start.s.returns.cagr_pct);
  EXPECT_EQ(zero_start.s.returns.total, 0.0);
  // 252 bars doubling: exactly one year, 100 %.
  V eq(252, 100.0);
  eq.back() = 200.0;
  const auto yr = run_of(eq, 100.0, 252.0, 0.0, 0.25);
  EXPECT_EQ(yr.s.returns.cagr_pct, 100.0);
  // Growth enters as the fraction 1.0, not as 100 %, giving 4.
  EXPECT_EQ(yr.s.risk_adjusted.calmar, 1.0 / 0.25);
}

TEST(ReturnStats, NonPositiveBarsPerYear) {
  const V equity{100, 102, 99, 103};
  for (double B : {0.0, -252.0}) {
    const auto r = run_of(equity, 100.0, B, 0.05, 0.1);
    const auto& a = r.s.risk_adjusted;
    EXPECT_EQ(r.s.returns.annualized_volatility_pct, 0.0);
    EXPECT_FALSE(a.sharpe || a.sortino || a.calmar || a.ulcer_performance_index || a.probabilistic_sharpe ||
                 r.s.returns.cagr_pct);
    // The mean is still scaled by B, so with -252 its sign flips.
    EXPECT_EQ(r.s.returns.annualized_mean_pct, 100.0 * B * r.s.returns.mean_bar);
  }
}

TEST(ReturnStats, ReturnsAllAboveTau) {
  // Each return is positive and the threshold is 0, so there is no shortfall to divide by.
  const auto r = run_of({101, 102, 104}, 100.0);
  EXPECT_FALSE(r.s.risk_adjusted.omega || r.s.risk_adjusted.sortino);
}

TEST(ReturnStats, UlcerIgnoresLeadingNonPositivePoints) {
  // Running peak stays 0 over the first two points: no contribution there.
  const auto r = run_of({0, -1, 10, 5}, 1.0);
  // Only the fall from 10 to 5 counts: 0.5 squared is 0.25, spread over all 4 points, so the index
  // is 0.25. The initial 1.0 is not taken as a peak.
  EXPECT_EQ(r.s.risk_adjusted.ulcer_index, std::sqrt(0.25 / 4.0));
}

}  // namespace
}  // namespace kavora::spec
