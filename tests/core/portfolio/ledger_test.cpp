// The child's ledger and the ledger wallet a child trades.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "util/stop.hpp"

namespace kavora::testing {
namespace {

using portfolio::Ledger;
using portfolio::LedgerWallet;

TEST(Ledger, ApplyMovesUnitsAndCashAndDropsFlatEntries) {
  Ledger l{1000.0, {}};
  l.apply(kA, 2.0, 50.0, 1.0);
  EXPECT_EQ(l.units(kA), 2.0);
  // Buying costs 2 * 50 plus the cost of 1, so 1000 becomes 899. Selling brings in 2 * 60 less 1,
  // so the end is 1018. The cost lowers cash in both directions.
  EXPECT_EQ(l.cash, 899.0);
  l.apply(kA, -2.0, 60.0, 1.0);
  // A position that returns to zero is erased, not kept as a zero entry, so code that walks
  // `positions` meets open ones only.
  EXPECT_TRUE(l.positions.empty());
  EXPECT_EQ(l.cash, 1018.0);
}

// A child's `set` under each size kind: the target handed to record_intent.
TEST(LedgerWallet, SetSizesAgainstTheLedger) {
  struct Case {
    const char* what;
    double cash, held, deployment;
    std::optional<double> leverage;
    Side side;
    Size size;
    std::optional<double> target;  // none: refused
    std::optional<WalletError> error;
  };
  // The size gives a magnitude and the side gives the sign; the result is the target position, not
  // a change to it. Buying half of a short of 10 therefore targets +5. All equity at deployment 2
  // means 1000 * 2 / 100 = 20 units, twice what the cash can pay for, so it passes with leverage 2
  // and is refused without. Negative cash counts as zero funds.
  const Case cases[] = {
      {"half of a long", 1000, 10, 1, {}, Side::Buy, Size::position_fraction(0.5), 5.0, {}},
      {"half of a short, bought", 5000, -10, 1, {}, Side::Buy, Size::position_fraction(0.5), 5.0, {}},
      {"funds fraction of negative cash", -50, 0, 1, {}, Side::Sell, Size::funds_fraction(0.5), 0.0, {}},
      {"all equity at deployment 2, leverage 2", 1000, 0, 2, 2.0, Side::Buy, Size::value_fraction(1.0), 20.0, {}},
      {"all equity at deployment 2, no leverage",
       1000,
       0,
       2,
       {},
       Side::Buy,
       Size::value_fraction(1.0),
       {},
       WalletError::InsufficientFunds},
      {"units are a magnitude", 1000, 0, 1, {}, Side::Sell, Size::units(-3), -3.0, {}},
  };
  for (const auto& c : cases) {
    auto cell = inner_with({c.cash}, {{kA, 100.0}});
    peek(*cell, [&](PortfolioInner& in) {
      // A flat start gets no entry at all, in keeping with the ledger, which drops positions at
      // zero.
      if (c.held != 0.0) in.ledgers[0].positions[kA] = c.held;
      in.deployment = c.deployment;
      if (c.leverage) in.leverage[kA] = c.leverage;
    });
    LedgerWallet w(cell, 0);
    // The wallet works through the same cell, so the call is made between the two peeks and not
    // inside one.
    auto r = w.set(kA, c.side, c.size);
    peek(*cell, [&](PortfolioInner& in) {
      if (c.target) {
        // ASSERT returns from the enclosing function, which is the lambda here; after a failure
        // the loop still goes on to the next case.
        ASSERT_TRUE(r) << c.what;
        ASSERT_EQ(in.intents[0].count(kA), 1u) << c.what;
        EXPECT_EQ(in.intents[0][kA].target, *c.target) << c.what;
        // The id handed to the child is the one stored with the intent, which is what ties a later
        // result to this request.
        EXPECT_EQ(*r->working_id(), in.intents[0][kA].id) << c.what;
      } else {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), *c.error) << c.what;
        EXPECT_TRUE(in.intents[0].empty()) << c.what;
        // A refused order leaves no intent behind but does leave one entry in `refusals`.
        EXPECT_EQ(in.refusals.size(), 1u) << c.what;
      }
    });
  }
}

