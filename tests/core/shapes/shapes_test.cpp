// The sizing, clamp and crossing shapes: worked values, accounting, state
// and the shared node checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/shapes/shapes.hpp"
#include "indicators/shapes/shared_averages.hpp"
#include "node_harness.hpp"
#include "runtime/any_chain.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::shapes;
using testing::same_output;

// Feeds the bars in order to a node taken by reference, so the node keeps its state afterwards and
// a caller can go on to read value(), is_ready() or save_state() from where the last bar left it.
template <class Node>
std::vector<OptD> run(Node& n, const std::vector<Snapshot>& bars) {
  std::vector<OptD> out;
  for (const auto& b : bars) out.push_back(n.update(b));
  return out;
}
// The same loop for nodes with a boolean output, where an absent result stays distinct from false.
template <class Node>
std::vector<OptB> run_bool(Node& n, const std::vector<Snapshot>& bars) {
  std::vector<OptB> out;
  for (const auto& b : bars) out.push_back(n.update(b));
  return out;
}

// ---------------------------------------------------------------- ATR risk

TEST(AtrRiskShape, WorkedValuesAndAGapBar) {
  // Bars 1-4: high 101, low 99, close 100 (true range 2); bar 5 has no
  // candle; bar 6: high 103, low 101, close 102.
  std::vector<Snapshot> bars(4, hlc(101, 99, 100));
  bars.push_back(no_candle());
  bars.push_back(hlc(103, 101, 102));
  // Risk fraction 0.02, period 3 and ATR multiple 2. The first two bars are absent because three
  // true ranges are needed to seed the ATR; the third gives 100 * (0.02 / 2) / 2 = 0.5.
  AtrRisk n = atr_risk_of(pick(), 0.02, 3, 2.0);
  const auto out = run(n, bars);
  EXPECT_EQ(out[0], std::nullopt);
  EXPECT_EQ(out[1], std::nullopt);
  EXPECT_EQ(out[2], OptD(0.5));
  EXPECT_EQ(out[3], OptD(0.5));
  EXPECT_EQ(out[4], std::nullopt);  // no candle: the ATR is not advanced
  // Bar 6 widens against bar 4's close: max(2, |103 - 100|, |101 - 100|) = 3.
  const double atr = ((-1.0 + 3.0) * 2.0 + 3.0) / 3.0;
  // The missing bar left the ATR at 2, so Wilder smoothing gives (2 * 2 + 3) / 3 = 7/3 and the
  // size is 1.02 / (7/3), about 0.437. The operations are written in the node's own order because
  // the comparison is exact.
  EXPECT_EQ(out[5], OptD((102.0 * (0.02 / 2.0)) / atr));
  // value() repeats the result of the last update, and a present result is what makes the node
  // ready here.
  EXPECT_EQ(n.value(), out[5]);
  EXPECT_TRUE(n.is_ready());
}

TEST(AtrRiskShape, TheRatioIsRoundedOnceThenTheProductThenTheQuotient) {
  // k = 0.07 / 0.3 is rounded first; a different association would round
  // differently for some of these closes.
  const std::vector<double> xs = {97.3, 101.9, 99.7, 103.1, 98.9};
  // Period 1 makes every bar size on its own true range, so each close gives a result at once and
  // there is no smoothing to wait for.
  AtrRisk n = atr_risk_of(pick(), 0.07, 1, 0.3);
  for (double x : xs) {
    const auto y = n.update(hlc(x + 0.7, x - 0.6, x));
    ASSERT_TRUE(y);
    const double k = 0.07 / 0.3;
    // The ATR is read back from the node's right operand after the update, so only the rounding of
    // the ratio, the product and the quotient is under test, not that of the true range.
    const double atr = n.rhs().value().value();
    const double want = (x * k) / atr;
    // Comparing bytes makes a difference in the last bit fail. Computing (x * 0.07) / 0.3 / atr
    // instead could miss by exactly that much.
    EXPECT_EQ(std::memcmp(&*y, &want, sizeof want), 0) << x;
  }
}

// Equal prices give a true range of 0, which would be a division by zero; the result is absent
// instead of infinite. With period 1 nothing of the zero remains, so the next bar with a range of
// 2 sizes to 0.5 straight away.
TEST(AtrRiskShape, AZeroAtrGivesNothing) {
  AtrRisk n = atr_risk_of(pick(), 0.02, 1, 2.0);
  EXPECT_EQ(n.update(at(100)), std::nullopt);
  EXPECT_EQ(n.update(at(100)), std::nullopt);
  EXPECT_EQ(n.update(hlc(101, 99, 100)), OptD((100.0 * (0.02 / 2.0)) / 2.0));
}

TEST(AtrRiskShape, ConstructionChecks) {
  struct Case {
    double risk_frac, atr_multiple;
    Count period;
    const char* message;
  };
  // The order of the checks is part of the contract: risk_frac first, then atr_multiple, then the
  // period. NaN has to be refused as well, and a plain x <= 0 test would let it through because
  // every ordered comparison with NaN is false.
  const Case cases[] = {
      {0.0, 2.0, 14, "risk_frac must be > 0"},
      {-0.01, 2.0, 14, "risk_frac must be > 0"},
      {kNaN, 2.0, 14, "risk_frac must be > 0"},
      {0.02, kNaN, 14, "atr_multiple must be > 0"},
      {0.02, 0.0, 14, "atr_multiple must be > 0"},
      {0.0, kNaN, 14, "risk_frac must be > 0"},  // both bad: the first
      {0.02, 2.0, 0, "Wilder period must be greater than zero"},
  };
  for (const auto& c : cases) {
    // The same bad input goes by two routes: the check returns the message as an error, while
    // building the shape stops with it. Both must give the same text.
    EXPECT_EQ(error_of(atr_risk_check(c.risk_frac, c.period, c.atr_multiple)), c.message);
    EXPECT_EQ(stop_of([&] { (void)atr_risk_of(pick(), c.risk_frac, c.period, c.atr_multiple); }), c.message);
  }
  EXPECT_TRUE(atr_risk_check(0.02, 14, 2.0).ok());
}

