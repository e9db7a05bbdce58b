/*
 * Checks two nodes that rank values in a rolling window: one reads the value at a given fraction
 * of the sorted window, the other gives the share of the window not above the newest value. Both
 * keep the values in arrival order, to know which one leaves next, and in sorted order, to find
 * positions. The tests run both over every root, compare them with worked values, and check
 * construction, accounting and loading. A load restores the source and the window before it
 * compares the fraction, so a refused fraction leaves those two changed.
 */
#include "indicators/stats/percentile.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "indicators/leaves/bar_field.hpp"
#include "node_harness.hpp"

namespace kavora::stats_test {
namespace {

using indicators::Percentile;
using indicators::PercentileRank;

template <class In>
class PercentileRoots : public ::testing::Test {};
TYPED_TEST_SUITE(PercentileRoots, RealRoots);

TYPED_TEST(PercentileRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto plain = walk_bars<In>(60);
  const auto gappy = walk_bars<In>(60, 5);
  // With a gap every fifth bar, period 25 gives its first output on bar 31 instead of bar 25, so
  // the gappy runs skip that check. The fractions include both ends, where the position falls on
  // the first or the last sorted value.
  for (Count period : {1, 4, 25}) {
    for (double pct : {0.0, 0.3, 0.5, 1.0}) {
      testing::check_node([&] { return Percentile<In>(real_source<In>(), period, pct); }, plain);
      testing::check_node([&] { return Percentile<In>(real_source<In>(), period, pct); }, gappy,
                          {.check_first_value = false});
    }
    testing::check_node([&] { return PercentileRank<In>(real_source<In>(), period); }, plain);
    testing::check_node([&] { return PercentileRank<In>(real_source<In>(), period); }, gappy,
                        {.check_first_value = false});
  }
}

TEST(Percentile, HarnessOverABareBarField) {
  // The source here is a library leaf in place of the probe, so the nodes are also checked over a
  // child whose state is not a "seen" count.
  const auto bars = walk_bars<Candle>(50);
  using Typical = indicators::BarField<indicators::BarTypical>;
  testing::check_node([] { return Percentile<Candle>(runtime::erase(Typical()), 9, 0.5); }, bars);
  testing::check_node([] { return PercentileRank<Candle>(runtime::erase(Typical()), 9); }, bars);
}

TEST(Percentile, WorkedExamples) {
  struct Case {
    Count period;
    double pct;
    Outs in;
    Outs want;
  };
  // The position in the sorted window is pct * (period - 1), with linear interpolation between
  // neighbours. For 10, 20, 30, 40 and 0.5 it is 1.5, halfway between 20 and 30, so the result is
  // 25. A whole position gives the stored value, as with 0.75 * 4 = 3, which picks 4 out of 1, 1,
  // 3, 4, 5.
  const Case cases[] = {
      {3, 0.5, {5, 1, 4, 2}, {kNone, kNone, 4.0, 2.0}},
      {4, 0.5, {10, 40, 20, 30}, {kNone, kNone, kNone, 25.0}},
      // Ascending 1, 1, 3, 4, 5 in any arrival order.
      {5, 0.25, {4, 1, 5, 3, 1}, {kNone, kNone, kNone, kNone, 1.0}},
      {5, 0.75, {4, 1, 5, 3, 1}, {kNone, kNone, kNone, kNone, 4.0}},
      {5, 0.0, {4, 1, 5, 3, 1}, {kNone, kNone, kNone, kNone, 1.0}},
      {5, 1.0, {4, 1, 5, 3, 1}, {kNone, kNone, kNone, kNone, 5.0}},
      {1, 0.5, {7, kInf, -kInf, -2}, {7.0, kInf, -kInf, -2.0}},
      {3, 0.5, {5, 1, kNone, 4, 2}, {kNone, kNone, kNone, 4.0, 2.0}},
  };
  for (const auto& c : cases) {
    Percentile<Atom> p(real_source<Atom>(), c.period, c.pct);
    EXPECT_TRUE(same_outs(feed(p, real_bars<Atom>(c.in)), c.want)) << c.period << " " << c.pct;
  }
}

TEST(PercentileRank, WorkedExamples) {
  struct Case {
    Count period;
    Outs in;
    Outs want;
  };
  const double third = 1.0 / 3.0;
  // The newest value counts itself and its equals. In 5, 1, 4 two of three values are at most 4,
  // which gives 2/3, and a window of equal values gives 1. The lowest possible result is therefore
  // 1 / period, not 0.
  const Case cases[] = {
      {3, {5, 1, 4, 2}, {kNone, kNone, 2.0 / 3.0, 2.0 / 3.0}},
      {4, {10, 40, 20, 30, 50, 5}, {kNone, kNone, kNone, 0.75, 1.0, 0.25}},
      {3, {2, 2, 2, 2}, {kNone, kNone, 1.0, 1.0}},
      // A NaN reads 1; while it is in the window it counts as not greater
      // than an ordinary value.
      {3, {1, 2, 3, kNaN, 0.5}, {kNone, kNone, 1.0, 1.0, 2.0 / 3.0}},
      {3, {1, 2, 3, -kInf, kInf}, {kNone, kNone, 1.0, third, 1.0}},
      {3, {-kInf, 1, -kInf}, {kNone, kNone, 2.0 / 3.0}},
      {1, {kNaN, kInf, -kInf, 3}, {1.0, 1.0, 1.0, 1.0}},
      {4, {10, 40, kNone, 20, 30, kNone, 50}, {kNone, kNone, kNone, kNone, 0.75, kNone, 1.0}},
  };
  for (const auto& c : cases) {
    PercentileRank<Snapshot> r(real_source<Snapshot>(), c.period);
    EXPECT_TRUE(same_outs(feed(r, real_bars<Snapshot>(c.in)), c.want)) << c.period;
  }
}

TEST(Percentile, ConstructionChecks) {
  struct Case {
    double pct;
    const char* shown;
  };
  // NaN is listed because it compares false with both bounds, so it must be refused as well. The
  // message shows 2.0 as "2".
  const Case bad[] = {{kNaN, "NaN"}, {-0.1, "-0.1"}, {1.5, "1.5"}, {2.0, "2"}, {-kInf, "-inf"}};
  for (const auto& c : bad) {
    const std::string want = std::string("percentile pct must lie in [0.0, 1.0], got ") + c.shown;
    EXPECT_EQ(indicators::percentile_check(20, c.pct).error(), want);
    // The pct comes before the period.
    EXPECT_EQ(indicators::percentile_check(0, c.pct).error(), want);
    // The constructor reports the same text through Stop that the check function returns as an
    // error.
    try {
      Percentile<double> p(real_source<double>(), 0, c.pct);
      FAIL() << c.shown;
    } catch (const Stop& s) {
      EXPECT_EQ(s.message(), want);
    }
  }
  // Both ends of the range are allowed, and so is the smallest window.
  EXPECT_TRUE(indicators::percentile_check(1, 0.0).ok());
  EXPECT_TRUE(indicators::percentile_check(1, 1.0).ok());
  EXPECT_EQ(indicators::percentile_check(0, 0.5).error(), "window period must be greater than zero");
  EXPECT_EQ(indicators::percentile_rank_check(0).error(), "window period must be greater than zero");
  EXPECT_THROW(PercentileRank<double>(real_source<double>(), 0), Stop);
}

TEST(Percentile, Accounting) {
  // A source warm-up of 0 or 1 gives the same 20. In the case below, 14 + 251 = 265 bars warm the
  // node and 265 + 6 = 271 make it stable; the source's own stable count of 1 is not used.
  const Accounting a20{20, 0, 20};
  EXPECT_EQ(accounting_of(Percentile<Atom>(real_source<Atom>(0), 20, 0.5)), a20);
  EXPECT_EQ(accounting_of(PercentileRank<Atom>(real_source<Atom>(1), 20)), a20);
  EXPECT_EQ(accounting_of(Percentile<Atom>(real_source<Atom>(14, 6, 1), 252, 0.5)), (Accounting{265, 6, 271}));
  EXPECT_EQ(accounting_of(PercentileRank<Atom>(real_source<Atom>(14), 252)), (Accounting{265, 0, 265}));
  EXPECT_EQ(accounting_of(PercentileRank<Atom>(real_source<Atom>(1, kCountMax), 5)),
            (Accounting{5, kCountMax, kCountMax}));
}

TEST(Percentile, StateLoading) {
  Percentile<Atom> p(real_source<Atom>(), 3, 0.8);
  // The sorted window is 1, 4, 5 and the position 0.8 * 2 = 1.6, so the value is 4 + 0.6 * (5 - 4)
  // = 4.6.
  feed(p, real_bars<Atom>({5, 1, 4}));
  const Json saved = p.save_state();
  EXPECT_EQ(json::compact(saved),
            "{\"pct\":0.8,\"source\":{\"seen\":3},\"value\":4.6,"
            "\"window\":{\"period\":3,\"sorted\":[1.0,4.0,5.0],\"window\":[5.0,1.0,4.0]}}");

  Percentile<Atom> half(real_source<Atom>(), 3, 0.5);
  Json moved = saved;
  moved["source"]["seen"] = 7;
  EXPECT_EQ(half.load_state(moved).error(), param_mismatch("pct", "0.8", "0.5"));
  // The source and the window were restored before the refusal.
  EXPECT_EQ(half.save_state()["source"]["seen"], 7);
  // The restored window drops 5 and becomes 1, 4, 2, whose median is 2. Had the window not been
  // restored, one value would be too few for an output.
  EXPECT_EQ(half.update(real_bars<Atom>({2})[0]), 2.0);
  // A document without "pct", or with null there, passes the comparison. The saved 4.6 is then
  // reported as it stands, although this node's fraction is 0.5, until a new value arrives.
  Json no_pct = saved;
  no_pct.erase("pct");
  ASSERT_TRUE(half.load_state(no_pct).ok());
  EXPECT_EQ(half.value(), 4.6);
  no_pct["pct"] = nullptr;
  no_pct.erase("value");
  ASSERT_TRUE(half.load_state(no_pct).ok());
  EXPECT_FALSE(half.is_ready());

  // The comparison is not purely numeric: a saved integer 1 does not match a configured 1.0.
  Percentile<Atom> one(real_source<Atom>(), 3, 1.0);
  Json int_pct = saved;
  int_pct["pct"] = 1;
  EXPECT_EQ(one.load_state(int_pct).error(), param_mismatch("pct", "1", "1.0"));

  Percentile<Atom> wide(real_source<Atom>(), 5, 0.8);
  EXPECT_EQ(wide.load_state(saved).error(), "field `window`: " + period_mismatch(3, 5));
  EXPECT_EQ(wide.load_state(js("[1]")).error(), "expected a state object, got [1]");

  // The rank node has no fraction and ignores the "pct" key, so this document gets as far as its
  // value. The test compares just the start of the message.
  PercentileRank<Atom> r(real_source<Atom>(), 3);
  Json bad_value = saved;
  bad_value["value"] = true;
  const auto st = r.load_state(bad_value);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("field `value`: invalid type: boolean `true`", 0), 0u) << st.error();
  PercentileRank<Atom> r10(real_source<Atom>(), 10);
  EXPECT_EQ(r10.load_state(saved).error(), "field `window`: " + period_mismatch(3, 10));
}

}  // namespace
}  // namespace kavora::stats_test
