// record_intent's checks against the child's own ledger, and book's split
// of one flow's outcome among its legs.
#include <gtest/gtest.h>

#include <limits>

#include "fixtures.hpp"

namespace kavora::testing {
namespace {

using portfolio::book;
using portfolio::Ledger;
using portfolio::Leg;
using portfolio::PendingFlow;

// Exercises PortfolioInner and book directly, without a bar loop or a real account. A child's
// request takes an id from one counter and ends up either in that child's intents or protective
// levels or in refusals, while owners maps ids back to children. The book tests pick up later in
// that path: flow_of builds the netted legs, book splits the account's outcome among the ledgers,
// and expect_orders compares the orders it returns.
TEST(RecordIntent, FundsAndGrossExposureOfTheChildsLedger) {
  struct Case {
    const char* what;
    std::map<Symbol, double> held;
    std::optional<double> leverage;
    // The position to reach in signed units, not the change to it. 50 units of A at 50 plus the 5
    // B held at 100 give a gross of 2500 + 500 = 3000, which still passes because the limit is
    // inclusive.
    double target;
    std::optional<WalletError> error;
  };
  // Cash 1000; A marked at 50, B at 100.
  const Case cases[] = {
      {"exactly its cash", {}, {}, 20.0, {}},
      {"a little more than its cash", {}, {}, 20.0002, WalletError::InsufficientFunds},
      {"gross 1500 against 2 x 1500", {{kB, 5.0}}, 2.0, 20.0, {}},
      {"gross 3000 = 2 x 1500", {{kB, 5.0}}, 2.0, 50.0, {}},
      {"gross 3050 above 2 x 1500", {{kB, 5.0}}, 2.0, 51.0, WalletError::GrossLimit},
      {"a sale whatever the cash", {{kA, 1.0}}, {}, -500.0, {}},
  };
  for (const auto& c : cases) {
    auto cell = inner_with({1000.0}, {{kA, 50.0}, {kB, 100.0}});
    peek(*cell, [&](PortfolioInner& in) {
      // Cash 1000 after buying what is held at its mark keeps equity at 1000 + held value.
      in.ledgers[0].positions = c.held;
      if (c.leverage) in.leverage[kA] = c.leverage;
      auto r = in.record_intent(0, kA, c.target);
      if (c.error) {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), *c.error) << c.what;
        EXPECT_TRUE(in.intents[0].empty()) << c.what;
        ASSERT_EQ(in.refusals.size(), 1u) << c.what;
        EXPECT_EQ(in.refusals[0].error, *c.error) << c.what;
      } else {
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(in.intents[0][kA].target, c.target) << c.what;
        EXPECT_TRUE(in.refusals.empty()) << c.what;
      }
      // The counter moves on and the owner is entered on both paths, so a refusal too has an id
      // that leads back to child 0.
      EXPECT_EQ(in.next_pf_id, 1u) << c.what;
      EXPECT_EQ(in.owners.at(0), 0u) << c.what;
    });
  }
}

TEST(RecordIntent, IdsAreSharedAndTheLatestIntentWins) {
  auto cell = inner_with({1000.0, 1000.0}, {{kA, 10.0}});
  peek(*cell, [](PortfolioInner& in) {
    ASSERT_FALSE(in.record_intent(0, kB, 1.0));  // refused: uses id 0
    EXPECT_EQ(*in.record_intent(1, kA, 2.0)->working_id(), OrderId(1));
    EXPECT_EQ(*in.record_intent(1, kA, 3.0)->working_id(), OrderId(2));
    // Intents are keyed by symbol, so the second request replaces the first instead of adding to
    // it: the target is 3, not 5.
    EXPECT_EQ(in.intents[1].size(), 1u);
    EXPECT_EQ(in.intents[1][kA].target, 3.0);
    EXPECT_EQ(in.intents[1][kA].id, OrderId(2));
    // The replaced request 1 still has its owner entry. The map is compared before the protective
    // calls below because those take ids from the same counter.
    EXPECT_EQ(in.owners, (std::map<std::uint64_t, std::size_t>{{0, 0}, {1, 1}, {2, 1}}));
    // A nullopt level means leave it alone, so the second call must set the take-profit without
    // wiping the stop of 95.
    ASSERT_TRUE(in.record_protective(0, kA, 95.0, std::nullopt));
    ASSERT_TRUE(in.record_protective(0, kA, std::nullopt, 110.0));
    EXPECT_EQ(in.protective[0][kA], (portfolio::ProtectiveIntent{95.0, 110.0}));
  });
}