// ------------------------------------------------------- volatility target

TEST(VolTargetShape, WindowTwoOverAnUpAndDownMove) {
  // A window of two returns needs three closes, so the first two bars are absent and the third is
  // the first to size.
  VolTarget n = vol_target_of(pick(), 2, 0.2, 252.0);
  const auto out = run(n, closes({100, 110, 100}));
  EXPECT_EQ(out[0], std::nullopt);
  EXPECT_EQ(out[1], std::nullopt);
  ASSERT_TRUE(out[2]);
  const double d = std::log(110.0) - std::log(100.0);
  const double e = std::log(100.0) - std::log(110.0);
  const double m = (e + d) / 2.0;
  // The deviation divides by the window length 2, not by 2 - 1. The returns are +0.09531 and
  // -0.09531 with mean 0, so sd is 0.09531, the yearly figure is sd * sqrt(252), about 1.513, and
  // 0.2 / 1.513 is about 0.1322.
  const double sd = std::sqrt(((d - m) * (d - m) + (e - m) * (e - m)) / 2.0);
  // This equality is exact and so pins the order of operations; the two rounded literals below
  // guard against the test's formula and the node being wrong in the same way.
  EXPECT_EQ(*out[2], 0.2 / (sd * std::sqrt(252.0)));
  EXPECT_NEAR(*out[2], 0.1321875, 1e-7);
  EXPECT_NEAR(sd, 0.0953102, 1e-7);
}

TEST(VolTargetShape, AFlatCloseNeverSizes) {
  // Three returns are in the window from the fourth bar on, so the later absences come from a
  // deviation of zero and not from warming up.
  VolTarget n = vol_target_of(pick(), 3, 0.2, 252.0);
  for (const auto& y : run(n, closes({50, 50, 50, 50, 50, 50, 50}))) EXPECT_EQ(y, std::nullopt);
}

TEST(VolTargetShape, AZeroCloseSkipsTwoReturnsAndKeepsTheWindow) {
  // Window 3; bar 6 closes at 0, so bars 6 and 7 bring no return.
  const std::vector<OptD> xs = {100, 103, 99, 104, 101, 0, 98, 102, 97};
  VolTarget n = vol_target_of(pick(), 3, 0.15, 365.0);
  const auto out = run(n, closes(xs));
  // The return into bar i needs the logarithms of closes i and i - 1. A close of 0 at index 5
  // therefore spoils r(5) and r(6), and neither may enter the window.
  const auto r = [&](int i) { return std::log(*xs[i]) - std::log(*xs[i - 1]); };
  // Recomputes a window from scratch, with the returns given oldest first. The results are
  // compared within 1e-12 because statistics kept from bar to bar may round differently from a
  // fresh sum.
  const auto sized = [](std::vector<double> w) {
    const double mean = (w[2] + (w[1] + w[0])) / 3.0;
    double ss = 0;
    for (double v : w) ss += (v - mean) * (v - mean);
    return 0.15 / (std::sqrt(ss / 3.0) * std::sqrt(365.0));
  };
  // Three returns take four closes, so index 3 is the first that can size.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], std::nullopt) << i;
  ASSERT_TRUE(out[3] && out[4]);
  EXPECT_NEAR(*out[4], sized({r(2), r(3), r(4)}), 1e-12);
  // These two bars are absent even though the window still holds three good returns: a bar without
  // a new return gives no output, and it does not empty the window either.
  EXPECT_EQ(out[5], std::nullopt);
  EXPECT_EQ(out[6], std::nullopt);
  // Bar 8 (index 7): the window moves on by one return, r(7).
  ASSERT_TRUE(out[7]);
  EXPECT_NEAR(*out[7], sized({r(3), r(4), r(7)}), 1e-12);
  EXPECT_NEAR(*out[8], sized({r(4), r(7), r(8)}), 1e-12);
}

TEST(VolTargetShape, ConstructionChecks) {
  struct Case {
    Count window;
    double target, bars_per_year;
    const char* message;
  };
  // The target is checked before bars_per_year, as the row with both at zero shows, and the row
  // with a zero window has valid values elsewhere so that the window's own message comes through.
  const Case cases[] = {
      {20, -0.1, 252, "target_annualized_vol must be > 0"},
      {20, kNaN, 252, "target_annualized_vol must be > 0"},
      {20, 0.2, 0, "bars_per_year must be > 0"},
      {20, 0.0, 0, "target_annualized_vol must be > 0"},
      {0, 0.2, 252, "window period must be greater than zero"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(vol_target_check(c.window, c.target, c.bars_per_year)), c.message);
    EXPECT_EQ(stop_of([&] { (void)vol_target_of(pick(), c.window, c.target, c.bars_per_year); }), c.message);
  }
}

// ------------------------------------------------------------------- clamp

TEST(ClampShape, HoldsTheSourceInsideTheBounds) {
  struct Case {
    double source, lower, upper;
    double want;
  };
  // The results agree with taking source > lower ? source : lower, then that < upper ? that :
  // upper. Crossed bounds therefore give the upper one: 0.5 in [2, 1] rises to 2 and is cut to 1.
  // A NaN source falls to the lower bound, a NaN lower bound ends at the upper, and a NaN upper
  // bound comes out as NaN.
  const Case cases[] = {
      {0.5, 0, 1, 0.5}, {1.5, 0, 1, 1.0}, {-0.5, 0, 1, 0.0},   {kNaN, 0, 1, 0.0},
      {0.5, 2, 1, 1.0}, {-3, 2, 1, 1.0},  {0.5, kNaN, 1, 1.0}, {0.5, 0, kNaN, kNaN},
  };
  for (const auto& c : cases) {
    Clamp n = clamp_of(constant(c.source), constant(c.lower), constant(c.upper));
    const auto y = n.update(at(1));
    // Even a NaN result is a present value; absence is kept for bars where an operand has none.
    ASSERT_TRUE(y);
    // A plain equality would fail on the last row, since NaN is not equal to itself.
    EXPECT_TRUE(testing::same_value(*y, c.want)) << c.source << " in [" << c.lower << ", " << c.upper << "]";
  }
  // An absent operand makes the bar absent.
  Clamp n = clamp_of(close(), constant(0), constant(1));
  // The constants still have values on this bar, so the missing close alone makes it absent. The
  // next bar answers normally because nothing from the gap is remembered.
  EXPECT_EQ(n.update(no_candle()), std::nullopt);
  EXPECT_EQ(n.update(at(0.25)), OptD(0.25));
}

