/*
 * Checks the Dmi and Adx nodes on small candle series worked out by hand, then on longer walks
 * through the shared harness. Dmi compares each candle with the previous one, smooths the up
 * movement, the down movement and the true range by Wilder's method, and divides to get two lines
 * in percent. Adx holds a Dmi, turns its two lines into DX = 100 * |plus - minus| / (plus +
 * minus), and smooths that once more, so its first record comes later. The save tests rely on the
 * nesting of these parts and on the order in which they are restored.
 */
#include "indicators/trend/dmi_adx.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "indicators/leaves/constant.hpp"
#include "node_harness.hpp"

namespace kavora::trend_test {
namespace {

using indicators::Adx;
using indicators::AdxValue;
using indicators::Dmi;
using indicators::DmiValue;

// Against the candle before, the second rises 2 with true range 3, the third falls 2 with range 4,
// and the fourth rises 2 with range 5, because its high 13 is 5 above the previous close 8.
const std::vector<std::optional<Candle>> kTrend = {hlc(10, 8, 9), hlc(12, 9, 11), hlc(11, 7, 8), hlc(13, 10, 12)};

template <class In>
class DirectionalRoots : public ::testing::Test {};
TYPED_TEST_SUITE(DirectionalRoots, CandleRoots);

TYPED_TEST(DirectionalRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto bars = candle_bars<In>(walk(80));
  for (Count period : {1, 2, 5, 14}) {
    testing::check_node([&] { return Dmi<In>(candle_source<In>(), period); }, bars);
    testing::check_node([&] { return Adx<In>(candle_source<In>(), period); }, bars);
  }
  // The two periods may differ: the first is for the directional lines, the second for smoothing
  // DX.
  testing::check_node([&] { return Adx<In>(candle_source<In>(), 3, 7); }, bars);
}

TYPED_TEST(DirectionalRoots, WorkedExample) {
  using In = TypeParam;
  Dmi<In> dmi(candle_source<In>(), 2);
  Adx<In> adx(candle_source<In>(), 2);
  const auto bars = candle_bars<In>(kTrend);
  const auto d = feed(dmi, bars);
  const auto a = feed(adx, bars);
  EXPECT_EQ(d[0], std::nullopt);
  EXPECT_EQ(d[1], std::nullopt);
  // The first average is a plain mean of two movements: plus (2 + 0) / 2 = 1, minus (0 + 2) / 2 =
  // 1, range (3 + 4) / 2 = 3.5.
  EXPECT_EQ(d[2], (DmiValue{100.0 / 3.5, 100.0 / 3.5}));  // 200/7 each: DX 0
  // From here each average is (old * (period - 1) + new) / period: plus (1 + 2) / 2 = 1.5, minus
  // (1 + 0) / 2 = 0.5, range (3.5 + 5) / 2 = 4.25.
  EXPECT_EQ(d[3], (DmiValue{150.0 / 4.25, 50.0 / 4.25}));
  EXPECT_NEAR(d[3]->plus_di, 35.2941, 1e-4);
  EXPECT_NEAR(d[3]->minus_di, 11.7647, 1e-4);
  EXPECT_EQ((std::vector<std::optional<AdxValue>>{a[0], a[1], a[2]}),
            (std::vector<std::optional<AdxValue>>{std::nullopt, std::nullopt, std::nullopt}));
  // DX is 0 at the third candle and 100 * 100 / 200 = 50 at the fourth; their mean 25 seeds the
  // ADX.
  EXPECT_EQ(a[3], (AdxValue{150.0 / 4.25, 50.0 / 4.25, 25.0}));

  // A fifth candle equal to the fourth: no movement either way, DX 50 again.
  const auto fifth = candle_bars<In>({hlc(13, 10, 12)})[0];
  // The movements halve to 0.75 and 0.25, and the range becomes (4.25 + 3) / 2 = 3.625.
  EXPECT_EQ(dmi.update(fifth), (DmiValue{75.0 / 3.625, 25.0 / 3.625}));
  // (25 + 50) / 2 = 37.5.
  EXPECT_EQ(adx.update(fifth)->adx, 37.5);
}

TYPED_TEST(DirectionalRoots, DirectionalMovementCases) {
  using In = TypeParam;
  // A move counts when it is positive and larger than the opposite one. The outside bar moves 3
  // both ways, so neither counts; the up bar moves 2 over a range of 3, giving 200 / 3; the down
  // bar moves 2 over a range of 4, giving 50.
  struct Case {
    const char* what;
    Candle second;
    double plus_di, minus_di;  // period 1: the second bar's own movement over its range
  };
  // After (10, 8, 9): ranges against the close 9.
  const Case cases[] = {
      {"outside bar widening equally", hlc(13, 5, 9), 0, 0},
      {"inside bar", hlc(9.5, 8.5, 9), 0, 0},
      {"up bar", hlc(12, 9, 11), 200.0 / 3.0, 0},
      {"down bar", hlc(10, 6, 7), 0, 50},
      {"identical bar", hlc(10, 8, 9), 0, 0},
  };
  for (const auto& c : cases) {
    Dmi<In> dmi(candle_source<In>(), 1);
    Adx<In> adx(candle_source<In>(), 1);
    const auto bars = candle_bars<In>({hlc(10, 8, 9), c.second});
    const auto d = feed(dmi, bars).back();
    const auto a = feed(adx, bars).back();
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(*d, (DmiValue{c.plus_di, c.minus_di})) << c.what;
    const double total = c.plus_di + c.minus_di;
    // The records are compared exactly, so the multiplication stays before the division; two zero
    // lines mean DX 0 instead of 0 / 0.
    const double dx = total == 0.0 ? 0.0 : std::fabs(c.plus_di - c.minus_di) * 100.0 / total;
    EXPECT_EQ(*a, (AdxValue{c.plus_di, c.minus_di, dx})) << c.what;
  }
}

TYPED_TEST(DirectionalRoots, FlatCandlesGiveZerosWithoutDividingByZero) {
  using In = TypeParam;
  Adx<In> adx(candle_source<In>(), 3);
  const auto out = feed(adx, candle_bars<In>(std::vector<std::optional<Candle>>(8, flat(5))));
  // Period 3 needs 2 * 3 = 6 candles, so index 5 is the first with a record.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], std::nullopt);
  for (std::size_t i = 5; i < 8; ++i) EXPECT_EQ(out[i], (AdxValue{0, 0, 0})) << i;
}

TYPED_TEST(DirectionalRoots, TheAdxLinesComeLaterThanTheDmiLines) {
  using In = TypeParam;
  const Count n = 14;
  Dmi<In> dmi(candle_source<In>(), n);
  Adx<In> adx(candle_source<In>(), n);
  const auto bars = candle_bars<In>(walk(40));
  const auto d = feed(dmi, bars);
  const auto a = feed(adx, bars);
  // The searches have no bound of their own: they end because 40 bars exceed the 28 that period 14
  // needs.
  std::size_t first_d = 0, first_a = 0;
  while (!d[first_d]) ++first_d;
  while (!a[first_a]) ++first_a;
  EXPECT_EQ(first_d + 1, n + 1);
  // The first DX comes with the first DMI record at candle n + 1, and the seed needs n of them, so
  // it is complete at candle 2n.
  EXPECT_EQ(first_a + 1, 2 * n);
  for (std::size_t i = first_a; i < bars.size(); ++i) {
    EXPECT_EQ(a[i]->plus_di, d[i]->plus_di);
    EXPECT_EQ(a[i]->minus_di, d[i]->minus_di);
  }
}

template <class In>
class DirectionalGaps : public ::testing::Test {};
TYPED_TEST_SUITE(DirectionalGaps, GappyRoots);

TYPED_TEST(DirectionalGaps, HarnessWithGaps) {
  using In = TypeParam;
  const auto bars = candle_bars<In>(with_gaps(walk(60)));
  testing::check_node([] { return Dmi<In>(candle_source<In>(), 4); }, bars, gap_options(true));
  testing::check_node([] { return Adx<In>(candle_source<In>(), 4); }, bars, gap_options(true));
}

TYPED_TEST(DirectionalGaps, ABarWithoutACandle) {
  using In = TypeParam;
  Dmi<In> dmi(candle_source<In>(), 2);
  Adx<In> adx(candle_source<In>(), 2);
  const auto bars = candle_bars<In>(kTrend);
  feed(dmi, bars);
  const auto last = feed(adx, bars).back();
  const auto gap = candle_bars<In>({std::nullopt})[0];
  EXPECT_EQ(dmi.update(gap), std::nullopt);
  EXPECT_EQ(adx.update(gap), last);  // the ADX repeats its record
  EXPECT_TRUE(adx.is_ready());
  // The next candle is measured against the last candle seen.
  const auto fifth = candle_bars<In>({hlc(13, 10, 12)})[0];
  EXPECT_EQ(dmi.update(fifth), (DmiValue{75.0 / 3.625, 25.0 / 3.625}));
  EXPECT_EQ(adx.update(fifth)->adx, 37.5);

  // Before the ADX is seeded a gap yields nothing.
  Adx<In> young(candle_source<In>(), 2);
  young.update(bars[0]);
  // A young ADX has no record to repeat.
  EXPECT_EQ(young.update(gap), std::nullopt);
}

TEST(DmiAdx, Accounting) {
  // The three smoothers of the DMI run side by side, so they add 94 once; the ADX smooths their
  // result again and reports 2 * 94 = 188.
  EXPECT_EQ(accounting_of(Dmi<Candle>(candle_source<Candle>(), 14)), (Accounting{15, 94, 109}));
  EXPECT_EQ(accounting_of(Adx<Candle>(candle_source<Candle>(), 14)), (Accounting{28, 188, 216}));
  EXPECT_EQ(accounting_of(Adx<Candle>(runtime::erase(indicators::Identity<Candle>()), 14)), (Accounting{28, 188, 216}));
  EXPECT_EQ(accounting_of(Dmi<Snapshot>(candle_source<Snapshot>(0, 0), 1)), (Accounting{2, 0, 2}));
  // The warm-up is 3 + 2 = 5 bars for the DMI lines, then 10 - 1 = 9 more for the ADX.
  EXPECT_EQ(accounting_of(Adx<Snapshot>(candle_source<Snapshot>(3, 4), 2, 10)), (Accounting{14, 80, 94}));
}

TEST(DmiAdx, SaveAndLoad) {
  Adx<Candle> adx(candle_source<Candle>(), 2);
  feed(adx, candle_bars<Candle>({hlc(10, 8, 9), hlc(12, 9, 11)}));
  const Json saved = adx.save_state();
  // Two candles make one movement, so the smoothers have seen 1, while the previous candle is kept
  // as high, low, close.
  EXPECT_EQ(json::compact(saved["dmi"]),
            R"({"minus_di":null,"minus_dm":{"period":2,"seen":1,"sum":0.0,"value":null},"plus_di":null,)"
            R"("plus_dm":{"period":2,"seen":1,"sum":2.0,"value":null},"prev":[12.0,9.0,11.0],)"
            R"("source":{"seen":2},"true_range":{"period":2,"seen":1,"sum":3.0,"value":null}})");
  EXPECT_EQ(json::compact(saved["dx"]), R"({"period":2,"seen":0,"sum":0.0,"value":null})");

  Dmi<Candle> dmi(candle_source<Candle>(), 2);
  Json prev2 = saved["dmi"];
  prev2["prev"] = js("[1, 2]");
  EXPECT_EQ(dmi.load_state(prev2).error(), "field `prev`: invalid length 2, expected a tuple of size 3");
  EXPECT_EQ(dmi.save_state()["source"], js(R"({"seen":2})"));  // restored before the failure
  prev2["prev"] = "x";
  EXPECT_EQ(dmi.load_state(prev2).error(), "field `prev`: invalid type: string \"x\", expected a tuple of size 3");
  prev2["prev"] = js(R"([1, "2", 3])");
  EXPECT_EQ(dmi.load_state(prev2).error(), "field `prev`: invalid type: string \"2\", expected f64");

  Adx<Candle> ten(candle_source<Candle>(), 14, 10);
  Adx<Candle> fourteen(candle_source<Candle>(), 14);
  // The directional part has period 14 in both nodes and loads; the mismatch shows up in the DX
  // smoother.
  EXPECT_EQ(fourteen.load_state(ten.save_state()).error(), "field `dx`: " + period_mismatch(10, 14));
  EXPECT_EQ(fourteen.load_state(saved).error(), "field `dmi` > field `plus_dm`: " + period_mismatch(2, 14));
  EXPECT_EQ(adx.load_state(js("null")).error(), "expected a state object, got null");
  Json bad = saved;
  bad["adx"] = false;
  EXPECT_EQ(Adx<Candle>(candle_source<Candle>(), 2).load_state(bad).error(),
            "field `adx`: invalid type: boolean `false`, expected f64");

  // A non-finite previous price is saved as null and read back as NaN.
  Dmi<Candle> inf(candle_source<Candle>(), 2);
  inf.update(hlc(kInf, 8, 9));
  const Json s = json::parse(json::compact(inf.save_state())).value();
  EXPECT_EQ(s["prev"], js("[null, 8.0, 9.0]"));
  Dmi<Candle> back(candle_source<Candle>(), 2);
  ASSERT_TRUE(back.load_state(s).ok());
  // The up move is minus infinity in one node and NaN in the other. Neither counts as a positive
  // move, so both nodes go on alike.
  EXPECT_EQ(back.update(hlc(10, 8, 9)), inf.update(hlc(10, 8, 9)));
  EXPECT_EQ(json::compact(back.save_state()), json::compact(inf.save_state()));
}

TEST(DmiAdx, ValidatingConstructors) {
  EXPECT_EQ(Dmi<Candle>::create(candle_source<Candle>(), 0).error(), "Wilder period must be greater than zero");
  EXPECT_EQ(Adx<Candle>::create(candle_source<Candle>(), 14, 0).error(), "Wilder period must be greater than zero");
  EXPECT_THROW(Adx<Candle>(candle_source<Candle>(), 0), Stop);
  EXPECT_TRUE(Adx<Candle>::create(candle_source<Candle>(), 14).ok());
}

}  // namespace
}  // namespace kavora::trend_test