TEST(RecordIntent, ASizeOrLevelWithoutAValueStaysWithItsChild) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto cell = inner_with({1000.0, 1000.0}, {{kA, 10.0}});
  peek(*cell, [&](PortfolioInner& in) {
    ASSERT_TRUE(in.record_intent(1, kA, 5.0));
    ASSERT_TRUE(in.record_protective(0, kA, 9.0, std::nullopt));
    for (double bad : {nan, std::numeric_limits<double>::infinity()}) {
      auto r = in.record_intent(0, kA, bad);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), WalletError::NotFinite);
      ASSERT_FALSE(in.record_protective(0, kA, std::nullopt, bad));
      ASSERT_FALSE(in.record_protective(0, kA, bad, std::nullopt));
    }
    EXPECT_TRUE(in.intents[0].empty());
    EXPECT_EQ(in.intents[1][kA].target, 5.0) << "the other child's request stands";
    EXPECT_EQ(in.protective[0][kA], (portfolio::ProtectiveIntent{9.0, std::nullopt})) << "the earlier level stands";
    ASSERT_EQ(in.refusals.size(), 6u);
    for (const auto& r : in.refusals) {
      EXPECT_EQ(r.error, WalletError::NotFinite);
      EXPECT_EQ(in.owners.at(r.id.value), 0u);
    }
  });
}

// An owner entry stays while a pending leg or a refusal still carries its id. Ids 0, 1 and 2 go to
// an accepted intent, a protective level and a refused intent; id 1 is dropped in the first pass
// because neither a leg nor a refusal holds it.
TEST(RecordIntent, OwnersAreForgottenOnceNothingCanComeBackForThem) {
  auto cell = inner_with({1000.0, 1000.0}, {{kA, 10.0}});
  peek(*cell, [](PortfolioInner& in) {
    const OrderId leg = *in.record_intent(0, kA, 2.0)->working_id();
    (void)in.record_protective(1, kA, 9.0, std::nullopt);
    (void)in.record_intent(1, kB, 1.0);  // refused: no mark
    in.pending[kA] = PendingFlow{kA, {Leg{0, 2.0, leg}}, 2.0};
    in.forget_settled_owners();
    EXPECT_EQ(in.owners, (std::map<std::uint64_t, std::size_t>{{0, 0}, {2, 1}}));
    in.pending.clear();
    in.refusals.clear();
    in.forget_settled_owners();
    EXPECT_TRUE(in.owners.empty());
  });
}

TEST(FitFraction, AFractionFitsTheChildsCashWithItsCosts) {
  // Cash 1000 at a mark of 10: 100 units before costs; 0.1 % commission
  // and 5 bps slippage leave 1000 / (10 x 1.0005 x 1.001).
  wallet::TradingCosts costs = wallet::TradingCosts::frictionless();
  costs.commission = std::make_unique<wallet::PercentageCommission>(0.001);
  costs.slippage = std::make_unique<wallet::FixedBpsSlippage>(5.0, 1.0);
  auto cell = inner_with({1000.0}, {{kA, 10.0}});
  peek(*cell, [&](PortfolioInner& in) {
    EXPECT_EQ(in.fit_fraction(0, kA, 100.0), 100.0) << "without the account's costs nothing is fitted";
    // The inner state holds a pointer; costs is declared before cell and so outlives it.
    in.costs[kA] = &costs;
    const double fitted = in.fit_fraction(0, kA, 100.0);
    EXPECT_NEAR(fitted, 1000.0 / (10.0 * 1.0005 * 1.001), 1e-9);
    const double cost = fitted * 10.0 * 1.0005;
    // The tolerance above would also pass a result slightly too large. This bound demands that
    // price, slippage and commission together stay within the 1000 of cash.
    EXPECT_LE(cost * 1.001, 1000.0);
    EXPECT_EQ(in.fit_fraction(0, kA, 50.0), 50.0) << "a request the cash carries goes as asked";
    EXPECT_EQ(in.fit_fraction(0, kA, -50.0), -50.0) << "a short within the gross cap goes as asked";
    EXPECT_LT(in.fit_fraction(0, kA, -100.0), -99.8) << "a short of the whole equity pays its costs within it";
    EXPECT_GT(in.fit_fraction(0, kA, -100.0), -100.0);
    // Going from -5 to 200 closes a short and opens a long. The request comes back unchanged
    // although 200 x 10 is twice the cash.
    in.ledgers[0].positions = {{kA, -5.0}};
    EXPECT_EQ(in.fit_fraction(0, kA, 200.0), 200.0) << "a request across zero is left to the account";
  });
}