// --------------------------------------------------------------- crossings

TEST(CrossingShape, AboveAndBelowAConstant) {
  // Against 2.5 the "above" comparison runs false, false, true, false, true. A cross is a true
  // comparison that differs from the one before it, so bars 3 and 5 cross upward and bar 4
  // downward. Bar 1 has nothing to compare with and is absent.
  const auto bars = closes({1, 2, 3, 2, 3});
  CrossesAbove up = crosses_above_of(close(), constant(2.5));
  CrossesBelow down = crosses_below_of(close(), constant(2.5));
  EXPECT_EQ(run_bool(up, bars), (std::vector<OptB>{A, F, T, F, T}));
  EXPECT_EQ(run_bool(down, bars), (std::vector<OptB>{A, F, F, T, F}));

  auto chain = runtime::erase(crosses_above_of(close(), constant(2.5)));
  // Filled with -1, which is none of the three encodings, so a slot that was not written would
  // show. In the flat form absent becomes NaN, false 0 and true 1.
  std::vector<double> flat(bars.size(), -1.0);
  chain.update_slice_flat(bars, flat);
  EXPECT_TRUE(std::isnan(flat[0]));
  EXPECT_EQ(flat[1], 0.0);
  EXPECT_EQ(flat[2], 1.0);
  EXPECT_EQ(flat[3], 0.0);
  EXPECT_EQ(flat[4], 1.0);
}

TEST(CrossingShape, WithinTheBandIsNoCross) {
  CrossesAbove up = crosses_above_of(close(), constant(2.5));
  // The relative tolerance of 1e-9 makes a band of about 2.5e-9 around 2.5. An excess of 1e-10
  // lies inside it and counts as equal, while 3e-9 lies outside and crosses.
  EXPECT_EQ(run_bool(up, closes({2, 2.5 + 1e-10, 2.5 + 3e-9})), (std::vector<OptB>{A, F, T}));
}

TEST(CrossingShape, AnAbsentBarAndTheOneAfterAreAbsent) {
  CrossesAbove up = crosses_above_of(close(), constant(2.5));
  // Bar 3 has no close. Bar 4 has a comparison again but no previous one, so it is absent too, and
  // bar 5 is the first that can report a cross.
  EXPECT_EQ(run_bool(up, closes({1, 2, std::nullopt, 2, 3, 2, 3})), (std::vector<OptB>{A, F, A, A, T, F, T}));
  // The Change forgot the comparison before the gap: bar 5 compares with bar 4.
  CrossesAbove up2 = crosses_above_of(close(), constant(2.5));
  // A close that is already above when the comparisons start again is no cross: the bar after the
  // gap is absent and the next finds no change.
  EXPECT_EQ(run_bool(up2, closes({3, std::nullopt, 3, 3})), (std::vector<OptB>{A, A, A, F}));
}

TEST(CrossingShape, BothComparisonsAreSeparateObjects) {
  CrossesAbove up = crosses_above_of(close(), high());
  // The comparison on the left of the And and the one inside the Change each own their operand
  // chains. With a common chain, driving both comparisons would advance an operand twice for one
  // bar.
  EXPECT_NE(up.lhs().lhs().get(), up.rhs().inner().lhs().get());
  EXPECT_NE(up.lhs().rhs().get(), up.rhs().inner().rhs().get());
  EXPECT_EQ(up.lhs().op().tol.abs, 1e-12);
  EXPECT_EQ(up.rhs().inner().op().tol.rel, 1e-9);
}

