// The bar update, the three fill routes, refusals, readiness, reset and
// the attribution record.
#include <limits>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/pick.hpp"

namespace kavora::testing {
namespace {

using portfolio::Leg;
using portfolio::PendingFlow;

void put_flow(PortfolioInner& in, std::vector<double> deltas) {
  PendingFlow f{kA, {}, 0.0};
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const OrderId id = in.issue_id(i);
    f.legs.push_back(Leg{i, deltas[i], id});
    f.market_delta += deltas[i];
  }
  in.pending[kA] = f;
}

TEST(Update, AWhollyCrossedFlowIsBookedAtTheOpenElseTheMarkElseZero) {
  struct Case {
    const char* what;
    std::vector<Entry> bar;
    double price;
  };
  const Case cases[] = {
      {"the bar's open", {{"A", Candle{7, 9, 6, 8, 1}}}, 7.0},
      {"the later entry's open", {{"A", Candle{7, 9, 6, 8, 1}}, {"A", Candle{3, 4, 2, 3, 1}}}, 3.0},
      {"no candle: the mark", {{"B", px(1)}}, 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptPortfolio p(2, 200.0);
    p.in().marks[kA] = 10.0;
    put_flow(p.in(), {4, -4});
    Snapshot s;
    for (const auto& e : c.bar) s.push(Symbol(e.symbol), std::nullopt, Atom{e.candle, std::nullopt, std::nullopt});
    p.pf->update(s);
    EXPECT_TRUE(p.in().pending.empty());
    ASSERT_EQ(p.kids[0]->fills.size(), 1u);
    EXPECT_EQ(p.kids[0]->fills[0].price, c.price);
    EXPECT_EQ(p.kids[1]->fills[0].side, Side::Sell);
    EXPECT_EQ(p.in().ledgers[0].cash, 100.0 - 4 * c.price);
    const auto& a = p.pf->attribution();
    ASSERT_EQ(a.fills.size(), 2u);
    EXPECT_TRUE(a.fills[0].crossed);
    EXPECT_EQ(a.fills[0].bar, 0u);
    EXPECT_TRUE(p.in().owners.empty()) << "delivered ids forget their owner";
  }
  ScriptPortfolio p(2, 200.0);
  put_flow(p.in(), {4, -4});
  p.pf->update(bar_of({{"B", px(1)}}));
  EXPECT_EQ(p.kids[0]->fills.at(0).price, 0.0);
}

TEST(OnFill, TheRoutes) {
  struct Case {
    const char* what;
    std::vector<double> flow;       // empty: no pending flow
    std::vector<double> positions;  // ledger units in A per child, before
    wallet::Order fill;
    std::vector<double> after;       // ledger units per child
    std::vector<std::size_t> fills;  // child fills per child
  };
  const Case cases[] = {
      {"a fill above its flow books a fraction above 1", {4, 2}, {0, 0}, fill("A", Side::Buy, 9, 10), {6, 3}, {1, 1}},
      // The crossed parts book; the fill itself then goes to the holders, so
      // the ledgers still add up to the account.
      {"a fill against its flow books the crossed parts, then the holders",
       {6, -2},
       {0, 0},
       fill("A", Side::Sell, 4, 10),
       {0, -4},
       {2, 2}},
      {"a flat flow books in full", {3, -3}, {0, 0}, fill("A", Side::Sell, 1, 10), {3, -3}, {1, 1}},
      {"holders: the reduced side takes it", {}, {6, -2}, fill("A", Side::Sell, 4, 10), {2, -2}, {1, 0}},
      {"holders: the remainder goes to the others", {}, {6, -2}, fill("A", Side::Sell, 10, 10), {0, -6}, {1, 1}},
      {"holders: pro rata on one side", {}, {3, 1}, fill("A", Side::Buy, 2, 10), {4.5, 1.5}, {1, 1}},
      {"holders: past the reduced ones with no others", {}, {2, 0}, fill("A", Side::Sell, 5, 10), {-3, 0}, {1, 0}},
      {"holders: none, dropped", {}, {0, 0}, fill("A", Side::Sell, 5, 10), {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptPortfolio p(2, 200.0);
    for (std::size_t i = 0; i < 2; ++i)
      if (c.positions[i] != 0.0) p.in().ledgers[i].positions[kA] = c.positions[i];
    if (!c.flow.empty()) put_flow(p.in(), c.flow);
    wallet::Order o = c.fill;
    o.commission = 2.0;
    o.id = OrderId(777);
    p.pf->on_fill(o);
    EXPECT_TRUE(p.in().pending.empty());
    double commission = 0.0;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_DOUBLE_EQ(p.in().ledgers[i].units(kA), c.after[i]) << i;
      ASSERT_EQ(p.kids[i]->fills.size(), c.fills[i]) << i;
      for (const auto& f : p.kids[i]->fills) {
        EXPECT_NE(f.id, OrderId(777));
        EXPECT_EQ(f.requested_units, f.units);
        commission += f.commission;
      }
    }
    if (c.fills[0] + c.fills[1] > 0 && c.flow.empty()) {
      EXPECT_DOUBLE_EQ(commission, 2.0);
    }
  }
}

TEST(OnFill, AProtectiveFillGoesWhollyToItsOwner) {
  ScriptPortfolio p(2, 200.0);
  p.in().ledgers[1].positions[kA] = 5.0;
  p.in().protective[1][kA].stop = 9.0;
  p.in().protective_owner[kA] = portfolio::RestingLegs{portfolio::RestingLeg{1, 5.0}, std::nullopt};
  wallet::Order o = fill("A", Side::Sell, 5, 9);
  o.kind = wallet::OrderKind::Stop;
  o.commission = 1.0;
  p.pf->on_fill(o);
  EXPECT_EQ(p.in().ledgers[1].units(kA), 0.0);
  EXPECT_EQ(p.in().ledgers[1].cash, 100.0 + 45.0 - 1.0);
  EXPECT_TRUE(p.in().protective[1].empty());
  // The filled leg is spent; its record stays until the trade step withdraws it.
  EXPECT_EQ(p.in().protective_owner.at(kA), portfolio::RestingLegs{});
  ASSERT_EQ(p.kids[1]->fills.size(), 1u);
  EXPECT_EQ(p.kids[1]->fills[0].kind, wallet::OrderKind::Stop);
  // A spent leg moves no ledger: with no holder left the fill has no one to reach.
  p.pf->on_fill(o);
  EXPECT_EQ(p.kids[1]->fills.size(), 1u);
  EXPECT_EQ(p.in().ledgers[1].cash, 144.0);
}

// Child 0 and child 1 are long A (child 2 short in one case); the account
// fills a stop or take-profit of `units` at 10 with commission 8. The
// leg's child takes what the leg reaches; the rest is the holders'.
TEST(OnFill, AProtectiveFillReachesItsLegsChildAsFarAsTheLegReaches) {
  using portfolio::RestingLeg;
  using portfolio::RestingLegs;
  struct Case {
    const char* what;
    std::vector<double> held;
    RestingLegs legs;
    wallet::OrderKind kind;
    double units;
    std::vector<double> after;
    std::vector<double> commission;
    RestingLegs legs_after;
  };
  const RestingLeg stop1{1, 5.0};
  const RestingLeg target0{0, 3.0};
  const Case cases[] = {
      {"the stop's child", {3, 5}, {stop1, target0}, wallet::OrderKind::Stop, 5, {3, 0}, {0, 8}, {{}, target0}},
      {"the take-profit's child",
       {3, 5},
       {stop1, target0},
       wallet::OrderKind::TakeProfit,
       3,
       {0, 5},
       {8, 0},
       {stop1, {}}},
      {"a leg larger than its child's position now",
       {3, 2},
       {stop1, {}},
       wallet::OrderKind::Stop,
       5,
       {0, 0},
       {4.8, 3.2},
       {RestingLeg{1, 3.0}, {}}},
      {"a fill larger than the leg",
       {3, 5},
       {RestingLeg{1, 4.0}, {}},
       wallet::OrderKind::Stop,
       5,
       {2.25, 0.75},
       {1.2, 6.8},
       {}},
      {"a leg spent before it was withdrawn", {3, 5}, {}, wallet::OrderKind::Stop, 4, {1.5, 2.5}, {3, 5}, {}},
      {"no record", {3, 5}, {}, wallet::OrderKind::Stop, 4, {1.5, 2.5}, {3, 5}, {}},
      {"a leg never turns its child around",
       {3, -5, 4},
       {RestingLeg{1, 5.0}, {}},
       wallet::OrderKind::Stop,
       7,
       {0, -5, 0},
       {8.0 * 3 / 7, 0, 8.0 * 4 / 7},
       {RestingLeg{1, 5.0}, {}}},
      {"the state's bare child index",
       {3, 5},
       {RestingLeg{1, std::numeric_limits<double>::max()}, {}},
       wallet::OrderKind::Stop,
       6,
       {2, 0},
       {8.0 / 6, 8.0 * 5 / 6},
       {RestingLeg{1, std::numeric_limits<double>::max()}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t n = c.held.size();
    ScriptPortfolio p(n, 100.0 * static_cast<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
      p.in().ledgers[i].positions[kA] = c.held[i];
      p.in().protective[i][kA].stop = 9.0;
    }
    if (std::string(c.what) != "no record") p.in().protective_owner[kA] = c.legs;
    wallet::Order o = fill("A", Side::Sell, c.units, 10);
    o.kind = c.kind;
    o.commission = 8.0;
    p.pf->on_fill(o);
    double booked = 0.0, charged = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(p.in().ledgers[i].units(kA), c.after[i], 1e-12) << i;
      double fee = 0.0;
      for (const auto& f : p.kids[i]->fills) {
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.requested_units, f.units);
        booked += f.units;
        fee += f.commission;
      }
      EXPECT_NEAR(fee, c.commission[i], 1e-12) << i;
      charged += fee;
    }
    EXPECT_NEAR(booked, c.units, 1e-12) << "every unit the account filled is booked once";
    EXPECT_NEAR(charged, 8.0, 1e-12);
    if (std::string(c.what) != "no record") {
      const RestingLegs& left = p.in().protective_owner.at(kA);
      EXPECT_EQ(left.stop.has_value(), c.legs_after.stop.has_value());
      EXPECT_EQ(left.take_profit.has_value(), c.legs_after.take_profit.has_value());
      if (left.stop && c.legs_after.stop) {
        EXPECT_NEAR(left.stop->units, c.legs_after.stop->units, 1e-12);
      }
    }
  }
}

TEST(OnReject, ByPendingFlowThenByProtectiveOwner) {
  ScriptPortfolio p(3, 300.0);
  put_flow(p.in(), {1, 2, 0.5});
  const wallet::Rejection refused{OrderId(99), kA, WalletError::InsufficientFunds, wallet::OrderKind::Market};
  p.pf->on_reject(refused);
  EXPECT_TRUE(p.in().pending.empty());
  for (std::uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(p.kids[i]->rejects.size(), 1u);
    EXPECT_EQ(p.kids[i]->rejects[0],
              (wallet::Rejection{OrderId(i), kA, WalletError::InsufficientFunds, wallet::OrderKind::Market}));
  }
  p.in().protective_owner[kA] = portfolio::RestingLegs{portfolio::RestingLeg{2, 1.0}, portfolio::RestingLeg{1, 1.0}};
  p.pf->on_reject(refused);
  EXPECT_EQ(p.kids[2]->rejects.back(), refused);
  EXPECT_EQ(p.kids[0]->rejects.size(), 1u);
  // A refused take-profit reaches the take-profit's child.
  const wallet::Rejection target{OrderId(98), kA, WalletError::InsufficientFunds, wallet::OrderKind::TakeProfit};
  p.pf->on_reject(target);
  EXPECT_EQ(p.kids[1]->rejects.back(), target);
  p.kids[1]->rejects.pop_back();
  p.pf->on_reject(wallet::Rejection{OrderId(1), kB, WalletError::NoPrice, wallet::OrderKind::Market});
  EXPECT_EQ(p.kids[0]->rejects.size() + p.kids[1]->rejects.size() + p.kids[2]->rejects.size(), 4u);
}

TEST(Update, ARefusalWithoutAnOwnerReachesNoChild) {
  ScriptPortfolio p(2, 200.0);
  p.in().refusals.push_back(wallet::Rejection{OrderId(5), kA, WalletError::NoPrice, wallet::OrderKind::Market});
  p.pf->update(bar_of({{"A", px(1)}}));
  EXPECT_TRUE(p.kids[0]->rejects.empty());
  EXPECT_TRUE(p.kids[1]->rejects.empty());
}

TEST(Update, RowsBookAndAttribution) {
  ScriptPortfolio p(2, 200.0);
  p.in().ledgers[0].positions[kA] = 2.0;
  p.in().ledgers[0].cash = 80.0;
  p.pf->update(bar_of({{"A", px(10)}}));
  p.pf->update(bar_of({{"A", px(15)}}));
  const auto book = p.pf->agg_book().state();
  EXPECT_EQ(book.equity, 210.0);
  EXPECT_EQ(book.equity_peak, 210.0);
  EXPECT_DOUBLE_EQ(*book.active_return, 10.0 / 200.0);
  EXPECT_EQ(p.pf->bars_seen(), 2u);
  EXPECT_EQ(p.kids[1]->updates, 2);
  // A fill after the bar's update carries the index of the next row.
  p.in().ledgers[1].positions[kA] = 1.0;
  p.pf->on_fill(fill("A", Side::Sell, 1, 15));
  auto a = p.pf->take_attribution();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->names, (std::vector<std::string>{"child_0", "child_1"}));
  EXPECT_EQ(a->equity, (std::vector<std::vector<double>>{{100, 100}, {110, 100}}));
  ASSERT_EQ(a->fills.size(), 2u);  // both longs take a share
  EXPECT_EQ(a->fills[0].bar, 2u);
  EXPECT_FALSE(a->fills[0].crossed);
  auto again = p.pf->take_attribution();
  EXPECT_EQ(again->names, a->names);
  EXPECT_TRUE(again->fills.empty());
  EXPECT_TRUE(again->equity.empty());
  p.in().ledgers[1].positions[kA] = 1.0;
  p.pf->on_fill(fill("A", Side::Sell, 1, 15));
  EXPECT_EQ(p.pf->attribution().fills.at(0).bar, 0u);
}

TEST(Readiness, WaitsForTheShareIndicatorsStableBars) {
  namespace ind = indicators;
  strategies::RealChain sma =
      runtime::erase(ind::Sma<Snapshot>(ind::field_chain(ind::CandleFieldId::Close, runtime::erase(ind::Pick())), 20));
  const Count stable = sma.stable_bars();
  ASSERT_GT(stable, 1u);
  std::vector<strategies::RealChain> shares;
  shares.push_back(sma);
  shares.push_back(strategies::constant_real(1.0));
  auto kid = std::make_unique<ScriptChild>();
  ScriptChild* k = kid.get();
  auto p = portfolio::PortfolioBuilder()
               .add_child("a", std::move(kid))
               .add_child("b", std::make_unique<ScriptChild>())
               .weight_shares(std::move(shares))
               .build();
  for (Count i = 0; i + 1 < stable; ++i) p.update(bar_of({{"A", px(1)}}));
  EXPECT_FALSE(p.is_ready());
  p.update(bar_of({{"A", px(1)}}));
  EXPECT_TRUE(p.is_ready());
  k->ready = false;
  EXPECT_FALSE(p.is_ready());
}

TEST(Reset, ReturnsToTheBuiltState) {
  ScriptPortfolio p(2, 200.0, {1, 3});
  p.pf->update(bar_of({{"A", px(10)}}));
  p.kids[0]->script = [](wallet::Wallet& w, int) { (void)w.set_position(wallet::Units{kA, 1.0}); };
  NetAccount acc;
  p.pf->trade(acc);
  p.in().ledgers[1].positions[kA] = 3.0;
  p.pf->force_rebalance(std::vector<Symbol>{});
  p.pf->reset();
  EXPECT_EQ(p.in().ledgers, (std::vector<portfolio::Ledger>{{50, {}}, {150, {}}}));
  EXPECT_TRUE(p.in().pending.empty());
  EXPECT_TRUE(p.in().marks.empty());
  EXPECT_TRUE(p.in().owners.empty());
  EXPECT_EQ(p.in().next_pf_id, 0u);
  EXPECT_EQ(p.pf->bars_seen(), 0u);
  EXPECT_FALSE(p.pf->forced_rebalance());
  EXPECT_TRUE(p.pf->attribution().equity.empty());
  EXPECT_EQ(p.kids[0]->updates, 0);
}

}  // namespace
}  // namespace kavora::testing
