// AtomLift (an atom-fed chain as a strategy input over snapshots) and the
// preset recipes.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/operators/compare.hpp"
#include "node_fixtures.hpp"
#include "recording_wallet.hpp"
#include "strategies/atom_lift.hpp"
#include "strategies/presets.hpp"

namespace kavora::strategies {
namespace {

using market::Atom;
using testing::bar_of;
using testing::px;
using Calls = std::vector<std::string>;
using Kind = PresetSpec::Kind;

// Sma(close, 2) over atoms, and its "above 10" signal.
runtime::Chain<Atom, double> sma2_of_atoms() {
  return runtime::erase(indicators::Sma<Atom>(indicators::field_chain(indicators::CandleFieldId::Close,
                                                                      runtime::erase(indicators::Identity<Atom>())),
                                              2));
}
runtime::Chain<Atom, bool> above10() {
  return runtime::erase(
      indicators::Combine<runtime::Chain<Atom, double>, runtime::Chain<Atom, double>, indicators::GtOp>(
          sma2_of_atoms(), runtime::erase(indicators::Value<Atom>(10.0)),
          indicators::GtOp{indicators::Tolerance::defaults()}));
}

TEST(AtomLift, ReadsTheSolePricedEntry) {
  RealChain src = lift_source(sma2_of_atoms());
  EXPECT_FALSE(src.is_ready());
  EXPECT_EQ(src.update(bar_of({{"A", px(4.0)}})), std::nullopt);
  // An overlay-only entry does not count; the priced one is read.
  EXPECT_EQ(src.update(bar_of({{"B", std::nullopt}, {"A", px(8.0)}})), 6.0);
  EXPECT_TRUE(src.is_ready());
  // No priced entry: nothing, and the inner chain stays where it was.
  EXPECT_EQ(src.update(bar_of({})), std::nullopt);
  EXPECT_EQ(src.value(), 6.0);
  EXPECT_EQ(src.update(bar_of({{"", px(10.0)}})), 9.0);
  EXPECT_EQ(testing::stop_message([&] {
              src.update(bar_of({{"A", px(1.0)}, {"B", px(2.0)}}));
            }),
            snapshot::sole_atom_panic_message(2));
  EXPECT_EQ(src.warm_up_bars(), 2u);
}

TEST(AtomLift, ASignalReadsFalseUntilItsInnerChainHasAValue) {
  BoolChain sig = lift_signal(above10());
  EXPECT_TRUE(sig.is_ready());
  EXPECT_EQ(sig.update(bar_of({{"A", px(20.0)}})), false);
  EXPECT_EQ(sig.update(bar_of({{"A", px(20.0)}})), true);
  EXPECT_EQ(sig.update(bar_of({})), std::nullopt);
  EXPECT_EQ(sig.value(), true);
}

TEST(AtomLift, StateIsTheInnerChainsAndACopyIsIndependent) {
  RealChain a = lift_source(sma2_of_atoms());
  a.update(bar_of({{"A", px(2.0)}}));
  RealChain b = a;  // a copy with the state
  EXPECT_EQ(b.update(bar_of({{"A", px(4.0)}})), 3.0);
  EXPECT_EQ(a.value(), std::nullopt);
  const Json saved = b.save_state();
  RealChain c = lift_source(sma2_of_atoms());
  ASSERT_TRUE(c.load_state(saved));
  EXPECT_EQ(c.update(bar_of({{"A", px(6.0)}})), b.update(bar_of({{"A", px(6.0)}})));
  ASSERT_TRUE(c.load_state(Json(nullptr)));  // null: start fresh
  EXPECT_EQ(c.value(), std::nullopt);
  EXPECT_EQ(c.update(bar_of({{"A", px(6.0)}})), std::nullopt);
}

TEST(PresetSpec, ChecksInTheBuildsOrder) {
  struct Case {
    PresetSpec spec;
    const char* message;  // nullptr: passes
  };
  const Case cases[] = {
      {PresetSpec::buy_and_hold(""), nullptr},
      {PresetSpec::ma_crossover("A", 0, 0), "window period must be greater than zero"},
      {PresetSpec::ma_crossover("A", 3, 0), "window period must be greater than zero"},
      {PresetSpec::ma_crossover("A", 5, 3), nullptr},
      {PresetSpec::rsi_reversal("A", 0, 30.0, 50.0), "period must be greater than zero"},
      {PresetSpec::donchian_breakout("A", 0), "window period must be greater than zero"},
      {PresetSpec::keltner_breakout("A", 0, 0, 2.0), "EMA period must be greater than zero"},
      {PresetSpec::keltner_breakout("A", 3, 0, 2.0), "period must be greater than zero"},
      {PresetSpec::keltner_breakout("A", 3, 3, -1.0), nullptr},
  };
  for (const Case& c : cases) {
    const Status st = c.spec.check();
    if (!c.message) {
      EXPECT_TRUE(st) << st.error();
      EXPECT_NO_THROW(c.spec.build());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.message);
      EXPECT_EQ(testing::stop_message([&] { c.spec.build(); }), c.message);
    }
  }
}

// The orders a recipe places over closes, one bar at a time.
Calls run_closes(SingleAssetStrategy s, const std::vector<double>& closes) {
  testing::RecordingWallet w;
  for (double c : closes) {
    s.update(bar_of({{"A", px(c)}}));
    if (s.is_ready()) s.trade(w);
  }
  return w.calls;
}

TEST(PresetSpec, Recipes) {
  EXPECT_EQ(run_closes(PresetSpec::buy_and_hold("A").build(), {10.0}),
            (Calls{"set A buy VF(1)", "cancel_protective A"}));
  // RSI over 2 changes: a long rise (past the strategy's warm-up), then a
  // sharp drop takes it below 30.
  std::vector<double> rise;
  for (int i = 0; i < 20; ++i) rise.push_back(10.0 + i);
  std::vector<double> drop = rise;
  drop.push_back(5.0);
  EXPECT_TRUE(run_closes(PresetSpec::rsi_reversal("A", 2, 30.0, 50.0).build(), rise).empty());
  EXPECT_EQ(run_closes(PresetSpec::rsi_reversal("A", 2, 30.0, 50.0).build(), drop),
            (Calls{"set A buy VF(1)", "cancel_protective A"}));
  // Never short: a fall alone places nothing.
  EXPECT_TRUE(run_closes(PresetSpec::rsi_reversal("A", 2, -1.0, 50.0).build(), drop).empty());
  // Keltner with a zero band: long above the EMA, short below.
  const Calls k = run_closes(PresetSpec::keltner_breakout("A", 2, 2, 0.0).build(), drop);
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k.front(), "set A buy VF(1)");
  EXPECT_NE(std::find(k.begin(), k.end(), "set A sell VF(1)"), k.end());
  // Two builds of one recipe share nothing: each warms up on its own.
  const PresetSpec d = PresetSpec::donchian_breakout("A", 2);
  SingleAssetStrategy first = d.build();
  for (double c : {10.0, 11.0, 12.0}) first.update(bar_of({{"A", px(c)}}));
  SingleAssetStrategy second = d.build();
  EXPECT_EQ(second.bars_seen(), 0u);
  EXPECT_EQ(run_closes(std::move(second), {10.0, 11.0, 12.0}), run_closes(d.build(), {10.0, 11.0, 12.0}));
}

}  // namespace
}  // namespace kavora::strategies
