/*
 * Checks the rolling skewness and kurtosis nodes, which take their moments over the window's
 * length and keep a running sum beside the window. Bars from the shared fixtures go through a
 * probe into a node, and the outputs are compared bar by bar with worked values. The remaining
 * tests follow a NaN through the sum, a save and load, and a reset, then check the warm-up
 * accounting and the state document. The kurtosis is the plain ratio, not the excess, so three
 * evenly spaced values give 1.5.
 */
#include "runtime/state.hpp"
#include "indicators/stats/moments.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "indicators/leaves/constant.hpp"
#include "node_harness.hpp"

namespace kavora::stats_test {
namespace {

using indicators::Kurtosis;
using indicators::Skewness;

template <class In>
class MomentsRoots : public ::testing::Test {};
TYPED_TEST_SUITE(MomentsRoots, RealRoots);

TYPED_TEST(MomentsRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto plain = walk_bars<In>(60);
  const auto gappy = walk_bars<In>(60, 4);
  // With every fourth bar lacking a value, a period of 20 fills on bar 26 instead of bar 20, so
  // the gappy runs turn the first-value check off. Period 1 covers the window without any spread.
  for (Count period : {1, 3, 20}) {
    testing::check_node([&] { return Skewness<In>(real_source<In>(), period); }, plain);
    testing::check_node([&] { return Kurtosis<In>(real_source<In>(), period); }, plain);
    testing::check_node([&] { return Skewness<In>(real_source<In>(), period); }, gappy, {.check_first_value = false});
    testing::check_node([&] { return Kurtosis<In>(real_source<In>(), period); }, gappy, {.check_first_value = false});
  }
  if constexpr (std::is_same_v<In, double>) {
    testing::check_node([] { return Kurtosis<double>(runtime::erase(indicators::Identity<double>()), 9); }, plain);
  }
}

TEST(Moments, WorkedExamples) {
  struct Case {
    Count period;
    Outs in;
    Outs skew;
    Outs kurt;
  };
  // Outputs have one entry per bar, kNone until the window is full. For 1, 2, 3 the mean is 2 and
  // both m2 and m4 are 2/3, so the kurtosis is (2/3) / (2/3)² = 1.5; the skewness is 0 by
  // symmetry.
  const Case cases[] = {
      {3, {1, 2, 3}, {kNone, kNone, 0.0}, {kNone, kNone, 1.5}},
      {3,
       {1, 2, 4, 10},
       {kNone, kNone, 0.3818017741606059, 0.5280049792181881},
       {kNone, kNone, 1.5000000000000004, 1.5}},
      {8,
       {2, 4, 4, 4, 5, 5, 7, 9},
       {kNone, kNone, kNone, kNone, kNone, kNone, kNone, 0.65625},
       {kNone, kNone, kNone, kNone, kNone, kNone, kNone, 2.78125}},
      {5, {1, 2, 3, 4, 5}, {kNone, kNone, kNone, kNone, 0.0}, {kNone, kNone, kNone, kNone, 1.7}},
      {3, {0.1, 0.1, 0.1}, {kNone, kNone, 0.0}, {kNone, kNone, 0.0}},
      {1, {3, -1, 8}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
      // The m2 floor is relative to the window's mean: a tiny spread is a
      // real one, one of a unit in the last place is none.
      {2, {0, 2.1e-6}, {kNone, 0.0}, {kNone, 1.0}},
      {2, {0, 1.9e-6}, {kNone, 0.0}, {kNone, 1.0}},
      {2, {0.3, 0.1 + 0.2}, {kNone, 0.0}, {kNone, 0.0}},
      {3,
       {1, kNone, 2, 4, kNone, 10},
       {kNone, kNone, kNone, 0.3818017741606059, kNone, 0.5280049792181881},
       {kNone, kNone, kNone, 1.5000000000000004, kNone, 1.5}},
  };
  for (const auto& c : cases) {
    Skewness<Snapshot> s(real_source<Snapshot>(), c.period);
    Kurtosis<Snapshot> k(real_source<Snapshot>(), c.period);
    const auto bars = real_bars<Snapshot>(c.in);
    EXPECT_TRUE(same_outs(feed(s, bars), c.skew)) << "skewness, period " << c.period;
    EXPECT_TRUE(same_outs(feed(k, bars), c.kurt)) << "kurtosis, period " << c.period;
  }
}

TEST(Moments, ANonFiniteValueKeepsEveryLaterOutputNaN) {
  for (double bad : {kNaN, kInf}) {
    Skewness<double> s(real_source<double>(), 2);
    Kurtosis<double> k(real_source<double>(), 2);
    const auto bars = real_bars<double>({1, bad, 2, 3, 4, 5, 6});
    const auto a = feed(s, bars);
    const auto b = feed(k, bars);
    // The window of 2 is not yet full at index 0. From index 3 on the bad value has left the
    // window, but subtracting it from the sum leaves NaN (inf - inf for the infinity).
    for (std::size_t i = 1; i < bars.size(); ++i) {
      EXPECT_TRUE(is_nan(a[i])) << bad << " bar " << i;
      EXPECT_TRUE(is_nan(b[i])) << bad << " bar " << i;
    }
    // The state holds null for the running sum and loads back as NaN.
    EXPECT_TRUE(::kavora::runtime::state::sealed(s.save_state())["stats"]["sum"].is_null());
    // After this update the window holds 6 and 7, both finite, so the NaN can come from the
    // restored sum alone.
    Skewness<double> back(real_source<double>(), 2);
    ASSERT_TRUE(back.load_state(s.save_state()).ok());
    EXPECT_TRUE(is_nan(back.update(7.0)));
    // A reset drops the NaN sum too. Two distinct values then give kurtosis 1, because m4 equals
    // m2².
    k.reset();
    EXPECT_TRUE(same_outs(feed(k, real_bars<double>({1, 2, 3})), {kNone, 1.0, 1.0}));
  }
}

TEST(Moments, AccountingAndState) {
  EXPECT_EQ(accounting_of(Skewness<Atom>(real_source<Atom>(0, 0), 20)), (Accounting{20, 0, 20}));
  // The warm-up is the source's plus period - 1, here 14 + 29 = 43, and the stable count is 43 + 2
  // = 45; the source's own 500 plays no part. A source warm-up of 0 counts as 1, and the sum stops
  // at kCountMax.
  EXPECT_EQ(accounting_of(Kurtosis<Atom>(real_source<Atom>(14, 2, 500), 30)), (Accounting{43, 2, 45}));
  EXPECT_EQ(accounting_of(Kurtosis<Atom>(real_source<Atom>(1, kCountMax), 3)), (Accounting{3, kCountMax, kCountMax}));

  Kurtosis<Atom> k(real_source<Atom>(), 3);
  feed(k, real_bars<Atom>({1, 2, 3}));
  // No slot phase: the moments run oldest first.
  EXPECT_EQ(json::compact(k.save_state()),
            "{\"source\":{\"seen\":3},\"stats\":{\"period\":3,\"sum\":6.0,\"window\":[1.0,2.0,3.0]},\"value\":1.5}");
  // The saved period must match the configured one, since a window of 3 cannot continue as one of
  // 5.
  Kurtosis<Atom> other(real_source<Atom>(), 5);
  EXPECT_EQ(other.load_state(k.save_state()).error(), "field `stats`: " + period_mismatch(3, 5));
  EXPECT_EQ(other.load_state(js("[]")).error(), "expected a state object, got []");
  EXPECT_EQ(indicators::moments_check(0).error(), "window period must be greater than zero");
}

}  // namespace
}  // namespace kavora::stats_test
