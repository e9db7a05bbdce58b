// The builder and the trade step: children trade their ledger wallets, the
// netting pass sends at most one account order per symbol, refusals fan out
// to the legs, and one protective level per symbol rests at the account.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "util/stop.hpp"

namespace kavora::testing {
namespace {

using Calls = std::vector<std::string>;

void set_target(wallet::Wallet& w, const Symbol& s, double units) { (void)w.set_position(wallet::Units{s, units}); }

std::string stop_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Stop& s) {
    return s.message();
  }
  return "no stop";
}

TEST(Netting, TheCasesOnAScriptedAccount) {
  struct Case {
    const char* what;
    std::vector<double> targets;       // per child, for A; NaN: no request
    std::vector<double> ledger_units;  // per child, before the step
    double account_held;
    Calls calls;
    std::optional<double> flow_delta;  // the pending flow's market delta
  };
  const double none = std::nan("");
  const Case cases[] = {
      {"opposite targets cross inside", {10, -10}, {0, 0}, 0, {}, 0.0},
      {"a target equal to the ledger adds no leg", {3, none}, {3, 0}, 3, {}, {}},
      // 5 more on a long account: new 8 x 100 / equity 1000 / deployment 2.
      {"a net buy leaving the account long", {5, none}, {0, 0}, 3, {"set A buy VF(0.4)"}, 5.0},
      {"a net buy leaving the account short", {5, none}, {0, 0}, -9, {"set_position A -4"}, 5.0},
      {"a net buy leaving the account flat", {5, none}, {0, 0}, -5, {"set_position A 0"}, 5.0},
      {"a net sell", {-2, 1}, {0, 0}, 0, {"set_position A -1"}, -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptPortfolio p(2, 2000.0);
    p.pf->update(bar_of({{"A", px(100)}}));
    for (std::size_t i = 0; i < 2; ++i) {
      if (c.ledger_units[i] != 0.0) p.in().ledgers[i].positions[kA] = c.ledger_units[i];
      const double t = c.targets[i];
      p.kids[i]->script = [t](wallet::Wallet& w, int) {
        if (!std::isnan(t)) set_target(w, kA, t);
      };
    }
    NetAccount acc;
    acc.equity_value = 1000.0;
    acc.deploy = 2.0;
    acc.held[kA] = c.account_held;
    p.pf->trade(acc);
    EXPECT_EQ(acc.calls, c.calls);
    auto it = p.in().pending.find(kA);
    if (c.flow_delta) {
      ASSERT_NE(it, p.in().pending.end());
      EXPECT_EQ(it->second.market_delta, *c.flow_delta);
    } else {
      EXPECT_EQ(it, p.in().pending.end());
    }
    for (const auto& m : p.in().intents) EXPECT_TRUE(m.empty());
  }
}

TEST(Netting, ARefusedNettedOrderFansOutToEveryLeg) {
  ScriptPortfolio p(3, 3000.0);
  p.pf->update(bar_of({{"A", px(10)}}));
  const double targets[] = {4, 2, -1};
  for (int i = 0; i < 3; ++i) p.kids[i]->script = [&, i](wallet::Wallet& w, int) { set_target(w, kA, targets[i]); };
  NetAccount acc;
  acc.refuse = WalletError::GrossLimit;
  p.pf->trade(acc);
  EXPECT_TRUE(p.in().pending.empty());
  ASSERT_EQ(p.in().refusals.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i)
    EXPECT_EQ(p.in().refusals[i],
              (wallet::Rejection{OrderId(i), kA, WalletError::GrossLimit, wallet::OrderKind::Market}));
  // Delivered at the next bar, each to its own child under its own id.
  p.pf->update(bar_of({{"A", px(10)}}));
  for (std::uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(p.kids[i]->rejects.size(), 1u);
    EXPECT_EQ(p.kids[i]->rejects[0].id, OrderId(i));
  }
}

TEST(Netting, AChildNotReadySitsOutButItsLevelsStillCount) {
  ScriptPortfolio p(2, 2000.0);
  p.pf->update(bar_of({{"A", px(100)}}));
  p.in().ledgers[1].positions[kA] = 5.0;
  p.in().protective[1][kA].stop = 90.0;
  p.kids[1]->ready = false;
  p.kids[1]->script = [](wallet::Wallet& w, int) { set_target(w, kA, 0.0); };
  NetAccount acc;
  acc.held[kA] = 5.0;
  p.pf->trade(acc);
  EXPECT_EQ(acc.calls, (Calls{"cancel_protective A", "set_stop A 90 U(5)"}));
  EXPECT_EQ(p.in().protective_owner.at(kA), (portfolio::RestingLegs{portfolio::RestingLeg{1, 5.0}, std::nullopt}));
}

TEST(Netting, TheNearestStopAndTakeProfitPerSymbol) {
  using portfolio::RestingLeg;
  using portfolio::RestingLegs;
  struct Case {
    const char* what;
    bool child0_stop;
    bool asked;
    double account_held;
    Calls calls;
    std::optional<RestingLegs> legs;
  };
  // Child 0 long 3 (stop 95 when set), child 1 long 6 with stop 90 and
  // target 104, child 2 short 2 with stop 101; the mark is 100. A leg of
  // child 2 rests from an earlier bar.
  const Case cases[] = {
      {"the nearest stop and the nearest take-profit rest, each its child's",
       true,
       true,
       9,
       {"cancel_protective A", "set_stop A 95 U(3)", "set_take_profit A 104 U(6)"},
       RestingLegs{RestingLeg{0, 3.0}, RestingLeg{1, 6.0}}},
      {"a short child is not eligible on a long account",
       false,
       true,
       9,
       {"cancel_protective A", "set_stop A 90 U(6)", "set_take_profit A 104 U(6)"},
       RestingLegs{RestingLeg{1, 6.0}, RestingLeg{1, 6.0}}},
      {"a flat account cancels", true, true, 0, {"cancel_protective A"}, std::nullopt},
      {"a leg no child asks for any more is withdrawn", true, false, 9, {"cancel_protective A"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptPortfolio p(3, 3000.0);
    p.pf->update(bar_of({{"A", px(100)}}));
    auto& in = p.in();
    in.ledgers[0].positions[kA] = 3.0;
    in.ledgers[1].positions[kA] = 6.0;
    in.ledgers[2].positions[kA] = -2.0;
    if (c.asked) {
      if (c.child0_stop) in.protective[0][kA].stop = 95.0;
      in.protective[1][kA] = portfolio::ProtectiveIntent{90.0, 104.0};
      in.protective[2][kA].stop = 101.0;
    }
    in.protective_owner[kA] = RestingLegs{RestingLeg{2, 2.0}, std::nullopt};
    NetAccount acc;
    acc.held[kA] = c.account_held;
    p.pf->trade(acc);
    EXPECT_EQ(acc.calls, c.calls);
    if (c.legs) {
      EXPECT_EQ(p.in().protective_owner.at(kA), *c.legs);
    } else {
      EXPECT_EQ(p.in().protective_owner.count(kA), 0u);
    }
    if (c.asked) {
      EXPECT_EQ(p.in().protective[1].size(), 1u) << "standing requests stay";
    }
  }
  // A take-profit alone rests alone.
  ScriptPortfolio p(1, 1000.0);
  p.pf->update(bar_of({{"A", px(100)}}));
  p.in().ledgers[0].positions[kA] = 2.0;
  p.in().protective[0][kA].take_profit = 104.0;
  NetAccount acc;
  acc.held[kA] = 2.0;
  p.pf->trade(acc);
  EXPECT_EQ(acc.calls, (Calls{"cancel_protective A", "set_take_profit A 104 U(2)"}));
  EXPECT_EQ(p.in().protective_owner.at(kA), (RestingLegs{std::nullopt, RestingLeg{0, 2.0}}));
}

// The flow just sent fills at the next open, before a leg can fire: a leg
// protects what its child keeps after it, and a child that reverses has
// nothing left to protect.
TEST(Netting, ALegIsSizedToWhatItsChildKeepsAfterItsFlow) {
  ScriptPortfolio p(2, 2000.0);
  p.pf->update(bar_of({{"A", px(100)}}));
  auto& in = p.in();
  in.ledgers[0].positions[kA] = 6.0;
  in.protective[0][kA].stop = 95.0;
  in.ledgers[1].positions[kA] = 3.0;
  in.protective[1][kA].stop = 97.0;
  p.kids[0]->script = [](wallet::Wallet& w, int) { set_target(w, kA, 2.0); };
  p.kids[1]->script = [](wallet::Wallet& w, int) { set_target(w, kA, -1.0); };
  NetAccount acc;
  acc.held[kA] = 9.0;
  p.pf->trade(acc);
  EXPECT_EQ(acc.calls, (Calls{"set_position A 1", "cancel_protective A", "set_stop A 95 U(2)"}));
  EXPECT_EQ(p.in().protective_owner.at(kA), (portfolio::RestingLegs{portfolio::RestingLeg{0, 2.0}, std::nullopt}));
}

TEST(Netting, TheTradeStepCopiesTheAccountsAnswers) {
  ScriptPortfolio p(1, 1000.0);
  p.pf->update(bar_of({{"A", px(100)}}));
  NetAccount acc;
  acc.deploy = 3.0;
  p.pf->trade(acc);
  EXPECT_EQ(p.in().deployment, 3.0);
  ASSERT_EQ(p.in().leverage.count(kA), 1u);
  EXPECT_EQ(p.in().leverage[kA], std::nullopt);
}

TEST(Netting, AnImmediateFillIsBookedAgainstItsFlow) {
  ScriptPortfolio p(1, 1000.0);
  p.pf->update(bar_of({{"A", px(10)}}));
  p.kids[0]->script = [](wallet::Wallet& w, int) { set_target(w, kA, -4.0); };
  NetAccount acc;
  acc.fill_at_once = fill("A", Side::Sell, 4.0, 10.0);
  p.pf->trade(acc);
  EXPECT_TRUE(p.in().pending.empty());
  EXPECT_EQ(p.in().ledgers[0].units(kA), -4.0);
  ASSERT_EQ(p.kids[0]->fills.size(), 1u);
  EXPECT_EQ(p.kids[0]->fills[0].id, OrderId(0));
}

TEST(Builder, StartingCashFromTheWeights) {
  struct Case {
    std::vector<double> weights;
    std::vector<double> cash;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{{1, 3}, {25, 75}}, {{0, 0}, {100, 0}}, {{1, inf}, {100, 0}}, {{}, {50, 50}}};
  for (const auto& c : cases) {
    ScriptPortfolio p(2, 100.0, c.weights);
    EXPECT_EQ(p.in().initial_cash, c.cash);
    EXPECT_EQ(p.in().ledgers[1].cash, c.cash[1]);
  }
}

TEST(Builder, Refusals) {
  using portfolio::PortfolioBuilder;
  EXPECT_EQ(stop_text([] { (void)PortfolioBuilder().with_initial_equity(0.0); }),
            "PortfolioBuilder::with_initial_equity: equity must be strictly positive");
  EXPECT_EQ(stop_text([] { (void)PortfolioBuilder().with_initial_equity(std::nan("")); }),
            "PortfolioBuilder::with_initial_equity: equity must be strictly positive");
  EXPECT_EQ(stop_text([] { (void)PortfolioBuilder().build(); }),
            "PortfolioBuilder::build: at least one child strategy must be added");
  EXPECT_EQ(stop_text([] {
              ScriptPortfolio p(2, 100.0, {1, 2, 3});
            }),
            "Fixed::weights: policy holds 3 weights but portfolio has 2 children");
  EXPECT_EQ(stop_text([] {
              std::vector<strategies::RealChain> shares;
              shares.push_back(strategies::constant_real(1.0));
              (void)PortfolioBuilder()
                  .add_child("a", std::make_unique<ScriptChild>())
                  .add_child("b", std::make_unique<ScriptChild>())
                  .weight_shares(std::move(shares))
                  .build();
            }),
            "PortfolioBuilder::build: 1 share indicators supplied for 2 children");
}

}  // namespace
}  // namespace kavora::testing
