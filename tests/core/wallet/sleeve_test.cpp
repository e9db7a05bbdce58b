// The sleeve over the paper account and over a fake spot account that
// cannot short.
#include <algorithm>
#include <map>

#include "util/text.hpp"

#include "wallet/sleeve/sleeve_wallet.hpp"
#include "wallet/sleeve/sleeve_wallet_impl.hpp"
#include "wallet_fixtures.hpp"

using namespace wallet_test;
using kavora::wallet::paper::Pending;
using Sleeve = SleeveWallet<PaperWallet>;

namespace {

// A spot account: holdings change only when a test says so; every target
// and cancel is recorded.
class FakeSpot final : public FakeBook {
 public:
  std::vector<std::pair<std::string, double>> targets;  // set_position, settle_position
  std::vector<std::string> calls;
  std::uint64_t next = 100;

  double equity() const override {
    MarkedTerms t;
    for (const auto& [s, u] : held) t.push(u * price(s).value_or(0.0));
    return t.sum(cash);
  }
  Request set_position(Units t) override {
    targets.emplace_back("set_position " + t.symbol.text(), t.units);
    return Ack::working(OrderId(next++));
  }
  Fills settle_position(Symbol s, double target) override {
    targets.emplace_back("settle_position " + s.text(), target);
    held[s] = target;
    return {};
  }
  Request set_stop(Symbol s, double, Size size) override {
    calls.push_back("set_stop " + s.text() + " " + kavora::text::debug_float(size.value));
    return Ack::working(OrderId(next++));
  }
  Request set_take_profit(Symbol, double, Size) override { return Ack::working(OrderId(next++)); }
  WalletStatus cancel(OrderId id) override {
    calls.push_back("cancel " + std::to_string(id.value));
    return {};
  }
  bool can_short() const override { return false; }
  std::optional<std::string> quote_ccy() const override { return "USD"; }
  std::vector<std::string> data_sources() const override { return {"binance"}; }
  std::vector<Rejection> take_rejections() override { return {}; }
};

double queued_target(const Sleeve& s, const char* symbol) {
  const auto& p = s.inner().pending();
  auto it = p.find(sym(symbol));
  EXPECT_NE(it, p.end());
  return it == p.end() ? NAN : it->second.target;
}

TEST(Baseline, NetOfOwned) {
  PaperWallet flat(100.0);
  EXPECT_TRUE(external_baseline_net_of(flat, {}).empty());
  PaperWallet held = book(100.0, {{"A", 1.0}, {"B", 3.0}}, {});
  EXPECT_EQ(external_baseline_net_of(held, {}), (Baseline{{sym("A"), 1.0}, {sym("B"), 3.0}}));
  EXPECT_TRUE(external_baseline_net_of(held, {{sym("A"), 1.0 + 5e-9}, {sym("B"), 3.0}}).empty());
  EXPECT_EQ(external_baseline_net_of(held, {{sym("A"), 2.0}}), (Baseline{{sym("A"), -1.0}, {sym("B"), 3.0}}));
  EXPECT_EQ(external_baseline_net_of(flat, {{sym("C"), 4.0}}), (Baseline{{sym("C"), -4.0}}));
}

TEST(SleeveOverPaper, ExternalUnitStaysPut) {
  Sleeve s(book(1000.0, {{"A", 1.0}}, {{"A", flat_bar(100)}}), Baseline{{sym("A"), 1.0}});
  EXPECT_EQ(s.position(sym("A")).units, 0.0);
  EXPECT_TRUE(s.positions().empty());
  EXPECT_TRUE(s.flatten().empty());
  EXPECT_EQ(s.equity(), 1000.0);  // 1100 less the external 100
  (void)s.set_position(Units{sym("A"), 0.5});
  EXPECT_EQ(queued_target(s, "A"), 1.5);
  (void)s.close(sym("A"));
  EXPECT_EQ(queued_target(s, "A"), 1.0);
  (void)s.set_position(Units{sym("A"), 0.5});
  (void)s.update(sym("A"), flat_bar(100));
  EXPECT_EQ(s.position(sym("A")).units, 0.5);
  ASSERT_EQ(s.positions().size(), 1u);
  Fills f = s.flatten();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].units, 0.5);
  EXPECT_EQ(s.inner().position(sym("A")).units, 1.0);
  PaperWallet back = std::move(s).into_inner();
  EXPECT_EQ(back.position(sym("A")).units, 1.0);
}

