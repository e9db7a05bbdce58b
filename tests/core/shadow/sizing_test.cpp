// The sizing recipes: checks, values, seeds and state.
#include <gtest/gtest.h>

#include "driven.hpp"
#include "indicators/leaves/pick.hpp"
#include "shadow/sizing.hpp"

namespace kavora::shadow {
namespace {

using testing::js;
using wallet::Side;
using Opt = std::optional<double>;

using testing::A;
using testing::at;
// Checks sizing nodes of two kinds: those that read equity or closed trades from a Book, and those
// that work from the bars they are fed. For the first kind a test moves the book with fills and a
// mark, then updates or reads the node, which sees the book as it stands at that moment. Bad
// parameters are tested twice, as a status from the check functions and as a stop from the recipes
// themselves. The last tests cover the messages for state that does not match and run the recipes
// through the node harness.
indicators::SnapAtomChain pick() { return runtime::erase(indicators::Pick()); }
Snapshot bar(const Candle& c) {
  Snapshot s;
  s.push(A, std::nullopt, Atom::of_candle(c));
  return s;
}

TEST(Sizing, ChecksInTheirOrder) {
  // Rows with two bad arguments fix which is reported first: a fraction of 0 wins over a multiple
  // of 0, and a Kelly fraction of 0 wins over a window of 1. NaN is refused too, since it is not
  // greater than 0.
  const std::pair<Status, const char*> cases[] = {
      {atr_risk_check(0.0, 14, 0.0), "risk_frac must be > 0"},
      {atr_risk_check(testing::kNaN, 14, 1.0), "risk_frac must be > 0"},
      {atr_risk_check(0.01, 14, -1.0), "atr_multiple must be > 0"},
      {vol_target_check(20, 0.0, 0.0), "target_annualized_vol must be > 0"},
      {vol_target_check(20, 0.1, testing::kNaN), "bars_per_year must be > 0"},
      {equity_vol_target_check(20, -1.0, 252.0), "target_annualized_vol must be > 0"},
      {equity_vol_target_check(20, 0.1, 0.0), "bars_per_year must be > 0"},
      {drawdown_throttle_check(0.0), "max_drawdown must be > 0"},
      {fractional_kelly_check(1, 0.0), "kelly_fraction must be > 0"},
      {fractional_kelly_check(1, 0.5), "window must be >= 2 (variance needs 2+ samples)"},
  };
  for (const auto& [status, message] : cases) {
    ASSERT_FALSE(status.ok()) << message;
    EXPECT_EQ(status.error(), message);
  }
  EXPECT_TRUE(atr_risk_check(0.01, 14, 2.0).ok());
  EXPECT_TRUE(fractional_kelly_check(2, 0.5).ok());
  Book b(100.0);
  EXPECT_EQ(testing::stop_message([&] { fractional_kelly(b, 1, 0.0, 0.1); }), "kelly_fraction must be > 0");
  EXPECT_EQ(testing::stop_message([&] { drawdown_throttle(b, -0.1); }), "max_drawdown must be > 0");
  EXPECT_EQ(testing::stop_message([&] { atr_risk_of(pick(), 0.0, 3, 1.0); }), "risk_frac must be > 0");
}

// A book that closes one trade per call with the given return on its opening equity.
void close_trade(Book& b, double ret) {
  // The equity is read before the fills because the return is measured on it: with equity 100 and
  // a return of 0.02, the unit bought at 100 is sold at 102.
  const double eq = b.state().equity;
  b.apply_fill(A, Side::Buy, 1.0, 100.0);
  b.apply_fill(A, Side::Sell, 1.0, 100.0 + ret * eq);
  b.update_one(A, at(100.0));
}

TEST(Sizing, FractionalKelly) {
  {
    Book b(100.0);
    auto k = fractional_kelly(b, 2, 0.5, 0.25);
    const Snapshot s;
    EXPECT_EQ(k.update(s), Opt(0.25));  // the seed before two trades
    close_trade(b, 0.02);
    EXPECT_EQ(k.update(s), Opt(0.25));
    // Equity is 102 after the first trade, so the sale at 98.98 loses 1.02, a return of -0.01.
    const double eq = b.state().equity;
    b.apply_fill(A, Side::Buy, 1.0, 100.0);
    b.apply_fill(A, Side::Sell, 1.0, 100.0 - 0.01 * eq);
    b.update_one(A, at(100.0));
    const Opt v = k.update(s);
    ASSERT_TRUE(v.has_value());
    // Returns 0.02 and -0.01 have mean 0.005 and variance 0.000225, dividing by n and not n - 1,
    // so the size is 0.5 * 0.005 / 0.000225 = 11.11.
    EXPECT_NEAR(*v, 11.11, 0.01);
    b.update_one(A, at(100.0));  // no closed trade: the value holds
    EXPECT_EQ(k.update(s), v);
    // A reset forgets the trades seen so far, so the node falls back to its seed.
    k.reset();
    EXPECT_EQ(k.value(), Opt(0.25));
  }
  // Three returns of 0.25 are exact in binary (equity 100, 125, 156.25), so the variance is
  // exactly 0. The second set has a mean of about -0.013, which would give a negative size without
  // the floor at 0.
  for (auto [r1, r2, r3] : {std::tuple{0.25, 0.25, 0.25}, std::tuple{-0.02, 0.01, -0.03}}) {
    Book b(100.0);
    auto k = fractional_kelly(b, 3, 0.5, 0.3);
    for (double r : {r1, r2, r3}) {
      close_trade(b, r);
      // The node is updated after each trade so that it takes in the returns one by one; the empty
      // snapshot is enough because its input comes from the book.
      k.update(Snapshot{});
    }
    EXPECT_EQ(k.value(), Opt(0.0));  // zero variance or a losing mean
  }
}

TEST(Sizing, DrawdownThrottle) {
  struct Case {
    double equity;
    Opt want;
  };
  // The size falls in a line from 1 at the peak to 0 at the limit: equity 90 under a peak of 100
  // gives 1 - 0.1 / 0.2 = 0.5, and equity 75 is past the limit and stays at 0.
  for (const auto& c : {Case{90.0, 0.5}, Case{75.0, 0.0}, Case{100.0, 1.0}}) {
    Book b(100.0);
    b.apply_fill(A, Side::Buy, 1.0, 100.0);
    // The first mark sets the peak at 100. The book then holds one unit and no cash, so the second
    // mark's price is its equity.
    b.update_one(A, at(100.0));
    b.update_one(A, at(100.0 - (100.0 - c.equity)));
    auto t = drawdown_throttle(b, 0.2);
    ASSERT_TRUE(t.value().has_value());
    EXPECT_NEAR(*t.value(), *c.want, 1e-12) << c.equity;
  }
  Book b(1.0);
  // With a peak of 0 the drawdown would be 0 / 0, so the node must report no value.
  ASSERT_TRUE(b.restore_state(js(R"({"initial_equity":1,"cash":0,"legs":{},"equity":0,"equity_peak":0,
      "first_update":false,"trade_pnl_accum":0})"))
                  .ok());
  auto t = drawdown_throttle(b, 0.2);
  EXPECT_EQ(t.value(), std::nullopt);
  EXPECT_FALSE(t.is_ready());
}

TEST(Sizing, EquityVolTargetSeedsWithoutAReturn) {
  Book b(100.0);
  b.apply_fill(A, Side::Buy, 1.0, 100.0);
  auto e = equity_vol_target(b, 2, 0.1, 4.0, 0.7);
  b.update_one(A, at(100.0));
  EXPECT_EQ(e.update(Snapshot{}), Opt(0.7));  // the first mark has no return
  b.update_one(A, at(110.0));
  EXPECT_EQ(e.update(Snapshot{}), Opt(0.7));  // window not full
  // This mark supplies the second return, down from 110 to 100 after the rise from 100 to 110, and
  // fills the window of 2.
  b.update_one(A, at(100.0));
  const Opt v = e.update(Snapshot{});
  ASSERT_TRUE(v.has_value());
  EXPECT_NE(*v, 0.7);
  b.mark_equity(0.0);  // then a bar from 0: no return
  b.mark_equity(1.0);
  // The seed comes back although the window had been full, since this update finds no usable
  // return.
  EXPECT_EQ(e.update(Snapshot{}), Opt(0.7));
}

TEST(Sizing, MarketRecipes) {
  {
    // The expected size is 0.01 * 100 / (2.0 * 5) = 0.1.
    auto r = atr_risk_of(pick(), 0.01, 1, 2.0);
    // ATR of period 1 over the first bar is high - low = 5; close 100.
    EXPECT_NEAR(*r.update(bar(Candle{100, 102.5, 97.5, 100, 1})), 0.1, 1e-15);
    auto z = atr_risk_of(pick(), 0.01, 1, 2.0);
    EXPECT_EQ(z.update(bar(at(100.0))), std::nullopt);  // ATR 0
    EXPECT_EQ(r.warm_up_bars(), 1u);
  }
  {
    auto v = vol_target_of(pick(), 3, 0.2, 252.0);
    // Three returns need four closes.
    EXPECT_EQ(v.warm_up_bars(), 4u);
    // Six bars go past the warm-up of 4, yet the volatility stays 0 and there is nothing to divide
    // by.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(v.update(bar(at(50.0))), std::nullopt);  // flat price
    auto w = vol_target_of(pick(), 2, 0.2, 252.0);
    Opt last;
    // The steps from 1 to 2 and from 2 to 5 have different ratios, so the volatility is not 0.
    for (double c : {1.0, 2.0, 5.0}) last = w.update(bar(at(c)));
    EXPECT_TRUE(last.has_value());
    EXPECT_EQ(w.update(bar(at(0.0))), std::nullopt);  // the logarithm is undefined
  }
}

TEST(Sizing, KellyRestoreMessages) {
  Book b(100.0);
  auto k = fractional_kelly(b, 3, 0.5, 0.1);
  Json saved = k.save_state();
  auto other = fractional_kelly(b, 3, 0.25, 0.1);
  auto r = other.load_state(saved);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "field `source` > field `kelly_fraction`: state was saved with 0.5 but this run is configured with "
            "0.25 \u2014 resuming continues the same strategy, so the document must not have changed");
  // Both the window and the fraction differ from the saved ones, and the error names the stats, so
  // these are checked before the fraction.
  auto window = fractional_kelly(b, 4, 0.25, 0.1);
  r = window.load_state(saved);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().substr(0, 34), "field `source` > field `stats`: st");
  // Just the seed differs here, so the source loads and the error path no longer starts with it.
  auto seed = fractional_kelly(b, 3, 0.5, 0.2);
  r = seed.load_state(saved);
  EXPECT_EQ(r.error(),
            "field `seed`: state was saved with 0.1 but this run is configured with 0.2 \u2014 resuming continues "
            "the same strategy, so the document must not have changed");
  EXPECT_EQ(seed.load_state(js("[]")).error(), "expected a state object, got []");
  EXPECT_EQ(seed.load_state(js("{}")).error(), "field `source` > expected a state object, got null");
  auto eq = equity_vol_target(b, 3, 0.1, 252.0, 0.5);
  // The path names the lhs missing inside the empty rhs, not the null lhs beside it.
  EXPECT_EQ(eq.load_state(js("{\"source\": {\"lhs\": null, \"rhs\": {}}}")).error(),
            "field `source` > field `rhs` > field `lhs` > expected a state object, got null");
}

