#include "metrics/trade_list.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "report_fixtures.hpp"

namespace kavora::metrics {
namespace {

using kavora::testing::buy;
using kavora::testing::sell;
using wallet::Side;

std::vector<Trade> with_pnls(std::initializer_list<double> pnls) {
  std::vector<Trade> out;
  std::uint64_t bar = 0;
  for (double p : pnls) {
    out.push_back({bar, bar + 2, out.size() % 2 ? Side::Sell : Side::Buy, 1, 100, 100 + p, p, p / 100});
    bar += 3;
  }
  return out;
}

TEST(TradeListStats, WorkedList) {
  const auto t = with_pnls({10, -5, 0, 3, -2, -1});
  const TradeCounts c = count_trades(t);
  EXPECT_EQ(c.total, 6u);
  EXPECT_EQ(c.wins, 2u);
  EXPECT_EQ(c.losses, 3u);
  EXPECT_EQ(c.flat, 1u);
  EXPECT_EQ(c.longs, 3u);
  EXPECT_EQ(c.shorts, 3u);
  EXPECT_DOUBLE_EQ(*win_rate(t), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(*expectancy(t), 5.0 / 6.0);
  EXPECT_EQ(*profit_factor(t), 1.625);
  EXPECT_EQ(*payoff_ratio(t), 2.4375);
  EXPECT_NEAR(*kelly_fraction(t), 1.0 / 3.0 - (2.0 / 3.0) / 2.4375, 1e-15);
  EXPECT_EQ(*largest_win(t), 10);
  EXPECT_EQ(*largest_loss(t), -5);
  EXPECT_EQ(max_consecutive_wins(t), 1u);
  EXPECT_EQ(max_consecutive_losses(t), 2u);
  EXPECT_EQ(*average_bars_held(t), 2.0);
}

TEST(TradeListStats, OneSidedAndEmptyLists) {
  const auto losers = with_pnls({-1, -2});
  EXPECT_FALSE(largest_win(losers) || payoff_ratio(losers) || kelly_fraction(losers));
  const double pf = *profit_factor(losers);
  EXPECT_TRUE(pf == 0.0 && std::signbit(pf));
  EXPECT_EQ(*win_rate(losers), 0.0);
  const auto winners = with_pnls({1, 2});
  EXPECT_FALSE(profit_factor(winners) || largest_loss(winners) || payoff_ratio(winners) || kelly_fraction(winners));
  const std::vector<Trade> none;
  EXPECT_EQ(count_trades(none).total, 0u);
  EXPECT_EQ(max_consecutive_wins(none), 0u);
  EXPECT_FALSE(win_rate(none) || expectancy(none) || average_trade_return(none) || average_bars_held(none) ||
               min_bars_held(none) || max_bars_held(none) || profit_factor(none));
}

TEST(TradeListStats, NegativeZeroAndNaNPnl) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto t = with_pnls({1, nan, 2, -0.0, -1});
  const TradeCounts c = count_trades(t);
  EXPECT_EQ(c.wins, 2u);
  EXPECT_EQ(c.losses, 1u);
  EXPECT_EQ(c.flat, 1u);
  EXPECT_EQ(c.total, 5u);
  EXPECT_EQ(max_consecutive_wins(t), 1u);  // the NaN ends the run
  EXPECT_TRUE(std::isnan(*expectancy(t)));
}

TEST(TradeListStats, BarsHeldIsExactAndSigned) {
  std::vector<Trade> t{{5, 3, Side::Buy, 1, 1, 1, 0, 0},
                       {0, 4, Side::Buy, 1, 1, 1, 0, 0},
                       {std::numeric_limits<std::uint64_t>::max(), 0, Side::Sell, 1, 1, 1, 0, 0}};
  EXPECT_EQ(bars_held(t[0]), -2);
  EXPECT_EQ(*max_bars_held(t), 4);
  EXPECT_EQ(*min_bars_held(t), -static_cast<BarsHeld>(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(*average_bars_held(std::span(t).first(2)), 1.0);
}

TEST(Exposure, EachSymbolNettedOnItsOwn) {
  struct Case {
    const char* name;
    std::vector<backtest::Fill> fills;
    std::uint64_t total;
    double want;
  };
  const Case cases[] = {
      {"held until flat", {buy(0, 2, 100), sell(4, 1, 110), sell(6, 1, 120)}, 10, 0.6},
      {"a long and a short in two symbols are both held", {buy(2, 1, 1, "A"), sell(2, 1, 1, "B")}, 10, 0.8},
      {"no tail past total_bars", {buy(8, 1, 1)}, 5, 0.0},
      {"no bars", {buy(0, 1, 1)}, 0, 0.0},
      {"an earlier bar adds nothing", {buy(5, 1, 1), buy(3, 1, 1), sell(7, 2, 1)}, 10, 0.4},
      {"empty", {}, 10, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(exposure_ratio(c.fills, c.total), c.want) << c.name;
}

}  // namespace
}  // namespace kavora::metrics