// The crossing advances one comparison while both are known equal, and two
// averages over one held field leaf (a document's `!sma` over `!close`) read
// the bar's field once; either way the shape gives what the plain tree
// And(Op(a, b), Change(Op(a', b'))) gives, outputs and saved states bar by
// bar, through gaps, NaN closes, bars searched for a symbol, a load of two
// different comparison states (then both are driven), one of equal states
// again, a failed load, a stop, a reset and a copy.
TEST(CrossingShape, AveragesOverOneFieldRunAsThePlainTree) {
  using market::Selector;
  // These helpers return fresh chains on each call, so no two trees start out with a common leaf
  // or average.
  const auto held = [](CandleFieldId id, Pick p) { return field_chain(id, std::move(p)); };
  const auto sma = [](SnapReal src, Count p) { return runtime::erase(Sma<Snapshot>(std::move(src), p)); };
  const auto close_of = [&](Pick p) { return held(CandleFieldId::Close, std::move(p)); };
  std::vector<Snapshot> gappy = walk(60, 7);
  // Index 20 falls in the stretch from 15 to 25, where the two comparisons are driven with
  // different states, so the NaN also passes through that mode.
  gappy[20] = at(kNaN);
  std::vector<Snapshot> named;
  // A has no price at indexes 4, 13, 22 and 31, while B is always priced and far from A's level,
  // so reading the wrong series would change the averages.
  for (int i = 0; i < 40; ++i)
    named.push_back(symbols({{"B", 50.0 + i}, {"A", i % 9 == 4 ? OptD() : OptD(100.0 + std::sin(i * 0.6) * 4)}}));
  std::vector<Snapshot> unnamed = walk(40, 9);
  std::vector<Snapshot> short_walk = walk(40, 7);
  // The operands are factories because the shape and each plain tree need chains of their own. The
  // flag once is the expected reads_field_once(): true where both averages hold a leaf of the same
  // field and the same pick, and false for differing fields, differing picks or leaves that are
  // not held.
  struct Case {
    const char* name;
    std::function<SnapReal()> lhs, rhs;
    const std::vector<Snapshot>* bars;
    bool once;
  };
  const Pick a = Pick::matching(Selector::by_symbol(market::symbol("A")));
  const Pick root_a = Pick::from_root(Selector::by_symbol(market::symbol("A")));
  const std::vector<Case> cases = {
      {"close, gaps and a NaN", [&] { return sma(close_of(Pick()), 3); }, [&] { return sma(close_of(Pick()), 8); },
       &gappy, true},
      {"a named symbol", [&] { return sma(close_of(a), 2); }, [&] { return sma(close_of(a), 5); }, &named, true},
      {"the root's symbol on unnamed bars", [&] { return sma(close_of(root_a), 4); },
       [&] { return sma(close_of(root_a), 2); }, &unnamed, true},
      {"close against high", [&] { return sma(close_of(Pick()), 3); },
       [&] { return sma(held(CandleFieldId::High, Pick()), 8); }, &gappy, false},
      {"two picks", [&] { return sma(close_of(Pick()), 3); }, [&] { return sma(close_of(root_a), 8); }, &unnamed,
       false},
      // The field of a boxed pick is taken out of its box and held.
      {"a boxed pick", [&] { return sma(close(), 3); }, [&] { return sma(close(), 8); }, &gappy, true},
      {"a leaf not held", [&] { return sma(unheld_close(), 3); }, [&] { return sma(unheld_close(), 8); }, &gappy,
       false},
      {"a leaf not held, short windows", [&] { return sma(unheld_close(), 2); }, [&] { return sma(unheld_close(), 4); },
       &short_walk, false},
  };
  // Compares one shape with a tree assembled from the separate nodes. The op argument only
  // supplies the type; the tree's comparison gets its tolerance when it is built.
  const auto check = [&](auto shape, auto op, const Case& c) {
    using Op = decltype(op);
    using Compare = CrossingCompare<Op>;
    using Plain = Combine<Compare, Change<Compare>, AndOp>;
    // The copy has to be taken before cmp is moved into the Change. The And then holds two
    // comparisons with equal starting states and no common storage.
    const auto make_plain = [&] {
      Compare cmp(c.lhs(), c.rhs(), Op{Tolerance::defaults()});
      Compare copy = cmp;
      return Plain(std::move(copy), Change<Compare>(std::move(cmp)));
    };
    const auto& bars = *c.bars;
    // What the averages' leaves hold (not saved, but what they would yield).
    const auto leaves = [](const Compare& cmp) {
      // The leaf's value is absent from the saved state, so it is read through the erased chain.
      // The cast to a reference throws std::bad_cast if a side is not an average of this type.
      std::vector<OptD> out;
      for (const SnapReal* side : {&cmp.lhs(), &cmp.rhs()})
        out.push_back(dynamic_cast<const runtime::Erased<Sma<Snapshot>>&>(**side).node().source().value());
      return out;
    };
    // Drives both over the bars from from up to but not including to. A failed ASSERT returns from
    // this lambda only, so the steps after the call still run and may fail as a consequence.
    const auto same = [&](auto& s, Plain& p, std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        ASSERT_EQ(s.update(bars[i]), p.update(bars[i])) << i;
        // Outputs can agree while the state has drifted apart, above all during warm-up when both
        // are absent, so the whole state is compared on each bar.
        ASSERT_TRUE(json::strict_equal(s.save_state(), p.save_state())) << i;
        const auto ls = leaves(s.rhs().inner()), lp = leaves(p.rhs().inner());
        for (std::size_t k = 0; k < 2; ++k) ASSERT_TRUE(same_output(ls[k], lp[k])) << i << " " << k;
      }
    };
    EXPECT_EQ(shape.reads_field_once(), c.once);
    Plain plain = make_plain();
    same(shape, plain, 0, 15);
    // A second tree stopped after 5 bars supplies an older state for the left comparison, while
    // the right one stands at 15. One comparison can then no longer stand in for both.
    Plain early = make_plain();
    for (std::size_t i = 0; i < 5; ++i) early.update(bars[i]);
    Json mixed = plain.save_state();
    mixed["lhs"] = early.save_state()["lhs"];
    ASSERT_TRUE(shape.load_state(reparse(mixed)).ok());
    ASSERT_TRUE(plain.load_state(reparse(mixed)).ok());
    same(shape, plain, 15, 25);
    // Equal states again: one comparison advanced, the field read once.
    Json equal = plain.save_state();
    // Copying the inner comparison over the left one makes the two states equal, which allows a
    // single comparison to be advanced again.
    equal["lhs"] = equal["rhs"]["inner"];
    ASSERT_TRUE(shape.load_state(reparse(equal)).ok());
    ASSERT_TRUE(plain.load_state(reparse(equal)).ok());
    same(shape, plain, 25, 30);
    // A failed load leaves both sides as the plain tree's.
    Json broken = plain.save_state();
    // The number stands where a boolean is expected, and it sits behind the left operand's fields,
    // so the load can fail after some of the state has been read. The shape must end up as the
    // plain tree does.
    broken["rhs"]["prev"] = 1;
    EXPECT_FALSE(shape.load_state(broken).ok());
    EXPECT_FALSE(plain.load_state(broken).ok());
    same(shape, plain, 30, 34);
    // The copy runs to the last bar before the original goes on from index 34. State held in
    // common would put the original far ahead of its plain tree.
    auto copy = shape;
    EXPECT_EQ(copy.reads_field_once(), c.once);
    Plain plain_copy = plain;
    same(copy, plain_copy, 34, bars.size());
    same(shape, plain, 34, 38);
    shape.reset();
    plain.reset();
    // A full replay from the first bar shows that the reset left nothing of the loads or of the
    // failed load behind.
    same(shape, plain, 0, bars.size());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(crosses_above_of(c.lhs(), c.rhs()), GtOp{}, c);
    check(crosses_below_of(c.lhs(), c.rhs()), LtOp{}, c);
  }

  // A bar of two priced series stops the pick of the sole series before
  // anything moves, as in the plain tree.
  using Compare = CrossingCompare<GtOp>;
  Compare cmp(sma(close_of(Pick()), 2), sma(close_of(Pick()), 3), GtOp{Tolerance::defaults()});
  Compare cmp_copy = cmp;
  Combine<Compare, Change<Compare>, AndOp> plain(std::move(cmp_copy), Change<Compare>(std::move(cmp)));
  CrossesAbove shape = crosses_above_of(sma(close_of(Pick()), 2), sma(close_of(Pick()), 3));
  ASSERT_TRUE(shape.reads_field_once());
  // Six bars first, so that the stop meets averages of 2 and 3 bars that already have values.
  for (std::size_t i = 0; i < 6; ++i) ASSERT_EQ(shape.update(gappy[i]), plain.update(gappy[i]));
  const Snapshot two = symbols({{"A", 1.0}, {"B", 2.0}});
  const std::string message = stop_of([&] { plain.update(two); });
  // Without this check, two runs that both went through without stopping would compare equal in
  // the next line.
  EXPECT_NE(message, "<no stop>");
  EXPECT_EQ(stop_of([&] { shape.update(two); }), message);
  // Comparing the states after the stop shows that no operand moved before the pick was refused,
  // and the bars that follow show that both can go on.
  EXPECT_TRUE(json::strict_equal(shape.save_state(), plain.save_state()));
  for (std::size_t i = 6; i < 12; ++i) ASSERT_EQ(shape.update(gappy[i]), plain.update(gappy[i]));
}

