/*
 * Checks how trades and fills become the trade section, and how a whole backtest report becomes a
 * metrics document. The first tests hand made-up trades straight to trade_section, or fills to
 * exposure_pct, so the figures can be worked out by hand. The later ones run from_report on small
 * equity curves, some with fills, and follow the result into to_json, flatten and resolve_metric.
 * They separate a figure that is absent from one that is zero or has overflowed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "report_fixtures.hpp"
#include "spec/metrics/from_report.hpp"
#include "spec/metrics/names.hpp"
#include "spec/metrics/trade_stats.hpp"

namespace kavora::spec {
namespace {

using kavora::testing::buy;
using kavora::testing::report;
using kavora::testing::sell;
using metrics::Trade;
using wallet::Side;

// Builds a trade from its profit: trade(4) enters at 100, leaves at 104 and returns 0.04. By
// default it is a Buy held from bar 0 to bar 1. The side leaves the prices and the profit as they
// are.
Trade trade(double pnl, std::uint64_t entry = 0, std::uint64_t exit = 1, Side side = Side::Buy) {
  return {entry, exit, side, 1.0, 100.0, 100.0 + pnl, pnl, pnl / 100.0};
}

TEST(TradeStats, NoFills) {
  const auto s = trade_section({}, {}, 10, 60.0);
  EXPECT_EQ(s.total + s.wins + s.losses + s.flat + s.total_fills + s.max_consecutive_wins, 0u);
  EXPECT_EQ(s.exposure_pct, 0.0);
  // Each operand tests presence, not value, so a figure set to 0.0 would fail here as well.
  EXPECT_FALSE(s.win_rate_pct || s.profit_factor || s.payoff_ratio || s.expectancy || s.kelly_fraction ||
               s.average_win || s.average_loss || s.largest_win || s.largest_loss || s.average_return_pct ||
               s.average_bars || s.min_bars || s.max_bars || s.average_seconds || s.min_seconds || s.max_seconds);
}

TEST(TradeStats, LosersOnly) {
  const std::vector<Trade> t{trade(-2), trade(-3)};
  const auto s = trade_section(t, {}, 10, std::nullopt);
  EXPECT_EQ(s.win_rate_pct, 0.0);
  ASSERT_TRUE(s.profit_factor);
  EXPECT_EQ(*s.profit_factor, 0.0);
  EXPECT_TRUE(std::signbit(*s.profit_factor));  // the empty sum of winners is -0.0
  EXPECT_FALSE(s.payoff_ratio || s.kelly_fraction || s.average_win || s.largest_win);
  EXPECT_EQ(s.average_loss, -2.5);
  EXPECT_EQ(s.largest_loss, -3.0);
  EXPECT_EQ(s.max_consecutive_losses, 2u);
}

TEST(TradeStats, WinnersOnlyAndRuns) {
  const auto w = trade_section(std::vector{trade(4), trade(0), trade(2)}, {}, 10, std::nullopt);
  EXPECT_FALSE(w.profit_factor || w.payoff_ratio || w.kelly_fraction || w.average_loss || w.largest_loss);
  EXPECT_EQ(w.max_consecutive_wins, 1u);  // the flat trade ends the run
  EXPECT_EQ(w.flat, 1u);
  EXPECT_EQ(w.largest_win, 4.0);
  // Wins are 1, 2, 3 (sum 6) and losses 1, 1, 2, 1 (sum 5), in runs of 2 wins, 1 loss, 1 win and 3
  // losses.
  const auto m = trade_section(std::vector{trade(1), trade(2), trade(-1), trade(3), trade(-1), trade(-2), trade(-1)},
                               {}, 10, std::nullopt);
  EXPECT_EQ(m.max_consecutive_wins, 2u);
  EXPECT_EQ(m.max_consecutive_losses, 3u);
  EXPECT_EQ(m.profit_factor, 6.0 / 5.0);
  EXPECT_EQ(m.average_win, 2.0);
  EXPECT_EQ(m.average_loss, -1.25);
  EXPECT_EQ(m.payoff_ratio, 2.0 / 1.25);
  const double p = 3.0 / 7.0;
  // With p = 3/7 and a payoff of 1.6 this is about 0.429 - 0.357 = 0.071.
  EXPECT_EQ(m.kelly_fraction, p - (1.0 - p) / (2.0 / 1.25));
  EXPECT_EQ(m.win_rate_pct, 100.0 * 3.0 / 7.0);
}

TEST(TradeStats, HoldingTimes) {
  // Bar 2 to bar 5 is 3 bars, and 3 * 60 s = 180 s.
  const auto s = trade_section(std::vector{trade(1, 2, 5)}, {}, 10, 60.0);
  EXPECT_EQ(s.average_seconds, 180.0);
  EXPECT_EQ(s.min_seconds, 180.0);
  EXPECT_EQ(s.max_seconds, 180.0);
  EXPECT_EQ(s.min_bars, 3u);
  EXPECT_EQ(s.average_bars, 3.0);
  const auto two = trade_section(std::vector{trade(1, 0, 1, Side::Sell), trade(1, 1, 5)}, {}, 10, std::nullopt);
  EXPECT_EQ(two.min_bars, 1u);
  EXPECT_EQ(two.max_bars, 4u);
  EXPECT_EQ(two.average_bars, 2.5);
  EXPECT_EQ(two.long_trades, 1u);
  EXPECT_EQ(two.short_trades, 1u);
  EXPECT_FALSE(two.average_seconds);
}

TEST(TradeStats, Exposure) {
  struct Case {
    const char* name;
    std::vector<backtest::Fill> fills;
    Count n;
    double want;
  };
  // A bar counts from the opening fill up to, but not including, the closing one: open at 2 and
  // closed at 6 holds bars 2 to 5, so 40 %. Opened at 2 and left open holds 2 to 9, so 80 %. The
  // reversal goes from 1 to -1 at bar 4 and is flat only from bar 8. A remainder of 1e-9 counts as
  // flat.
  const Case cases[] = {
      {"no bars", {buy(0, 1, 10)}, 0, 0.0},
      {"opened and never closed", {buy(2, 1, 10)}, 10, 80.0},
      {"open bars 2 to 6", {buy(2, 1, 10), sell(6, 1, 11)}, 10, 40.0},
      // Each symbol nets on its own: equal long and short in two symbols is exposure.
      {"long and short in two symbols",
       {buy(1, 5, 10, "A"), sell(1, 5, 20, "B"), sell(5, 5, 11, "A"), buy(5, 5, 19, "B")},
       10,
       40.0},
      {"dust is flat", {buy(0, 1, 10), sell(3, 1 - 1e-9, 10)}, 10, 30.0},
      {"a reversal stays held", {buy(0, 1, 10), sell(4, 2, 10), buy(8, 1, 10)}, 10, 80.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(exposure_pct(c.fills, c.n), c.want) << c.name;
}

TEST(FromReport, NoBars) {
  // Without equity points the final equity falls back to the initial one; the unclosed buy counts
  // as a fill but not as a trade.
  const auto m = from_report(report({}, 1000.0, {buy(0, 1, 10)}), 252.0, 0.0, std::nullopt);
  EXPECT_EQ(m.run.bars, 0u);
  EXPECT_EQ(m.run.final_equity, 1000.0);
  EXPECT_EQ(m.returns.total, 0.0);
  EXPECT_EQ(m.drawdown.count, 0u);
  EXPECT_EQ(m.trades.total_fills, 1u);
  EXPECT_EQ(m.trades.total, 0u);
}

TEST(FromReport, RunSectionAndSettingsEchoed) {
  // The trade figures come from the fills (100 in, 50 out) and the returns from the curve (1000 to
  // 0), so the two need not agree.
  auto r = report({1000, 900, 0, 0}, 1000.0, {buy(0, 1, 100), sell(2, 1, 50)});
  r.ruin_bar = 2;
  const auto m = from_report(r, -5.0, -0.01, 60.0);
  EXPECT_EQ(m.run.ruin_bar, 2u);
  EXPECT_EQ(m.run.bars_per_year, -5.0);
  EXPECT_EQ(m.run.risk_free_rate, -0.01);
  EXPECT_EQ(m.run.final_equity, 0.0);
  EXPECT_EQ(m.returns.total, -1.0);
  EXPECT_EQ(m.trades.total, 1u);
  EXPECT_EQ(m.trades.largest_loss, -50.0);
  EXPECT_EQ(m.drawdown.max, 1.0);
  EXPECT_FALSE(m.costs || m.montecarlo || m.run.period_start || m.run.warmup_bars);
}

TEST(FromReport, JsonForm) {
  // Losers only: profit_factor is -0.0; one trade: no sharpe for 1 bar... use 3 bars.
  const auto m =
      from_report(report({1000, 990, 980}, 1000.0, {buy(0, 1, 100), sell(1, 1, 90)}), 252.0, 0.0, std::nullopt);
  const Json j = to_json(m);
  const std::string text = json::compact(j);
  EXPECT_NE(text.find("\"profit_factor\":-0.0"), std::string::npos) << text;
  for (const char* absent : {"period_start", "period_end", "warmup_bars", "costs", "montecarlo", "ruin_bar",
                             "average_seconds", "average_win", "payoff_ratio"})
    EXPECT_EQ(text.find(std::string("\"") + absent + "\""), std::string::npos) << absent;
  // Starts empty, which sorts before any non-empty key; the strict comparison also rules out
  // repeats.
  std::string prev;
  for (const auto& [k, v] : j.items()) {
    EXPECT_LT(prev, k);
    prev = k;
    std::string inner;
    for (const auto& [k2, v2] : v.items()) {
      EXPECT_LT(inner, k2);
      inner = k2;
    }
  }
  // A defined figure that overflowed is null; resolve reads it as absent.
  auto big = from_report(report({1e308, 1.7e308}, 1e-300), 252.0, 0.0, std::nullopt);
  const Json jb = to_json(big);
  EXPECT_TRUE(jb["returns"]["total"].is_null());
  // Slot 7 is returns.total; 1.7e308 over 1e-300 overflows, and flatten keeps the infinity.
  EXPECT_TRUE(std::isinf(flatten(big)[7].second.value()));
  EXPECT_EQ(resolve_metric("returns.total", big)->first, std::nullopt);
}

TEST(FromReport, OneBarRunHasNoSharpe) {
  const auto m = from_report(report({1010}, 1000.0), 252.0, 0.0, std::nullopt);
  const auto r = resolve_metric("risk_adjusted.sharpe", m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, std::nullopt);
  EXPECT_EQ(r->second, "risk_adjusted.sharpe");
  EXPECT_EQ(resolve_metric("trades.min_bars", from_report(report({1, 2, 3, 4}, 1.0, {buy(0, 1, 1), sell(3, 1, 2)}),
                                                          252.0, 0.0, std::nullopt))
                ->first,
            3.0);
}

}  // namespace
}  // namespace kavora::spec
