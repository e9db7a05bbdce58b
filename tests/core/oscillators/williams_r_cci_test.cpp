/*
 * Checks two indicators over a rolling window: Williams %R, which runs from 0 at the highest high
 * to -100 at the lowest low, and the commodity channel index, which measures how far a value lies
 * from the window mean in units of mean deviation. Both skip a bar without input, but Williams %R
 * keeps its last value and stays ready, while the index reports no value until the next one
 * arrives. Loading restores the source first, then the windows, then the value, and a failure
 * leaves the earlier parts restored.
 */
#include <gtest/gtest.h>

#include "runtime/state.hpp"
#include "fixtures.hpp"
#include "indicators/oscillators/cci.hpp"
#include "indicators/oscillators/williams_r.hpp"
#include "node_harness.hpp"

namespace kavora::osc_test {
namespace {

using indicators::Cci;
using indicators::WilliamsR;

// ---- Williams %R ----

TEST(WilliamsR, HarnessOverBothRoots) {
  // The gappy run turns off `value_is_last_output` because the two differ there: on a bar without
  // a candle `update` returns none while `value()` still holds the earlier result.
  for (Count n : {1, 3, 14}) {
    testing::check_node([&] { return WilliamsR<Candle>(candle_identity(), n); }, present(walk(60)));
    testing::check_node([&] { return WilliamsR<Snapshot>(candle_source<Snapshot>(), n); },
                        candle_bars<Snapshot>(walk(60)));
    // A bar without a candle keeps the last value.
    testing::check_node([&] { return WilliamsR<Snapshot>(candle_source<Snapshot>(), n); },
                        candle_bars<Snapshot>(gappy_walk(60)),
                        {.check_first_value = false, .value_is_last_output = false});
  }
}

TEST(WilliamsR, WorkedExamples) {
  const Candle a = hlc(10, 8, 9), b = hlc(11, 9, 10);
  struct Case {
    const char* name;
    Count period;
    std::vector<Candle> candles;
    Outs want;
  };
  // The output is -100 * (highest high - close) / (highest high - lowest low). In the first case
  // the highs reach 12, the lows reach 8 and the close is 11, so it is -100 * 1 / 4 = -25. A close
  // at the highest high gives -0.0, while a window without range gives plain 0.0 in place of a
  // division by zero.
  const Case cases[] = {
      {"inside the range", 3, {a, b, hlc(12, 10, 11)}, {no, no, -25.0}},
      {"at the highest high: negative zero", 3, {a, b, hlc(12, 10, 12)}, {no, no, -0.0}},
      {"at the lowest low", 3, {a, b, hlc(12, 8, 8)}, {no, no, -100.0}},
      {"flat window", 2, {flat(5), flat(5)}, {no, 0.0}},
      {"period 1", 1, {hlc(10, 6, 7), flat(3)}, {-75.0, 0.0}},
  };
  for (const auto& c : cases) {
    WilliamsR<Candle> w(candle_identity(), c.period);
    const Outs out = feed(w, c.candles);
    EXPECT_TRUE(same(out, c.want)) << c.name << ": " << show(out);
  }
  WilliamsR<Candle> w(candle_identity(), 2);
  feed(w, std::vector<Candle>{flat(5), flat(5)});
  // The 0 of a flat window is a real output, so the node counts as ready.
  EXPECT_TRUE(w.is_ready());
}

TEST(WilliamsR, ABarWithoutACandleKeepsTheValueAndSkipsTheWindow) {
  WilliamsR<Snapshot> w(candle_source<Snapshot>(), 2);
  const auto bars = candle_bars<Snapshot>({hlc(10, 8, 9), hlc(12, 10, 11), std::nullopt, hlc(11, 8, 9)});
  // The last bar is measured against the candle before the gap: high 12, low 8 and close 9 give
  // -75. With that bar's own range of 8 to 11 alone it would be about -66.67.
  EXPECT_TRUE(same(feed(w, bars), Outs{no, -25.0, no, -75.0}));
  WilliamsR<Snapshot> v(candle_source<Snapshot>(), 2);
  feed(v, std::vector<Snapshot>{bars[0], bars[1]});
  EXPECT_EQ(v.update(bars[2]), std::nullopt);
  EXPECT_TRUE(v.is_ready());
  // The second bar's result outlives the gap here, so a reader of `value()` cannot tell from it
  // that the current bar had no candle; only the return of `update` shows that.
  EXPECT_EQ(v.value(), -25.0);
  // After a reset the window fills again.
  v.reset();
  EXPECT_EQ(v.update(bars[0]), std::nullopt);
  EXPECT_FALSE(v.is_ready());
}

TEST(WilliamsR, Accounting) {
  struct Case {
    Count w, u, period;
    Accounting want;
  };
  // The first number is max(w, 1) + period - 1, the second is u and the third their sum, capped at
  // kCountMax. For w 5, u 7 and period 3 that is 7, 7 and 14.
  const Case cases[] = {
      {1, 0, 14, {14, 0, 14}},
      {5, 0, 14, {18, 0, 18}},
      {0, 0, 14, {14, 0, 14}},
      {5, 7, 3, {7, 7, 14}},
      {1, kCountMax, 3, {3, kCountMax, kCountMax}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accounting_of(WilliamsR<Snapshot>(candle_source<Snapshot>(c.w, c.u), c.period)), c.want);
  EXPECT_EQ(accounting_of(WilliamsR<Candle>(candle_identity(), 14)), (Accounting{14, 0, 14}));
}

TEST(WilliamsR, LoadFailuresKeepWhatWasRestored) {
  WilliamsR<Snapshot> a(candle_source<Snapshot>(), 3);
  feed(a, candle_bars<Snapshot>(walk(4)));
  const Json saved = a.save_state();
  EXPECT_EQ(json::compact(saved["source"]), R"({"seen":4})");

  WilliamsR<Snapshot> b(candle_source<Snapshot>(), 3);
  EXPECT_EQ(b.load_state(js("[1]")).error(), "expected a state object, got [1]");
  Json bad_lowest = saved;
  // A saved period of 0 is refused for itself, with the constructor's message, and not reported as
  // a mismatch with the node's 3.
  bad_lowest["lowest"]["period"] = 0;
  EXPECT_EQ(b.load_state(bad_lowest).error(), "field `lowest`: window period must be greater than zero");
  // `highest` is loaded before `lowest`, so it already holds the saved window.
  EXPECT_EQ(b.save_state()["highest"], saved["highest"]);

  Json no_highest = saved;
  // A missing key is read as null, so the error speaks of a null and not of an absent field.
  no_highest.erase("highest");
  WilliamsR<Snapshot> c(candle_source<Snapshot>(), 3);
  EXPECT_EQ(c.load_state(no_highest).error(), "field `highest`: invalid type: null, expected struct WindowExtremeRepr");
  EXPECT_EQ(c.save_state()["source"], saved["source"]);

  Json bad_value = saved;
  bad_value["value"] = "x";
  WilliamsR<Snapshot> d(candle_source<Snapshot>(), 3);
  EXPECT_EQ(d.load_state(bad_value).error(), "field `value`: invalid type: string \"x\", expected f64");
  // `value` is loaded last, after both windows.
  EXPECT_EQ(d.save_state()["lowest"], saved["lowest"]);

  WilliamsR<Snapshot> wide(candle_source<Snapshot>(), 5);
  EXPECT_EQ(wide.load_state(saved).error(), "field `highest`: " + period_mismatch(3, 5));

  // The identity root saves null and ignores what it is given.
  WilliamsR<Candle> leaf(candle_identity(), 3);
  feed(leaf, present(walk(2)));
  EXPECT_TRUE(leaf.save_state()["source"].is_null());
  // The saved state carries a `seen` count that the identity root has no use for; the load
  // succeeds because the root ignores it, as long as the periods agree.
  EXPECT_TRUE(WilliamsR<Candle>(candle_identity(), 3).load_state(saved).ok());
}

// The period is refused with the same message on three paths: the check and `create` return it as
// an error, while the constructor stops with it.
TEST(WilliamsR, PeriodZeroIsRefused) {
  EXPECT_EQ(indicators::williams_r_check(0).error(), "window period must be greater than zero");
  EXPECT_TRUE(indicators::williams_r_check(1).ok());
  EXPECT_EQ(WilliamsR<Candle>::create(candle_identity(), 0).error(), "window period must be greater than zero");
  EXPECT_EQ(stop_message([] { WilliamsR<Candle>(candle_identity(), 0); }), "window period must be greater than zero");
}

// ---- Commodity channel index ----

template <class In>
class CciRoots : public ::testing::Test {};
TYPED_TEST_SUITE(CciRoots, RealRoots);

TYPED_TEST(CciRoots, HarnessOverEveryBoxedRoot) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(walk(60)));
  for (Count n : {1, 3, 20}) testing::check_node([&] { return Cci<In>(real_source<In>(), n); }, bars);
}

TEST(CciLeafRoots, HarnessOverTheLeaves) {
  const auto candles = present(walk(60));
  std::vector<double> xs;
  for (const auto& c : candles) xs.push_back(c.close);
  // Period 2 is the shortest window that can deviate from its own mean; with period 1 the result
  // is 0 whatever the input.
  for (Count n : {2, 20}) {
    testing::check_node([&] { return Cci<Candle>(bar_field<BarTypical>(), n); }, candles);
    testing::check_node([&] { return Cci<double>(identity(), n); }, xs);
  }
}

TEST(Cci, WorkedExamples) {
  struct Case {
    const char* name;
    Count period;
    std::vector<double> xs;
    Outs want;
  };
  // The output is (x - mean) / (0.015 * mean deviation). For 1, 2, 3 the mean is 2 and the mean
  // deviation 2/3, so it is 1 / 0.01 = 100, up to the last digit of a double. The window 2, 3, 4
  // has the same shape and gives the same number.
  const Case cases[] = {
      {"1, 2, 3 and then 4", 3, {1, 2, 3, 4}, {no, no, 100.00000000000001, 100.00000000000001}},
      {"identical values, exact sum", 3, {1, 1, 1}, {no, no, 0.0}},
      // The running-sum mean misses 0.1 by rounding: a deviation at rounding
      // level of the values is none.
      {"identical values, inexact sum", 3, {0.1, 0.1, 0.1}, {no, no, 0.0}},
      {"period 1", 1, {3.5, -2, 1e10}, {0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    Cci<double> n(identity(), c.period);
    const Outs out = feed(n, c.xs);
    EXPECT_TRUE(same(out, c.want)) << c.name << ": " << show(out);
  }
  Cci<double> s(identity(), 3);
  feed(s, std::vector<double>{0.1, 0.1, 0.1});
  // The sum shows that the rounding error is really there, so the 0 above comes from the
  // tolerance. Without it, three equal tiny deviations would divide out to about -66.67, a large
  // reading from a window that never moved.
  EXPECT_EQ(s.stats().sum(), 0.30000000000000004);
  EXPECT_TRUE(s.is_ready());
}

TEST(Cci, ANaNKeepsTheRunningSumNaNUntilReset) {
  Cci<double> n(identity(), 2);
  const Outs out = feed(n, std::vector<double>{1, kNaN, 2, 3, 4});
  // The NaN leaves the window of 2 on the fourth bar, but the sum is updated by adding and
  // subtracting, and NaN minus NaN is still NaN. The loop starts at 1 because the first bar is
  // still filling the window.
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_TRUE(out[i] && std::isnan(*out[i])) << i;
  // Saved as null and read back as the NaN it was, so the resumed run matches.
  const Json saved = ::kavora::runtime::state::sealed(n.save_state());
  // The saved window holds only 3 and 4, so the sum is the one part of the stats that carries the
  // NaN. Rebuilding it from the window on load would make the resumed run differ from the
  // original.
  EXPECT_TRUE(saved["stats"]["sum"].is_null());
  Cci<double> m(identity(), 2);
  ASSERT_TRUE(m.load_state(saved).ok());
  EXPECT_TRUE(std::isnan(*m.update(5.0)));
  n.reset();
  // Reset clears the sum too: 1 and 2 have mean 1.5 and mean deviation 0.5, so the result is 0.5 /
  // 0.0075 = 66.67.
  EXPECT_TRUE(same(feed(n, std::vector<double>{1, 2}), Outs{no, 66.66666666666667}));
}

template <class In>
class CciGaps : public ::testing::Test {};
TYPED_TEST_SUITE(CciGaps, GappyRoots);

TYPED_TEST(CciGaps, ABarWithoutAValueLeavesTheWindow) {
  using In = TypeParam;
  Cci<In> n(real_source<In>(), 3);
  const Outs out = feed(n, real_bars<In>({1, 2, 3, std::nullopt, 4}));
  // After the gap the window is 2, 3, 4, again evenly spaced, hence the same 100.
  EXPECT_TRUE(same(out, Outs{no, no, 100.00000000000001, no, 100.00000000000001})) << show(out);
  n.update(real_bars<In>({std::nullopt})[0]);
  // Here a gap takes away both readiness and value, unlike Williams %R above.
  EXPECT_FALSE(n.is_ready());
  EXPECT_EQ(n.value(), std::nullopt);
}

TEST(Cci, Accounting) {
  struct Case {
    Count w, u, period;
    Accounting want;
  };
  // As for Williams %R: w 5 and period 20 give 5 + 19 = 24, and a w of 0 counts as 1. Period 1
  // adds nothing, so w 2 and u 9 give 2, 9 and 11.
  const Case cases[] = {
      {1, 0, 20, {20, 0, 20}},
      {5, 0, 20, {24, 0, 24}},
      {0, 0, 20, {20, 0, 20}},
      {2, 9, 1, {2, 9, 11}},
      {1, kCountMax, 3, {3, kCountMax, kCountMax}},
  };
  for (const auto& c : cases) EXPECT_EQ(accounting_of(Cci<Candle>(real_source<Candle>(c.w, c.u), c.period)), c.want);
  EXPECT_EQ(accounting_of(Cci<double>(identity(), 20)), (Accounting{20, 0, 20}));
  EXPECT_EQ(accounting_of(Cci<Candle>(bar_field<BarTypical>(), 20)), (Accounting{20, 0, 20}));
}

TEST(Cci, LoadFailures) {
  Cci<double> twenty(real_source<double>(), 20);
  feed(twenty, std::vector<double>{1, 2});
  const Json saved = twenty.save_state();
  // Pins the whole saved form, key order included. The node is saved while still filling: two of
  // twenty values are in the window and the value is null.
  EXPECT_EQ(json::compact(saved), R"({"source":{"seen":2},"stats":{"period":20,"sum":3.0,"window":[1.0,2.0]},)"
                                  R"("value":null})");

  Cci<double> n(real_source<double>(), 14);
  EXPECT_EQ(n.load_state(saved).error(), "field `stats`: " + period_mismatch(20, 14));
  // The source was restored before the stats were refused, so its count of 2 is kept.
  EXPECT_EQ(n.save_state()["source"], saved["source"]);

  Json no_stats = saved;
  no_stats.erase("stats");
  EXPECT_EQ(Cci<double>(real_source<double>(), 20).load_state(no_stats).error(),
            "field `stats`: invalid type: null, expected struct WindowStatsRepr");
  Json bad_value = saved;
  bad_value["value"] = js("[]");
  EXPECT_EQ(Cci<double>(real_source<double>(), 20).load_state(bad_value).error(),
            "field `value`: invalid type: sequence, expected f64");
  EXPECT_EQ(n.load_state(Json("s")).error(), "expected a state object, got \"s\"");
}

// As with Williams %R, the check and `create` return the error and the constructor stops with the
// same text.
TEST(Cci, PeriodZeroIsRefused) {
  EXPECT_EQ(indicators::cci_check(0).error(), "window period must be greater than zero");
  EXPECT_TRUE(indicators::cci_check(1).ok());
  EXPECT_EQ(Cci<double>::create(identity(), 0).error(), "window period must be greater than zero");
  EXPECT_EQ(stop_message([] { Cci<double>(identity(), 0); }), "window period must be greater than zero");
}

}  // namespace
}  // namespace kavora::osc_test
