#include "runtime/state.hpp"
#include "indicators/bar/range_vol.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "stats/fixtures.hpp"
#include "indicators/leaves/constant.hpp"
#include "node_harness.hpp"

namespace kavora::stats_test {
namespace {

using indicators::GarmanKlass;
using indicators::Parkinson;
using indicators::RogersSatchell;

using Bars = std::vector<std::optional<Candle>>;

template <class Node>
Node over_candles(Count period) {
  return Node(runtime::erase(indicators::Identity<Candle>()), period);
}

template <class In>
class RangeVolRoots : public ::testing::Test {};
TYPED_TEST_SUITE(RangeVolRoots, CandleRoots);

TYPED_TEST(RangeVolRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto plain = walk_bars<In>(60);
  const auto gappy = walk_bars<In>(60, 6);
  // Bars whose prices make the estimate non-finite, in and out of the window.
  auto cs = walk(60, 3);
  cs[10]->low = 0.0;
  cs[11]->open = kNaN;
  cs[30]->high = -1.0;
  const auto bad = candle_bars<In>(cs);
  for (Count period : {1, 3, 14}) {
    testing::check_node([&] { return GarmanKlass<In>(candle_source<In>(), period); }, plain);
    testing::check_node([&] { return Parkinson<In>(candle_source<In>(), period); }, plain);
    testing::check_node([&] { return RogersSatchell<In>(candle_source<In>(), period); }, plain);
    testing::check_node([&] { return RogersSatchell<In>(candle_source<In>(), period); }, gappy,
                        {.check_first_value = false});
    testing::check_node([&] { return GarmanKlass<In>(candle_source<In>(), period); }, bad,
                        {.check_first_value = false});
    testing::check_node([&] { return Parkinson<In>(candle_source<In>(), period); }, bad, {.check_first_value = false});
  }
  if constexpr (std::is_same_v<In, Candle>) {
    testing::check_node([] { return over_candles<Parkinson<Candle>>(5); }, plain);
  }
}

TEST(RangeVol, WorkedExamples) {
  const auto bars = candle_bars<Candle>({ohlc(100, 110, 90, 105), ohlc(105, 108, 100, 102), ohlc(102, 104, 99, 103)});
  auto gk = over_candles<GarmanKlass<Candle>>(2);
  auto pk = over_candles<Parkinson<Candle>>(2);
  auto rs = over_candles<RogersSatchell<Candle>>(2);
  const auto a = feed(gk, bars), b = feed(pk, bars), c = feed(rs, bars);
  EXPECT_FALSE(a[0] || b[0] || c[0]);
  EXPECT_NEAR(*a[1], 0.1045268016, 1e-10);
  EXPECT_NEAR(*b[1], 0.0912692306, 1e-10);
  EXPECT_NEAR(*c[1], 0.1078230083, 1e-10);
  EXPECT_NEAR(*a[2], 0.0436689595, 1e-10);
  EXPECT_NEAR(*b[2], 0.0388062885, 1e-10);
  EXPECT_NEAR(*c[2], 0.0444209525, 1e-10);
}

TEST(RangeVol, SingleBarEstimates) {
  const double hl = std::log(110.0 / 100.0);
  auto pk = over_candles<Parkinson<Candle>>(1);
  EXPECT_EQ(pk.update(ohlc(105, 110, 100, 105)), std::sqrt((hl * hl) * 0.36067376022224085));
  EXPECT_NEAR(*pk.value(), 0.0572396, 1e-7);
  auto gk = over_candles<GarmanKlass<Candle>>(1);
  EXPECT_EQ(gk.update(ohlc(105, 110, 100, 105)), std::sqrt((0.5 * hl) * hl + (-0.3862943611198906 * 0.0) * 0.0));
  // A close far outside the range: a negative mean reads 0, not NaN.
  EXPECT_EQ(gk.update(ohlc(100, 101, 99, 130)), 0.0);
  // Opening at the high and closing at the low (or the reverse): term 0.
  auto rs = over_candles<RogersSatchell<Candle>>(1);
  EXPECT_EQ(rs.update(ohlc(110, 110, 100, 100)), 0.0);
  EXPECT_EQ(rs.update(ohlc(100, 110, 100, 110)), 0.0);
  // Flat bars read exactly 0 in all three.
  auto flat3 = over_candles<GarmanKlass<Candle>>(3);
  auto pflat = over_candles<Parkinson<Candle>>(3);
  auto rflat = over_candles<RogersSatchell<Candle>>(3);
  const auto bars = candle_bars<Candle>({flat(5), flat(5), flat(5)});
  EXPECT_EQ(feed(flat3, bars).back(), 0.0);
  EXPECT_EQ(feed(pflat, bars).back(), 0.0);
  EXPECT_EQ(feed(rflat, bars).back(), 0.0);
}

TEST(RangeVol, ANonFiniteEstimateGivesNoValueWhileInTheWindow) {
  // Period 3: the bar with low 0 (an infinite estimate) and the one with a
  // NaN open are absent for the three bars each stays in the window; once
  // both have left, the estimate is that of the finite bars again.
  const Bars good = walk(12, 11);
  Bars bars = good;
  bars[4]->low = 0.0;
  bars[5]->open = kNaN;
  auto gk = over_candles<GarmanKlass<Candle>>(3);
  const auto out = feed(gk, candle_bars<Candle>(bars));
  for (std::size_t i = 4; i <= 7; ++i) EXPECT_FALSE(out[i].has_value()) << i;
  EXPECT_EQ(gk.non_finite_terms(), 0u);
  for (std::size_t i = 8; i < out.size(); ++i) {
    // The same as a fresh node over the last three bars.
    auto fresh = over_candles<GarmanKlass<Candle>>(3);
    const auto ref = feed(fresh, candle_bars<Candle>({bars[i - 2], bars[i - 1], bars[i]}));
    ASSERT_TRUE(out[i].has_value()) << i;
    EXPECT_NEAR(*out[i], *ref.back(), 1e-15) << i;
  }
  // Negative prices and a NaN high behave the same in every estimator.
  for (Candle c : {ohlc(100, 110, -5, 105), ohlc(-100, 110, 90, 105), ohlc(100, kNaN, 90, 100)}) {
    auto rs = over_candles<RogersSatchell<Candle>>(2);
    auto pk = over_candles<Parkinson<Candle>>(2);
    const auto seq =
        candle_bars<Candle>({ohlc(100, 110, 90, 105), c, ohlc(105, 108, 100, 102), ohlc(102, 104, 99, 103)});
    const auto a = feed(rs, seq);
    EXPECT_TRUE(!a[1] && !a[2] && a[3] && std::isfinite(*a[3]));
    const auto b = feed(pk, seq);
    if (!std::isfinite(indicators::ParkinsonEst::term(c))) {
      EXPECT_TRUE(!b[1] && !b[2] && b[3]);
    }
  }
}

TEST(RangeVol, StateOfAWindowHoldingANonFiniteEstimate) {
  auto gk = over_candles<GarmanKlass<Candle>>(3);
  feed(gk, candle_bars<Candle>({ohlc(100, 110, 90, 105), ohlc(100, 110, 0, 105)}));
  const Json saved = ::kavora::runtime::state::sealed(gk.save_state());
  // The estimate is saved as null; the sum holds the finite estimates only.
  EXPECT_TRUE(saved["stats"]["window"][1].is_null());
  EXPECT_EQ(saved["stats"]["sum"], Json(indicators::GarmanKlassEst::term(ohlc(100, 110, 90, 105))));
  auto back = over_candles<GarmanKlass<Candle>>(3);
  ASSERT_TRUE(back.load_state(saved).ok());
  EXPECT_EQ(back.non_finite_terms(), 1u);
  const auto rest = candle_bars<Candle>({ohlc(105, 108, 100, 102), ohlc(102, 104, 99, 103), ohlc(103, 106, 101, 104)});
  EXPECT_TRUE(same_outs(feed(back, rest), feed(gk, rest)));
  // A state whose sum was written as null (a NaN sum) is rebuilt from the
  // finite estimates.
  Json old = saved;
  old["stats"]["sum"] = nullptr;
  auto rebuilt = over_candles<GarmanKlass<Candle>>(3);
  ASSERT_TRUE(rebuilt.load_state(old).ok());
  EXPECT_EQ(rebuilt.finite_sum(), indicators::GarmanKlassEst::term(ohlc(100, 110, 90, 105)));
}

TEST(RangeVol, AccountingAndErrors) {
  EXPECT_EQ(accounting_of(over_candles<Parkinson<Candle>>(3)), (Accounting{3, 0, 3}));
  EXPECT_EQ(accounting_of(GarmanKlass<Snapshot>(candle_source<Snapshot>(0), 3)), (Accounting{3, 0, 3}));
  EXPECT_EQ(accounting_of(GarmanKlass<Snapshot>(candle_source<Snapshot>(5, 2), 3)), (Accounting{7, 2, 9}));
  EXPECT_EQ(accounting_of(RogersSatchell<Atom>(candle_source<Atom>(1, kCountMax), 20)),
            (Accounting{20, kCountMax, kCountMax}));

  auto p20 = over_candles<Parkinson<Candle>>(20);
  auto p10 = over_candles<Parkinson<Candle>>(10);
  EXPECT_EQ(p10.load_state(p20.save_state()).error(), "field `stats`: " + period_mismatch(20, 10));
  EXPECT_EQ(p10.load_state(js("7")).error(), "expected a state object, got 7");
  Json text_value = p10.save_state();
  text_value["value"] = "x";
  EXPECT_EQ(p10.load_state(text_value).error().rfind("field `value`: invalid type: string", 0), 0u);
  EXPECT_EQ(indicators::range_vol_check(0).error(), "window period must be greater than zero");
  EXPECT_THROW(over_candles<GarmanKlass<Candle>>(0), Stop);

  // A bar without a candle: no value for that bar, the window unchanged.
  GarmanKlass<Atom> gk(candle_source<Atom>(), 2);
  const auto out = feed(gk, candle_bars<Atom>({ohlc(100, 110, 90, 105), std::nullopt, ohlc(105, 108, 100, 102)}));
  EXPECT_FALSE(out[1].has_value());
  EXPECT_NEAR(*out[2], 0.1045268016, 1e-10);
}

}  // namespace
}  // namespace kavora::stats_test
