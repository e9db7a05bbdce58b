#include <algorithm>
#include <cmath>
#include <vector>

#include "indicators/kernels/window_quantile.hpp"
#include "fixtures.hpp"

namespace ki = kavora::indicators;
using namespace kavora::kernel_test;

namespace {

std::vector<double> sorted(const ki::WindowQuantile& q) { return {q.sorted().begin(), q.sorted().end()}; }
std::vector<double> window(const ki::WindowQuantile& q) { return {q.window().begin(), q.window().end()}; }

// The layout the sorted copy keeps: NaNs first, then ascending; newest first
// among NaNs and among equal values.
std::vector<double> expected_layout(const std::vector<double>& win) {
  std::vector<double> nans, rest;
  for (auto it = win.rbegin(); it != win.rend(); ++it) (std::isnan(*it) ? nans : rest).push_back(*it);
  std::stable_sort(rest.begin(), rest.end(), [](double a, double b) { return a < b; });
  nans.insert(nans.end(), rest.begin(), rest.end());
  return nans;
}

}  // namespace

TEST(WindowQuantile, EvictsAndInsertsBeforeEqualValues) {
  ki::WindowQuantile q(3);
  EXPECT_FALSE(q.update(5));
  EXPECT_FALSE(q.update(1));
  EXPECT_TRUE(q.update(3));
  EXPECT_EQ(sorted(q), (std::vector<double>{1, 3, 5}));
  EXPECT_TRUE(q.update(1));
  EXPECT_EQ(window(q), (std::vector<double>{1, 3, 1}));
  EXPECT_EQ(sorted(q), (std::vector<double>{1, 1, 3}));
  EXPECT_TRUE(q.update(7));
}

TEST(WindowQuantile, SignedZerosKeepTheirIdentity) {
  // The new 0.0 goes before the -0.0 equal to it; the evicted -0.0 is the
  // one removed, so sorted holds exactly the window's samples bit for bit.
  ki::WindowQuantile q(2);
  q.update(-0.0);
  q.update(0.0);
  EXPECT_TRUE(same(sorted(q), {0.0, -0.0}));
  q.update(0.0);  // evicts -0.0
  EXPECT_TRUE(same(sorted(q), {0.0, 0.0}));
}

TEST(WindowQuantile, NaNsStayInAFrontBlockAndLeaveByIdentity) {
  const double nan = std::nan("");
  ki::WindowQuantile q(3);
  for (double x : {4.0, nan, 2.0}) q.update(x);
  EXPECT_EQ(q.nan_count(), 1u);
  EXPECT_TRUE(same(sorted(q), {nan, 2.0, 4.0}));
  EXPECT_EQ(std::vector<double>(q.ordered().begin(), q.ordered().end()), (std::vector<double>{2.0, 4.0}));
  q.update(9.0);  // evicts 4
  EXPECT_TRUE(same(sorted(q), {nan, 2.0, 9.0}));
  q.update(1.0);  // evicts the NaN: the ordered samples stay
  EXPECT_EQ(q.nan_count(), 0u);
  EXPECT_EQ(sorted(q), (std::vector<double>{1.0, 2.0, 9.0}));
  q.update(nan);
  q.update(-nan);
  EXPECT_EQ(q.nan_count(), 2u);
  EXPECT_EQ(std::vector<double>(q.ordered().begin(), q.ordered().end()), (std::vector<double>{1.0}));
}

TEST(WindowQuantile, SortedAlwaysHoldsTheWindow) {
  // Short windows, and long ones where a sample lands far from the one it
  // replaces.
  for (std::size_t period : {1u, 2u, 5u, 13u, 40u, 150u}) {
    ki::WindowQuantile q(period);
    const auto xs = samples(500, static_cast<std::uint32_t>(100 + period), true);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      ASSERT_EQ(q.update(xs[i]), i + 1 >= period);
      ASSERT_TRUE(same(sorted(q), expected_layout(window(q)))) << "period " << period << " at " << i;
    }
    q.reset();
    EXPECT_EQ(q.len(), 0u);
    EXPECT_TRUE(q.sorted().empty());
    EXPECT_EQ(q.nan_count(), 0u);
  }
}

TEST(WindowQuantile, ZeroPeriodStops) {
  EXPECT_EQ(stop_message([] { ki::WindowQuantile q(0); }), "window period must be greater than zero");
}

TEST(WindowQuantile, CopiesKeepTheirReserve) {
  ki::WindowQuantile q(4);
  for (double x : {3.0, 1.0, 2.0, 5.0}) q.update(x);
  ki::WindowQuantile c = q;
  const double* before = c.sorted().data();
  c.update(4.0);  // holds period + 1 samples for a moment: no reallocation
  EXPECT_EQ(c.sorted().data(), before);
  EXPECT_EQ(sorted(c), (std::vector<double>{1, 2, 4, 5}));
  EXPECT_EQ(sorted(q), (std::vector<double>{1, 2, 3, 5}));
  ki::WindowQuantile d(9);
  d = c;
  EXPECT_EQ(d.period(), 4u);
  EXPECT_EQ(sorted(d), sorted(c));
}