TEST(LedgerWallet, AnUnmarkedSymbolIsRefusedBySetWithoutAnIdAndBySetPositionWithOne) {
  auto cell = inner_with({1000.0});
  LedgerWallet w(cell, 0);
  auto r = w.set(kA, Side::Buy, Size::units(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WalletError::NoPrice);
  peek(*cell, [](PortfolioInner& in) {
    // Without a mark `set` cannot size the order and gives up early: no id is used and nothing is
    // recorded, so the returned error is the only trace.
    EXPECT_EQ(in.next_pf_id, 0u);
    EXPECT_TRUE(in.refusals.empty());
  });
  auto r2 = w.set_position(wallet::Units{kA, 1.0});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), WalletError::NoPrice);
  peek(*cell, [](PortfolioInner& in) {
    // `set_position` takes its id before it finds that the price is missing, so id 0 is spent, the
    // refusal is recorded under it, and `owners` maps it to child 0.
    EXPECT_EQ(in.next_pf_id, 1u);
    ASSERT_EQ(in.refusals.size(), 1u);
    EXPECT_EQ(in.refusals[0], (wallet::Rejection{OrderId(0), kA, WalletError::NoPrice, wallet::OrderKind::Market}));
    EXPECT_EQ(in.owners.at(0), 0u);
  });
  auto cell2 = inner_with({1000.0}, {{kA, 0.0}});
  // A mark of zero is a different error from no mark at all.
  EXPECT_EQ(LedgerWallet(cell2, 0).set(kA, Side::Buy, Size::units(1)).error(), WalletError::NonPositivePrice);
  // The handle never reports the refusals itself.
  EXPECT_TRUE(w.take_rejections().empty());
  EXPECT_TRUE(w.poll_fills().empty());
}

TEST(LedgerWallet, ProtectiveLevelsStandUntilCancelled) {
  auto cell = inner_with({1000.0}, {{kA, 100.0}});
  LedgerWallet w(cell, 0);
  ASSERT_TRUE(w.set_stop(kA, 95.0, Size::units(1)));
  ASSERT_TRUE(w.set_take_profit(kA, 110.0, Size::units(1)));
  peek(*cell, [](PortfolioInner& in) {
    ASSERT_EQ(in.protective[0].size(), 1u);
    // Stop and take profit share one entry per symbol; the second call fills in its own level and
    // keeps the first. Each used an id, which makes two, while the cancel below uses none.
    EXPECT_EQ(in.protective[0][kA], (portfolio::ProtectiveIntent{95.0, 110.0}));
    EXPECT_EQ(in.next_pf_id, 2u);
  });
  ASSERT_TRUE(w.cancel_protective(kA));
  peek(*cell, [](PortfolioInner& in) {
    EXPECT_TRUE(in.protective[0].empty());
    EXPECT_EQ(in.next_pf_id, 2u);
  });
}

TEST(LedgerWallet, AdjustFundsKeepsCashAboveTheFlatBand) {
  auto cell = inner_with({100.0});
  LedgerWallet w(cell, 0);
  // Cash may end slightly below zero, so that rounding does not block a full withdrawal: -5e-9 is
  // accepted. A further -2e-8 would bring it to -2.5e-8, which is refused and leaves the cash
  // exactly as it was.
  ASSERT_TRUE(w.adjust_funds(-100.0 - 5e-9));
  EXPECT_NEAR(w.funds(), -5e-9, 1e-13);
  const double before = w.funds();
  auto r = w.adjust_funds(-2e-8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WalletError::InsufficientFunds);
  EXPECT_EQ(w.funds(), before);
}