TEST(Sizing, NodesPassTheNodeHarness) {
  // Ninety steps make ten cycles of nine, each with a partial sale and then a full close or
  // reversal, so the Kelly window of 3 fills early.
  const auto steps = testing::trading_steps(90);
  using testing::Driven;
  testing::check_node(
      [] {
        return Driven<DrawdownThrottle>([](const Book& b, const Position&) { return drawdown_throttle(b, 0.05); });
      },
      steps, {.check_first_value = false});
  testing::check_node(
      [] {
        return Driven<SeededKelly>([](const Book& b, const Position&) { return fractional_kelly(b, 3, 0.5, 0.2); });
      },
      steps, {.check_first_value = false});
  testing::check_node(
      [] {
        return Driven<SeededEquityVol>(
            [](const Book& b, const Position&) { return equity_vol_target(b, 5, 0.2, 252.0, 0.4); });
      },
      steps, {.check_first_value = false});
  // These recipes read no account, so they get the bars without the fills.
  std::vector<Snapshot> bars;
  for (const auto& s : steps) bars.push_back(s.bar);
  testing::check_node([] { return atr_risk_of(pick(), 0.02, 5, 1.5); }, bars);
  testing::check_node([] { return vol_target_of(pick(), 6, 0.2, 252.0); }, bars);
}

}  // namespace
}  // namespace kavora::shadow
