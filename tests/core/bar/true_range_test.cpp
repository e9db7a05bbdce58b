#include "runtime/state.hpp"
#include "indicators/bar/true_range.hpp"

#include <gtest/gtest.h>

#include "trend/fixtures.hpp"
#include "indicators/leaves/constant.hpp"
#include "node_harness.hpp"

namespace kavora::trend_test {
namespace {

using indicators::Atr;
using indicators::TrueRange;
using Opt = std::optional<double>;
using Outs = std::vector<Opt>;

const std::vector<std::optional<Candle>> kGap = {hlc(10, 8, 9), hlc(15, 13, 14), hlc(14.5, 13.5, 14), hlc(16, 12, 15)};

template <class In>
class RangeRoots : public ::testing::Test {};
TYPED_TEST_SUITE(RangeRoots, CandleRoots);

TYPED_TEST(RangeRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto bars = candle_bars<In>(walk(60));
  testing::check_node([] { return TrueRange<In>(candle_source<In>()); }, bars);
  for (Count period : {1, 3, 14}) testing::check_node([&] { return Atr<In>(candle_source<In>(), period); }, bars);
}

TYPED_TEST(RangeRoots, WorkedExamples) {
  using In = TypeParam;
  TrueRange<In> tr(candle_source<In>());
  EXPECT_EQ(feed(tr, candle_bars<In>(kGap)), (Outs{2.0, 6.0, 1.0, 4.0}));
  Atr<In> atr(candle_source<In>(), 3);
  const auto out = feed(atr, candle_bars<In>(kGap));
  EXPECT_EQ((Outs{out[0], out[1], out[2]}), (Outs{std::nullopt, std::nullopt, 3.0}));
  EXPECT_DOUBLE_EQ(*out[3], 10.0 / 3.0);
  EXPECT_EQ(*out[3], ((3.0 - 1.0) * 3.0 + 4.0) / 3.0);

  // No absolute value on the first bar: a high below the low gives a negative range.
  TrueRange<In> neg(candle_source<In>());
  EXPECT_EQ(neg.update(candle_bars<In>({hlc(8, 10, 9)})[0]), -2.0);
  // A gap up: high - previous close beats the bar's own range.
  TrueRange<In> up(candle_source<In>());
  EXPECT_EQ(feed(up, candle_bars<In>({hlc(10, 9, 9.5), hlc(13, 12, 12.5)})).back(), 3.5);

  // Period 1: the ATR is the true range itself.
  Atr<In> one(candle_source<In>(), 1);
  EXPECT_EQ(feed(one, candle_bars<In>(kGap)), (Outs{2.0, 6.0, 1.0, 4.0}));
  EXPECT_EQ(accounting_of(one), (Accounting{1, 0, 1}));
}

template <class In>
class RangeGaps : public ::testing::Test {};
TYPED_TEST_SUITE(RangeGaps, GappyRoots);

TYPED_TEST(RangeGaps, HarnessWithGaps) {
  using In = TypeParam;
  const auto bars = candle_bars<In>(with_gaps(walk(60)));
  testing::check_node([] { return TrueRange<In>(candle_source<In>()); }, bars, gap_options(true));
  testing::check_node([] { return Atr<In>(candle_source<In>(), 5); }, bars, gap_options(true));
}

TYPED_TEST(RangeGaps, ABarWithoutACandleChangesNothing) {
  using In = TypeParam;
  TrueRange<In> tr(candle_source<In>());
  Atr<In> atr(candle_source<In>(), 2);
  const auto bars = candle_bars<In>({hlc(10, 8, 9), std::nullopt, hlc(15, 13, 14), hlc(14.5, 13.5, 14)});
  EXPECT_EQ(tr.update(bars[0]), 2.0);
  atr.update(bars[0]);
  EXPECT_EQ(tr.update(bars[1]), std::nullopt);
  EXPECT_EQ(tr.value(), 2.0);
  EXPECT_TRUE(tr.is_ready());
  EXPECT_EQ(atr.update(bars[1]), std::nullopt);
  // Bar 3 is measured against bar 1's close; the gap does not count toward the seed.
  EXPECT_EQ(tr.update(bars[2]), 6.0);
  EXPECT_EQ(atr.update(bars[2]), 4.0);
  EXPECT_EQ(atr.update(bars[1]), std::nullopt);
  EXPECT_EQ(atr.value(), 4.0);
  EXPECT_TRUE(atr.is_ready());
  EXPECT_EQ(atr.update(bars[3]), 2.5);
}

TEST(TrueRangeAtr, Accounting) {
  EXPECT_EQ(accounting_of(TrueRange<Candle>(candle_source<Candle>())), (Accounting{1, 0, 1}));
  EXPECT_EQ(accounting_of(TrueRange<Snapshot>(candle_source<Snapshot>(0, 0))), (Accounting{1, 0, 1}));
  EXPECT_EQ(accounting_of(TrueRange<Snapshot>(candle_source<Snapshot>(4, 6))), (Accounting{4, 6, 10}));
  EXPECT_EQ(accounting_of(Atr<Candle>(candle_source<Candle>(), 14)), (Accounting{14, 94, 108}));
  EXPECT_EQ(accounting_of(Atr<Candle>(candle_source<Candle>(), 2)), (Accounting{2, 10, 12}));
  EXPECT_EQ(accounting_of(Atr<Candle>(candle_source<Candle>(), 20)), (Accounting{20, 135, 155}));
  EXPECT_EQ(accounting_of(Atr<Snapshot>(candle_source<Snapshot>(3, 5), 14)), (Accounting{16, 99, 115}));
  // Over the candle itself.
  EXPECT_EQ(accounting_of(Atr<Candle>(runtime::erase(indicators::Identity<Candle>()), 14)), (Accounting{14, 94, 108}));
}

TEST(TrueRangeAtr, SaveAndLoad) {
  Atr<Candle> atr(runtime::erase(indicators::Identity<Candle>()), 3);
  atr.update(hlc(10, 8, 9));
  atr.update(hlc(15, 13, 14));
  const Json saved = atr.save_state();
  EXPECT_EQ(json::compact(saved), R"({"state":{"period":3,"seen":2,"sum":8.0,"value":null},)"
                                  R"("true_range":{"prev_close":14.0,"source":null,"value":6.0},"value":null})");
  Atr<Candle> again(runtime::erase(indicators::Identity<Candle>()), 3);
  ASSERT_TRUE(again.load_state(saved).ok());
  EXPECT_EQ(again.update(hlc(14.5, 13.5, 14)), 3.0);

  Atr<Candle> five(runtime::erase(indicators::Identity<Candle>()), 5);
  EXPECT_EQ(five.load_state(saved).error(), "field `state`: " + period_mismatch(3, 5));
  EXPECT_EQ(five.true_range().prev_close(), 14.0);  // restored before the failure

  TrueRange<Candle> tr(runtime::erase(indicators::Identity<Candle>()));
  EXPECT_EQ(tr.load_state(js(R"({"prev_close":"9"})")).error(),
            "field `prev_close`: invalid type: string \"9\", expected f64");
  EXPECT_EQ(tr.load_state(js("[]")).error(), "expected a state object, got []");
  EXPECT_EQ(atr.load_state(js(R"({"true_range":4})")).error(), "field `true_range` > expected a state object, got 4");
  EXPECT_EQ(TrueRange<Snapshot>(candle_source<Snapshot>()).load_state(js("{}")).error(),
            "field `source` > expected a state object, got null");
  Json bad = saved;
  bad["value"] = Json::object();
  EXPECT_EQ(again.load_state(bad).error(), "field `value`: invalid type: map, expected f64");

  // A non-finite close is saved as null and comes back as no previous close.
  TrueRange<Candle> inf(runtime::erase(indicators::Identity<Candle>()));
  inf.update(hlc(10, 8, kInf));
  const Json s = ::kavora::runtime::state::sealed(inf.save_state());
  EXPECT_EQ(s["prev_close"], Json(nullptr));
  TrueRange<Candle> back(runtime::erase(indicators::Identity<Candle>()));
  ASSERT_TRUE(back.load_state(s).ok());
  EXPECT_EQ(back.update(hlc(20, 17, 18)), 3.0);
}

TEST(TrueRangeAtr, ResetSeedsAgain) {
  Atr<Candle> atr(candle_source<Candle>(), 3);
  feed(atr, candle_bars<Candle>(kGap));
  atr.reset();
  EXPECT_FALSE(atr.is_ready());
  EXPECT_EQ(atr.true_range().prev_close(), std::nullopt);
  Atr<Candle> fresh(candle_source<Candle>(), 3);
  // The first candle after the reset is measured without a previous close.
  EXPECT_EQ(feed(atr, candle_bars<Candle>(kGap)), feed(fresh, candle_bars<Candle>(kGap)));
}

TEST(TrueRangeAtr, NaNPricesSelectTheRightHandCandidate) {
  // |h - pc| is NaN: h - l > NaN is false, so m = NaN; NaN > |l - pc| is false: tr = |l - pc|.
  EXPECT_EQ(indicators::true_range_after(kNaN, 8, 10), 2.0);
  EXPECT_TRUE(std::isnan(indicators::true_range_after(12, kNaN, 10)));
  EXPECT_EQ(indicators::true_range_after(12, 9, 10), 3.0);
  EXPECT_EQ(indicators::true_range_after(11, 9, 14), 5.0);
}

TEST(TrueRangeAtr, ValidatingConstructor) {
  EXPECT_EQ(Atr<Candle>::create(candle_source<Candle>(), 0).error(), "Wilder period must be greater than zero");
  EXPECT_THROW(Atr<Candle>(candle_source<Candle>(), 0), Stop);
  EXPECT_TRUE(Atr<Candle>::create(candle_source<Candle>(), 14).ok());
}

}  // namespace
}  // namespace kavora::trend_test
