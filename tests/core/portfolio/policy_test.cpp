// Weight policies, the position rebalancers and the rebalance of the
// children's capital to their weights.
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace kavora::testing {
namespace {

using portfolio::LargestFirst;
using portfolio::PositionInfo;
using portfolio::Proportional;
using Plan = std::vector<wallet::Units>;

// Checks how capital is brought back to the children's weights, from the parts to the whole. A
// rebalancer turns a shortfall in notional into smaller positions, and a weight policy or share
// indicators say how the total is divided. rebalance_now joins them: it moves cash between ledgers
// first and records scale-down intents for what the cash did not cover. The portfolio tests need
// an update before they overwrite the ledgers and rebalance, because positions are valued at the
// marks it sets.
TEST(Rebalancers, Plans) {
  const Symbol c("C");
  struct Case {
    const char* what;
    bool largest_first;
    double shortfall;
    std::vector<PositionInfo> positions;
    // The units each position should keep, not the units to sell; positions left as they are do
    // not appear. A shortfall of 35 against a gross of 50 + 20 halves both: 5 becomes 2.5 and -2
    // becomes -1. Largest first takes 60 as all 50 of A and 10 of B's 30, which leaves B 2 units.
    Plan plan;
  };
  const Case cases[] = {
      {"proportional: everything closes past the gross",
       false,
       500,
       {{kA, 5, 10}, {kB, -2, 10}},
       {{kA, 0}, {kB, -0.0}}},
      {"proportional: one fraction for all", false, 35, {{kA, 5, 10}, {kB, -2, 10}}, {{kA, 2.5}, {kB, -1}}},
      {"proportional: no shortfall", false, 0, {{kA, 5, 10}}, {}},
      {"proportional: no gross", false, 5, {{kA, 5, 0}}, {}},
      {"largest first: 50 closes, 30 keeps 20", true, 60, {{kB, 3, 10}, {kA, 5, 10}}, {{kA, 0}, {kB, 2}}},
      {"largest first: the walk stops", true, 50, {{kB, 3, 10}, {kA, 5, 10}}, {{kA, 0}}},
      {"largest first: equal notionals by symbol", true, 5, {{c, 1, 10}, {kB, 1, 10}, {kA, 2, 5}}, {{kA, 1}}},
      {"largest first: no shortfall", true, -1, {{kA, 1, 10}}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Plan got = k.largest_first ? LargestFirst().plan_scaledowns(k.shortfall, k.positions)
                                     : Proportional().plan_scaledowns(k.shortfall, k.positions);
    ASSERT_EQ(got.size(), k.plan.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].symbol, k.plan[i].symbol);
      EXPECT_DOUBLE_EQ(got[i].units, k.plan[i].units);
    }
  }
}

TEST(Policies, Weights) {
  EXPECT_EQ(portfolio::EqualWeight().weights(4), std::vector<double>(4, 0.25));
  EXPECT_TRUE(portfolio::EqualWeight().weights(0).empty());
  // Fixed hands back its numbers as given, without scaling them to a sum of 1.
  EXPECT_EQ(portfolio::Fixed({1, 3}).weights(2), (std::vector<double>{1, 3}));
}

struct RebalanceCase {
  const char* what;
  std::vector<double> cash;
  std::vector<std::map<Symbol, double>> held;  // marks: A 10, B 5; C unmarked
  std::vector<Symbol> hold;
  std::vector<double> cash_after;
  std::vector<std::map<Symbol, double>> targets;  // recorded intents per child
};

TEST(RebalanceNow, CashMovesFirstThenScaleDowns) {
  const Symbol c("C");
  // The weights are equal and the marked total is 200, so each child is due 100. In the first case
  // child 0 is worth 70 + 50 = 120 and pays the excess of 20 from its cash. In the second it has 5
  // to give, and the other 15 come from A: (115 - 15) / 10 = 10 units. The unmarked C adds nothing
  // to the equity.
  const RebalanceCase cases[] = {
      {"cash covers it", {70, 80}, {{{kA, 5}}, {}}, {}, {50, 100}, {{}, {}}},
      // Child 0: equity 120 of which 115 in A; it gives its 5 and shrinks A by 15 of notional.
      {"a shortfall is planned", {5, 80}, {{{kA, 11.5}}, {}}, {}, {0, 85}, {{{kA, 10}}, {}}},
      {"a held symbol sits out", {5, 80}, {{{kA, 11.5}}, {}}, {kA}, {0, 85}, {{}, {}}},
      {"an unmarked position is never planned", {5, 80}, {{{kA, 11.5}, {c, 3}}, {}}, {}, {0, 85}, {{{kA, 10}}, {}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptPortfolio p(2, 200.0);
    p.pf->update(bar_of({{"A", px(10)}, {"B", px(5)}}));
    for (std::size_t i = 0; i < 2; ++i) {
      p.in().ledgers[i].cash = k.cash[i];
      p.in().ledgers[i].positions = k.held[i];
    }
    p.pf->rebalance_now(k.hold);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_DOUBLE_EQ(p.in().ledgers[i].cash, k.cash_after[i]) << i;
      std::map<Symbol, double> got;
      for (const auto& [s, in] : p.in().intents[i]) got[s] = in.target;
      // The size check catches intents that were not expected. A missing one would show in the
      // next loop, where got[s] inserts a 0 that differs from the target.
      ASSERT_EQ(got.size(), k.targets[i].size()) << i;
      for (const auto& [s, t] : k.targets[i]) EXPECT_DOUBLE_EQ(got[s], t) << i;
    }
  }
}

// Builds two children whose weights come from constant indicators. Cash is overwritten after the
// update, so the indicators have seen a bar and the rebalance starts from exactly these amounts;
// cash may have at most two entries.
portfolio::Portfolio with_shares(std::vector<double> values, std::vector<double> cash) {
  std::vector<strategies::RealChain> shares;
  for (double v : values) shares.push_back(strategies::constant_real(v));
  auto p = portfolio::PortfolioBuilder()
               .add_child("a", std::make_unique<ScriptChild>())
               .add_child("b", std::make_unique<ScriptChild>())
               .with_initial_equity(100.0)
               .weight_shares(std::move(shares))
               .build();
  p.update(bar_of({{"A", px(10)}}));
  peek(*p.inner(), [&](PortfolioInner& in) {
    for (std::size_t i = 0; i < cash.size(); ++i) in.ledgers[i].cash = cash[i];
  });
  return p;
}

std::vector<double> cash_of(const portfolio::Portfolio& p) {
  return peek(*p.inner(), [](PortfolioInner& in) {
    std::vector<double> out;
    for (const auto& l : in.ledgers) out.push_back(l.cash);
    return out;
  });
}

TEST(RebalanceNow, ShareIndicatorsGiveTheWeights) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> shares;
    std::vector<double> cash_after;
  };
  const Case cases[] = {
      {"shares 1 : 3", {1, 3}, {25, 75}},
      {"none positive: the policy's equal weights", {-1, 0}, {50, 50}},
      {"NaN counts 0", {std::nan(""), 1}, {0, 100}},
      {"an infinite total does nothing", {inf, 1}, {90, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = with_shares(c.shares, {90, 10});
    p.rebalance_now({});
    EXPECT_EQ(cash_of(p), c.cash_after);
  }
}

TEST(RebalanceNow, TheGateWinsOverAnArmedHoldList) {
  for (bool gate : {true, false}) {
    auto p = portfolio::PortfolioBuilder()
                 .add_child("a", std::make_unique<ScriptChild>())
                 .add_child("b", std::make_unique<ScriptChild>())
                 .with_initial_equity(100.0)
                 .rebalance_on(strategies::constant_bool(gate))
                 .build();
    p.update(bar_of({{"A", px(10)}}));
    peek(*p.inner(), [](PortfolioInner& in) {
      in.ledgers[0] = portfolio::Ledger{0.0, {{kA, 10.0}}};
      in.ledgers[1] = portfolio::Ledger{0.0, {}};
    });
    // Arms a rebalance that keeps A out. Child 0 holds the whole 100 in A and has no cash to give,
    // so selling 5 units is the one way to reach 50 each, and a trade shows that the hold list was
    // ignored.
    p.force_rebalance(std::vector<Symbol>{kA});
    NetAccount acc;
    acc.held[kA] = 10.0;
    p.trade(acc);
    // With the gate A is scaled down to 5 units; armed alone, A sits out.
    if (gate) {
      EXPECT_EQ(acc.calls.front(), "set_position A 5");
    } else {
      EXPECT_TRUE(acc.calls.empty());
    }
  }
}

}  // namespace
}  // namespace kavora::testing
