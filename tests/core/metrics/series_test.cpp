#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "metrics/normal.hpp"
#include "metrics/order.hpp"
#include "metrics/series.hpp"
#include "metrics/sharpe.hpp"
#include "metrics/tail.hpp"
#include "util/stop.hpp"

namespace kavora::metrics {
namespace {

using V = std::vector<double>;
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(PerBarReturns, FromTheInitialEquity) {
  EXPECT_EQ(per_bar_returns(V{110, 99}, 100.0), (V{0.1, -0.1}));
  EXPECT_EQ(per_bar_returns(V{110, 99}, 0.0), (V{0.0, -0.1}));
  EXPECT_EQ(per_bar_returns(V{0, 5, 10}, 10.0), (V{-1.0, 0.0, 1.0}));
  EXPECT_TRUE(per_bar_returns(V{}, 100.0).empty());
  // A NaN previous equity divides (it is not 0).
  const auto r = per_bar_returns(V{kNan, 1}, 1.0);
  EXPECT_TRUE(std::isnan(r[0]) && std::isnan(r[1]));
}

TEST(DrawdownSegments, Cases) {
  struct Case {
    V curve;
    std::vector<DrawdownSegment> want;
  };
  const Case cases[] = {
      // Back at exactly 100 is not underwater and closes nothing; 101 closes.
      {{100, 90, 95, 100, 101, 80}, {{0, 1, 0.1, 1, 2}, {4, 5, (101.0 - 80.0) / 101.0, 1, 1}}},
      {{}, {}},
      {{1, 2, 3, 3, 4}, {}},
      // Never recovers: one segment open to the end; the first lowest wins ties.
      {{10, 8, 5, 5, 7}, {{0, 2, 0.5, 2, 4}}},
      // A non-positive peak has depth 0.
      {{0, -5, 1}, {{0, 1, 0.0, 1, 1}}},
      {{-2, -4}, {{0, 1, 0.0, 1, 1}}},
      // NaN points change nothing.
      {{10, kNan, 9, kNan, 11}, {{0, 2, 0.1, 2, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(drawdown_segments(c.curve), c.want);
}

TEST(StableSort, KeepsEqualValuesInInputOrder) {
  // -0.0 and 0.0 compare equal: their order shows stability.
  V v{0.0, -0.0, -1.0, 0.0, -0.0, 2.0, -0.0};
  for (int rep = 0; rep < 6; ++rep) v.insert(v.end(), v.begin(), v.begin() + 7);
  const auto s = sorted_copy(v);
  V zeros_in, zeros_out;
  for (double x : v)
    if (x == 0.0) zeros_in.push_back(std::signbit(x) ? -1 : 1);
  for (double x : s)
    if (x == 0.0) zeros_out.push_back(std::signbit(x) ? -1 : 1);
  EXPECT_EQ(zeros_in, zeros_out);
  EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
}

TEST(StableSort, MatchesAFullSortAndSurvivesNaN) {
  std::mt19937_64 gen(1);
  std::normal_distribution<double> d;
  for (std::size_t n : {0u, 1u, 2u, 15u, 16u, 17u, 100u, 1000u}) {
    V v(n);
    for (auto& x : v) x = d(gen);
    V want = v;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_copy(v), want) << n;
    // With NaN sprinkled in, the result is still a permutation of the input.
    for (std::size_t i = 0; i < n; i += 7) v[i] = kNan;
    auto s = sorted_copy(v);
    ASSERT_EQ(s.size(), n);
    std::size_t nans = 0;
    for (double x : s) nans += std::isnan(x);
    EXPECT_EQ(nans, (n + 6) / 7);
  }
}

TEST(SelectEach, EachRankHoldsItsOrderStatistic) {
  std::mt19937_64 gen(2);
  std::uniform_real_distribution<double> d(-1, 1);
  for (std::size_t n : {1u, 5u, 40u, 1001u}) {
    V v(n);
    for (auto& x : v) x = n > 100 ? std::round(d(gen) * 20) : d(gen);  // ties in the big one
    V sorted = v;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint64_t> ranks;
    for (std::uint64_t r = 0; r < n; r += 1 + r / 3) ranks.push_back(r);
    std::vector<std::pair<std::uint64_t, double>> out;
    V work = v;
    select_each(work, ranks, 0, out);
    ASSERT_EQ(out.size(), ranks.size());
    for (const auto& [r, x] : out) {
      EXPECT_EQ(x, sorted[r]);
      EXPECT_EQ(work[r], sorted[r]);
    }
    // Every element before a requested rank is no larger, after it no smaller.
    for (auto r : ranks)
      for (std::size_t i = 0; i < n; ++i) {
        if (i < r) {
          EXPECT_LE(work[i], work[r]);
        } else if (i > r) {
          EXPECT_GE(work[i], work[r]);
        }
      }
  }
}

TEST(SelectEach, PairsComeMiddleThenLeftThenRight) {
  V v{9, 3, 7, 1, 5, 8, 2, 6, 4, 0};
  const std::vector<std::uint64_t> ranks{1, 3, 5, 7, 9};
  std::vector<std::pair<std::uint64_t, double>> out;
  select_each(v, ranks, 0, out);
  const std::vector<std::pair<std::uint64_t, double>> want{{5, 5}, {3, 3}, {1, 1}, {9, 9}, {7, 7}};
  EXPECT_EQ(out, want);
}

TEST(SelectEach, RankOutsideTheListStopsAndNaNStaysInBounds) {
  V v{1, 2, 3};
  std::vector<std::pair<std::uint64_t, double>> out;
  const std::vector<std::uint64_t> bad{3};
  EXPECT_THROW(select_each(v, bad, 0, out), Stop);
  V with_nan(500);
  for (std::size_t i = 0; i < with_nan.size(); ++i) with_nan[i] = i % 3 == 0 ? kNan : double(i % 17);
  const std::vector<std::uint64_t> ranks{0, 10, 250, 499};
  out.clear();
  select_each(with_nan, ranks, 0, out);
  EXPECT_EQ(out.size(), 4u);
}

// Bit patterns, so that -0.0 and 0.0 differ.
std::vector<std::uint64_t> bits_of(std::span<const double> v) {
  std::vector<std::uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

TEST(SortedRanks, EqualTheStableSortBitForBit) {
  // Short series (ordered whole), long ones (gathered between sampled
  // brackets) and shapes that defeat the sample (sorted, constant, mostly
  // zeros), all with zeros of both signs among ties.
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> d(-1, 1);
  auto series = [&](std::size_t n, int shape) {
    V v(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double x = d(gen);
      switch (shape) {
        case 0: v[i] = std::round(x * 300) / 100; break;  // ties, zeros of both signs
        case 1: v[i] = x; break;
        case 2: v[i] = static_cast<double>(i % 1000) - 500; break;  // periodic
        case 3: v[i] = x < 0.6 ? 0.0 : x; break;                    // mostly zeros
        default: v[i] = static_cast<double>(i); break;              // sorted
      }
      if (v[i] == 0.0 && (gen() & 1)) v[i] = -0.0;
    }
    if (shape == 5) std::reverse(v.begin(), v.end());
    return v;
  };
  for (std::size_t n : {1u, 2u, 3u, 17u, 1000u, 40000u, 200000u}) {
    for (int shape = 0; shape <= 5; ++shape) {
      const V v = series(n, shape);
      const V before = v;
      const V sorted = sorted_copy(v);
      const auto want = bits_of(sorted);
      std::vector<std::pair<std::size_t, std::size_t>> asks{{0, 1}, {n - 1, 1}, {n / 2, 1}};
      if (n >= 2)
        asks.insert(asks.end(),
                    {{0, 2}, {n - 2, 2}, {(n - 1) / 2, 2}, {n / 20, 2}, {std::min(n - 2, (n - 1) * 19 / 20), 2}});
      asks.push_back({0, n / 20 + 1});
      asks.push_back({n / 3, n / 3});
      for (const auto& [first, count] : asks) {
        if (count == 0) continue;
        const auto got = sorted_ranks(v, first, count);
        const std::vector<std::uint64_t> slice(want.begin() + first, want.begin() + first + count);
        EXPECT_EQ(bits_of(got), slice) << n << " shape " << shape << " ranks " << first << "+" << count;
      }
      for (double pos : {0.0, 0.3, (n - 1) * 0.05, (n - 1) * 0.5, (n - 1) * 0.95, n - 1.0, n + 5.0, -1.0}) {
        const double a = interpolate_ranks(v, pos), b = interpolate_sorted(sorted, pos);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b))
            << n << " shape " << shape << " at " << pos;
      }
      EXPECT_EQ(bits_of(v), bits_of(before));  // the input is unchanged
    }
  }
}

TEST(TailMeasures, ANaNAnywhereLeavesNoOrder) {
  // One NaN among [0.01, 0.02, -0.05, -0.04], at each of the five positions.
  const V base{0.01, 0.02, -0.05, -0.04};
  for (std::size_t at = 0; at <= base.size(); ++at) {
    V r = base;
    r.insert(r.begin() + static_cast<std::ptrdiff_t>(at), kNan);
    EXPECT_TRUE(std::isnan(value_at_risk(r, 0.95))) << at;
    EXPECT_TRUE(std::isnan(conditional_value_at_risk(r, 0.95))) << at;
    EXPECT_TRUE(std::isnan(median_return(r))) << at;
    EXPECT_EQ(tail_ratio(r), std::nullopt) << at;
  }
  EXPECT_EQ(value_at_risk(base, 0.95), -(-0.04 * (3 * (1 - 0.95)) + -0.05 * (1 - 3 * (1 - 0.95))));
  EXPECT_EQ(conditional_value_at_risk(base, 0.95), 0.05);
  EXPECT_EQ(median_return(base), (-0.04 + 0.01) * 0.5);
  // A lone NaN: VaR is its negation, still NaN.
  EXPECT_TRUE(std::isnan(value_at_risk(V{kNan}, 0.95)) && std::isnan(median_return(V{kNan})));
  EXPECT_EQ(tail_ratio(V{kNan}), std::nullopt);
}

TEST(TailMeasures, WorkedExamples) {
  const V r{0.04, -0.02, 0.0, 0.02, -0.04};
  EXPECT_EQ(value_at_risk(r, 0.75), 0.02);  // position exactly 1
  EXPECT_NEAR(value_at_risk(r, 0.9), 0.032, 1e-15);
  EXPECT_EQ(value_at_risk(V{-0.03}, 0.75), 0.03);
  EXPECT_EQ(value_at_risk(V{-0.03}, 0.1), 0.03);
  EXPECT_EQ(value_at_risk(V{}, 0.95), 0.0);
  // Confidence outside [0, 1] clamps the quantile level.
  EXPECT_EQ(value_at_risk(r, 2.0), 0.04);
  EXPECT_EQ(value_at_risk(r, -1.0), -0.04);

  EXPECT_DOUBLE_EQ(conditional_value_at_risk(r, 0.75), 0.03);
  EXPECT_EQ(conditional_value_at_risk(r, 0.9), 0.04);
  EXPECT_EQ(conditional_value_at_risk(V{}, 0.9), 0.0);
  EXPECT_EQ(conditional_value_at_risk(r, 1.5), 0.04);           // negative floor: k = 1
  EXPECT_EQ(conditional_value_at_risk(r, kNan), 0.04);          // NaN floor: k = 1
  EXPECT_NEAR(conditional_value_at_risk(r, -5.0), 0.0, 1e-16);  // k capped at n: all five

  EXPECT_EQ(median_return(V{3, 1, 2, 4}), 2.5);
  EXPECT_EQ(median_return(V{3, 1, 2}), 2.0);
  EXPECT_EQ(median_return(V{}), 0.0);

  EXPECT_EQ(tail_ratio(V{}), std::nullopt);
  EXPECT_EQ(tail_ratio(V{-0.5}), 1.0);
  EXPECT_EQ(tail_ratio(V{0.0}), std::nullopt);
  V with_zero_p5(21, 0.0);
  with_zero_p5[20] = 1.0;
  EXPECT_EQ(tail_ratio(with_zero_p5), std::nullopt);
  EXPECT_EQ(tail_ratio(V{-1, 1}), std::fabs((1 * 0.95 + -1 * (1 - 0.95)) / (1 * 0.05 + -1 * (1 - 0.05))));
}

TEST(Normal, ThroughTheErrorFunction) {
  EXPECT_EQ(normal_cdf(0.0), 0.5);
  EXPECT_NEAR(normal_cdf(1.959963984540054), 0.975, 1e-15);
  EXPECT_NEAR(normal_cdf(-1.0), 0.15865525393145707, 1e-16);
  EXPECT_EQ(normal_inv_cdf(0.5), 0.0);
  EXPECT_NEAR(normal_inv_cdf(0.975), 1.959963984540054, 1e-14);
  EXPECT_EQ(normal_inv_cdf(0.0), -kInf);
  EXPECT_EQ(normal_inv_cdf(1.0), kInf);
  EXPECT_TRUE(std::isnan(normal_inv_cdf(1.5)));
  EXPECT_TRUE(std::isnan(normal_inv_cdf(kNan)));
}

TEST(SharpeFamily, ExpectedMaxSharpe) {
  EXPECT_EQ(expected_max_sharpe(1, 1.0), std::nullopt);
  EXPECT_EQ(expected_max_sharpe(5, 0.0), std::nullopt);
  EXPECT_EQ(expected_max_sharpe(5, kInf), std::nullopt);
  EXPECT_EQ(expected_max_sharpe(5, kNan), std::nullopt);
  // Phi^-1(1 - 1/2) is 0, leaving the Euler-Mascheroni term alone.
  EXPECT_EQ(expected_max_sharpe(2, 1.0), 0.5772156649015329 * normal_inv_cdf(1.0 - 1.0 / (2.0 * std::exp(1.0))));
  const auto e100 = expected_max_sharpe(100, 4.0);
  ASSERT_TRUE(e100);
  EXPECT_NEAR(*e100, 2.0 * 2.5306, 2e-3);  // the familiar ~2.53 sigma for 100 trials
}

TEST(SharpeFamily, ProbabilisticAndDeflated) {
  const V flat(10, 0.25);  // exact in binary: zero deviation
  const V sym{0.01, -0.01, 0.02, -0.02};
  EXPECT_EQ(probabilistic_sharpe(V{0.01}, 0.0, 252.0, 0.0), std::nullopt);
  EXPECT_EQ(probabilistic_sharpe(sym, 0.0, 0.0, 0.0), std::nullopt);
  EXPECT_EQ(probabilistic_sharpe(sym, 0.0, -1.0, 0.0), std::nullopt);
  EXPECT_EQ(probabilistic_sharpe(flat, 0.0, 252.0, 0.0), std::nullopt);
  // A zero mean against a zero benchmark: z = 0.
  EXPECT_EQ(probabilistic_sharpe(sym, 0.0, 252.0, 0.0), 0.5);
  const V up{0.01, 0.02, -0.005, 0.015, 0.0, 0.01, -0.01, 0.02};
  const auto psr = probabilistic_sharpe(up, 0.0, 252.0, 0.0);
  ASSERT_TRUE(psr);
  EXPECT_GT(*psr, 0.9);
  EXPECT_LT(*probabilistic_sharpe(up, 0.0, 252.0, 50.0), *psr);

  EXPECT_EQ(deflated_sharpe(V{0.01}, 0.0, 252.0, 10, 1.0), std::nullopt);
  EXPECT_EQ(deflated_sharpe(up, 0.0, 252.0, 1, 1.0), std::nullopt);
  EXPECT_EQ(deflated_sharpe(up, 0.0, 252.0, 10, 0.0), std::nullopt);
  EXPECT_EQ(deflated_sharpe(flat, 0.0, 252.0, 10, 1.0), std::nullopt);
  const auto m = population_moments(up);
  const auto dsr = deflated_sharpe(up, 0.0, 252.0, 10, 1.0);
  EXPECT_EQ(dsr, deflated_sharpe_from_stats(annualized_sharpe(up, 0.0, 252.0), m.skewness, m.excess_kurtosis, up.size(),
                                            252.0, 10, 1.0));
  ASSERT_TRUE(dsr);
  EXPECT_LT(*dsr, *psr);  // deflating by many trials lowers the probability
  EXPECT_EQ(deflated_sharpe_from_stats(1.0, std::nullopt, 0.0, 100, 252.0, 10, 1.0), std::nullopt);
  EXPECT_EQ(deflated_sharpe_from_stats(1.0, 0.0, 0.0, 1, 252.0, 10, 1.0), std::nullopt);
  EXPECT_EQ(deflated_sharpe_from_stats(1.0, 0.0, 0.0, 100, 0.0, 10, 1.0), std::nullopt);
}

}  // namespace
}  // namespace kavora::metrics