TEST(LedgerWallet, FlattenRecordsZeroTargetsAndReturnsNoOrders) {
  auto cell = inner_with({1000.0}, {{kA, 10.0}, {kB, 20.0}});
  peek(*cell, [](PortfolioInner& in) {
    in.ledgers[0].positions = {{kA, 2.0}, {kB, 3.0}};
    in.protective[0][kA].stop = 9.0;
  });
  LedgerWallet w(cell, 0);
  EXPECT_TRUE(w.flatten().empty());
  peek(*cell, [](PortfolioInner& in) {
    // Flattening only records a zero target for each held symbol, each under its own id, and
    // clears the protective levels. No order exists yet, hence the empty return above.
    ASSERT_EQ(in.intents[0].size(), 2u);
    EXPECT_EQ(in.intents[0][kA].target, 0.0);
    EXPECT_EQ(in.intents[0][kB].target, 0.0);
    EXPECT_NE(in.intents[0][kA].id, in.intents[0][kB].id);
    EXPECT_TRUE(in.protective[0].empty());
  });
  auto empty = inner_with({1000.0}, {{kA, 10.0}});
  EXPECT_TRUE(LedgerWallet(empty, 0).flatten().empty());
  // With nothing held there is nothing to record, so no id is used up.
  peek(*empty, [](PortfolioInner& in) { EXPECT_EQ(in.next_pf_id, 0u); });
}

TEST(LedgerWallet, ReadsComeFromTheLedgerAndTheCopiedAnswers) {
  auto cell = inner_with({500.0, 0.0}, {{kA, 10.0}});
  peek(*cell, [](PortfolioInner& in) {
    in.ledgers[0].positions[kA] = 4.0;
    in.ledgers[0].positions[kB] = 1.0;  // no mark: counts 0
    in.can_short = false;
    in.deployment = 1.5;
    in.leverage[kA] = std::nullopt;
    in.data_sources = {"x"};
  });
  LedgerWallet w(cell, 0);
  EXPECT_EQ(w.funds(), 500.0);
  // Equity is the cash of 500 plus 4 units at the mark of 10; the ledger of the second child plays
  // no part.
  EXPECT_EQ(w.equity(), 540.0);
  EXPECT_EQ(w.position(kA).units, 4.0);
  EXPECT_EQ(w.position(Symbol("C")).units, 0.0);
  EXPECT_EQ(w.price(kA), std::optional<double>(10.0));
  EXPECT_EQ(w.price(kB), std::nullopt);
  EXPECT_EQ(w.positions(), (std::vector<wallet::Units>{{kA, 4.0}, {kB, 1.0}}));
  EXPECT_FALSE(w.can_short());
  EXPECT_EQ(w.deployment(), 1.5);
  EXPECT_EQ(w.leverage(kA), std::nullopt);
  EXPECT_EQ(w.data_sources(), std::vector<std::string>{"x"});
  EXPECT_EQ(w.carry_coverage(), std::nullopt);
  EXPECT_EQ(w.quote_ccy(), std::nullopt);
  EXPECT_EQ(w.set_limit(kA, Side::Buy, Size::units(1), 9.0).error(), WalletError::Unsupported);
  EXPECT_EQ(w.set_costs_for(kA, wallet::TradingCosts{}).error(), WalletError::Unsupported);
  EXPECT_EQ(w.cancel(OrderId(3)).error(), WalletError::Unsupported);
  // Cancelling limits succeeds although placing one is unsupported, since there can be none to
  // cancel.
  EXPECT_TRUE(w.cancel_limit(kA));
  EXPECT_TRUE(w.settle_pending().empty());
  // Advancing with no prices is allowed and does nothing; with a price it stops, because only the
  // driver may move the account wallet.
  EXPECT_TRUE(w.advance({}).empty());
  const char* msg = "LedgerWallet::update: the driver should update the account wallet, not a handle.";
  try {
    (void)w.advance({{kA, px(1.0)}});
    // Reached only if the call above did not throw.
    FAIL();
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), msg);
  }
  try {
    (void)w.update(kA, px(1.0));
    FAIL();
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), msg);
  }
}

TEST(LedgerWallet, APoisonedPortfolioLockStopsEveryLockingCall) {
  auto cell = inner_with({1.0});
  try {
    // An exception that leaves the callback poisons the lock, since the state may be half changed.
    // The later call then stops with the wallet's own message, not with "boom" or "x".
    cell->with([](PortfolioInner&) { throw Stop("boom"); }, "x");
  } catch (const Stop&) {
  }
  LedgerWallet w(cell, 0);
  try {
    (void)w.funds();
    FAIL();
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), "portfolio lock poisoned");
  }
}

}  // namespace
}  // namespace kavora::testing
