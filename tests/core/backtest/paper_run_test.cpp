// The bar loop on the paper account: after ruin nothing in the account
// works, and a preset trades at the next open.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "backtest/drive.hpp"
#include "strategies/presets.hpp"
#include "strategy/strategy.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::backtest {
namespace {

using wallet::Side;
using wallet::Size;

// Places the scripted orders of each bar when it trades.
class Scripted final : public strategy::Strategy {
 public:
  std::map<std::uint64_t, std::function<void(wallet::Wallet&)>> at;
  std::vector<wallet::Order> fills;

  void update(const Snapshot&) override { ++bar_; }
  void trade(wallet::Wallet& w) override {
    auto it = at.find(bar_ - 1);
    if (it != at.end()) it->second(w);
  }
  void on_fill(const wallet::Order& o) override { fills.push_back(o); }
  bool is_ready() override { return true; }
  void force_rebalance(const strategy::HoldList&) override {}
  void reset() override {}

 private:
  std::uint64_t bar_ = 0;
};

Snapshot bar_at(double open, double close) {
  Snapshot s;
  const double hi = open > close ? open : close, lo = open < close ? open : close;
  s.push(Symbol("A"), std::nullopt, Atom::of_candle(Candle{open, hi, lo, close, 1.0}));
  return s;
}

TEST(PaperRun, NothingFillsAfterRuin) {
  Scripted s;
  const Symbol a("A");
  s.at[0] = [&](wallet::Wallet& w) { (void)w.set(a, Side::Sell, Size::value_fraction(1.0)); };
  // On the ruin bar: a queued market order and a resting limit.
  s.at[2] = [&](wallet::Wallet& w) {
    (void)w.set(a, Side::Buy, Size::value_fraction(0.5));
    (void)w.set_limit(a, Side::Buy, Size::value_fraction(0.5), 15.0);
  };
  wallet::paper::PaperWallet account(10.0);
  const std::vector<Snapshot> bars{bar_at(10, 10), bar_at(10, 15), bar_at(15, 20), bar_at(14, 14), bar_at(12, 12)};
  RunReport r = drive(s, account, bars);
  ASSERT_EQ(r.ruin_bar, std::optional<std::uint64_t>(2));
  EXPECT_EQ(r.equity_curve, (std::vector<double>{10.0, 5.0, 0.0, 0.0, 0.0}));
  for (const auto& f : r.fills) EXPECT_LE(f.bar, 2u) << "a fill after the ruin bar";
  ASSERT_FALSE(r.fills.empty());
  EXPECT_EQ(r.fills.back().bar, 2u);  // the flatten
  EXPECT_EQ(account.positions().size(), 0u);
}

// A long opened at bar 1's open (10) whose legs are armed on that bar.
RunReport long_with_legs(double stop, double target, bool as_interface) {
  Scripted s;
  const Symbol a("A");
  s.at[0] = [&](wallet::Wallet& w) { (void)w.set(a, Side::Buy, Size::value_fraction(0.5)); };
  s.at[1] = [&](wallet::Wallet& w) {
    (void)w.set_stop(a, stop, Size::position_fraction(1.0));
    (void)w.set_take_profit(a, target, Size::position_fraction(1.0));
  };
  wallet::paper::PaperWallet account(100.0);
  const std::vector<Snapshot> bars{bar_at(10, 10), bar_at(10, 10.1), bar_at(10.1, 10.1), bar_at(10.1, 10.1)};
  if (as_interface) return drive(s, static_cast<wallet::Wallet&>(account), bars);
  return drive(s, account, bars);
}

TEST(PaperRun, LevelsOnTheWrongSideOfTheirEntryFillAreNoted) {
  for (const bool as_interface : {false, true}) {
    RunReport r = long_with_legs(10.2, 11.0, as_interface);
    ASSERT_TRUE(r.wrong_side_level.has_value());
    const WrongSideLevel& w = *r.wrong_side_level;
    EXPECT_EQ(w.bar, 1u);
    EXPECT_EQ(w.symbol, Symbol("A"));
    EXPECT_TRUE(w.is_long);
    EXPECT_TRUE(w.is_stop);
    EXPECT_EQ(w.level, 10.2);
    EXPECT_EQ(w.fill_price, 10.0);
    EXPECT_EQ(w.count, 1u);
    // The stop still acts as given: it fills on the next bar.
    ASSERT_EQ(r.fills.size(), 2u);
    EXPECT_EQ(r.fills[1].bar, 2u);
    EXPECT_EQ(r.fills[1].order.kind, wallet::OrderKind::Stop);

    r = long_with_legs(9.0, 9.5, as_interface);
    ASSERT_TRUE(r.wrong_side_level.has_value());
    EXPECT_FALSE(r.wrong_side_level->is_stop);
    EXPECT_EQ(r.wrong_side_level->level, 9.5);
    // At the fill is the wrong side too; below it (and a target above), the right one.
    EXPECT_TRUE(long_with_legs(10.0, 11.0, as_interface).wrong_side_level.has_value());
    EXPECT_FALSE(long_with_legs(9.8, 11.0, as_interface).wrong_side_level.has_value());
  }
}

}  // namespace
}  // namespace kavora::backtest