// Two crossings over equal averages hold them once; each gives its own plain
// tree's outputs and saved states bar by bar, updated in turn, through
// resets and loads of both or of one alone (then the other goes on with the
// averages as they were), a failed load and a copy driven apart.
TEST(CrossingShape, TwoCrossingsHoldEqualAveragesOnce) {
  using BoolChain = runtime::Chain<Snapshot, bool>;
  const auto sma = [](Count p) { return runtime::erase(Sma<Snapshot>(field_chain(CandleFieldId::Close, Pick()), p)); };
  std::vector<Snapshot> bars = walk(80, 11);
  bars[30] = at(kNaN);
  bars[31] = at(-0.0);
  using UpCompare = CrossingCompare<GtOp>;
  using DownCompare = CrossingCompare<LtOp>;
  using UpPlain = Combine<UpCompare, Change<UpCompare>, AndOp>;
  using DownPlain = Combine<DownCompare, Change<DownCompare>, AndOp>;
  // Builds the reference tree for either direction with averages of its own, again copying the
  // comparison before the original is moved.
  const auto plain_of = [&](auto op) {
    using Compare = CrossingCompare<decltype(op)>;
    Compare c(sma(3), sma(7), decltype(op){Tolerance::defaults()});
    Compare copy = c;
    return Combine<Compare, Change<Compare>, AndOp>(std::move(copy), Change<Compare>(std::move(c)));
  };
  BoolChain up = runtime::erase(crosses_above_of(sma(3), sma(7)));
  BoolChain down = runtime::erase(crosses_below_of(sma(3), sma(7)));
  UpPlain up_plain = plain_of(GtOp{});
  DownPlain down_plain = plain_of(LtOp{});
  // The pointer cast gives null for a chain of the other type, and the reference cast then throws
  // if the chain is neither kind of crossing.
  const auto shares = [](const BoolChain& c) {
    if (const auto* a = dynamic_cast<const runtime::Erased<CrossesAbove>*>(c.get())) return a->node().shares_averages();
    return dynamic_cast<const runtime::Erased<CrossesBelow>&>(*c).node().shares_averages();
  };
  // The lambda refers to the chain variables themselves, so it also follows the new pairs assigned
  // to them further down. Both crossings take each bar before either takes the next, as holders of
  // one cell must be able to do.
  const auto same = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      ASSERT_EQ(up.update(bars[i]), up_plain.update(bars[i])) << i;
      ASSERT_EQ(down.update(bars[i]), down_plain.update(bars[i])) << i;
      ASSERT_TRUE(json::strict_equal(up.save_state(), up_plain.save_state())) << i;
      ASSERT_TRUE(json::strict_equal(down.save_state(), down_plain.save_state())) << i;
    }
  };

  // Refused: other periods, the averages the other way round, another state.
  {
    // Each candidate misses one condition: a period of 8 against 7, operands in the other order,
    // one bar of extra state, and a constant where an average is needed. The pair tested
    // afterwards starts from its initial state, so a refusal must leave up unchanged.
    BoolChain other = runtime::erase(crosses_below_of(sma(3), sma(8)));
    BoolChain swapped = runtime::erase(crosses_below_of(sma(7), sma(3)));
    BoolChain ahead = runtime::erase(crosses_below_of(sma(3), sma(7)));
    ahead.update(bars[0]);
    BoolChain level = runtime::erase(crosses_below_of(sma(3), constant(100)));
    for (BoolChain* c : {&other, &swapped, &ahead, &level}) EXPECT_FALSE(share_crossing_averages(up, *c));
  }
  ASSERT_TRUE(share_crossing_averages(up, down));
  EXPECT_TRUE(shares(up));
  // A pair that is already joined is refused, so false here does not mean that the averages are
  // apart.
  EXPECT_FALSE(share_crossing_averages(up, down));  // once only
  same(0, 20);

  // Both reset: one cell again.
  up.reset();
  down.reset();
  up_plain.reset();
  down_plain.reset();
  EXPECT_TRUE(shares(up) && shares(down));
  same(0, 25);

  // Both loaded with equal averages (from states saved apart): one cell.
  const Json up_saved = up.save_state(), down_saved = down.save_state();
  // Moves both past the saved point so that the loads have something to undo. The loaded states
  // then go on at index 30 without bars 25 to 29, which is harmless because the plain trees skip
  // the same bars.
  same(25, 30);
  ASSERT_TRUE(up.load_state(reparse(up_saved)).ok());
  ASSERT_TRUE(up_plain.load_state(reparse(up_saved)).ok());
  Json down_like = down_saved;
  // Both comparisons in down's state receive the averages saved by up, which makes the two loads
  // agree while down keeps its own previous comparison.
  down_like["lhs"] = up_saved["lhs"];
  down_like["rhs"]["inner"] = up_saved["lhs"];
  ASSERT_TRUE(down.load_state(reparse(down_like)).ok());
  ASSERT_TRUE(down_plain.load_state(reparse(down_like)).ok());
  EXPECT_TRUE(shares(up) && shares(down));
  same(30, 40);

  // One reset alone: the other goes on with the averages as they were.
  down.reset();
  down_plain.reset();
  // The averages now stand at different points, one in mid-run and one empty, so a common cell
  // could not serve both and neither may report sharing.
  EXPECT_FALSE(shares(up) || shares(down));
  same(40, 45);
  // Apart, a reset of both leaves them apart.
  up.reset();
  down.reset();
  up_plain.reset();
  down_plain.reset();
  // Equal states alone do not join the two again; after a split that takes another call to
  // share_crossing_averages.
  same(0, 10);

  // In a fresh pair, one loaded alone, then a copy of the other driven apart.
  const auto fresh_pair = [&] {
    // Assigns to the same variables, which same captured by reference, and renews the plain trees
    // with them so that all four start empty.
    up = runtime::erase(crosses_above_of(sma(3), sma(7)));
    down = runtime::erase(crosses_below_of(sma(3), sma(7)));
    up_plain = plain_of(GtOp{});
    down_plain = plain_of(LtOp{});
    ASSERT_TRUE(share_crossing_averages(up, down));
  };
  fresh_pair();
  same(0, 45);
  // The saved state comes from after 25 bars while down stands at 45. Loading up must not pull the
  // averages back under down.
  ASSERT_TRUE(up.load_state(reparse(up_saved)).ok());
  ASSERT_TRUE(up_plain.load_state(reparse(up_saved)).ok());
  EXPECT_FALSE(shares(up) || shares(down));
  same(40, 55);
  BoolChain down_copy = down;
  DownPlain down_copy_plain = down_plain;
  // The copy goes ahead over indexes 55 to 59 first. The original then covers the same bars, which
  // would fail if the copy had advanced it.
  for (std::size_t i = 55; i < 60; ++i) ASSERT_EQ(down_copy.update(bars[i]), down_copy_plain.update(bars[i])) << i;
  same(55, 62);

  // A load that fails part way, into one of a fresh pair, leaves each as
  // its plain tree.
  fresh_pair();
  // The failing load comes while the two still share, so it tests the partner as well: down must
  // go on as if nothing had happened.
  same(0, 62);
  Json broken = up_plain.save_state();
  broken["rhs"]["prev"] = 1;
  EXPECT_FALSE(up.load_state(broken).ok());
  EXPECT_FALSE(up_plain.load_state(broken).ok());
  same(62, bars.size());
}

