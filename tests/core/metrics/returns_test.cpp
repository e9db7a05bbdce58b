#include "metrics/returns.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/drawdowns.hpp"
#include "metrics/sharpe.hpp"

namespace kavora::metrics {
namespace {

constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPosInf = std::numeric_limits<double>::infinity();

TEST(ReturnStats, EmptySeries) {
  const std::vector<double> e;
  for (double v : {mean_return(e), stddev_return(e), best_return(e), worst_return(e), positive_bars_ratio(e),
                   annualized_return(e, 252), annualized_volatility(e, 252)})
    EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(skewness(e) || kurtosis(e) || sharpe(e, 0, 252) || sortino(e, 0, 252) || omega(e, 0));
  EXPECT_EQ(total_return(e, 100), 0.0);
  EXPECT_FALSE(cagr(e, 100, 252) || calmar(e, 100, 252));
}

TEST(ReturnStats, WorkedExamples) {
  const std::vector<double> r{0.01, -0.02, 0.03, 0.0};
  EXPECT_DOUBLE_EQ(mean_return(r), 0.005);
  EXPECT_NEAR(stddev_return(r), 0.0208167, 1e-7);
  EXPECT_NEAR(*sharpe(r, 0.0, 252), 3.81293, 1e-5);
  EXPECT_FALSE(sharpe(std::vector<double>{0.01}, 0.0, 252));
  EXPECT_EQ(stddev_return(std::vector<double>{0.01}), 0.0);

  const std::vector<double> ones{1, 2, 3};
  EXPECT_DOUBLE_EQ(*skewness(ones), 0.0);
  EXPECT_DOUBLE_EQ(*kurtosis(ones), -1.5);
  EXPECT_FALSE(skewness(std::vector<double>{0.5, 0.5, 0.5}) || kurtosis(std::vector<double>{0.5, 0.5, 0.5}));

  EXPECT_EQ(positive_bars_ratio(std::vector<double>{0.0, 0.01}), 0.5);
  EXPECT_EQ(best_return(std::vector<double>{kQuietNaN, 0.01, -0.02}), 0.01);
  EXPECT_EQ(worst_return(std::vector<double>{kQuietNaN, 0.01, -0.02}), -0.02);
  EXPECT_TRUE(std::isnan(best_return(std::vector<double>{kQuietNaN, kQuietNaN})));

  EXPECT_EQ(*omega(std::vector<double>{0.01, -0.01, 0.0}, 0.0), 1.0);
  EXPECT_FALSE(omega(std::vector<double>{0.0, 0.01}, 0.0));
  EXPECT_FALSE(omega(std::vector<double>{0.01, kQuietNaN, -0.01}, 0.0));  // a NaN makes the losses NaN

  EXPECT_FALSE(sortino(std::vector<double>{0.01, 0.0, 0.02}, 0.0, 252));
  EXPECT_FALSE(sortino(std::vector<double>{0.01, -0.02}, 0.0, -1));
  // dd = sqrt(0.0004 / 2), ann = sqrt(4) dd; (4 x -0.005) / ann.
  EXPECT_DOUBLE_EQ(*sortino(std::vector<double>{0.01, -0.02}, 0.0, 4), (4 * -0.005) / (2 * std::sqrt(0.02 * 0.02 / 2)));
  EXPECT_EQ(annualized_volatility(r, kQuietNaN), 0.0);
}

TEST(ReturnStats, GrowthOfACurve) {
  const std::vector<double> c{100, 110, 121};
  EXPECT_NEAR(*cagr(c, 100, 3), 0.21, 1e-12);
  EXPECT_EQ(*cagr(std::vector<double>{50, 0}, 100, 2), -1.0);
  EXPECT_FALSE(cagr(std::vector<double>{-1}, 100, 1) || cagr(c, 0, 3) || cagr(c, 100, 0) || cagr(c, 100, -3));
  EXPECT_EQ(total_return(c, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(total_return(c, 100), 0.21);
  // Never below its running peak: no drawdown, no Calmar, even below the seed.
  EXPECT_FALSE(calmar(std::vector<double>{90, 95, 99}, 100, 3));
  const std::vector<double> dd{100, 120, 90, 110, 130, 125};
  EXPECT_DOUBLE_EQ(*calmar(dd, 100, 6), 0.25 / 0.25);
}

TEST(SharpeFromStats, WorkedExamples) {
  EXPECT_NEAR(*probabilistic_sharpe_from_stats(2.0, 0.0, 0.0, 252, 252, 0.0), 0.976603, 1e-6);
  EXPECT_EQ(*probabilistic_sharpe_from_stats(1.5, 0.0, 0.0, 2, 252, 1.5), 0.5);
  EXPECT_FALSE(probabilistic_sharpe_from_stats(std::nullopt, 0.0, 0.0, 252, 252, 0.0));
  EXPECT_FALSE(probabilistic_sharpe_from_stats(2.0, 0.0, 0.0, 1, 252, 0.0));
  EXPECT_FALSE(probabilistic_sharpe_from_stats(2.0, 0.0, 0.0, 252, 0.0, 0.0));
  EXPECT_FALSE(probabilistic_sharpe_from_stats(2.0, 0.0, 0.0, 252, kQuietNaN, 0.0));
  EXPECT_FALSE(probabilistic_sharpe_from_stats(100.0, 60.0, 0.0, 252, 1, 0.0));  // d <= 0
  EXPECT_NEAR(*deflated_sharpe_from_stats(2.0, 0.0, 0.0, 252, 252, 10, 0.25), 0.885998, 1e-6);
  EXPECT_NEAR(*expected_max_sharpe(10, 0.25), 0.787299, 1e-6);
  EXPECT_NEAR(*expected_max_sharpe(2, 1.0), 0.519755, 1e-6);
  EXPECT_NEAR(*expected_max_sharpe(200, 1.0), 2.765524, 1e-6);
  EXPECT_DOUBLE_EQ(*expected_max_sharpe(200, 4.0), 2 * *expected_max_sharpe(200, 1.0));
  for (double v : {0.0, -1.0, kPosInf, kQuietNaN}) EXPECT_FALSE(expected_max_sharpe(5, v));
  EXPECT_FALSE(expected_max_sharpe(1, 1.0));
}

TEST(DrawdownStats, WorkedCurve) {
  const std::vector<double> c{100, 120, 90, 110, 130, 125};
  const auto s = drawdown_segments(c);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(max_drawdown(s), 0.25);
  EXPECT_NEAR(*average_drawdown(s), 0.1442308, 1e-7);
  EXPECT_EQ(max_drawdown_duration(s), 2u);
  EXPECT_EQ(*average_drawdown_duration(s), 1.5);
  EXPECT_EQ(time_in_drawdown_ratio(s, 6), 0.5);
  EXPECT_EQ(time_in_drawdown_ratio(s, 0), 0.0);
  EXPECT_DOUBLE_EQ(*recovery_factor(c, 100), 1.0);
  EXPECT_NEAR(ulcer_index(c), 0.1087227, 1e-7);
  EXPECT_NEAR(*ulcer_performance_index(c, 100, 0.0, 6), 2.2994281, 1e-7);
}

TEST(DrawdownStats, DegenerateInputs) {
  const std::vector<double> up{1, 2, 2, 3};
  const auto none = drawdown_segments(up);
  EXPECT_EQ(max_drawdown(none), 0.0);
  EXPECT_EQ(max_drawdown_duration(none), 0u);
  EXPECT_FALSE(average_drawdown(none) || average_drawdown_duration(none) || recovery_factor(up, 1));
  EXPECT_EQ(ulcer_index(up), 0.0);
  EXPECT_FALSE(ulcer_performance_index(up, 1, 0, 4));
  const std::vector<double> empty;
  EXPECT_EQ(ulcer_index(empty), 0.0);
  EXPECT_FALSE(ulcer_performance_index(empty, 1, 0, 1) || recovery_factor(empty, 1));

  const std::vector<double> c{100, 120, 90, 110, 130, 125};
  EXPECT_FALSE(ulcer_performance_index(std::vector<double>{100, 90, -1}, 100, 0, 3));
  EXPECT_FALSE(ulcer_performance_index(c, 100, 0, 0));
  EXPECT_FALSE(ulcer_performance_index(c, 0, 0, 6));

  // A made-up negative depth never becomes the maximum but counts in the mean.
  const std::vector<DrawdownSegment> odd{{0, 1, -0.5, 1, 1}, {2, 3, kQuietNaN, 1, 1}};
  EXPECT_EQ(max_drawdown(odd), 0.0);
  EXPECT_EQ(*average_drawdown(std::span(odd).first(1)), -0.5);
  // Running peak from 0: values before the first positive one count in n only.
  EXPECT_DOUBLE_EQ(ulcer_index(std::vector<double>{-5, 0, 10, 5}), std::sqrt(0.25 / 4));
}

}  // namespace
}  // namespace kavora::metrics