TEST(RecordIntent, ChildEquitySkipsUnmarkedSymbols) {
  auto cell = inner_with({100.0}, {{kA, 10.0}});
  peek(*cell, [](PortfolioInner& in) {
    in.ledgers[0].positions = {{kA, 2.0}, {kB, 7.0}};
    EXPECT_EQ(in.child_equity(0), 120.0);
  });
}

struct Booked {
  Side side;
  double units, price, commission;
};

// Compares by index, so book must return its orders in the order of the legs. ids runs parallel to
// want and must be at least as long. A failed size check leaves this helper, not the calling test.
void expect_orders(const wallet::Fills& got, const std::vector<Booked>& want, const std::vector<std::uint64_t>& ids) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].side, want[i].side);
    EXPECT_DOUBLE_EQ(got[i].units, want[i].units);
    EXPECT_DOUBLE_EQ(got[i].price, want[i].price);
    EXPECT_DOUBLE_EQ(got[i].commission, want[i].commission);
    EXPECT_EQ(got[i].requested_units, got[i].units);
    EXPECT_EQ(got[i].id, OrderId(ids[i]));
    EXPECT_EQ(got[i].kind, wallet::OrderKind::Market);
  }
}

// Leg i belongs to child i and gets id 10 + i, so the ledgers passed to book need an entry per
// delta. market_delta is the net left for the account: 10 - 4 + 6 = 12.
PendingFlow flow_of(std::vector<double> deltas) {
  PendingFlow f{kA, {}, 0.0};
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    f.legs.push_back(Leg{i, deltas[i], OrderId(10 + i)});
    f.market_delta += deltas[i];
  }
  return f;
}

// Buys of 16 meet sells of 4, so 4 cross and 12 go to the account. The buyers share both parts by
// size: child 0, with 10/16, gets 7.5 from the account and 2.5 crossed; child 2 gets 4.5 and 1.5.
// The commission of 6 follows the account part at 0.5 per unit: 3.75 and 2.25.
TEST(Book, WorkedExampleAtFullAndHalfFill) {
  const PendingFlow f = flow_of({10, -4, 6});
  {
    std::vector<Ledger> ls(3, Ledger{1000.0, {}});
    auto orders = book(ls, f, 1.0, 101.0, 101.0, 6.0);
    expect_orders(orders, {{Side::Buy, 10, 101, 3.75}, {Side::Sell, 4, 101, 0}, {Side::Buy, 6, 101, 2.25}},
                  {10, 11, 12});
    EXPECT_EQ(ls[0].units(kA), 10.0);
    EXPECT_EQ(ls[0].cash, 1000.0 - (7.5 * 101 + 2.5 * 101 + 3.75));
    EXPECT_EQ(ls[1].units(kA), -4.0);
    EXPECT_EQ(ls[1].cash, 1404.0);
    EXPECT_EQ(ls[2].units(kA), 6.0);
  }
  {
    std::vector<Ledger> ls(3, Ledger{1000.0, {}});
    auto orders = book(ls, f, 0.5, 101.0, 101.0, 6.0);
    // The ratio scales the account part alone: 7.5 x 0.5 + 2.5 = 6.25 and 4.5 x 0.5 + 1.5 = 3.75.
    // The crossing of 4 still happens in full, and the commission is the amount passed in, not
    // halved.
    expect_orders(orders, {{Side::Buy, 6.25, 101, 3.75}, {Side::Sell, 4, 101, 0}, {Side::Buy, 3.75, 101, 2.25}},
                  {10, 11, 12});
    EXPECT_EQ(ls[0].units(kA), 6.25);
    EXPECT_EQ(ls[2].units(kA), 3.75);
  }
}

