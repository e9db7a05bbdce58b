#include <cmath>
#include <vector>

#include "indicators/kernels/window_stats.hpp"
#include "fixtures.hpp"

namespace ki = kavora::indicators;
using namespace kavora::kernel_test;

namespace {
ki::WindowStats fed(std::size_t period, const std::vector<double>& xs) {
  ki::WindowStats w(period);
  for (double x : xs) w.update(x);
  return w;
}
std::vector<double> logical(const ki::WindowStats& w) { return {w.window().begin(), w.window().end()}; }
std::vector<double> slots(const ki::WindowStats& w) { return {w.window().slots().begin(), w.window().slots().end()}; }
}  // namespace

TEST(WindowStats, UpdateReportsFullness) {
  ki::WindowStats one(1);
  EXPECT_TRUE(one.update(5.0));
  EXPECT_EQ(one.mean(), 5.0);
  EXPECT_EQ(one.centred_sum_sq(one.mean()), 0.0);
  EXPECT_TRUE(one.update(-2.5));
  EXPECT_EQ(one.mean(), -2.5);

  ki::WindowStats three(3);
  EXPECT_FALSE(three.update(1.0));
  EXPECT_FALSE(three.update(2.0));
  EXPECT_TRUE(three.update(3.0));
  EXPECT_TRUE(three.update(4.0));
}

TEST(WindowStats, WorkedWindows) {
  // Period 3 fed 1, 2, 3, 4: slots [4, 2, 3], head 1, sum 4 + (6 - 1).
  auto w = fed(3, {1, 2, 3, 4});
  EXPECT_EQ(slots(w), (std::vector<double>{4, 2, 3}));
  EXPECT_EQ(w.window().head(), 1u);
  EXPECT_EQ(w.sum(), 9.0);
  EXPECT_EQ(logical(w), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(w.centred_sum_sq(3.0), 2.0);

  // Period 5 fed 1..5, mean 3: (p0 = 4 + 4, p1 = 1, p2 = 0, p3 = 1) -> 10.
  auto v = fed(5, {1, 2, 3, 4, 5});
  EXPECT_EQ(v.centred_sum_sq(3.0), 10.0);

  auto m = fed(3, {1, 2, 3}).central_moments();
  EXPECT_EQ(m.mean, 2.0);
  EXPECT_EQ(m.m2, 2.0 / 3.0);
  EXPECT_EQ(m.m3, 0.0);
  EXPECT_EQ(m.m4, 2.0 / 3.0);

  // mean 3: |1 - 3| + |2 - 3| + |6 - 3| = 6, over the period 3.
  EXPECT_EQ(fed(3, {1, 2, 6}).mean_abs_dev(), 2.0);

  // The NaN difference counts as 0.
  auto d = fed(3, {-1, 1, std::nan("")}).downside_dev(0.0);
  EXPECT_EQ(d.deviation, std::sqrt(1.0 / 3.0));
  EXPECT_EQ(d.mean_square, 1.0 / 3.0);
}

TEST(WindowStats, ReductionsDivideByThePeriod) {
  auto w = fed(4, {2, 4});
  EXPECT_EQ(w.mean(), 1.5);
  EXPECT_EQ(w.centred_sum_sq(3.0), 2.0);  // not-full window: slots 0..len-1
  EXPECT_EQ(w.central_moments().m2, (0.25 + 6.25) / 4.0);
  EXPECT_EQ(w.mean_abs_dev(), (0.5 + 2.5) / 4.0);
  EXPECT_EQ(ki::WindowStats(3).centred_sum_sq(1.0), 0.0);
}

TEST(WindowStats, FullWindowSumsInSlotOrder) {
  // Period 5 after 7 samples: slots [x5, x6, x2, x3, x4], head 2. Slot order
  // gives p0 = d5² + d4², p1 = d6², p2 = d2², p3 = d3²; oldest-first order
  // would give p0 = d2² + d6², p1 = d3², p2 = d4², p3 = d5².
  const std::vector<double> xs = {0.0, 0.0, -1e16, -1e16, -1e16, 1e16, -1e8};
  auto w = fed(5, xs);
  ASSERT_EQ(w.window().head(), 2u);
  const double m = 0.25;
  auto sq = [&](double x) { return (x - m) * (x - m); };
  const double slot_order = ((sq(xs[5]) + sq(xs[4])) + sq(xs[6])) + (sq(xs[2]) + sq(xs[3]));
  const double oldest_first = ((sq(xs[2]) + sq(xs[6])) + sq(xs[3])) + (sq(xs[4]) + sq(xs[5]));
  ASSERT_FALSE(same(slot_order, oldest_first));  // the data tells the orders apart
  EXPECT_TRUE(bits_eq(w.centred_sum_sq(m), slot_order));

  // The scheme over a longer run: blocks of four by position, leftovers into p0.
  const std::vector<double> run = {1e16, 1.0, -1e16, 1.0, 3.0, 1e8, 5.0, 2.0, 1.5, 3.0, 5.0};
  double p[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < 8; ++i) p[i % 4] = p[i % 4] + run[i] * run[i];
  for (std::size_t i = 8; i < run.size(); ++i) p[0] = p[0] + run[i] * run[i];
  EXPECT_TRUE(bits_eq(ki::centred_sum_sq_run(run.data(), run.size(), 0.0), (p[0] + p[1]) + (p[2] + p[3])));
}

TEST(WindowStats, RowsInOnePassEqualEachRowAlone) {
  // Values whose squares round differently in any other order, from every
  // start slot (the pushes of a pass wrapping from the last slots to the
  // first, leftovers past the last block of four among them), runs of rows
  // that are not a multiple of four, both forms of the pass (the AVX2 one
  // where the processor has it).
  using Pass = void (*)(ki::detail::FullWindow&, const double*, std::size_t, double*, double*) noexcept;
  std::vector<Pass> passes = {ki::detail::centred_rows_base};
  if (ki::detail::has_avx2()) passes.push_back(ki::detail::centred_rows_avx2);
  for (const std::size_t cap : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 13u, 20u, 103u}) {
    std::vector<double> old(cap), fresh(11);
    for (std::size_t i = 0; i < cap; ++i)
      old[i] = (i % 3 == 0 ? 1e16 : 1.0) * (i % 2 == 0 ? 1.0 : -3.5) + static_cast<double>(i);
    for (std::size_t j = 0; j < fresh.size(); ++j)
      fresh[j] = j % 2 == 0 ? -1e16 + static_cast<double>(j) : 7.25e8 * static_cast<double>(j);
    const double sum0 = 3.0e15;
    for (std::size_t h = 0; h < cap; ++h) {
      // Each row alone: update()'s push, then the one-window sum.
      std::vector<double> ring = old, want_mean, want_var;
      std::size_t head = h;
      double sum = sum0;
      for (double x : fresh) {
        const double e = ring[head];
        ring[head] = x;
        head = (head + 1) % cap;
        sum = x + (sum - e);
        want_mean.push_back(sum / static_cast<double>(cap));
        want_var.push_back(ki::centred_sum_sq_run(ring.data(), cap, want_mean.back()) / static_cast<double>(cap));
      }
      for (Pass pass : passes)
        for (const std::size_t n : {fresh.size(), std::size_t{4}, std::size_t{3}}) {
          std::vector<double> slots = old, mean(n, -1.0), var(n, -1.0);
          ki::detail::FullWindow w{slots.data(), cap, h, sum0};
          pass(w, fresh.data(), n, mean.data(), var.data());
          for (std::size_t r = 0; r < n; ++r) {
            ASSERT_TRUE(bits_eq(mean[r], want_mean[r])) << "cap " << cap << " head " << h << " row " << r;
            ASSERT_TRUE(bits_eq(var[r], want_var[r])) << "cap " << cap << " head " << h << " row " << r;
          }
          if (n == fresh.size()) {
            EXPECT_EQ(slots, ring);
            EXPECT_EQ(w.head, head);
            EXPECT_TRUE(bits_eq(w.sum, sum));
          }
        }
    }
  }
}

