/*
 * Checks three band indicators that turn one or two sources into an upper, middle and lower line.
 * For each, a shared harness runs several periods over every root input type, on full and gappy
 * walks, and further tests pin worked values, gaps, accounting and saved state. Most values are
 * compared exactly, so the expected expressions must keep their order of operations. The
 * accounting triples read as warm-up bars, settling tail and their sum.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "stats/fixtures.hpp"
#include "indicators/bands/bollinger.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/bands/keltner.hpp"
#include "node_harness.hpp"

namespace kavora::stats_test {
namespace {

using indicators::Bollinger;
using indicators::BollingerValue;
using indicators::Donchian;
using indicators::DonchianValue;
using indicators::Keltner;
using indicators::KeltnerValue;

// Wrapped in an optional so that it compares directly with what update() and value() return.
template <class V>
std::optional<V> lines(double u, double m, double l) {
  return V{u, m, l};
}

TEST(Bands, RecordsNameAndReadTheirLines) {
  const BollingerValue b{3.0, 2.0, 1.0};
  ASSERT_EQ(BollingerValue::kLines.size(), 3u);
  EXPECT_STREQ(BollingerValue::kLines[0], "upper");
  EXPECT_STREQ(KeltnerValue::kLines[1], "middle");
  EXPECT_STREQ(DonchianValue::kLines[2], "lower");
  EXPECT_EQ(b.line(0), 3.0);
  EXPECT_EQ(b.line(1), 2.0);
  EXPECT_EQ(b.line(2), 1.0);
  // An index past the last line reads as NaN instead of failing.
  EXPECT_TRUE(std::isnan(b.line(3)));
}

// Bollinger.

template <class In>
class BollingerRoots : public ::testing::Test {};
TYPED_TEST_SUITE(BollingerRoots, RealRoots);

TYPED_TEST(BollingerRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto plain = walk_bars<In>(60);
  const auto gappy = walk_bars<In>(60, 5);
  for (Count period : {1, 3, 20}) {
    testing::check_node([&] { return Bollinger<In>(real_source<In>(), period, 2.0); }, plain);
    // Bars without a value delay the filling of the window, so the check on the first value is
    // switched off here.
    testing::check_node([&] { return Bollinger<In>(real_source<In>(), period, 1.5); }, gappy,
                        {.check_first_value = false});
  }
}

TEST(Bollinger, Lines) {
  Bollinger<Atom> bb(real_source<Atom>(), 3, 2.0);
  const auto out = feed(bb, real_bars<Atom>({1, 2, 3}));
  EXPECT_FALSE(out[0] || out[1]);
  // The window 1, 2, 3 has mean 2 and squared deviations 1, 0, 1. Their sum is divided by 3, not
  // by 2, so the deviation is about 0.816 and w about 1.633.
  const double w = std::sqrt(2.0 / 3.0) * 2.0;
  EXPECT_EQ(out[2], lines<BollingerValue>(2.0 + w, 2.0, 2.0 - w));
  EXPECT_EQ(bb.value(), out[2]);

  Bollinger<Atom> flat2(real_source<Atom>(), 4, 2.0);
  EXPECT_EQ(feed(flat2, real_bars<Atom>({2, 2, 2, 2})).back(), lines<BollingerValue>(2.0, 2.0, 2.0));
  // k is not restricted: 0 collapses the bands, a negative k swaps them.
  Bollinger<Atom> zero(real_source<Atom>(), 3, 0.0);
  EXPECT_EQ(feed(zero, real_bars<Atom>({1, 2, 3})).back(), lines<BollingerValue>(2.0, 2.0, 2.0));
  Bollinger<Atom> neg(real_source<Atom>(), 3, -2.0);
  EXPECT_EQ(feed(neg, real_bars<Atom>({1, 2, 3})).back(), lines<BollingerValue>(2.0 - w, 2.0, 2.0 + w));
}

TEST(Bollinger, GapsAndNaN) {
  Bollinger<Snapshot> bb(real_source<Snapshot>(), 2, 1.0);
  const auto bars = real_bars<Snapshot>({1, 3, kNone, 5});
  bb.update(bars[0]);
  EXPECT_EQ(bb.update(bars[1]), lines<BollingerValue>(3.0, 2.0, 1.0));
  // A gap clears the record and the readiness but not the window: the 3 seen before it still
  // counts on the next bar.
  EXPECT_FALSE(bb.update(bars[2]).has_value());
  EXPECT_FALSE(bb.is_ready());
  EXPECT_FALSE(bb.upper() || bb.middle() || bb.lower());
  EXPECT_EQ(bb.update(bars[3]), lines<BollingerValue>(5.0, 4.0, 3.0));  // the window is 3, 5

  Bollinger<double> nan(real_source<double>(), 2, 2.0);
  const auto o = feed(nan, real_bars<double>({1, kNaN, 2, 3, 4}));
  // The NaN is within the two-bar window only on bars 1 and 2, yet bars 3 and 4 are NaN too. The
  // node keeps a running sum, and taking a NaN out of a sum that holds one still leaves NaN. Only
  // reset() clears it.
  for (std::size_t i = 1; i < o.size(); ++i) {
    ASSERT_TRUE(o[i].has_value()) << i;  // present, with NaN lines
    EXPECT_TRUE(std::isnan(o[i]->upper) && std::isnan(o[i]->middle) && std::isnan(o[i]->lower)) << i;
  }
  nan.reset();
  EXPECT_EQ(feed(nan, real_bars<double>({1, 3})).back(), lines<BollingerValue>(4.0, 2.0, 0.0));
}

TEST(Bollinger, AccountingAndState) {
  EXPECT_EQ(accounting_of(Bollinger<Atom>(real_source<Atom>(0), 20, 2.0)), (Accounting{20, 0, 20}));
  // The source needs 14 bars and the window 29 more, which gives 43; the source's tail of 3
  // carries through to 46. In the case above, a source warm-up of 0 counts as one bar, so the
  // result is 20, not 19.
  EXPECT_EQ(accounting_of(Bollinger<Atom>(real_source<Atom>(14, 3, 2), 30, 2.0)), (Accounting{43, 3, 46}));
  EXPECT_EQ(indicators::bollinger_check(0).error(), "window period must be greater than zero");

  Bollinger<Atom> bb(real_source<Atom>(), 2, 2.0);
  feed(bb, real_bars<Atom>({1, 3}));
  const Json saved = bb.save_state();
  // Pins the key names and number format as text, since a change to either would make states saved
  // earlier unreadable.
  EXPECT_EQ(json::compact(saved),
            "{\"k\":2.0,\"lower\":0.0,\"middle\":2.0,\"source\":{\"seen\":2},"
            "\"stats\":{\"period\":2,\"sum\":4.0,\"window\":[1.0,3.0]},\"upper\":4.0}");
  Bollinger<Atom> back(real_source<Atom>(), 2, 2.0);
  Json bad = saved;
  bad["lower"] = "x";
  const auto st = back.load_state(bad);
  // rfind with position 0 is a starts-with test, so the rest of the parser's message may vary.
  EXPECT_EQ(st.error().rfind("field `lower`: invalid type: string", 0), 0u) << st.error();
  Bollinger<Atom> three(real_source<Atom>(), 2, 3.0);
  // A saved parameter is compared with the node's own and refused if different; it is never
  // adopted.
  EXPECT_EQ(three.load_state(saved).error(), param_mismatch("k", "2.0", "3.0"));
  Bollinger<Atom> wide(real_source<Atom>(), 5, 2.0);
  EXPECT_EQ(wide.load_state(saved).error(), "field `stats`: " + period_mismatch(2, 5));
  ASSERT_TRUE(back.load_state(saved).ok());
  EXPECT_EQ(back.value(), lines<BollingerValue>(4.0, 2.0, 0.0));
  // One stored line missing: no record.
  Json partial = saved;
  partial["middle"] = nullptr;
  ASSERT_TRUE(back.load_state(partial).ok());
  EXPECT_FALSE(back.value().has_value());
  // Each line is stored separately and can be read alone, while value() needs all three.
  EXPECT_TRUE(back.upper().has_value());
}

// Keltner: the source is the close, the bar source the whole candle.

template <class In>
Keltner<In> keltner(Count ema_period, Count atr_period, double multiplier = 2.0) {
  return Keltner<In>(real_source<In>(), candle_source<In>(), ema_period, atr_period, multiplier);
}

template <class In>
class KeltnerRoots : public ::testing::Test {};
TYPED_TEST_SUITE(KeltnerRoots, CandleRoots);

TYPED_TEST(KeltnerRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto plain = walk_bars<In>(60);
  const auto gappy = walk_bars<In>(60, 6);
  for (auto [e, a] : {std::pair<Count, Count>{1, 1}, {5, 3}, {20, 10}}) {
    testing::check_node([&] { return keltner<In>(e, a); }, plain);
    testing::check_node([&] { return keltner<In>(e, a); }, gappy, {.check_first_value = false});
  }
}

TEST(Keltner, FirstRecordAndLines) {
  const std::vector<std::optional<Candle>> cs = {ohlc(10, 12, 9, 11), ohlc(11, 13, 10, 12), ohlc(12, 12.5, 11, 11.5),
                                                 ohlc(11.5, 14, 11, 13)};
  auto k = keltner<Candle>(1, 3, 2.0);
  const auto out = feed(k, candle_bars<Candle>(cs));
  // With ema_period 1 the average has a value from the first bar; the record waits for the third
  // true range.
  EXPECT_FALSE(out[0] || out[1]);
  // The first three true ranges: 3 (high - low), max(3, |13 - 11|, |10 - 11|) = 3, max(1.5, 0.5, 1) = 1.5.
  const double atr = ((3.0 + 3.0) + 1.5) / 3.0;
  EXPECT_EQ(out[2], lines<KeltnerValue>(11.5 + atr * 2.0, 11.5, 11.5 - atr * 2.0));
  // ema_period 1: the middle line is the close itself.
  const double atr4 = (3.0 + (3.0 - 1.0) * atr) / 3.0;
  EXPECT_EQ(out[3], lines<KeltnerValue>(13.0 + atr4 * 2.0, 13.0, 13.0 - atr4 * 2.0));
  EXPECT_EQ(k.ema().alpha(), 1.0);
  EXPECT_EQ(keltner<Candle>(20, 10).ema().alpha(), 0.09523809523809523);
}

// Gives 1.0 where there is no candle, so that on such a bar the average has an input and the ATR
// has none.
std::optional<double> close_or_one(const Atom& a) { return a.candle ? a.candle->close : 1.0; }

TEST(Keltner, AnAtomWithoutACandleStillAdvancesTheAverage) {
  Keltner<Atom> k(runtime::erase(Probe<Atom, double>(&close_or_one, 1, 0, 1)), candle_source<Atom>(), 3, 1, 1.0);
  const auto bars = candle_bars<Atom>({flat(10), std::nullopt, ohlc(10, 11, 9, 10)});
  EXPECT_EQ(k.update(bars[0]), lines<KeltnerValue>(10.0, 10.0, 10.0));
  EXPECT_FALSE(k.update(bars[1]).has_value());
  EXPECT_FALSE(k.is_ready());
  EXPECT_EQ(k.ema().value(), 5.5);
  // The average took the 1 (alpha 0.5): 5.5, then 7.75; the ATR waited.
  EXPECT_EQ(k.update(bars[2]), lines<KeltnerValue>(7.75 + 2.0, 7.75, 7.75 - 2.0));
}

TEST(Keltner, ConstructionAndAccounting) {
  // The message speaks of alpha because the period is turned into 2 / (period + 1): a period of 0
  // gives 2, which is out of range.
  EXPECT_EQ(indicators::keltner_check(0, 10).error(), "alpha must be in (0, 1]");
  EXPECT_EQ(indicators::keltner_check(20, 0).error(), "Wilder period must be greater than zero");
  EXPECT_TRUE(indicators::keltner_check(1, 1).ok());
  try {
    keltner<Atom>(0, 10);
    FAIL();
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), "alpha must be in (0, 1]");
  }
  // Any multiplier is stored as given.
  EXPECT_EQ(keltner<Atom>(20, 10, -1.5).multiplier(), -1.5);
  EXPECT_TRUE(std::isnan(keltner<Atom>(20, 10, kNaN).multiplier()));
  EXPECT_FALSE(keltner<Atom>(20, 10).value().has_value());

  // Settling tails: 70 bars for alpha 2/21, 66 for a Wilder period of 10.
  EXPECT_EQ(accounting_of(keltner<Atom>(20, 10)), (Accounting{10, 66, 76}));
  EXPECT_EQ(accounting_of(Keltner<Atom>(real_source<Atom>(30), candle_source<Atom>(), 20, 10, 2.0)),
            (Accounting{30, 70, 100}));
  EXPECT_EQ(accounting_of(keltner<Atom>(1, 1)), (Accounting{1, 0, 1}));
}

TEST(Keltner, State) {
  auto k = keltner<Atom>(3, 2);
  feed(k, candle_bars<Atom>({ohlc(10, 12, 9, 11), ohlc(11, 13, 10, 12)}));
  const Json saved = k.save_state();
  for (const char* key : {"atr", "ema", "lower", "middle", "multiplier", "upper"})
    EXPECT_TRUE(saved.contains(key)) << key;
  auto back = keltner<Atom>(3, 2);
  ASSERT_TRUE(back.load_state(saved).ok());
  EXPECT_EQ(back.value(), k.value());
  Json bad = saved;
  bad["middle"] = js("[1]");
  EXPECT_EQ(back.load_state(bad).error().rfind("field `middle`: invalid type: sequence", 0), 0u);
  auto other = keltner<Atom>(3, 2, 3.0);
  EXPECT_EQ(other.load_state(saved).error(), param_mismatch("multiplier", "2.0", "3.0"));
  auto other_atr = keltner<Atom>(3, 4);
  // The error path names each nested level, here the ATR and the state inside it.
  EXPECT_EQ(other_atr.load_state(saved).error().rfind("field `atr` > field `state`: ", 0), 0u);
}

// Donchian: the high source reads the high, the low source the low.

template <class In>
Donchian<In> donchian(Count period) {
  return Donchian<In>(real_source<In, Part::High>(), real_source<In, Part::Low>(), period);
}

template <class In>
class DonchianRoots : public ::testing::Test {};
TYPED_TEST_SUITE(DonchianRoots, RealRoots);

TYPED_TEST(DonchianRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto plain = walk_bars<In>(60);
  const auto gappy = walk_bars<In>(60, 5);
  for (Count period : {1, 2, 20}) {
    testing::check_node([&] { return donchian<In>(period); }, plain);
    testing::check_node([&] { return donchian<In>(period); }, gappy, {.check_first_value = false});
  }
}

TEST(Donchian, Lines) {
  const auto bars = candle_bars<Atom>({ohlc(0, 5, 4, 0), ohlc(0, 7, 3, 0), ohlc(0, 6, 5, 0)});
  auto d = donchian<Atom>(2);
  const auto out = feed(d, bars);
  EXPECT_FALSE(out[0].has_value());
  EXPECT_EQ(out[1], lines<DonchianValue>(7.0, 5.0, 3.0));
  // Bar 1 holds both the highest high and the lowest low and is still in the window, so the record
  // doesn't change.
  EXPECT_EQ(out[2], lines<DonchianValue>(7.0, 5.0, 3.0));

  // The high source yields nothing on a bar: no record, the low window still advances.
  auto g = donchian<Atom>(2);
  const auto gap = candle_bars<Atom>({ohlc(0, 5, 4, 0), ohlc(0, kGap, 3, 0), ohlc(0, 6, 8, 0)});
  g.update(gap[0]);
  EXPECT_FALSE(g.update(gap[1]).has_value());
  EXPECT_FALSE(g.upper().has_value());
  // After the gap the two windows cover different bars: the highs come from bars 0 and 2, the lows
  // from bars 1 and 2. The middle is (6 + 3) / 2 = 4.5.
  EXPECT_EQ(g.update(gap[2]), lines<DonchianValue>(6.0, 4.5, 3.0));  // highs 5, 6; lows 3, 8

  // A copy runs on its own.
  auto copy = d;
  copy.update(candle_bars<Atom>({ohlc(0, 100, -100, 0)})[0]);
  EXPECT_EQ(copy.value(), lines<DonchianValue>(100.0, 0.0, -100.0));
  EXPECT_EQ(d.value(), lines<DonchianValue>(7.0, 5.0, 3.0));
  // The original still holds high 6 and low 5 from its last bar. Had the copy shared its windows,
  // the 100 and -100 would show up here.
  EXPECT_EQ(d.update(candle_bars<Atom>({ohlc(0, 1, 1, 0)})[0]), lines<DonchianValue>(6.0, 3.5, 1.0));
}

TEST(Donchian, AccountingAndState) {
  EXPECT_EQ(accounting_of(donchian<Atom>(20)), (Accounting{20, 0, 20}));
  Donchian<Atom> skewed(real_source<Atom, Part::High>(5, 10), real_source<Atom, Part::Low>(9, 1), 4);
  // Halves: warm-up 8 and 12; stable 18 and 13.
  EXPECT_EQ(accounting_of(skewed), (Accounting{12, 6, 18}));
  EXPECT_EQ(indicators::donchian_check(0).error(), "window period must be greater than zero");

  auto d = donchian<Atom>(2);
  feed(d, candle_bars<Atom>({ohlc(0, 5, 4, 0), ohlc(0, 7, 3, 0)}));
  const Json saved = d.save_state();
  // The deque keeps pairs of bar index and value that can still become the minimum. The 4 from bar
  // 0 was dropped when the lower 3 arrived, so one entry remains although count is 2.
  EXPECT_EQ(json::compact(saved["low"]["inner"]), "{\"count\":2,\"deque\":[[1,3.0]],\"period\":2}");
  auto back = donchian<Atom>(2);
  ASSERT_TRUE(back.load_state(saved).ok());
  EXPECT_EQ(back.value(), lines<DonchianValue>(7.0, 5.0, 3.0));
  Json bad = saved;
  bad["middle"] = true;
  EXPECT_EQ(back.load_state(bad).error().rfind("field `middle`: invalid type: boolean `true`", 0), 0u);
  auto wide = donchian<Atom>(3);
  // Both windows have the wrong period, but loading reports only the high one.
  EXPECT_EQ(wide.load_state(saved).error(), "field `high` > field `inner`: " + period_mismatch(2, 3));
}

}  // namespace
}  // namespace kavora::stats_test
