// The bar loop: its calling order, ruin, no_trade, the forced bar and attribution.
#include <gtest/gtest.h>

#include <cmath>

#include "backtest/drive.hpp"
#include "scripted.hpp"

namespace kavora::backtest {
namespace {

using namespace kavora::testing;

// Each scripted event has its own id, so the log shows which stage it came from: 1 from advance, 2
// from the rejections drained after it, 3 from poll_fills and 900 from the trade's own refused
// order. The strategy hears of earlier fills and refusals before update and trade, and a refusal
// caused by trade is drained on the same bar, not the next.
TEST(Drive, CallingOrderOnOneBar) {
  Log log;
  ScriptedWallet w(log);
  ScriptedStrategy s(log);
  w.advance_fills[0] = {order("A", 1)};
  w.logged[0] = {refusal("A", 2)};
  w.poll[0] = {order("A", 3)};
  w.refuse_trades = true;
  // The entry without a symbol is neither observed nor advanced, F without a candle is observed
  // only, and A goes to both.
  Snapshot bar;
  bar.push(std::nullopt, std::nullopt, market::Atom::of_candle(market::Candle{1, 1, 1, 1, 1}));  // no symbol
  bar.push(Symbol("F"), std::nullopt, market::Atom{});                                           // no candle
  bar.push(Symbol("A"), std::nullopt, market::Atom::of_candle(market::Candle{10, 10, 10, 10, 1}));
  const std::vector<Snapshot> bars{bar};
  RunReport r = drive(s, w, bars);
  EXPECT_EQ(log, (Log{"observe F", "observe A", "advance [A]", "on_fill A 1", "take_rejections", "on_reject A 2",
                      "poll_fills", "on_fill A 3", "update", "is_ready", "trade", "set T", "take_rejections",
                      "on_reject T 900"}));
  ASSERT_EQ(r.fills.size(), 2u);
  EXPECT_EQ(r.fills[0].order.id.value, 1u);
  EXPECT_EQ(r.fills[1].order.id.value, 3u);
  ASSERT_EQ(r.rejections.size(), 2u);
  EXPECT_EQ(r.rejections[0].rejection.id.value, 2u);
  EXPECT_EQ(r.rejections[1].rejection.id.value, 900u);
  EXPECT_EQ(r.rejections[1].bar, 0u);
  EXPECT_EQ(r.equity_curve, (std::vector<double>{100.0}));
  EXPECT_EQ(r.carry_coverage, (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
}

// The candle list follows the entries from bar to bar: symbols joining,
// leaving and repeating, entries without a candle, an empty bar.
TEST(Drive, CandleListPerBar) {
  const auto entry = [](Snapshot& s, const char* sym, bool candle) {
    s.push(Symbol(sym), std::nullopt, candle ? market::Atom::of_candle(market::Candle{1, 1, 1, 1, 1}) : market::Atom{});
  };
  const std::vector<std::vector<std::pair<const char*, bool>>> rows = {{{"A", true}},
                                                                       {{"A", true}},
                                                                       {{"A", true}, {"B", true}},
                                                                       {{"B", true}},
                                                                       {{"A", false}, {"B", true}},
                                                                       {},
                                                                       {{"B", true}},
                                                                       {{"A", true}, {"A", true}},
                                                                       {{"A", true}},
                                                                       {{"B", true}, {"A", true}}};
  std::vector<Snapshot> bars;
  for (const auto& row : rows) {
    Snapshot s;
    for (const auto& [sym, candle] : row) entry(s, sym, candle);
    bars.push_back(s);
  }
  Log log;
  ScriptedWallet w(log);
  ScriptedStrategy s(log);
  drive(s, w, bars, /*no_trade=*/true);
  Log advances;
  for (const auto& l : log)
    if (l.starts_with("advance")) advances.push_back(l);
  // Each list comes from that bar's entries alone, so nothing carries over from the bar before. In
  // the fifth row A has no candle and only B is passed. A repeated symbol appears twice, entry
  // order is kept, as in [B,A], and an empty bar still calls advance.
  EXPECT_EQ(advances, (Log{"advance [A]", "advance [A]", "advance [A,B]", "advance [B]", "advance [B]", "advance []",
                           "advance [B]", "advance [A,A]", "advance [A]", "advance [B,A]"}));
}

TEST(Drive, RuinFlattensRecordsZeroAndStopsTrading) {
  struct Case {
    double equity;
    bool ruined;
  };
  // Ruin is equity at or below zero. NaN fails that comparison, so it is recorded as it stands and
  // is not ruin.
  for (const auto& c : {Case{0.0, true}, Case{-50.0, true}, Case{std::nan(""), false}}) {
    Log log;
    ScriptedWallet w(log);
    ScriptedStrategy s(log);
    // The 120 and 130 after the ruin must not reach the curve, which is held at zero from the ruin
    // bar on.
    w.equity_at = {{0, 90.0}, {1, c.equity}, {2, 120.0}, {3, 130.0}};
    w.flatten_fills = {order("A", 7)};
    w.advance_fills[3] = {order("A", 8)};  // still recorded after ruin
    const auto bars = bars_of_a(4);
    RunReport r = drive(s, w, bars);
    if (!c.ruined) {
      EXPECT_EQ(r.ruin_bar, std::nullopt);
      EXPECT_TRUE(std::isnan(r.equity_curve[1]));
      continue;
    }
    EXPECT_EQ(r.ruin_bar, std::optional<std::uint64_t>(1));
    EXPECT_EQ(r.equity_curve, (std::vector<double>{90.0, 0.0, 0.0, 0.0})) << c.equity;
    ASSERT_EQ(r.fills.size(), 2u);
    EXPECT_EQ(r.fills[0].bar, 1u);  // the flatten, at the ruin bar
    EXPECT_EQ(r.fills[1].bar, 3u);
    std::size_t trades = 0;
    for (const auto& l : log) trades += l == "trade";
    // Equity is judged after the bar's trade, so the ruin bar itself still trades.
    EXPECT_EQ(trades, 2u);  // bars 0 and 1 only
    const auto flat = std::find(log.begin(), log.end(), "flatten");
    ASSERT_NE(flat, log.end());
    // The flatten's fill goes to the strategy at once, and the wallet's rejections are drained
    // right after it.
    EXPECT_EQ(*(flat + 1), "on_fill A 7");
    EXPECT_EQ(*(flat + 2), "take_rejections");
  }
}

TEST(Drive, NoTradeNeverTradesOrRuins) {
  Log log;
  ScriptedWallet w(log);
  ScriptedStrategy s(log);
  w.equity_at = {{0, -5.0}, {1, 0.0}};
  w.advance_fills[1] = {order("A", 4)};
  const auto bars = bars_of_a(2);
  RunReport r = drive(s, w, bars, /*no_trade=*/true);
  EXPECT_EQ(r.ruin_bar, std::nullopt);
  // Either figure would be ruin in a trading run. With no_trade they are recorded as given and
  // readiness is never asked, while fills from advance are still booked.
  EXPECT_EQ(r.equity_curve, (std::vector<double>{-5.0, 0.0}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "is_ready"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "trade"), 0);
  ASSERT_EQ(r.fills.size(), 1u);
  EXPECT_EQ(r.fills[0].bar, 1u);
}

TEST(Drive, ForcedBar) {
  // Each tuple is the forced bar, the strategy's ready_after and whether the force should be
  // armed. On bar 1 a strategy with ready_after 3 is not warm, and bar 9 lies beyond the three
  // bars, so neither case arms anything.
  for (auto [bar, ready_after, want] :
       {std::tuple{1u, 0u, true}, std::tuple{0u, 0u, true}, std::tuple{1u, 3u, false}, std::tuple{9u, 0u, false}}) {
    Log log;
    ScriptedWallet w(log);
    ScriptedStrategy s(log);
    s.ready_after = ready_after;
    const auto bars = bars_of_a(3);
    drive(s, w, bars, false, ForcedRebalance{bar, {Symbol("B"), Symbol("C")}});
    const auto arm = std::find(log.begin(), log.end(), "force_rebalance [B,C]");
    ASSERT_EQ(arm != log.end(), want);
    if (want) {
      EXPECT_EQ(*(arm + 1), "trade");
      // The force is armed just before trade and cleared just after it; the entry in between is
      // the order that trade places. Left armed, it would still be set at the next bar's trade.
      EXPECT_EQ(*(arm + 3), "force_rebalance none");
      EXPECT_EQ(std::count(log.begin(), log.end(), "force_rebalance none"), 1);
      // it is the forced bar's trade
      EXPECT_EQ(std::count(log.begin(), arm, "trade"), bar);
    }
  }
}

TEST(Drive, AttributionZeroedFromTheRuinBarAndEmptyRuns) {
  Log log;
  ScriptedWallet w(log);
  ScriptedStrategy s(log);
  strategy::Attribution a;
  for (int i = 0; i < 10; ++i) a.equity.push_back({1.0 + i, 2.0 + i});
  s.attribution = a;
  // This ruins the run at bar 7. Rows 0 to 6 keep their figures, such as {7, 8} in row 6, and rows
  // 7 to 9 become {0, 0}, the ruin bar included.
  w.equity_at[7] = 0.0;
  const auto bars = bars_of_a(10);
  RunReport r = drive(s, w, bars);
  ASSERT_TRUE(r.attribution);
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_EQ(r.attribution->equity[i], (i < 7 ? a.equity[i] : std::vector<double>{0.0, 0.0})) << i;

  Log log2;
  ScriptedWallet w2(log2);
  ScriptedStrategy s2(log2);
  s2.attribution = a;
  w2.start_equity = 55.0;
  // With no bars there is no ruin bar to cut from, so the attribution passes through whole, and
  // the initial equity comes from the wallet because the curve has no first entry.
  RunReport e = drive(s2, w2, std::vector<Snapshot>{});
  EXPECT_TRUE(e.equity_curve.empty() && e.fills.empty() && e.rejections.empty());
  EXPECT_EQ(e.initial_equity, 55.0);
  EXPECT_EQ(e.ruin_bar, std::nullopt);
  EXPECT_EQ(e.attribution, a);
  EXPECT_TRUE(e.carry_coverage.has_value());
}

}  // namespace
}  // namespace kavora::backtest