// Saves and copies are const: several threads may take them at once from a
// pair that holds its averages in one cell, each seeing the plain tree's.
TEST(CrossingShape, ConstReadsOfASharingPairFromSeveralThreads) {
  using BoolChain = runtime::Chain<Snapshot, bool>;
  const auto sma = [](Count p) { return runtime::erase(Sma<Snapshot>(field_chain(CandleFieldId::Close, Pick()), p)); };
  const std::vector<Snapshot> bars = walk(60, 5);
  BoolChain up = runtime::erase(crosses_above_of(sma(3), sma(7)));
  BoolChain down = runtime::erase(crosses_below_of(sma(3), sma(7)));
  // A crossing that never joins a pair gives the reference states.
  BoolChain up_alone = runtime::erase(crosses_above_of(sma(3), sma(7)));
  ASSERT_TRUE(share_crossing_averages(up, down));
  for (std::size_t i = 0; i < 40; ++i) {
    up.update(bars[i]);
    down.update(bars[i]);
    up_alone.update(bars[i]);
  }
  const std::string expected = up_alone.save_state().dump();
  // Both vectors have their full size before the threads start. Each thread writes only its own
  // element, so there is no reallocation and no need for a lock.
  std::vector<std::string> saved(8), continued(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < saved.size(); ++t) {
    // The index is captured by value because the loop variable changes, and ends, while the
    // threads run.
    threads.emplace_back([&, t] {
      // Odd threads save the chain itself and even ones a temporary copy, so saving and copying
      // overlap. The 50 rounds make the overlap more likely.
      for (int k = 0; k < 50; ++k) saved[t] = (t % 2 ? up.save_state() : BoolChain(up).save_state()).dump();
      // update() changes state, so each thread drives a copy of its own; up itself is only read
      // while the threads run.
      BoolChain copy = up;
      for (std::size_t i = 40; i < bars.size(); ++i) copy.update(bars[i]);
      continued[t] = copy.save_state().dump();
    });
  }
  // All writes to the two vectors must be finished before they are read below. The expected string
  // was taken before the threads began, and up_alone is not touched by them.
  for (auto& th : threads) th.join();
  for (std::size_t i = 40; i < bars.size(); ++i) up_alone.update(bars[i]);
  for (std::size_t t = 0; t < saved.size(); ++t) {
    EXPECT_EQ(saved[t], expected) << t;
    EXPECT_EQ(continued[t], up_alone.save_state().dump()) << t;
  }
}

// -------------------------------------------------------------- accounting