TEST(WindowStats, SumIsIncrementalOnly) {
  // A NaN that has left the window keeps the sum NaN.
  auto w = fed(2, {std::nan(""), 1.0, 2.0});
  EXPECT_EQ(logical(w), (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(std::isnan(w.sum()));
  EXPECT_TRUE(std::isnan(w.mean()));
  EXPECT_TRUE(std::isnan(w.central_moments().m2));
  // An infinity turns NaN once it leaves (inf - inf).
  auto i = fed(2, {double(INFINITY), 1.0});
  EXPECT_EQ(i.sum(), INFINITY);
  i.update(2.0);
  EXPECT_TRUE(std::isnan(i.sum()));
  // The subtraction goes first: x + (sum - evicted).
  auto r = fed(1, {1e16, 1.0});
  EXPECT_EQ(r.sum(), 1.0 + (1e16 - 1e16));
}

TEST(WindowStats, ResetEmptiesAndClearsTheSum) {
  auto w = fed(3, {std::nan(""), 1, 2, 3});
  w.reset();
  EXPECT_EQ(w.len(), 0u);
  EXPECT_EQ(w.window().head(), 0u);
  EXPECT_EQ(w.sum(), 0.0);
  EXPECT_EQ(w.period(), 3u);
  for (double x : {4.0, 5.0, 6.0}) w.update(x);
  EXPECT_EQ(w.sum(), 15.0);
  EXPECT_EQ(w.centred_sum_sq(5.0), 2.0);
}

TEST(WindowStats, ZeroPeriodStops) {
  EXPECT_EQ(stop_message([] { ki::WindowStats w(0); }), "window period must be greater than zero");
}
