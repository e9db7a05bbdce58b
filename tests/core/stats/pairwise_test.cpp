/*
 * Checks covariance, correlation and beta, three operations over one two-legged window node. Both
 * legs read the same bar, and a pair enters the window when both yield a value; the operation then
 * turns the window's moments into the output. Worked values cover rising, swapped, opposite, flat
 * and tiny legs, and later tests cover NaN, accounting and loading. A load restores the left leg,
 * the right leg, the window and the saved value in that order, so a refusal part way leaves the
 * earlier parts changed.
 */
#include "runtime/state.hpp"
#include "indicators/stats/pairwise.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "node_harness.hpp"

namespace kavora::stats_test {
namespace {

using indicators::BetaOp;
using indicators::CorrelationOp;
using indicators::CovarianceOp;
using indicators::PairStat;

// lhs reads the close, rhs the open.
template <class In, class Op>
PairStat<In, Op> pair_stat(Count period) {
  // Two separate probes give the legs their own state, so swapped or shared restoring shows in
  // their "seen" counts.
  return PairStat<In, Op>(real_source<In, Part::Close>(), real_source<In, Part::Open>(), period);
}

template <class In>
class PairwiseRoots : public ::testing::Test {};
TYPED_TEST_SUITE(PairwiseRoots, RealRoots);

TYPED_TEST(PairwiseRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto plain = walk_bars<In>(60);
  const auto gappy = walk_bars<In>(60, 7);
  // A gap every seventh bar moves the first output of period 20 from bar 20 to bar 23, hence no
  // first-value check on the gappy run.
  for (Count period : {1, 3, 20}) {
    testing::check_node([&] { return pair_stat<In, CovarianceOp>(period); }, plain);
    testing::check_node([&] { return pair_stat<In, CorrelationOp>(period); }, plain);
    testing::check_node([&] { return pair_stat<In, BetaOp>(period); }, plain);
    testing::check_node([&] { return pair_stat<In, BetaOp>(period); }, gappy, {.check_first_value = false});
  }
}

struct Expect {
  Outs cov, corr, beta;
};
void check_all(Count period, const Outs& x, const Outs& y, const Expect& want, const char* what) {
  // The three nodes get identical bars but own their sources and windows, so one operation cannot
  // disturb another.
  const auto bars = pair_bars<Atom>(x, y);
  auto cov = pair_stat<Atom, CovarianceOp>(period);
  auto corr = pair_stat<Atom, CorrelationOp>(period);
  auto beta = pair_stat<Atom, BetaOp>(period);
  EXPECT_TRUE(same_outs(feed(cov, bars), want.cov)) << what << ": covariance";
  EXPECT_TRUE(same_outs(feed(corr, bars), want.corr)) << what << ": correlation";
  EXPECT_TRUE(same_outs(feed(beta, bars), want.beta)) << what << ": beta";
}

TEST(Pairwise, WorkedExamples) {
  // The first full window has means 2 and 4, so the covariance is (2 + 0 + 2) / 3 = 4/3. Beta
  // divides by the variance of rhs, 8/3, giving 0.5. In the last window, 3, 4, 5 against 6, 8, 13,
  // the covariance is 7/3 and the rhs variance 26/3, so beta is 7/26 = 0.269.
  const Outs x = {1, 2, 3, 4, 5}, y = {2, 4, 6, 8, 13};
  check_all(3, x, y,
            {{kNone, kNone, 1.3333333333333333, 1.3333333333333333, 2.3333333333333335},
             {kNone, kNone, 1.0, 1.0, 0.9707253433941512},
             {kNone, kNone, 0.5, 0.5, 0.2692307692307693}},
            "rising legs");
  // Swapped legs: covariance and correlation to the last bit, beta not the reciprocal.
  check_all(3, y, x,
            {{kNone, kNone, 1.3333333333333333, 1.3333333333333333, 2.3333333333333335},
             {kNone, kNone, 1.0, 1.0, 0.9707253433941512},
             {kNone, kNone, 2.0, 2.0, 3.5000000000000004}},
            "swapped legs");
  // A falling rhs turns the sign of all three: the covariance is -4/3, and dividing by the rhs
  // variance of 8/3 gives -0.5.
  check_all(3, {1, 2, 3}, {6, 4, 2}, {{kNone, kNone, -1.3333333333333333}, {kNone, kNone, -1.0}, {kNone, kNone, -0.5}},
            "opposite legs");
  // Flat legs: the floors give 0; a flat lhs gives beta 0 through a zero covariance.
  check_all(3, {1, 2, 3, 4}, {5, 5, 5, 5},
            {{kNone, kNone, 0.0, 0.0}, {kNone, kNone, 0.0, 0.0}, {kNone, kNone, 0.0, 0.0}}, "flat rhs");
  check_all(3, {5, 5, 5, 5}, {1, 2, 3, 4},
            {{kNone, kNone, 0.0, 0.0}, {kNone, kNone, 0.0, 0.0}, {kNone, kNone, 0.0, 0.0}}, "flat lhs");
  // The floor is relative to each leg's mean: a tiny leg still correlates.
  check_all(2, {0, 1e-7}, {0, 1}, {{kNone, 2.5e-08}, {kNone, 1.0}, {kNone, 1e-07}}, "a tiny lhs");
  // The deviations are ±1.5e-6 and ±0.5, so the covariance is 7.5e-7; divided by the rhs variance
  // of 0.25 it gives a beta of 3e-6.
  check_all(2, {0, 3e-6}, {0, 1}, {{kNone, 7.5e-07}, {kNone, 1.0}, {kNone, 3e-06}}, "lhs above the floor");
  // A single pair equals its own mean, so there is no deviation and each operation gives 0 from
  // the first bar.
  check_all(1, {3, 4}, {5, 7}, {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}, "period 1");
  // A bar on which one leg yields nothing: the other leg's value is dropped.
  check_all(3, {1, kNone, 2, 3, 4}, {2, 4, 4, 6, 8},
            {{kNone, kNone, kNone, 1.3333333333333333, 1.3333333333333333},
             {kNone, kNone, kNone, 1.0, 1.0},
             {kNone, kNone, kNone, 0.5, 0.5}},
            "gap in lhs");
}

TEST(Pairwise, NonFiniteValuesKeepTheMomentsNaN) {
  // A NaN in lhs: covariance and beta NaN from then on, also once it left.
  check_all(2, {1, kNaN, 2, 3, 4}, {1, 2, 3, 4, 5},
            {{kNone, kNaN, kNaN, kNaN, kNaN}, {kNone, kNaN, kNaN, kNaN, kNaN}, {kNone, kNaN, kNaN, kNaN, kNaN}}, "NaN");
  // A finite variance below the floor still applies.
  check_all(2, {1, kNaN, 2, 3}, {5, 5, 5, 5},
            {{kNone, kNaN, kNaN, kNaN}, {kNone, 0.0, 0.0, 0.0}, {kNone, 0.0, 0.0, 0.0}}, "NaN over a flat rhs");
  // By the last bar the window holds 3 and 4 again, but taking the infinity out of the running sum
  // computed inf - inf, which is NaN and stays so.
  check_all(2, {1, 2, 3, 4}, {1, kInf, 3, 4},
            {{kNone, kNaN, kNaN, kNaN}, {kNone, kNaN, kNaN, kNaN}, {kNone, kNaN, kNaN, kNaN}}, "infinite rhs");
  // Saved in that condition, the state loads back (null read as NaN) and stays NaN.
  auto beta = pair_stat<Atom, BetaOp>(2);
  // The saved window still contains the NaN. One further pair pushes it out, leaving 2, 4 against
  // 3, 5, so the NaN checked below comes from the sum.
  feed(beta, pair_bars<Atom>({1, kNaN, 2}, {1, 2, 3}));
  EXPECT_TRUE(::kavora::runtime::state::sealed(beta.save_state())["cov"]["sum_x"].is_null());
  auto back = pair_stat<Atom, BetaOp>(2);
  ASSERT_TRUE(back.load_state(beta.save_state()).ok());
  EXPECT_TRUE(is_nan(back.update(pair_bars<Atom>({4}, {5})[0])));
}

TEST(Pairwise, Accounting) {
  using P = PairStat<Atom, CorrelationOp>;
  // The legs combine by their larger warm-up and larger stable count. For 14/114 and 20/20 with
  // period 30 the warm-up is 20 + 29 = 49, the unstable part 114 - 20 = 94, and the stable count
  // 49 + 94 = 143. Unlike the one-source nodes, the stable counts of the sources matter here.
  const auto acc = [](Count wl, Count sl, Count wr, Count sr, Count period) {
    return accounting_of(P(real_source<Atom>(wl, 0, sl), real_source<Atom>(wr, 0, sr), period));
  };
  EXPECT_EQ(acc(1, 1, 1, 1, 20), (Accounting{20, 0, 20}));
  EXPECT_EQ(acc(0, 0, 0, 0, 20), (Accounting{20, 0, 20}));
  EXPECT_EQ(acc(14, 114, 20, 20, 30), (Accounting{49, 94, 143}));
  EXPECT_EQ(acc(1, kCountMax, 1, 1, 5), (Accounting{5, kCountMax - 1, kCountMax}));
}

TEST(Pairwise, StateLoading) {
  auto cov = pair_stat<Atom, CovarianceOp>(3);
  feed(cov, pair_bars<Atom>({1, 2, 3}, {2, 4, 6}));
  const Json saved = cov.save_state();
  EXPECT_EQ(json::compact(saved),
            "{\"cov\":{\"period\":3,\"sum_x\":6.0,\"sum_y\":12.0,\"window\":[[1.0,2.0],[2.0,4.0],[3.0,6.0]]},"
            "\"lhs\":{\"seen\":3},\"rhs\":{\"seen\":3},\"value\":1.3333333333333333}");

  // The marker is not recorded: a covariance state continues a correlation.
  auto corr = pair_stat<Atom, CorrelationOp>(3);
  // The loaded value is still the covariance, 4/3, until the next bar. The pair (4, 8) then makes
  // the window 2, 3, 4 against 4, 6, 8, whose correlation is 1.
  ASSERT_TRUE(corr.load_state(saved).ok());
  EXPECT_EQ(corr.value(), 1.3333333333333333);
  EXPECT_EQ(corr.update(pair_bars<Atom>({4}, {8})[0]), 1.0);

  // Distinct "seen" counts show that both legs were restored, and not swapped, before the window
  // refused its period.
  auto wide = pair_stat<Atom, BetaOp>(5);
  Json moved = saved;
  moved["lhs"]["seen"] = 8;
  moved["rhs"]["seen"] = 9;
  EXPECT_EQ(wide.load_state(moved).error(), "field `cov`: " + period_mismatch(3, 5));
  EXPECT_EQ(wide.save_state()["lhs"]["seen"], 8);
  EXPECT_EQ(wide.save_state()["rhs"]["seen"], 9);
  // The window in this document has the wrong period as well, so the error naming rhs shows that
  // the legs are loaded first.
  Json no_rhs = saved;
  no_rhs.erase("rhs");
  EXPECT_EQ(wide.load_state(no_rhs).error(), "field `rhs` > expected a state object, got null");
  EXPECT_EQ(wide.load_state(js("[]")).error(), "expected a state object, got []");
  // An integer in the document is accepted for the value and read as a double.
  Json int_value = saved;
  int_value["value"] = 2;
  ASSERT_TRUE(corr.load_state(int_value).ok());
  EXPECT_EQ(corr.value(), 2.0);
  EXPECT_EQ(indicators::pairwise_check(0).error(), "window period must be greater than zero");
}

}  // namespace
}  // namespace kavora::stats_test