TEST(Book, CrossingsSidesAndSkippedLegs) {
  struct Case {
    const char* what;
    std::vector<double> deltas;
    double ratio;
    std::vector<Booked> want;
    std::vector<std::uint64_t> ids;
  };
  // ids lists booked legs alone, since a leg with nothing booked yields no order. At half fill the
  // net seller gets 6 x 0.5 + 4 = 7 and bears the whole commission of 2.
  const Case cases[] = {
      {"a flat flow crosses wholly, free", {5, -5}, 1.0, {{Side::Buy, 5, 100, 0}, {Side::Sell, 5, 100, 0}}, {10, 11}},
      {"a one-sided flow unfilled books nothing", {3, 2}, 0.0, {}, {}},
      // The sell side is the market side: 6 of child 0's 10 go to the account.
      {"a net sell", {-10, 4}, 1.0, {{Side::Sell, 10, 100, 2}, {Side::Buy, 4, 100, 0}}, {10, 11}},
      {"a net sell half filled", {-10, 4}, 0.5, {{Side::Sell, 7, 100, 2}, {Side::Buy, 4, 100, 0}}, {10, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Ledger> ls(c.deltas.size(), Ledger{1000.0, {}});
    expect_orders(book(ls, flow_of(c.deltas), c.ratio, 100.0, 100.0, 2.0), c.want, c.ids);
  }
  std::vector<Ledger> none;
  EXPECT_TRUE(book(none, PendingFlow{kA, {}, 0.0}, 1.0, 1.0, 1.0, 1.0).empty());
}

TEST(Book, CrossAndFillPricesMixInTheChildPrice) {
  std::vector<Ledger> ls(2, Ledger{0.0, {}});
  // +8 against -2: 6 through the account at 110, 2 crossed at 100.
  auto orders = book(ls, flow_of({8, -2}), 1.0, 100.0, 110.0, 0.0);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_DOUBLE_EQ(orders[0].price, (6 * 110.0 + 2 * 100.0) / 8);
  EXPECT_DOUBLE_EQ(ls[0].cash, -(6 * 110.0 + 2 * 100.0));
  EXPECT_DOUBLE_EQ(orders[1].price, 100.0);
  EXPECT_DOUBLE_EQ(ls[1].cash, 200.0);
}

TEST(Book, ACutFillLeavesItsDustWithTheLedger) {
  // A cover of 75.32755678054367 filled 75.32755677481745 (cut to the cash)
  // beside a long that stays: the account keeps -5.7e-9 of the short, and
  // so does the short's ledger, so the ledgers still add up to it.
  const double want = 75.32755678054367;
  const double got = 75.32755677481745;
  std::vector<Ledger> ls{Ledger{0.0, {{kA, -want}}}, Ledger{0.0, {{kA, 30.0}}}};
  book(ls, flow_of({want}), got / want, 100.0, 100.0, 0.0);
  // The remainder is tiny but real, so its entry must survive; erasing it would make the ledgers
  // disagree with the account.
  ASSERT_TRUE(ls[0].positions.contains(kA));
  EXPECT_EQ(ls[0].units(kA), -want + want * (got / want));
  EXPECT_LT(std::fabs(ls[0].units(kA)), 1e-8);
  EXPECT_EQ(ls[0].units(kA) + ls[1].units(kA), (30.0 - want) + got);
  // A whole fill leaves nothing behind, nor does rounding dust of one.
  std::vector<Ledger> whole{Ledger{0.0, {{kA, -want}}}};
  book(whole, flow_of({want}), 1.0, 100.0, 100.0, 0.0);
  EXPECT_TRUE(whole[0].positions.empty());
}

}  // namespace
}  // namespace kavora::testing
