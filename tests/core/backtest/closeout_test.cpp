// The end-of-chunk instruction: settlement, its records and the forced rebalance.
#include <gtest/gtest.h>

#include "backtest/closeout.hpp"
#include "backtest/drive.hpp"
#include "scripted.hpp"

namespace kavora::backtest {
namespace {

using namespace kavora::testing;

// In both cases apply_closeout must do nothing: keep asks for nothing, and in the ruined run the
// equity of 0 at bar 1 has already ended trading, so even flatten is skipped. An unchanged log
// size shows that neither the wallet nor the strategy was called.
TEST(Closeout, KeepAndRuinedChunksAreUnchanged) {
  for (bool ruined : {false, true}) {
    Log log;
    ScriptedWallet w(log);
    ScriptedStrategy s(log);
    if (ruined) w.equity_at[1] = 0.0;
    const auto bars = bars_of_a(3);
    RunReport r = drive(s, w, bars);
    const auto before = r.equity_curve;
    const auto n = log.size();
    apply_closeout(s, w, ruined ? Closeout::flatten() : Closeout::keep(), r, 2);
    EXPECT_EQ(r.equity_curve, before);
    EXPECT_EQ(log.size(), n);
  }
}

TEST(Closeout, FlattenRecordsAtTheLastBarAndAmendsTheEquity) {
  Log log;
  ScriptedWallet w(log);
  ScriptedStrategy s(log);
  w.flatten_fills = {order("A", 5)};
  const auto bars = bars_of_a(5);
  RunReport r = drive(s, w, bars);
  // Changed only after drive has recorded its five bars, so 97.5 can reach the last entry only
  // through the closeout.
  w.set_equity_now(97.5);
  apply_closeout(s, w, Closeout::flatten(), r, 4);
  ASSERT_EQ(r.fills.size(), 1u);
  EXPECT_EQ(r.fills[0].bar, 4u);
  EXPECT_EQ(r.equity_curve.back(), 97.5);
  // Rejections are drained after the flatten, so one raised by it would not stay behind in the
  // wallet.
  EXPECT_EQ(log.back(), "take_rejections");
}

TEST(Closeout, HoldSettlesInSymbolOrderBeforeAnyFillIsBooked) {
  Log log;
  ScriptedWallet w(log);
  ScriptedStrategy s(log);
  w.settle_fills["BTC"] = {order("BTC", 1)};
  w.settle_fills["ETH"] = {order("ETH", 2)};
  RunReport r;
  // ETH is given first, yet BTC is settled first. Both settlements finish before either on_fill,
  // so the strategy hears of no fill while positions are still being settled. The report has no
  // bars, so there is no last equity to amend.
  apply_closeout(s, w, Closeout::hold({{Symbol("ETH"), 0.0}, {Symbol("BTC"), 2.0}}), r, 0);
  EXPECT_EQ(log, (Log{"settle_position BTC 2", "settle_position ETH 0", "on_fill BTC 1", "on_fill ETH 2",
                      "take_rejections"}));
  EXPECT_EQ(r.fills[0].order.symbol.text(), "BTC");
  EXPECT_TRUE(r.equity_curve.empty());
}

TEST(Closeout, RebalanceWithAndWithoutBars) {
  // nullopt means that no rebalance was asked for, while an empty list is still a forced
  // rebalance. Callers must test for presence, not for emptiness.
  EXPECT_EQ(forced_rebalance_hold(Closeout::flatten()), std::nullopt);
  EXPECT_EQ(forced_rebalance_hold(Closeout::rebalance({})), std::optional<std::vector<Symbol>>(std::vector<Symbol>{}));
  auto held = forced_rebalance_hold(Closeout::rebalance({{Symbol("b"), 1.0}, {Symbol("AB"), 1.0}, {Symbol("A"), 1.0}}));
  ASSERT_TRUE(held);
  // Symbols sort by character code: a prefix comes before the longer name, and capitals before
  // small letters.
  EXPECT_EQ((*held)[0].text(), "A");
  EXPECT_EQ((*held)[1].text(), "AB");
  EXPECT_EQ((*held)[2].text(), "b");

  {  // an empty map on three bars: forced inside the loop on bar 2, nothing settled
    Log log;
    ScriptedWallet w(log);
    ScriptedStrategy s(log);
    const Closeout c = Closeout::rebalance({});
    const auto bars = bars_of_a(3);
    RunReport r = drive(s, w, bars, false, ForcedRebalance{2, *forced_rebalance_hold(c)});
    apply_closeout(s, w, c, r, 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "force_rebalance []"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "settle_position"), 0);
  }
  {  // no bars, warm: the trade settles at once, then SOL is settled
    Log log;
    ScriptedWallet w(log);
    ScriptedStrategy s(log);
    w.start_equity = 80.0;
    w.settle_pending_fills = {order("T", 1)};
    w.settle_fills["SOL"] = {order("SOL", 2)};
    const Closeout c = Closeout::rebalance({{Symbol("SOL"), 1.0}});
    // The report already holds T's fill when the closeout adds SOL's, which fixes their order.
    // With no bars, the closeout is given index 0 and the curve stays empty.
    auto r = rebalance_without_bars(s, w, *forced_rebalance_hold(c));
    ASSERT_TRUE(r.ok());
    apply_closeout(s, w, c, *r, 0);
    EXPECT_TRUE(r->equity_curve.empty());
    EXPECT_EQ(r->initial_equity, 80.0);
    ASSERT_EQ(r->fills.size(), 2u);
    EXPECT_EQ(r->fills[0].order.symbol.text(), "T");
    EXPECT_EQ(r->fills[1].order.symbol.text(), "SOL");
    EXPECT_EQ(r->fills[1].bar, 0u);
    EXPECT_EQ(log[1], "force_rebalance [SOL]");
  }
  {  // still warming up: refused, nothing touched
    Log log;
    ScriptedWallet w(log);
    ScriptedStrategy s(log);
    // Readiness is asked before anything else, so a refusal leaves is_ready as the only logged
    // call.
    s.ready_after = 5;
    auto r = rebalance_without_bars(s, w, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "!rebalance > the strategy has not finished warming up, so it has no sizing target to rebalance to "
              "\u2014 drive the missing bars first (a resumed state carries the warm-up with it), or pass the bars "
              "along with the instruction");
    EXPECT_EQ(log, (Log{"is_ready"}));
  }
}

}  // namespace
}  // namespace kavora::backtest
