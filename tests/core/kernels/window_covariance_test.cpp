/*
 * Checks the means, variances and covariance of a sliding window of (x, y) pairs. The running sums
 * give the means, and the centred sums around those means are added up in slot order, so the exact
 * rounding is part of what is tested. The last test takes the one-pair-at-a-time path as the
 * reference and requires the passes that handle many rows at once to match it bit for bit.
 */
#include <cmath>
#include <vector>

#include "indicators/kernels/window_covariance.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "fixtures.hpp"

namespace ki = kavora::indicators;
using namespace kavora::kernel_test;

TEST(WindowCovariance, Moments) {
  ki::WindowCovariance c(2);
  EXPECT_FALSE(c.update(1, 2));
  EXPECT_TRUE(c.update(3, 6));
  // x is 1, 3 around mean 2 and y is 2, 6 around mean 4. The products of the differences are 2 and
  // 2, and dividing by the period 2, not by 1, gives cov = 2.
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
  // Doubles near 1e16 are 2 apart, so 1.0 + 1e16 rounds back to 1e16 and the sum ends at 0;
  // subtracting first would have left 1.
  EXPECT_EQ(d.sum_x(), (1.0 + 1e16) - 1e16);
  EXPECT_NE(d.sum_x(), 1.0);
}

TEST(WindowCovariance, PairMomentsFollowTheCentredSumScheme) {
  // Period 5, 7 pairs: slots [q5, q6, q2, q3, q4]; positions 0..3 of the
  // block get q5, q6, q2, q3 and the leftover q4 goes to position 0.
  const std::vector<std::pair<double, double>> qs = {{0, 0},     {0, 0},    {-1e16, 1}, {-1e16, 2},
                                                     {-1e16, 3}, {1e16, 5}, {-1e8, 8}};
  ki::WindowCovariance c(5);
  for (const auto& [x, y] : qs) c.update(x, y);
  ASSERT_EQ(c.window().head(), 2u);
  const auto m = c.moments();
  const double mx = c.sum_x() / 5.0, my = c.sum_y() / 5.0;
  auto total = [&](auto f) {
    // The four partial sums fold as (p0 + p1) + (p2 + p3). Regrouping them can change the last
    // bits, which bits_eq would report.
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
  // Evicts the NaN pair. sum_x stays NaN because it is only adjusted, while sum_y never met a NaN
  // and is 1 + 1; cov needs both means, so it is NaN too.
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

TEST(WindowCovariance, RowsInOnePassEqualEachRowAlone) {
  // From every start slot, over runs that are not a multiple of four, both
  // forms of the pass (the AVX2 one where the processor has it), against
  // update() and moments() row by row; values whose squares and products
  // round differently in any other order.
  using Pass = void (*)(ki::detail::FullPairWindow&, const double*, const double*, std::size_t, ki::PairMoments*,
                        double*) noexcept;
  std::vector<Pass> passes = {ki::detail::pair_rows_base};
  if (ki::detail::has_avx2()) passes.push_back(ki::detail::pair_rows_avx2);
  const auto val = [](std::size_t i, double s) {
    return (i % 3 == 0 ? 1e16 : 1.0) * (i % 2 == 0 ? s : -3.5) + static_cast<double>(i) * 0.75;
  };
  for (const std::size_t cap : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 20u, 67u}) {
    for (std::size_t h = 0; h < cap; ++h) {
      ki::WindowCovariance ref(cap);
      // The first cap pairs fill the window and bring head back to slot 0; the h further ones move
      // it to slot h.
      for (std::size_t i = 0; i < cap + h; ++i) ref.update(val(i, 1.0), val(i + 5, -2.0));
      ASSERT_EQ(ref.window().head(), h);
      const auto start = ref.window().slots();
      const double sx = ref.sum_x(), sy = ref.sum_y();
      std::vector<double> xs, ys;
      std::vector<ki::PairMoments> want;
      std::vector<double> want_oldest;
      // Eleven rows make two groups of four and three left over.
      for (std::size_t r = 0; r < 11; ++r) {
        xs.push_back(r % 2 == 0 ? -1e16 + static_cast<double>(r) : 7.25e8 * static_cast<double>(r));
        ys.push_back(val(r + 2, 3.0));
      }
      // Copied before ref moves on, so that every pass can start from the same slots, head and
      // sums.
      std::vector<ki::WindowCovariance::Pair> slots0(start.begin(), start.end());
      for (std::size_t r = 0; r < xs.size(); ++r) {
        ref.update(xs[r], ys[r]);
        want.push_back(ref.moments());
        // Read after the push, so with cap 1 the oldest x is the one the row itself brought in.
        want_oldest.push_back(ref.window().oldest().first);
      }
      for (Pass pass : passes)
        for (const std::size_t n : {xs.size(), std::size_t{4}, std::size_t{3}}) {
          // A fresh copy for each run, since the pass works on the slots through a pointer.
          auto slots = slots0;
          ki::detail::FullPairWindow w{slots.data(), cap, h, sx, sy};
          std::vector<ki::PairMoments> got(n);
          std::vector<double> oldest(n);
          pass(w, xs.data(), ys.data(), n, got.data(), oldest.data());
          // A row depends only on the rows before it, so runs of 4 and 3 are compared with the
          // first entries of want.
          for (std::size_t r = 0; r < n; ++r) {
            const auto& g = got[r];
            const auto& e = want[r];
            ASSERT_TRUE(bits_eq(g.mean_x, e.mean_x) && bits_eq(g.mean_y, e.mean_y) && bits_eq(g.var_x, e.var_x) &&
                        bits_eq(g.var_y, e.var_y) && bits_eq(g.cov, e.cov) && bits_eq(oldest[r], want_oldest[r]))
                << "cap " << cap << " head " << h << " row " << r;
          }
          // ref has taken all eleven rows, so its final head and sums can be compared only with a
          // run of that length.
          if (n == xs.size()) {
            EXPECT_EQ(w.head, ref.window().head());
            EXPECT_TRUE(bits_eq(w.sum_x, ref.sum_x()) && bits_eq(w.sum_y, ref.sum_y()));
          }
        }
    }
  }
}