TEST(SleeveOverPaper, ResumedAndReducedHoldings) {
  // Resuming with 2 owned on an account holding 1: baseline -1, the sleeve shows 2.
  PaperWallet acct = book(1000.0, {{"A", 1.0}}, {{"A", flat_bar(10)}});
  Baseline base = external_baseline_net_of(acct, {{sym("A"), 2.0}});
  Sleeve s(std::move(acct), base);
  EXPECT_EQ(s.position(sym("A")).units, 2.0);

  // The account holds less than the baseline: a negative own position that close buys back.
  Sleeve r(book(1000.0, {{"A", 0.4}}, {{"A", flat_bar(10)}}), Baseline{{sym("A"), 1.0}});
  EXPECT_DOUBLE_EQ(r.position(sym("A")).units, -0.6);
  (void)r.close(sym("A"));
  EXPECT_EQ(queued_target(r, "A"), 1.0);

  // An own target of minus the baseline leaves the account flat: not listed, still reported.
  Sleeve m(book(1000.0, {{"A", 1.0}}, {{"A", flat_bar(10)}}), Baseline{{sym("A"), 1.0}});
  (void)m.settle_position(sym("A"), -1.0);
  EXPECT_TRUE(m.inner().positions().empty());
  EXPECT_TRUE(m.positions().empty());
  EXPECT_EQ(m.position(sym("A")).units, -1.0);
  EXPECT_TRUE(m.flatten().empty());

  // A dust own position is not listed but is reported.
  Sleeve d(book(1000.0, {{"A", 1.0 + 5e-9}}, {{"A", flat_bar(10)}}), Baseline{{sym("A"), 1.0}});
  EXPECT_TRUE(d.positions().empty());
  EXPECT_NEAR(d.position(sym("A")).units, 5e-9, 1e-15);
}

TEST(SleeveOverPaper, SizesOnOwnFigures) {
  // Account: funds 600, 2 own units + 4 external at 100: equity 1200, sleeve 800.
  auto make = [] { return Sleeve(book(600.0, {{"A", 6.0}}, {{"A", flat_bar(100)}}), Baseline{{sym("A"), 4.0}}); };
  Sleeve s = make();
  EXPECT_EQ(s.equity(), 800.0);
  (void)s.set(sym("A"), Side::Sell, Size::position_fraction(0.5));  // own target -1
  EXPECT_EQ(queued_target(s, "A"), 3.0);
  // A fraction goes to the account counted from the 4 external units, to
  // be resolved at the fill: half of the sleeve's 800 is half of the
  // account's equity less those units.
  (void)s.set(sym("A"), Side::Buy, Size::value_fraction(0.5));
  const Pending& bought = s.inner().pending().at(sym("A"));
  EXPECT_EQ(bought, Pending::sized_of(Side::Buy, Size::value_fraction(0.5), bought.id, 4.0));
  {
    // At an open of 80 the sleeve's equity is 600 + 2 x 80: half of it
    // buys the run's own position up to 4.75 units.
    Sleeve at = make();
    (void)at.set(sym("A"), Side::Buy, Size::value_fraction(0.5));
    ASSERT_EQ(at.update(sym("A"), flat_bar(80)).size(), 1u);
    EXPECT_DOUBLE_EQ(at.position(sym("A")).units, 0.5 * (600.0 + 2 * 80.0) / 80.0);
    EXPECT_EQ(at.inner().position(sym("A")).units - at.position(sym("A")).units, 4.0);
  }
  (void)s.set(sym("A"), Side::Buy, Size::funds_fraction(0.5));
  EXPECT_EQ(s.inner().pending().at(sym("A")).base, 4.0);
  (void)s.set(sym("A"), Side::Buy, Size::units(1));
  EXPECT_EQ(queued_target(s, "A"), 5.0);
  // Without a price the account refuses as it would directly.
  EXPECT_EQ(s.set(sym("NEW"), Side::Buy, Size::units(1)).error(), WalletError::NoPrice);
  EXPECT_EQ(s.take_rejections().back().error, WalletError::NoPrice);

  // Legs are sized on the run's own units.
  (void)s.set_stop(sym("A"), 90.0, Size::position_fraction(1.0));
  EXPECT_EQ(s.inner().protective().at(sym("A")).stop->size, Size::units(2.0));
  (void)s.set_take_profit(sym("UNPRICED"), 50.0, Size::funds_fraction(0.5));  // priced at its trigger
  EXPECT_EQ(s.inner().protective().at(sym("UNPRICED")).take_profit->size, Size::units(6.0));

  // A limit on a baseline symbol goes as the account's target, or not at all.
  Sleeve l = make();
  EXPECT_TRUE(l.set_limit(sym("A"), Side::Buy, Size::units(1), 95.0).ok());
  EXPECT_EQ(l.inner().limits().at(sym("A")).size, Size::units(5.0));
  EXPECT_EQ(l.set_limit(sym("A"), Side::Sell, Size::units(1), 105.0).error(), WalletError::Unsupported);
  EXPECT_TRUE(l.set_limit(sym("A"), Side::Sell, Size::units(5), 105.0).ok());
  EXPECT_EQ(l.inner().limits().at(sym("A")).size, Size::units(1.0));
  // A symbol without a baseline passes the size unchanged.
  EXPECT_TRUE(l.set_limit(sym("B"), Side::Buy, Size::value_fraction(0.5), 10.0).ok());
  EXPECT_EQ(l.inner().limits().at(sym("B")).size, Size::value_fraction(0.5));

  // A symbol held only by the run: the account resolves the fraction when
  // the order fills, on the run's share of its equity.
  Sleeve beside(book(600.0, {{"A", 6.0}, {"B", 2.0}}, {{"A", flat_bar(100)}, {"B", flat_bar(50)}}),
                Baseline{{sym("A"), 6.0}});
  EXPECT_EQ(beside.equity(), 700.0);
  (void)beside.set(sym("B"), Side::Sell, Size::value_fraction(0.5));
  const auto& sold = beside.inner().pending().at(sym("B"));
  EXPECT_EQ(sold.side, Side::Sell);
  EXPECT_EQ(sold.size, Size::value_fraction(0.5 * 700.0 / 1300.0));
  (void)beside.set(sym("B"), Side::Buy, Size::position_fraction(0.5));
  EXPECT_EQ(beside.inner().pending().at(sym("B")).size, Size::units(1.0));
  Fills f = beside.advance({{sym("A"), flat_bar(100)}, {sym("B"), candle(60, 61, 59, 60)}});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(beside.position(sym("A")).units, 0.0);

  // A negative sleeve equity sizes a value fraction to nothing.
  Sleeve neg(book(-500.0, {{"A", 4.0}}, {{"A", flat_bar(100)}}), Baseline{{sym("A"), 4.0}});
  EXPECT_EQ(neg.equity(), -500.0);
  EXPECT_EQ(neg.own_units(sym("A"), Size::value_fraction(1.0), 100.0), 0.0);
}

