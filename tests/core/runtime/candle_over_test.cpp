/*
 * Checks the node that feeds an inner chain with candles built from several input bars. An input
 * bar goes to the candle stream first, and the inner chain advances only when that stream
 * completes a derived candle; on the bars between, the node has no value and is not ready. Saved
 * state has one part for the stream and one for the inner chain, and the last output is left out.
 * The tests cover this flow, the combined and saturating counts, partial loads, and reset.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "node_harness.hpp"
#include "runtime/candle_over.hpp"
#include "runtime/fixtures.hpp"

namespace kavora::testing::rt {
namespace {

using runtime::AnyChain;
using runtime::CandleOver;
namespace chain = runtime::chain;

// n is the number of input bars per derived candle, and warm is the count handed to the stream
// separately. Keeping them apart lets the count tests pick extreme figures while the candle length
// stays at 3.
SnapChain<Candle> every(std::uint64_t n, Count warm = 0) { return snap(EveryN(n, warm)); }

TEST(CandleOver, ConstantInnerOnEveryThirdBar) {
  SnapChain<double> c =
      std::move(chain::chain_over_candle(every(3), chain::any(Const<double>(7.0)))).into_real().value();
  const auto in = bars(12);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto y = c.update(in[i]);
    // With three bars per candle, the derived ones complete at indexes 2, 5, 8 and 11.
    if (i % 3 == 2) {
      EXPECT_EQ(y, 7.0) << i;
      EXPECT_TRUE(c.is_ready());
    } else {
      EXPECT_FALSE(y.has_value()) << i;
      EXPECT_FALSE(c.is_ready()) << i;  // not the previous derived value
      EXPECT_FALSE(c.value().has_value());
    }
  }
  // The float batch writes NaN on the bars between derived bars.
  SnapChain<double> d =
      std::move(chain::chain_over_candle(every(3), chain::any(Const<double>(7.0)))).into_real().value();
  // The vector starts out as zeros, so a NaN between derived bars must have been written by the
  // batch; a skipped slot would still read 0.
  std::vector<double> flat(in.size());
  d.update_slice_flat(in, flat);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(flat[i], 7.0);
    } else {
      EXPECT_TRUE(std::isnan(flat[i]));
    }
  }
}

TEST(CandleOver, InnerSeesOneUnnamedDerivedCandle) {
  SnapChain<Atom> c =
      std::get<SnapChain<Atom>>(chain::chain_over_candle(every(3), chain::any(FirstOf<Atom>())).variant());
  c.update(bar(1, 1000));
  c.update(bar(5, 2000));
  const auto a = c.update(bar(2, 3000));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->candle.has_value());
  // Open 1 comes from the first bar and close 2 from the last; high 6 and low 0 span all three,
  // and the volumes add up to 3.
  EXPECT_EQ(*a->candle, (Candle{1, 6, 0, 2, 3}));
  EXPECT_FALSE(a->time.has_value());
  EXPECT_FALSE(a->overlays.has_value());

  // A calendar field inside sees no time: absent on every bar.
  SnapChain<double> hour = std::move(chain::chain_over_candle(every(3), chain::any(HourOf()))).into_real().value();
  // Derived candles do complete at bars 3, 6 and 9, so the missing value comes from the absent
  // time and not from a lack of input.
  for (const auto& b : bars(9)) EXPECT_FALSE(hour.update(b).has_value());
}

TEST(CandleOver, InnerAdvancesOnlyOnDerivedBars) {
  SnapChain<double> c = std::move(chain::chain_over_candle(every(2), chain::any(Summer(2)))).into_real().value();
  std::vector<std::optional<double>> got;
  for (const auto& b : bars(8)) got.push_back(c.update(b));
  // Derived closes 2, 4, 6, 8; the inner sum is ready from its second derived bar.
  EXPECT_EQ(got, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt, 6.0, std::nullopt, 12.0,
                                                     std::nullopt, 20.0}));
  // Eight bars went in, but the inner chain counted only the four derived ones.
  EXPECT_EQ(c.save_state()["inner"]["n"], 4);
}

TEST(CandleOver, Counts) {
  struct Case {
    // warm is the expected stream + inner - 1, as the bar that completes the stream's warm-up
    // already feeds the inner chain: 5 + 3 - 1 = 7. An inner count of 0 leaves the stream's 5
    // unchanged, and sums beyond kCountMax stop there.
    Count stream, inner, warm;
  } cases[] = {{5, 1, 5}, {5, 0, 5}, {5, 3, 7}, {1, 1, 1}, {kCountMax, 2, kCountMax}, {3, kCountMax, kCountMax}};
  for (const auto& c : cases) {
    AnyChain inner = c.inner == 0 ? chain::any(Const<double>(1.0)) : chain::any(Summer(c.inner, 4));
    AnyChain over = chain::chain_over_candle(every(3, c.stream), std::move(inner));
    EXPECT_EQ(over.warm_up_bars(), c.warm) << c.stream << " " << c.inner;
  }
  CandleOver<double> n(every(3, 5), snap(Summer(2, 11)));
  EXPECT_EQ(n.unstable_bars(), 11u);
  // The warm-up is 5 + 2 - 1 = 6, and the inner chain's tail of 11 is added on top.
  EXPECT_EQ(runtime::stable_bars_of(n), 6u + 11u);
  CandleOver<double> sat(every(3, kCountMax - 1), snap(Summer(1, 9)));
  // The warm-up is (kCountMax - 1) + 1 - 1, still one below the limit; adding the tail of 9 must
  // saturate and not wrap round to a small count.
  EXPECT_EQ(runtime::stable_bars_of(sat), kCountMax);
}

TEST(CandleOver, KeepsTheVariant) {
  const runtime::ChainKind kinds[] = {runtime::ChainKind::Real,   runtime::ChainKind::Bool, runtime::ChainKind::Atom,
                                      runtime::ChainKind::Candle, runtime::ChainKind::Str,  runtime::ChainKind::Time};
  AnyChain inners[] = {chain::any(Summer()),
                       chain::any(Rising()),
                       chain::any(FirstOf<Atom>()),
                       chain::any(FirstOf<Candle>()),
                       chain::any(FirstOf<runtime::SharedStr>()),
                       chain::any(FirstOf<Timestamp>())};
  for (int i = 0; i < 6; ++i) {
    // An inner chain is moved into its wrapper, so each array entry can be used once.
    AnyChain over = chain::chain_over_candle(every(2), std::move(inners[i]));
    EXPECT_EQ(over.kind(), kinds[i]);
  }
}

TEST(CandleOver, LoadState) {
  auto make = [] { return CandleOver<double>(every(3), snap(Summer(1))); };
  CandleOver<double> c = make();
  EXPECT_EQ(c.load_state(Json(1)).error(), "expected an object with `outer` and `inner`");
  EXPECT_EQ(c.load_state(Json(nullptr)).error(), "expected an object with `outer` and `inner`");
  EXPECT_EQ(c.load_state(Json::array()).error(), "expected an object with `outer` and `inner`");
  // Each part's own message, without a prefix.
  EXPECT_EQ(c.load_state(*json::parse(R"({"inner": 3})")).error(), "expected a state object, got 3");
  EXPECT_EQ(c.load_state(*json::parse(R"({"inner": {"n": "x"}})")).error(),
            "field `n`: invalid type: string \"x\", expected u64");
  // A member that is present but null goes to that part's loader and fails, unlike a missing
  // member, which is skipped.
  EXPECT_EQ(c.load_state(*json::parse(R"({"outer": null})")).error(), "expected a state object, got null");

  // An empty object changes nothing; a missing member keeps that part's state.
  CandleOver<double> d = make();
  // Four bars complete one derived candle and begin the next, so both parts hold state that an
  // unwanted reset would visibly change.
  for (const auto& b : bars(4)) d.update(b);
  const Json before = d.save_state();
  ASSERT_TRUE(d.load_state(Json::object()).ok());
  EXPECT_TRUE(json::strict_equal(d.save_state(), before));
  Json inner_only = Json::object();
  inner_only["inner"] = *json::parse(R"({"n": 9, "sum": 90.0, "value": 90.0})");
  ASSERT_TRUE(d.load_state(inner_only).ok());
  EXPECT_TRUE(json::strict_equal(d.save_state()["outer"], before["outer"]));
  EXPECT_EQ(d.save_state()["inner"]["n"], 9);
  // The serialized text must begin with the inner part, so member order is checked as well as
  // content.
  EXPECT_EQ(json::compact(d.save_state()).rfind("{\"inner\":", 0), 0u);
  EXPECT_EQ(d.save_state().size(), 2u);
}

TEST(CandleOver, LastIsNotRestored) {
  CandleOver<double> a(every(3), snap(Summer(1)));
  const auto in = bars(12);
  for (int i = 0; i < 6; ++i) a.update(in[i]);
  ASSERT_TRUE(a.is_ready());  // bar 6 completed a derived bar
  CandleOver<double> b(every(3), snap(Summer(1)));
  ASSERT_TRUE(b.load_state(a.save_state()).ok());
  EXPECT_FALSE(b.is_ready());
  EXPECT_FALSE(b.value().has_value());
  // Bars 7 and 8 give no value on either side, and bar 9 completes the next candle on both, so the
  // unsaved last output never shows up in the results of update.
  for (int i = 6; i < 12; ++i) EXPECT_EQ(a.update(in[i]), b.update(in[i])) << i;
  EXPECT_TRUE(b.is_ready());
}

TEST(CandleOver, SharedChecks) {
  auto in = bars(30);
  in[4] = empty_bar();
  check_node([] { return CandleOver<double>(every(3), snap(Summer(1))); }, bars(30));
  check_node([] { return CandleOver<double>(every(3), snap(Summer(1))); }, in, {.check_first_value = false});
  // The warm-up formula does not scale by the derived bar's length.
  check_node([] { return CandleOver<double>(every(3), snap(Summer(2))); }, bars(30), {.check_first_value = false});
  check_node([] { return CandleOver<bool>(every(2), snap(Rising())); }, bars(30), {.check_first_value = false});
  check_node([] { return CandleOver<Candle>(every(4), snap(FirstOf<Candle>())); }, bars(30));
  // Reset: the stream, then the inner chain, then the last output.
  CandleOver<double> c(every(3), snap(Summer(1)));
  for (const auto& b : bars(3)) c.update(b);
  ASSERT_TRUE(c.is_ready());
  c.reset();
  // Readiness needs its own check: it depends on the last output, which the state comparison below
  // cannot see.
  EXPECT_FALSE(c.is_ready());
  EXPECT_TRUE(json::strict_equal(c.save_state(), CandleOver<double>(every(3), snap(Summer(1))).save_state()));
}

}  // namespace
}  // namespace kavora::testing::rt