TEST(ShapeAccounting, ClosedForms) {
  struct Case {
    const char* name;
    Count warm, unstable, stable;
    Count want_warm, want_unstable, want_stable;
  };
  // Reads the three counts from the node while it exists and stores only numbers, so the shapes
  // can be temporaries.
  const auto counts = [](const auto& n, const char* name, Count w, Count u, Count s) {
    return Case{name, n.warm_up_bars(), n.unstable_bars(), runtime::stable_bars_of(n), w, u, s};
  };
  const Count kMax = ~Count(0);
  // In every row warm plus unstable equals stable. A source that warms for 5 bars puts an ATR of
  // 14 at 5 + 13 = 18 and adds its own 2 unstable bars to the 94. The volatility target needs one
  // close more than its window, hence 21 for 20. A crossing adds one bar to its slower operand, 3
  // + 1 = 4. In the saturating row the sum stays at kMax and the unstable count drops to 0.
  const Case cases[] = {
      counts(atr_risk_of(counted(0, 0), 0.02, 14, 2.0), "atr_risk p14", 14, 94, 108),
      counts(atr_risk_of(counted(0, 0), 0.02, 3, 2.0), "atr_risk p3", 3, 18, 21),
      counts(atr_risk_of(counted(0, 0), 0.02, 1, 2.0), "atr_risk p1", 1, 0, 1),
      counts(atr_risk_of(counted(5, 2), 0.02, 14, 2.0), "atr_risk w5 u2", 18, 96, 114),
      counts(atr_risk_of(counted(kMax, 0), 0.02, 14, 2.0), "atr_risk saturating", kMax, 0, kMax),
      counts(vol_target_of(counted(0, 0), 20, 0.2, 252), "vol_target N20", 21, 0, 21),
      counts(vol_target_of(counted(4, 3), 20, 0.2, 252), "vol_target w4 u3", 24, 3, 27),
      counts(clamp_of(constant(1), constant(0), constant(2)), "clamp of constants", 0, 0, 0),
      counts(clamp_of(runtime::erase(atr_risk_of(pick(), 0.02, 3, 2.0)), close(), constant(2)), "clamp", 3, 18, 21),
      counts(crosses_above_of(close(), constant(2.5)), "crossing", 2, 0, 2),
      counts(crosses_below_of(close(), close()), "crossing of two closes", 2, 0, 2),
      counts(crosses_above_of(runtime::erase(atr_risk_of(pick(), 0.02, 3, 2.0)), constant(1)), "crossing of atr_risk",
             4, 18, 22),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.warm, c.want_warm) << c.name;
    EXPECT_EQ(c.unstable, c.want_unstable) << c.name;
    EXPECT_EQ(c.stable, c.want_stable) << c.name;
  }
}

// ------------------------------------------------------------------- state

TEST(ShapeState, SavedForms) {
  const auto bars = closes({100, 101, 99});
  AtrRisk atr = atr_risk_of(pick(), 0.02, 2, 2.0);
  run(atr, bars);
  const Json a = atr.save_state();
  // The pick's place in the source is null, as is the constant's: neither has anything to carry
  // from bar to bar.
  EXPECT_EQ(json::compact(a["lhs"]), R"({"lhs":{"source":null},"rhs":null})");
  // The last true range is |99 - 101| = 2, measured from the previous close because the bar has no
  // range of its own.
  EXPECT_EQ(json::compact(a["rhs"]["true_range"]), R"({"prev_close":99.0,"source":{"source":null},"value":2.0})");
  EXPECT_TRUE(a["rhs"]["state"].is_object());
  // The true ranges are 0, 1 and 2. The first two seed the ATR at 0.5, and the third gives (0.5 *
  // 1 + 2) / 2 = 1.25.
  EXPECT_EQ(a["rhs"]["value"], Json(1.25));

  VolTarget vol = vol_target_of(pick(), 2, 0.2, 252);
  run(vol, bars);
  const Json v = vol.save_state();
  EXPECT_TRUE(v["lhs"].is_null());
  EXPECT_TRUE(v["rhs"]["rhs"].is_null());
  // The path leads through the deviation to its source, the lookback over the logarithm. A return
  // needs only the logarithm one bar back, so the period is 1 and the buffer holds a single entry.
  const Json& lookback = v["rhs"]["lhs"]["source"];
  EXPECT_EQ(lookback["period"], Json(1));
  EXPECT_EQ(lookback["buffer"].size(), 1u);
  EXPECT_EQ(json::compact(lookback["source"]["base"]), "2.718281828459045");
  EXPECT_EQ(json::compact(lookback["source"]["source"]), R"({"source":null})");
  EXPECT_TRUE(v["rhs"]["lhs"]["stats"].is_object());

  Clamp clamp = clamp_of(close(), constant(0), constant(1));
  // The clamp is two nested pairs, with the source and one bound inside and the other bound
  // outside. The constants save as null and keep their place.
  EXPECT_EQ(json::compact(clamp.save_state()), R"({"lhs":{"lhs":{"source":null},"rhs":null},"rhs":null})");

  CrossesAbove up = crosses_above_of(close(), constant(2.5));
  run_bool(up, closes({1, 3}));
  // The closes 1 and 3 compare as false, then true. The Change keeps the latest comparison in prev
  // and the answer that it changed in value; the And's own result is not saved.
  EXPECT_EQ(json::compact(up.save_state()),
            R"({"lhs":{"lhs":{"source":null},"rhs":null},)"
            R"("rhs":{"inner":{"lhs":{"source":null},"rhs":null},"prev":true,"value":true}})");
}

