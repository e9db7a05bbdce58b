#include <cmath>
#include <vector>

#include "indicators/kernels/window_covariance.hpp"
#include "fixtures.hpp"

namespace ki = kavora::indicators;
using namespace kavora::kernel_test;

TEST(WindowCovariance, Moments) {
  ki::WindowCovariance c(2);
  EXPECT_FALSE(c.update(1, 2));
  EXPECT_TRUE(c.update(3, 6));
  const auto m = c.moments();
  EXPECT_EQ(m.mean_x, 2.0);
  EXPECT_EQ(m.mean_y, 4.0);
  EXPECT_EQ(m.var_x, 1.0);
  EXPECT_EQ(m.var_y, 4.0);
  EXPECT_EQ(m.cov, 2.0);
}

TEST(WindowCovariance, SumsAddFirstThenSubtract) {
  ki::WindowCovariance c(1);
  c.update(1, 1);
  EXPECT_TRUE(c.update(2, 2));
  EXPECT_EQ(c.sum_x(), 2.0);
  EXPECT_EQ(c.sum_y(), 2.0);
  // (x + sum) - evicted, unlike WindowStats.
  ki::WindowCovariance d(1);
  d.update(1e16, 0);
  d.update(1.0, 0);
  EXPECT_EQ(d.sum_x(), (1.0 + 1e16) - 1e16);
  EXPECT_NE(d.sum_x(), 1.0);
}

TEST(WindowCovariance, PairMomentsFollowTheCentredSumScheme) {
  // Period 5, 7 pairs: slots [q5, q6, q2, q3, q4]; positions 0..3 of the
  // block get q5, q6, q2, q3 and the leftover q4 goes to position 0.
  const std::vector<std::pair<double, double>> qs = {{0, 0}, {0, 0}, {-1e16, 1}, {-1e16, 2}, {-1e16, 3}, {1e16, 5}, {-1e8, 8}};
  ki::WindowCovariance c(5);
  for (const auto& [x, y] : qs) c.update(x, y);
  ASSERT_EQ(c.window().head(), 2u);
  const auto m = c.moments();
  const double mx = c.sum_x() / 5.0, my = c.sum_y() / 5.0;
  auto total = [&](auto f) {
    const double p0 = f(qs[5]) + f(qs[4]);
    return (p0 + f(qs[6])) + (f(qs[2]) + f(qs[3]));
  };
  using Q = std::pair<double, double>;
  EXPECT_TRUE(bits_eq(m.mean_x, mx));
  EXPECT_TRUE(bits_eq(m.var_x, total([&](const Q& q) { return (q.first - mx) * (q.first - mx); }) / 5.0));
  EXPECT_TRUE(bits_eq(m.var_y, total([&](const Q& q) { return (q.second - my) * (q.second - my); }) / 5.0));
  EXPECT_TRUE(bits_eq(m.cov, total([&](const Q& q) { return (q.first - mx) * (q.second - my); }) / 5.0));
}

TEST(WindowCovariance, NonFiniteSumsStayNaNUntilReset) {
  ki::WindowCovariance c(2);
  c.update(std::nan(""), 1);
  c.update(1, 1);
  c.update(2, 1);
  EXPECT_TRUE(std::isnan(c.sum_x()));
  EXPECT_EQ(c.sum_y(), 2.0);
  EXPECT_TRUE(std::isnan(c.moments().cov));
  c.reset();
  EXPECT_EQ(c.len(), 0u);
  EXPECT_EQ(c.sum_x(), 0.0);
  c.update(1, 2);
  c.update(3, 6);
  EXPECT_EQ(c.moments().cov, 2.0);
  EXPECT_EQ(stop_message([] { ki::WindowCovariance w(0); }), "window period must be greater than zero");
}