TEST(SleeveOverPaper, FlattenCancelsWhatItForwarded) {
  Sleeve s(book(10000.0, {{"A", 3.0}, {"B", 1.0}}, {{"A", flat_bar(100)}, {"B", flat_bar(50)}, {"C", flat_bar(10)}}),
           Baseline{{sym("B"), 1.0}});
  (void)s.set_stop(sym("C"), 5.0, Size::units(1));
  (void)s.set_limit(sym("C"), Side::Buy, Size::units(1), 9.0);
  (void)s.set_position(Units{sym("C"), 2.0});
  (void)s.set_take_profit(sym("B"), 60.0, Size::units(1));
  Fills f = s.flatten();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].symbol, sym("A"));
  EXPECT_TRUE(s.inner().pending().empty());
  EXPECT_TRUE(s.inner().protective().empty());
  EXPECT_TRUE(s.inner().limits().empty());
  EXPECT_EQ(s.inner().position(sym("B")).units, 1.0);
}

TEST(SleeveOverPaper, ForwardsTheRest) {
  PaperSettings set;
  set.leverage = 2.0;
  set.quote_ccy = "USDT";
  Sleeve s(book(1000.0, {{"A", 1.0}}, {{"A", flat_bar(10)}}, set), Baseline{});
  EXPECT_EQ(s.equity(), s.inner().equity());
  EXPECT_EQ(s.deployment(), 2.0);
  EXPECT_EQ(s.quote_ccy(), std::optional<std::string>("USDT"));
  EXPECT_EQ(s.carry_coverage(), (Coverage{0, 0}));
  EXPECT_TRUE(s.can_short());
  EXPECT_TRUE(s.adjust_funds(5.0).ok());
  EXPECT_EQ(s.funds(), 1005.0);
  EXPECT_TRUE(s.set_costs_for(sym("A"), TradingCosts::frictionless()).ok());
}