TEST(ShapeState, LoadErrors) {
  const std::string not_object_null = "expected a state object, got null";
  AtrRisk atr = atr_risk_of(pick(), 0.02, 3, 2.0);
  VolTarget vol = vol_target_of(pick(), 2, 0.2, 252);
  Clamp clamp = clamp_of(close(), constant(0), constant(1));
  CrossesAbove up = crosses_above_of(close(), constant(2.5));
  const Json empty = Json::object();

  EXPECT_EQ(error_of(atr.load_state(empty)), "field `lhs` > " + not_object_null);
  EXPECT_EQ(error_of(clamp.load_state(empty)), "field `lhs` > " + not_object_null);
  EXPECT_EQ(error_of(up.load_state(empty)), "field `lhs` > " + not_object_null);
  // The volatility target passes its first operand because a constant accepts null, which is how a
  // missing field reads, so the error names the second operand.
  EXPECT_EQ(error_of(vol.load_state(empty)), "field `rhs` > " + not_object_null);
  // A state that is not an object at all is refused at the top, before any field name can be put
  // in front of the message.
  EXPECT_EQ(error_of(atr.load_state(Json(3))), "expected a state object, got 3");

  // A crossing whose prev is a number.
  Json cross = up.save_state();
  cross["rhs"]["prev"] = 1;
  const std::string prev_error = error_of(up.load_state(cross));
  // rfind with position 0 is a test for a prefix. The end of the message is left open except that
  // it must mention the expected type.
  EXPECT_EQ(prev_error.rfind("field `rhs` > field `prev`: ", 0), 0u) << prev_error;
  EXPECT_NE(prev_error.find("bool"), std::string::npos) << prev_error;

  // The volatility target's lookback saved at period 2: one prefix per level.
  Json v = vol.save_state();
  v["rhs"]["lhs"]["source"]["period"] = 2;
  EXPECT_EQ(error_of(vol.load_state(v)),
            "field `rhs` > field `lhs` > field `source` > field `period`: state was saved with 2 but this run is "
            "configured with 1" +
                kResumeTail);
  // A fresh save drops the altered period, so that the base is the only mismatch and its error is
  // the one reported.
  v = vol.save_state();
  v["rhs"]["lhs"]["source"]["source"]["base"] = 10.0;
  EXPECT_EQ(error_of(vol.load_state(v)),
            "field `rhs` > field `lhs` > field `source` > field `source` > field `base`: state was saved with 10.0 "
            "but this run is configured with 2.718281828459045" +
                kResumeTail);

  // The ATR's inner fields.
  Json a = atr.save_state();
  // A string where a number belongs, and below it a null where the smoothing state must be an
  // object: each error has to name the full path down to the field.
  a["rhs"]["true_range"]["prev_close"] = "x";
  EXPECT_EQ(error_of(atr.load_state(a)).rfind("field `rhs` > field `true_range` > field `prev_close`: ", 0), 0u);
  a = atr.save_state();
  a["rhs"]["state"] = nullptr;
  EXPECT_EQ(error_of(atr.load_state(a)).rfind("field `rhs` > field `state`: ", 0), 0u);
}

TEST(ShapeState, ResumedShapesContinueAsUninterrupted) {
  // Every cut of a run with gaps, through the shared harness below; here the
  // value is absent until the first bar after the load, then as before.
  const auto bars = walk(30, 7);
  AtrRisk whole = atr_risk_of(pick(), 0.02, 5, 1.5);
  const auto ref = run(whole, bars);
  AtrRisk first = atr_risk_of(pick(), 0.02, 5, 1.5);
  for (int i = 0; i < 12; ++i) first.update(bars[i]);
  AtrRisk second = atr_risk_of(pick(), 0.02, 5, 1.5);
  // The second node has the same settings as the first but has seen no bars, so all it knows comes
  // from the saved state.
  ASSERT_TRUE(second.load_state(reparse(first.save_state())).ok());
  // The saved form holds the operands' states and not the shape's last output, so the node is not
  // ready until it takes a bar, even with the ATR already warm.
  EXPECT_FALSE(second.is_ready());
  for (std::size_t i = 12; i < bars.size(); ++i) ASSERT_TRUE(same_output(second.update(bars[i]), ref[i])) << i;
}

TEST(ShapeCopy, ACopyIsIndependent) {
  const auto bars = walk(20);
  auto a = runtime::erase(crosses_above_of(close(), high()));
  auto v = runtime::erase(vol_target_of(pick(), 4, 0.2, 252));
  for (int i = 0; i < 10; ++i) {
    a.update(bars[i]);
    v.update(bars[i]);
  }
  auto a2 = a;
  auto v2 = v;
  for (int i = 10; i < 20; ++i) {
    // Each side takes the bar once. If the copies shared state, it would advance twice per bar and
    // the results would soon part.
    ASSERT_EQ(a2.update(bars[i]), a.update(bars[i]));
    ASSERT_TRUE(same_output(v2.update(bars[i]), v.update(bars[i])));
  }
  // Driving the copy alone leaves the original where it was.
  const Json before = v.save_state();
  v2.update(bars[3]);
  EXPECT_TRUE(json::strict_equal(v.save_state(), before));
}

TEST(ShapeChains, ErasedAsDocumentChains) {
  // The kind follows from the node's output type: a number gives Real, an optional boolean gives
  // Bool. The erased chain still reports the accounting, here 14 + 94 = 108.
  auto real = runtime::chain::any(atr_risk_of(pick(), 0.02, 14, 2.0));
  EXPECT_EQ(real.kind(), runtime::ChainKind::Real);
  EXPECT_EQ(real.stable_bars(), 108u);
  EXPECT_EQ(runtime::chain::any(crosses_below_of(close(), constant(1))).kind(), runtime::ChainKind::Bool);
}

// ------------------------------------------------------------ node harness

TEST(ShapeHarness, EveryShape) {
  const auto bars = walk(60);
  const auto gappy = walk(60, 9);
  // A bar without data does not advance the node, so on the gappy bars the first value can come
  // later than the warm-up count says.
  const testing::HarnessOptions gaps{.check_first_value = false};
  // The harness gets a factory instead of a node, so it can build as many fresh instances as its
  // checks need.
  testing::check_node([] { return atr_risk_of(pick(), 0.02, 14, 2.0); }, bars);
  testing::check_node([] { return atr_risk_of(pick(), 0.02, 3, 2.0); }, gappy, gaps);
  testing::check_node([] { return vol_target_of(pick(), 20, 0.2, 252.0); }, bars);
  testing::check_node([] { return vol_target_of(pick(), 5, 0.1, 365.0); }, gappy, gaps);
  testing::check_node([] { return clamp_of(close(), high(), constant(104)); }, bars);
  testing::check_node([] { return clamp_of(close(), constant(101), constant(104)); }, gappy, gaps);
  testing::check_node([] { return crosses_above_of(close(), constant(103)); }, bars);
  testing::check_node([] { return crosses_below_of(close(), constant(103)); }, gappy, gaps);
  // Here both operands move with the bar, unlike the crossings of a constant above.
  testing::check_node([] { return crosses_above_of(high(), close()); }, bars);
}

}  // namespace
}  // namespace kavora::indicators
