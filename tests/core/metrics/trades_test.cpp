#include "metrics/trades.hpp"

#include <gtest/gtest.h>

#include "report_fixtures.hpp"

namespace kavora::metrics {
namespace {

using kavora::testing::buy;
using kavora::testing::sell;
using wallet::Side;

TEST(ReconstructTrades, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<backtest::Fill> fills;
    std::vector<Trade> want;
  };
  const Case cases[] = {
      {"reversal",
       {buy(1, 10, 100), sell(3, 15, 110), buy(6, 5, 105)},
       {{1, 3, Side::Buy, 10, 100, 110, 100, 0.1}, {3, 6, Side::Sell, 5, 110, 105, 25, 25.0 / 550.0}}},
      {"partial close keeps the entry",
       {buy(1, 10, 100), sell(5, 4, 110), sell(9, 6, 120)},
       {{1, 5, Side::Buy, 4, 100, 110, 40, 0.1}, {1, 9, Side::Buy, 6, 100, 120, 120, 0.2}}},
      {"adding averages the entry",
       {buy(0, 10, 100), buy(2, 10, 110), sell(4, 20, 120)},
       {{0, 4, Side::Buy, 20, 105, 120, 300, 300.0 / 2100.0}}},
      {"short round trip", {sell(2, 3, 50), buy(7, 3, 40)}, {{2, 7, Side::Sell, 3, 50, 40, 30, 30.0 / 150.0}}},
      {"symbols never close each other",
       {buy(0, 1, 10, "A"), sell(1, 1, 20, "B"), sell(2, 1, 12, "A"), buy(3, 1, 25, "B")},
       {{0, 2, Side::Buy, 1, 10, 12, 2, 0.2}, {1, 3, Side::Sell, 1, 20, 25, -5, -0.25}}},
      {"open legs make no trade", {buy(0, 1, 10), buy(1, 1, 11), sell(2, 1, 9, "B")}, {}},
      {"zero entry price gives a zero ratio", {buy(0, 1, 0), sell(1, 1, 5)}, {{0, 1, Side::Buy, 1, 0, 5, 5, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(reconstruct_trades(c.fills), c.want) << c.name;
}

TEST(ReconstructTrades, PartialClosesAddUpToTheRoundTrip) {
  const auto trades = reconstruct_trades(std::vector{buy(1, 10, 100), sell(5, 4, 110), sell(9, 6, 120)});
  double total = 0;
  for (const auto& t : trades) total += t.pnl;
  EXPECT_EQ(total, 160.0);
}

TEST(ReconstructTrades, DustRemovesTheLeg) {
  // 1e-9 left over is flat: the next buy opens a fresh leg at its own price.
  const auto trades =
      reconstruct_trades(std::vector{buy(0, 1.0, 10), sell(1, 1.0 - 1e-9, 11), buy(2, 1, 20), sell(3, 1, 21)});
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[1].entry_price, 20.0);
  EXPECT_EQ(trades[1].entry_bar, 2u);
}

TEST(AverageWinLoss, MeansOfEachSide) {
  const std::vector<Trade> mixed{{0, 1, Side::Buy, 1, 1, 1, 5, 0}, {0, 1, Side::Buy, 1, 1, 1, -3, 0}};
  EXPECT_EQ(average_loss(mixed), -3.0);
  EXPECT_EQ(average_win(mixed), 5.0);
  const std::vector<Trade> winners{{0, 1, Side::Buy, 1, 1, 1, 5, 0}, {0, 1, Side::Buy, 1, 1, 1, 2, 0}};
  EXPECT_EQ(average_loss(winners), std::nullopt);
  EXPECT_EQ(average_win(winners), 3.5);
}

}  // namespace
}  // namespace kavora::metrics