TEST(SleeveOverSpot, CannotShort) {
  FakeSpot acct;
  acct.held[sym("A")] = 1.0;
  acct.marks[sym("A")] = 100.0;
  SleeveWallet<FakeSpot> s(std::move(acct), Baseline{{sym("A"), 1.0}});
  EXPECT_FALSE(s.can_short());
  // Own targets stop at 0: the external holding is never sold.
  (void)s.set_position(Units{sym("A"), -0.4});
  EXPECT_EQ(s.inner().targets.back(), (std::pair<std::string, double>{"set_position A", 1.0}));
  (void)s.set(sym("A"), Side::Sell, Size::units(2));
  EXPECT_EQ(s.inner().targets.back().second, 1.0);
  (void)s.set(sym("A"), Side::Buy, Size::value_fraction(0.5));  // 0.5 x sleeve equity 1000 / 100
  EXPECT_EQ(s.inner().targets.back().second, 6.0);
  // A limit that would need a short on the account is not sent.
  EXPECT_EQ(s.set_limit(sym("A"), Side::Sell, Size::units(3), 110.0).error(), WalletError::Unsupported);

  // A reduced holding (own -0.6) is left alone by close and flatten.
  FakeSpot reduced;
  reduced.held[sym("A")] = 0.4;
  reduced.marks[sym("A")] = 100.0;
  reduced.held[sym("B")] = 2.0;
  reduced.marks[sym("B")] = 10.0;
  SleeveWallet<FakeSpot> r(std::move(reduced), Baseline{{sym("A"), 1.0}});
  (void)r.close(sym("A"));
  EXPECT_DOUBLE_EQ(r.inner().targets.back().second, 0.4);
  const OrderId stop = working_id(r.set_stop(sym("B"), 9.0, Size::position_fraction(0.5)));
  EXPECT_EQ(r.inner().calls.back(), "set_stop B 1.0");
  (void)r.flatten();
  EXPECT_EQ(r.inner().targets.back(), (std::pair<std::string, double>{"settle_position B", 0.0}));
  EXPECT_EQ(r.inner().held.at(sym("A")), 0.4);
  EXPECT_NE(std::find(r.inner().calls.begin(), r.inner().calls.end(), "cancel " + std::to_string(stop.value)),
            r.inner().calls.end());
  EXPECT_EQ(r.data_sources(), std::vector<std::string>{"binance"});
}

}  // namespace

TEST(SleeveOverPaper, LegsProtectTheRunsUnitsOnTheirOwnSide) {
  // The user holds 20 long; the run is short 4, so the account holds 16.
  // The run's buy-stop and take-profit rest counted from the user's 20:
  // bars that stay between them fire nothing, the stop buys back the
  // run's 4 and leaves the user's 20.
  Sleeve s(book(10'000.0, {{"A", 16.0}}, {{"A", flat_bar(100)}}), Baseline{{sym("A"), 20.0}});
  ASSERT_EQ(s.position(sym("A")).units, -4.0);
  ASSERT_TRUE(s.set_stop(sym("A"), 105.0, Size::position_fraction(1.0)));
  ASSERT_TRUE(s.set_take_profit(sym("A"), 90.0, Size::position_fraction(1.0)));
  const auto& legs = s.inner().protective().at(sym("A"));
  EXPECT_EQ(legs.stop->size, Size::units(4.0));
  EXPECT_EQ(legs.stop->base, 20.0);
  EXPECT_TRUE(s.advance({{sym("A"), candle(100.0, 100.2, 99.8, 100.0)}}).empty());
  Fills f = s.advance({{sym("A"), candle(100.0, 106.0, 99.9, 105.5)}});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, OrderKind::Stop);
  EXPECT_EQ(f[0].side, Side::Buy);
  EXPECT_EQ(f[0].units, 4.0);
  EXPECT_EQ(f[0].price, 105.0);
  EXPECT_EQ(s.inner().position(sym("A")).units, 20.0);
  // The run's units are gone, so its legs are too, and nothing more fires.
  EXPECT_FALSE(s.inner().protective().contains(sym("A")));
  EXPECT_TRUE(s.advance({{sym("A"), candle(105.0, 107.0, 80.0, 105.0)}}).empty());

  // The mirror: the user short 20, the run long 4 with its sell-stop at 95.
  Sleeve m(book(10'000.0, {{"A", -16.0}}, {{"A", flat_bar(100)}}), Baseline{{sym("A"), -20.0}});
  ASSERT_TRUE(m.set_stop(sym("A"), 95.0, Size::position_fraction(1.0)));
  EXPECT_TRUE(m.advance({{sym("A"), candle(100.0, 100.2, 99.8, 100.0)}}).empty());
  f = m.advance({{sym("A"), candle(100.0, 100.1, 94.0, 94.5)}});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].side, Side::Sell);
  EXPECT_EQ(f[0].units, 4.0);
  EXPECT_EQ(m.inner().position(sym("A")).units, -20.0);

  // A run long on top of the user's long takes off only its own units.
  Sleeve l(book(10'000.0, {{"A", 24.0}}, {{"A", flat_bar(100)}}), Baseline{{sym("A"), 20.0}});
  ASSERT_TRUE(l.set_stop(sym("A"), 95.0, Size::position_fraction(1.0)));
  f = l.advance({{sym("A"), candle(90.0, 91.0, 89.0, 90.0)}});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].units, 4.0);
  EXPECT_EQ(f[0].price, 90.0);
  EXPECT_EQ(l.inner().position(sym("A")).units, 20.0);
}
