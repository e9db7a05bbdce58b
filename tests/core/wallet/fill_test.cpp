// The fill primitive, fitting fractional orders, and immediate settlement.
#include <cmath>
#include <limits>

#include "wallet_fixtures.hpp"

using namespace wallet_test;
using kavora::wallet::paper::FillContext;
using kavora::wallet::paper::FillOutcome;
using kavora::wallet::paper::FitQuote;
using kavora::wallet::paper::Pending;

namespace {

TEST(FillAt, RefusalOrder) {
  struct Case {
    const char* name;
    double funds;
    double held;
    double target;
    double price;
    bool marked;
    FillOutcome::Kind kind;
    WalletError error;
  } cases[] = {
      {"within 1e-8", 1000.0, 1.0, 1.0 + 5e-9, 100.0, true, FillOutcome::Kind::Nothing, {}},
      {"NaN target before no mark", 1000.0, 0.0, kNaN, 100.0, false, FillOutcome::Kind::Refused,
       WalletError::NotFinite},
      {"no mark", 1000.0, 0.0, 1.0, 100.0, false, FillOutcome::Kind::Refused, WalletError::NoPrice},
      {"zero price", 1000.0, 0.0, 1.0, 0.0, true, FillOutcome::Kind::Refused, WalletError::NonPositivePrice},
      {"negative zero price", 1000.0, 0.0, 1.0, -0.0, true, FillOutcome::Kind::Refused, WalletError::NonPositivePrice},
      {"NaN price", 1000.0, 0.0, 1.0, kNaN, true, FillOutcome::Kind::Refused, WalletError::NonPositivePrice},
      {"at high + 1e-8", 1000.0, 0.0, 1.0, 101.0 + 1e-8, true, FillOutcome::Kind::Filled, {}},
      {"above the high", 1000.0, 0.0, 1.0, 101.001, true, FillOutcome::Kind::Refused, WalletError::OutsideCandle},
      {"below the low", 1000.0, 0.0, 1.0, 98.9, true, FillOutcome::Kind::Refused, WalletError::OutsideCandle},
      {"buy beyond cash", 50.0, 0.0, 1.0, 100.0, true, FillOutcome::Kind::Refused, WalletError::InsufficientFunds},
      {"sale never meets the funds test", -50.0, 1.0, 0.0, 100.0, true, FillOutcome::Kind::Filled, {}},
      {"buy back a short beyond cash", 50.0, -1.0, 0.0, 100.0, true, FillOutcome::Kind::Refused,
       WalletError::InsufficientFunds},
      {"flip +5 to -6 grows", 0.0, 5.0, -6.0, 100.0, true, FillOutcome::Kind::Refused, WalletError::GrossLimit},
      {"flip +5 to -5 does not", 0.0, 5.0, -5.0, 100.0, true, FillOutcome::Kind::Filled, {}},
  };
  for (const auto& c : cases) {
    PaperWallet w = c.marked ? book(c.funds, {{"A", c.held}}, {{"A", candle(100, 101, 99, 100)}})
                             : book(c.funds, {{"A", c.held}}, {});
    const double funds = w.funds();
    FillOutcome r = w.fill_at(sym("A"), OrderKind::Market, OrderId(9), FillContext{0, 0, c.target}, c.target, c.price);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    if (c.kind == FillOutcome::Kind::Refused) {
      EXPECT_EQ(r.error, c.error) << c.name;
      EXPECT_EQ(w.funds(), funds) << c.name;
      EXPECT_TRUE(w.fills().empty()) << c.name;
    }
    EXPECT_TRUE(w.rejections().empty()) << c.name;  // fill_at never logs
  }
}

TEST(FillAt, CostsAndBooking) {
  // A limit pays no half-spread; every other kind does.
  for (OrderKind kind :
       {OrderKind::Market, OrderKind::Stop, OrderKind::TakeProfit, OrderKind::Limit, OrderKind::Liquidation}) {
    PaperWallet w = book(1000.0, {}, {{"A", candle(100, 101, 99, 100)}}, {},
                         costs_with(nullptr, std::make_unique<FixedAbsoluteSpread>(0.2)));
    FillOutcome r = w.fill_at(sym("A"), kind, OrderId(1), {}, 2.0, 100.0);
    ASSERT_EQ(r.kind, FillOutcome::Kind::Filled);
    EXPECT_EQ(r.order.price, kind == OrderKind::Limit ? 100.0 : 100.1) << order_kind_text(kind);
    EXPECT_EQ(r.order.kind, kind);
  }
  // A negative fee is charged as nothing.
  struct Rebate final : CommissionModel {
    double commission(double, double) const override { return -3.0; }
    std::unique_ptr<CommissionModel> clone_box() const override { return std::make_unique<Rebate>(); }
  };
  PaperWallet w = book(1000.0, {}, {{"A", candle(100, 101, 99, 100)}}, {}, costs_with(std::make_unique<Rebate>()));
  FillOutcome r = w.fill_at(sym("A"), OrderKind::Market, OrderId(4), FillContext{0, 0, 5.0}, 2.0, 100.0);
  ASSERT_EQ(r.kind, FillOutcome::Kind::Filled);
  EXPECT_EQ(r.order, (Order{sym("A"), Side::Buy, 2.0, 100.0, OrderKind::Market, OrderId(4), 0.0, 5.0}));
  EXPECT_EQ(w.funds(), 800.0);
  EXPECT_EQ(w.fills().size(), 1u);

  // Closing to flat drops the position and its legs; a flip keeps the new position, not the legs.
  PaperWallet legs = book(1000.0, {{"A", 2.0}, {"B", 2.0}}, {{"A", flat_bar(100)}, {"B", flat_bar(100)}});
  (void)legs.set_stop(sym("A"), 90.0, Size::units(1));
  (void)legs.set_stop(sym("B"), 90.0, Size::units(1));
  (void)legs.fill_at(sym("A"), OrderKind::Market, OrderId(50), {}, 3e-9, 100.0);
  EXPECT_EQ(legs.position_map().count(sym("A")), 0u);
  EXPECT_EQ(legs.protective().count(sym("A")), 0u);
  (void)legs.fill_at(sym("B"), OrderKind::Market, OrderId(51), {}, -1.0, 100.0);
  EXPECT_EQ(legs.position(sym("B")).units, -1.0);
  EXPECT_EQ(legs.protective().count(sym("B")), 0u);
}

TEST(FillAt, CostsSetPerSymbolPriceThatSymbol) {
  // A spread or slippage set for one symbol after the start prices that
  // symbol's fills; the others keep theirs, in copies as well.
  PaperWallet w = book(1000.0, {}, {{"A", candle(100, 101, 99, 100)}, {"B", candle(100, 101, 99, 100)}});
  (void)w.set_costs_for(sym("A"), costs_with(nullptr, std::make_unique<FixedAbsoluteSpread>(0.2)));
  (void)w.set_costs_for(sym("B"), costs_with(nullptr, nullptr, std::make_unique<FixedBpsSlippage>(10.0, 1.0)));
  (void)w.set_costs_for(sym("C"), TradingCosts::frictionless());
  const double slipped =
      FixedBpsSlippage(10.0, 1.0).adjust(Side::Sell, w.bars().at(sym("B")), OrderKind::Market, 100.0, 1.0);
  ASSERT_LT(slipped, 100.0);
  PaperWallet copy = w.clone();
  for (PaperWallet* x : {&w, &copy}) {
    EXPECT_EQ(x->fill_at(sym("A"), OrderKind::Market, OrderId(1), {}, 1.0, 100.0).order.price, 100.1);
    EXPECT_EQ(x->fill_at(sym("B"), OrderKind::Market, OrderId(2), {}, -1.0, 100.0).order.price, slipped);
  }
  // Frictionless throughout, then a spread for every symbol but one.
  PaperWallet later = book(1000.0, {}, {{"A", candle(100, 101, 99, 100)}, {"B", candle(100, 101, 99, 100)}});
  EXPECT_EQ(later.fill_at(sym("A"), OrderKind::Market, OrderId(3), {}, 1.0, 100.0).order.price, 100.0);
  PaperWallet spread = book(1000.0, {}, {{"A", candle(100, 101, 99, 100)}, {"B", candle(100, 101, 99, 100)}}, {},
                            costs_with(nullptr, std::make_unique<FixedAbsoluteSpread>(0.2)));
  (void)spread.set_costs_for(sym("B"), TradingCosts::frictionless());
  EXPECT_EQ(spread.fill_at(sym("A"), OrderKind::Market, OrderId(4), {}, 1.0, 100.0).order.price, 100.1);
  EXPECT_EQ(spread.fill_at(sym("B"), OrderKind::Market, OrderId(5), {}, 1.0, 100.0).order.price, 100.0);
}

TEST(FillAt, SlippagePaidCountsTheSlippageNotTheSpread) {
  // A: half-spread 0.1 only; B: 10 bps of slippage on top of a half-spread of 0.1.
  PaperWallet w = book(1000.0, {}, {{"A", candle(100, 101, 99, 100)}, {"B", candle(100, 101, 99, 100)}});
  (void)w.set_costs_for(sym("A"), costs_with(nullptr, std::make_unique<FixedAbsoluteSpread>(0.2)));
  (void)w.set_costs_for(sym("B"), costs_with(nullptr, std::make_unique<FixedAbsoluteSpread>(0.2),
                                             std::make_unique<FixedBpsSlippage>(10.0, 1.0)));
  EXPECT_EQ(w.slippage_paid(), 0.0);
  w.fill_at(sym("A"), OrderKind::Market, OrderId(1), {}, 2.0, 100.0);
  EXPECT_EQ(w.slippage_paid(), 0.0);
  const auto buy = w.fill_at(sym("B"), OrderKind::Market, OrderId(2), {}, 2.0, 100.0).order;
  EXPECT_DOUBLE_EQ(w.slippage_paid(), 2.0 * (buy.price - 100.1));
  const auto sell = w.fill_at(sym("B"), OrderKind::Market, OrderId(3), {}, 0.0, 100.0).order;
  const double both = 2.0 * (buy.price - 100.1) + 2.0 * (99.9 - sell.price);
  EXPECT_DOUBLE_EQ(w.slippage_paid(), both);
  // A refused order pays nothing; a copy and a reset keep the counter.
  w.fill_at(sym("B"), OrderKind::Market, OrderId(4), {}, 1e6, 100.0);
  EXPECT_DOUBLE_EQ(w.slippage_paid(), both);
  EXPECT_EQ(w.clone().slippage_paid(), w.slippage_paid());
  w.reset();
  EXPECT_DOUBLE_EQ(w.slippage_paid(), both);
}

TEST(FitToAccount, Cases) {
  const Candle bar = candle(100, 101, 99, 100);
  // All-in from flat with 0.1% commission: the units the funds pay for
  // with their commission, 1000 / 100.1, and nothing left.
  PaperWallet all_in = book(1000.0, {}, {{"A", bar}}, {}, costs_with(std::make_unique<PercentageCommission>(0.001)));
  auto fit = all_in.fit_to_account(sym("A"), Side::Buy, FitQuote{&bar, 100.0, OrderKind::Market}, 0.0, 10.0, 0, 0);
  EXPECT_EQ(fit.reason, WalletError::InsufficientFunds);
  EXPECT_NEAR(fit.target, 1000.0 / 100.1, 1e-12);
  FillOutcome r = all_in.fill_at(sym("A"), OrderKind::Market, OrderId(0), FillContext{0, 0, 10.0}, fit.target, 100.0);
  ASSERT_EQ(r.kind, FillOutcome::Kind::Filled);
  EXPECT_NEAR(r.order.commission, 1.0 / 1.001, 1e-12);
  EXPECT_EQ(r.order.requested_units, 10.0);
  EXPECT_GE(all_in.funds(), 0.0);
  EXPECT_NEAR(all_in.funds(), 0.0, 1e-9);

  // Adding to a long the funds cover only partly: the addition is scaled,
  // so the account buys the one unit it can pay for.
  PaperWallet add = book(100.0, {{"A", 5.0}}, {{"A", bar}});
  auto more = add.fit_to_account(sym("A"), Side::Buy, FitQuote{&bar, 100.0, OrderKind::Market}, 5.0, 12.0, 0, 0);
  EXPECT_EQ(more.reason, WalletError::InsufficientFunds);
  EXPECT_NEAR(more.target, 6.0, 1e-9);
  FillOutcome bought =
      add.fill_at(sym("A"), OrderKind::Market, OrderId(0), FillContext{0, 0, 12.0}, more.target, 100.0);
  ASSERT_EQ(bought.kind, FillOutcome::Kind::Filled);
  EXPECT_EQ(bought.order.side, Side::Buy);
  EXPECT_NEAR(bought.order.units, 1.0, 1e-9);
  EXPECT_EQ(bought.order.requested_units, 7.0);

  // A sale that does not grow the position is not fitted; neither is a zero size.
  PaperWallet held = book(0.0, {{"A", 5.0}}, {{"A", bar}});
  auto sale = held.fit_to_account(sym("A"), Side::Sell, FitQuote{&bar, 100.0, OrderKind::Market}, 5.0, 3.0, 0, 0);
  EXPECT_FALSE(sale.reason);
  EXPECT_EQ(sale.target, -3.0);
  auto zero = held.fit_to_account(sym("A"), Side::Buy, FitQuote{&bar, 100.0, OrderKind::Market}, 5.0, 0.0, 0, 0);
  EXPECT_FALSE(zero.reason);
  EXPECT_EQ(zero.target, 0.0);

  // The gross cap binds a levered short.
  PaperSettings levered;
  levered.leverage = 2.0;
  PaperWallet gross = book(1000.0, {}, {{"A", bar}}, levered);
  auto capped = gross.fit_to_account(sym("A"), Side::Sell, FitQuote{&bar, 100.0, OrderKind::Market}, 0.0, 30.0, 0, 0);
  EXPECT_EQ(capped.reason, WalletError::GrossLimit);
  EXPECT_NEAR(capped.target, -20.0, 1e-9);

  // A slipped price at or below zero fits to nothing.
  PaperWallet slipped = book(1000.0, {}, {{"A", bar}}, {},
                             costs_with(nullptr, nullptr, std::make_unique<FixedBpsSlippage>(20000.0, 1.0)));
  auto none = slipped.fit_to_account(sym("A"), Side::Sell, FitQuote{&bar, 100.0, OrderKind::Market}, 0.0, 1.0, 0, 0);
  EXPECT_EQ(none.reason, WalletError::NonPositivePrice);
  EXPECT_EQ(none.target, 0.0);
}

TEST(FitToAccount, SolvedToTheBoundUnderEveryCost) {
  // Orders asked at three times what the account carries, from flat and
  // from 3 units held either side, under each cost model and cap: the fit
  // fills (never refused), and a target 1e-7 further toward the request is
  // refused by the fill's own tests, so the fit stops at the bound itself.
  using Make = TradingCosts (*)();
  const std::vector<std::pair<const char*, Make>> models = {
      {"percentage", [] { return costs_with(std::make_unique<PercentageCommission>(0.002)); }},
      {"per unit", [] { return costs_with(std::make_unique<PerUnitCommission>(0.05)); }},
      {"fixed and percentage",
       [] {
         std::vector<std::unique_ptr<CommissionModel>> parts;
         parts.push_back(std::make_unique<FixedCommission>(1.5));
         parts.push_back(std::make_unique<PercentageCommission>(0.002));
         return costs_with(std::make_unique<CompositeCommission>(std::move(parts)));
       }},
      {"max of fixed and percentage",
       [] {
         return costs_with(std::make_unique<MaxCommission>(std::make_unique<FixedCommission>(2.0),
                                                           std::make_unique<PercentageCommission>(0.001)));
       }},
      {"spread", [] { return costs_with(nullptr, std::make_unique<FixedBpsSpread>(20.0)); }},
      {"volume slippage, concave",
       [] {
         return costs_with(std::make_unique<PercentageCommission>(0.001), nullptr,
                           std::make_unique<VolumeParticipationSlippage>(0.1, 0.5, 1.0));
       }},
      {"volume slippage, convex",
       [] { return costs_with(nullptr, nullptr, std::make_unique<VolumeParticipationSlippage>(0.05, 1.5, 1.0)); }},
  };
  std::vector<PaperSettings> caps(4);
  caps[0].leverage = 0.5;
  caps[2].leverage = 2.0;
  caps[3].max_gross = 0.5;
  const Candle bar = candle(100, 101, 99, 100, 40.0);
  int fitted = 0;
  for (const auto& [name, make] : models) {
    for (const PaperSettings& cap : caps) {
      for (const double held : {-3.0, 0.0, 3.0}) {
        for (const Side side : {Side::Buy, Side::Sell}) {
          const PaperWallet w = book(1000.0 - held * 100.0, {{"A", held}}, {{"A", bar}}, cap, make());
          const double request = side == Side::Buy ? 30.0 : -30.0;
          const auto fit = w.fit_to_account(sym("A"), side, FitQuote{&bar, 100.0, OrderKind::Market}, held, 30.0, 0, 0);
          const std::string row = std::string(name) + " cap " + std::to_string(w.gross_cap()) + " held " +
                                  std::to_string(held) + (side == Side::Buy ? " buy" : " sell");
          ASSERT_TRUE(fit.reason) << row;
          ASSERT_NE(fit.target, held) << row;
          PaperWallet fill = w.clone();
          EXPECT_EQ(
              fill.fill_at(sym("A"), OrderKind::Market, OrderId(1), FillContext{0, 0, request}, fit.target, 100.0).kind,
              FillOutcome::Kind::Filled)
              << row;
          // From the side the fill starts on, a step further is one the tests see.
          const double further = fit.target + (request - fit.target) * 1e-7 * std::fabs(fit.target) / 30.0;
          if (std::fabs(further) > std::fabs(held) || further > held) {
            PaperWallet more = w.clone();
            EXPECT_EQ(
                more.fill_at(sym("A"), OrderKind::Market, OrderId(1), FillContext{0, 0, request}, further, 100.0).kind,
                FillOutcome::Kind::Refused)
                << row << " fitted " << fit.target;
            ++fitted;
          }
        }
      }
    }
  }
  EXPECT_GT(fitted, 100);
}

TEST(Settlement, SettlePosition) {
  PaperWallet w = book(1000.0, {{"A", 2.0}}, {{"A", candle(100, 101, 99, 100.5)}});
  (void)w.set_stop(sym("A"), 90.0, Size::units(1));
  (void)w.set_limit(sym("A"), Side::Buy, Size::units(1), 95.0);
  (void)w.set_position(Units{sym("A"), 1.0});
  const auto before = w.next_id();
  // Nothing to do still consumes an id and clears what waited.
  EXPECT_TRUE(w.settle_position(sym("A"), 2.0 + 1e-9).empty());
  EXPECT_EQ(w.next_id(), before + 1);
  EXPECT_TRUE(w.pending().empty());
  EXPECT_TRUE(w.protective().empty());
  EXPECT_TRUE(w.limits().empty());
  // A fill at the mark's close with a fresh id.
  Fills f = w.settle_position(sym("A"), 3.0);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].price, 100.5);
  EXPECT_EQ(f[0].id, OrderId(before + 1));
  // Refused for funds: two ids, the rejection carries the second.
  const auto at = w.next_id();
  EXPECT_TRUE(w.settle_position(sym("A"), 100.0).empty());
  EXPECT_EQ(w.next_id(), at + 2);
  EXPECT_EQ(w.rejections().back(),
            (Rejection{OrderId(at + 1), sym("A"), WalletError::InsufficientFunds, OrderKind::Market}));
  // A NaN target: NotFinite, also two ids. No mark: NoPrice with one.
  EXPECT_TRUE(w.settle_position(sym("A"), kNaN).empty());
  EXPECT_EQ(w.rejections().back().error, WalletError::NotFinite);
  EXPECT_EQ(w.next_id(), at + 4);
  EXPECT_TRUE(w.settle_position(sym("B"), 1.0).empty());
  EXPECT_EQ(w.rejections().back(), (Rejection{OrderId(at + 4), sym("B"), WalletError::NoPrice, OrderKind::Market}));
  EXPECT_EQ(w.next_id(), at + 5);
}

TEST(Settlement, SettlePending) {
  PaperWallet empty(100.0);
  EXPECT_TRUE(empty.settle_pending().empty());

  // The sale settles first whatever the ids.
  PaperWallet w = book(1000.0, {{"S", 5.0}}, {{"B", flat_bar(10.0)}, {"S", flat_bar(20.0)}});
  (void)w.set_position(Units{sym("B"), 3.0});
  (void)w.set_position(Units{sym("S"), 1.0});
  Fills f = w.settle_pending();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].symbol, sym("S"));
  EXPECT_EQ(f[1].symbol, sym("B"));
  EXPECT_TRUE(w.pending().empty());

  // A funds-fraction buy at funds <= 0 targets 0 and so closes the position.
  PaperWallet broke = book(-10.0, {{"A", 2.0}}, {{"A", flat_bar(10.0)}});
  (void)broke.set(sym("A"), Side::Buy, Size::funds_fraction(1.0));
  Fills closed = broke.settle_pending();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].side, Side::Sell);
  EXPECT_EQ(broke.position(sym("A")).units, 0.0);

  // Sized orders resolve at the close with the leverage; ids are fresh.
  PaperSettings s;
  s.leverage = 2.0;
  PaperWallet sized = book(1000.0, {}, {{"A", flat_bar(10.0)}}, s);
  const OrderId queued = working_id(sized.set(sym("A"), Side::Buy, Size::value_fraction(0.5)));
  Fills vf = sized.settle_pending();
  ASSERT_EQ(vf.size(), 1u);
  EXPECT_EQ(vf[0].units, 100.0);
  EXPECT_NE(vf[0].id, queued);
}

TEST(Settlement, Flatten) {
  PaperWallet w = book(1000.0, {{"HI", 1.0}, {"LO", 1.0}, {"NOMARK", 1.0}},
                       {{"HI", flat_bar(50.0)}, {"LO", flat_bar(20.0)}, {"IDLE", flat_bar(5.0)}});
  (void)w.set_limit(sym("IDLE"), Side::Buy, Size::units(1), 4.0);
  (void)w.set_position(Units{sym("IDLE"), 1.0});
  Fills f = w.flatten();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].symbol, sym("LO"));
  EXPECT_EQ(f[1].symbol, sym("HI"));
  EXPECT_EQ(w.position(sym("NOMARK")).units, 1.0);
  ASSERT_FALSE(w.rejections().empty());
  // The unmarked symbol was tried first.
  EXPECT_EQ(w.rejections().back(), (Rejection{OrderId(2), sym("NOMARK"), WalletError::NoPrice, OrderKind::Market}));
  EXPECT_TRUE(w.limits().empty());
  EXPECT_TRUE(w.pending().empty());
}

}  // namespace

namespace {

// Leverage 1, 0.2 % commission, all in long at 100 (open = close = price).
PaperWallet all_in_long() {
  PaperWallet w(10000.0, {}, costs_with(std::make_unique<PercentageCommission>(0.002)));
  (void)w.update(sym("A"), candle(100, 100, 100, 100));
  (void)w.set(sym("A"), Side::Buy, Size::value_fraction(1.0));
  (void)w.update(sym("A"), candle(100, 100, 100, 100));
  return w;
}

double gross_over_equity(const PaperWallet& w) {
  return std::fabs(w.position(sym("A")).units) * *w.price(sym("A")) / w.equity();
}

}  // namespace

TEST(FitToAccount, ReversalClosesInFullAndOpensOnTheEquityLeft) {
  // Reversing an all-in long with value_frac(1) at 97 ... 110, the target
  // also moved by 1 and 2 ulps either way: the short is the all-in entry
  // from flat on the equity the close leaves, at the cap with its own
  // commission, E' / (P (1 + c)), and the fill leaves gross exposure within
  // the equity.
  const double c = 0.002;
  for (double p = 97.0; p <= 110.0; p += 1.0) {
    const PaperWallet start = all_in_long();
    const double held = start.position(sym("A")).units;
    const double after_close = start.funds() + held * p * (1 - c);
    const double want = after_close / (p * (1 + c));
    const double exact = (start.funds() + held * p) / p;
    for (int ulps = -2; ulps <= 2; ++ulps) {
      PaperWallet w = start.clone();
      const Candle bar = candle(p, p, p, p);
      (void)w.update(sym("A"), candle(100, 100, 100, 100));
      double target = exact;
      for (int k = 0; k < std::abs(ulps); ++k) target = std::nextafter(target, ulps < 0 ? 0.0 : 1e300);
      const auto fit =
          w.fit_to_account(sym("A"), Side::Sell, FitQuote{&bar, p, OrderKind::Market}, held, target, 0, 0, true);
      EXPECT_NEAR(-fit.target / want, 1.0, 1e-12) << p << " " << ulps;
      (void)w.update(sym("A"), bar);
      FillOutcome r = w.fill_at(sym("A"), OrderKind::Market, OrderId(9), FillContext{0, 0, -target}, fit.target, p);
      ASSERT_EQ(r.kind, FillOutcome::Kind::Filled);
      EXPECT_LE(gross_over_equity(w), 1.0 + 1e-12) << p << " " << ulps;
    }
    // The same through the queue: one order, closing and opening.
    PaperWallet w = start.clone();
    (void)w.set(sym("A"), Side::Sell, Size::value_fraction(1.0));
    const Fills f = w.update(sym("A"), candle(p, p, p, p));
    ASSERT_EQ(f.size(), 1u) << p;
    EXPECT_NEAR(-w.position(sym("A")).units / want, 1.0, 1e-12) << p;
    EXPECT_LE(gross_over_equity(w), 1.0 + 1e-12) << p;
  }
}

TEST(FitToAccount, AFlipInUnitsIsAcceptedAndFittedOrRejectedAtTheFill) {
  // A short beyond the cap is no refusal at submission: the close is whole,
  // the opening leg what the account carries after it.
  const PaperWallet start = all_in_long();
  const double held = start.position(sym("A")).units;
  for (const bool sized : {false, true}) {
    PaperWallet w = start.clone();
    const Request r =
        sized ? w.set(sym("A"), Side::Sell, Size::units(1.5 * held)) : w.set_position(Units{sym("A"), -1.5 * held});
    ASSERT_TRUE(r.ok()) << sized;
    const Fills f = w.update(sym("A"), candle(97, 97, 97, 97));
    ASSERT_EQ(f.size(), 1u) << sized;
    EXPECT_EQ(f[0].requested_units, 2.5 * held);
    EXPECT_LT(w.position(sym("A")).units, -0.99 * held);
    EXPECT_LE(gross_over_equity(w), 1.0 + 1e-12);
    EXPECT_TRUE(w.take_rejections().empty());
  }
  // A short the cash cannot buy back: the order is rejected at the fill, for funds, under its own id.
  PaperWallet w(1000.0, {}, costs_with(std::make_unique<PercentageCommission>(0.002)));
  (void)w.update(sym("A"), candle(100, 100, 100, 100));
  (void)w.set(sym("A"), Side::Sell, Size::value_fraction(1.0));
  (void)w.update(sym("A"), candle(100, 100, 100, 100));
  (void)w.update(sym("A"), candle(225, 225, 225, 225));
  const double shorted = w.position(sym("A")).units;
  const Request r = w.set_position(Units{sym("A"), 5.0});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(w.update(sym("A"), candle(225, 225, 225, 225)).empty());
  const auto rejected = w.take_rejections();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].id, *r->working_id());
  EXPECT_EQ(rejected[0].error, WalletError::InsufficientFunds);
  EXPECT_EQ(w.position(sym("A")).units, shorted);
}

TEST(Advance, UnpricedOpensRejectQueuedOrders) {
  for (double open : {kNaN, std::numeric_limits<double>::infinity(), 0.0, -1.0}) {
    PaperWallet w(1000.0);
    (void)w.update(sym("A"), candle(10, 10, 10, 10));
    (void)w.set(sym("A"), Side::Buy, Size::value_fraction(1.0));
    EXPECT_TRUE(w.update(sym("A"), Candle{open, 11, 9, 10, 1}).empty());
    const auto r = w.take_rejections();
    ASSERT_EQ(r.size(), 1u) << open;
    EXPECT_EQ(r[0].error, WalletError::NonPositivePrice);
    EXPECT_TRUE(w.pending().empty());
  }
}

TEST(Advance, UnpricedFillsOfLegsAndLimitsAreRejected) {
  const double inf = std::numeric_limits<double>::infinity();
  // A short's stop reached by a bar that opens at +inf, and a resting sell
  // limit on another symbol the same bar reaches.
  PaperWallet w = book(1000.0, {{"A", -1.0}}, {{"A", flat_bar(10)}, {"B", flat_bar(10)}});
  (void)w.set_stop(sym("A"), 11.0, Size::position_fraction(1.0));
  (void)w.set_limit(sym("B"), Side::Sell, Size::units(1), 12.0);
  EXPECT_TRUE(w.advance({{sym("A"), Candle{inf, inf, 9, 10, 1}}, {sym("B"), Candle{inf, inf, 9, 10, 1}}}).empty());
  const auto r = w.take_rejections();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, OrderKind::Stop);
  EXPECT_EQ(r[1].kind, OrderKind::Limit);
  for (const auto& x : r) EXPECT_EQ(x.error, WalletError::NonPositivePrice);
  EXPECT_EQ(w.position(sym("A")).units, -1.0);
}

TEST(Settlement, FlattenClosesAShortBeyondTheCash) {
  PaperWallet w(1000.0, {}, costs_with(std::make_unique<PercentageCommission>(0.002)));
  (void)w.update(sym("A"), candle(100, 100, 100, 100));
  (void)w.set(sym("A"), Side::Sell, Size::value_fraction(1.0));
  (void)w.update(sym("A"), candle(100, 100, 100, 100));
  (void)w.update(sym("A"), candle(100, 225, 100, 225));
  ASSERT_LT(w.equity(), 0.0);
  // A plain settlement of the short is refused for funds; the flatten is not.
  PaperWallet refused = w.clone();
  EXPECT_TRUE(refused.settle_position(sym("A"), 0.0).empty());
  const Fills f = w.flatten();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].side, Side::Buy);
  EXPECT_TRUE(w.positions().empty());
  EXPECT_LT(w.funds(), 0.0);
}

namespace {

// A book of `held` units at 100 on `funds`, with `costs` for A.
PaperWallet priced_book(double funds, double held, TradingCosts costs, double leverage = 1.0) {
  PaperSettings s;
  s.leverage = leverage;
  return book(funds, {{"A", held}}, {{"A", candle(100, 100, 100, 100, 10.0)}}, s, std::move(costs));
}

TradingCosts steep_slippage() {
  return costs_with(nullptr, nullptr, std::make_unique<VolumeParticipationSlippage>(0.5, 2.0, 1.0));
}

}  // namespace

TEST(FitToAccount, NoFillAtAPriceOfNothingNorOnTheOtherSide) {
  // A price falling with the share of the bar's volume (0.5 x share^2 of a
  // bar of 10): a reversal of a long of 5 asked in three ways would price
  // its whole sale at or below zero. It sells to where the sale's proceeds
  // stop growing, 10 / sqrt(1.5) units at 2/3 of the open, never onto a
  // price of nothing, and the account keeps most of what it held.
  const Candle bar = candle(100, 100, 100, 100, 10.0);
  using Ask = Request (*)(PaperWallet&);
  const Ask asks[] = {
      [](PaperWallet& w) {
        return w.set_position(Units{sym("A"), -10.0});
      },
      [](PaperWallet& w) { return w.set(sym("A"), Side::Sell, Size::position_fraction(2.0)); },
      [](PaperWallet& w) { return w.set(sym("A"), Side::Sell, Size::value_fraction(1.0)); },
  };
  for (const Ask ask : asks) {
    PaperWallet w = priced_book(500.0, 5.0, steep_slippage());
    ASSERT_TRUE(ask(w).ok());
    const Fills f = w.update(sym("A"), bar);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].side, Side::Sell);
    EXPECT_NEAR(f[0].units, 10.0 / std::sqrt(1.5), 1e-9);
    EXPECT_NEAR(f[0].price, 200.0 / 3.0, 1e-9);
    EXPECT_NEAR(w.marked_equity(), 500.0 + 5.0 * 100.0 - f[0].units * (100.0 - f[0].price), 1e-9);
    EXPECT_TRUE(w.take_rejections().empty());
  }

  // A short of 10 sold further past that point sells (never buys back),
  // up to the same point while the cap has room; at the cap nothing more
  // fills, although a sale large enough to drag its own price down would
  // mark the short low enough to pass the gross test.
  for (const double leverage : {2.0, 1.0}) {
    PaperWallet more = priced_book(2000.0, -10.0, steep_slippage(), leverage);
    const OrderId id = working_id(more.set(sym("A"), Side::Sell, Size::funds_fraction(2.0)));
    const Fills sold = more.update(sym("A"), bar);
    if (leverage == 2.0) {
      ASSERT_EQ(sold.size(), 1u);
      EXPECT_EQ(sold[0].side, Side::Sell);
      EXPECT_NEAR(sold[0].units, 10.0 / std::sqrt(1.5), 1e-9);
      continue;
    }
    EXPECT_TRUE(sold.empty());
    EXPECT_EQ(more.position(sym("A")).units, -10.0);
    const auto rejected = more.take_rejections();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].id, id);
    EXPECT_EQ(rejected[0].error, WalletError::GrossLimit);
  }

  // A spread wider than the price puts every sale at or below zero: a sale
  // of any kind is refused for its price and the position stays; a purchase
  // still fills.
  auto spread = [] { return costs_with(nullptr, std::make_unique<FixedAbsoluteSpread>(300.0)); };
  using Sell = Request (*)(PaperWallet&);
  const std::pair<double, Sell> sales[] = {
      {-10.0, [](PaperWallet& w) { return w.set(sym("A"), Side::Sell, Size::funds_fraction(1.0)); }},
      {-10.0, [](PaperWallet& w) { return w.set(sym("A"), Side::Sell, Size::value_fraction(3.0)); }},
      {-10.0,
       [](PaperWallet& w) {
         return w.set_position(Units{sym("A"), -20.0});
       }},
      {5.0,
       [](PaperWallet& w) {
         return w.set_position(Units{sym("A"), -5.0});
       }},
      {5.0, [](PaperWallet& w) { return w.set(sym("A"), Side::Sell, Size::value_fraction(1.0)); }},
      {0.0, [](PaperWallet& w) { return w.set(sym("A"), Side::Sell, Size::value_fraction(0.5)); }},
  };
  for (const auto& [held, sell] : sales) {
    PaperWallet w = priced_book(2000.0, held, spread(), 2.0);
    const OrderId id = working_id(sell(w));
    EXPECT_TRUE(w.update(sym("A"), bar).empty()) << held;
    EXPECT_EQ(w.position(sym("A")).units, held);
    const auto rejected = w.take_rejections();
    ASSERT_EQ(rejected.size(), 1u) << held;
    EXPECT_EQ(rejected[0].id, id);
    EXPECT_EQ(rejected[0].error, WalletError::NonPositivePrice);
  }
  PaperWallet cover = priced_book(2000.0, -10.0, spread(), 2.0);
  (void)cover.set_position(Units{sym("A"), 0.0});
  const Fills bought = cover.update(sym("A"), bar);
  ASSERT_EQ(bought.size(), 1u);
  EXPECT_EQ(bought[0].side, Side::Buy);
  EXPECT_EQ(bought[0].price, 250.0);

  // The same through the fit itself: nothing moves, for the price.
  const PaperWallet shorted = priced_book(2000.0, -10.0, spread(), 2.0);
  const auto fit =
      shorted.fit_to_account(sym("A"), Side::Sell, FitQuote{&bar, 100.0, OrderKind::Market}, -10.0, 20.0, 0, 0);
  EXPECT_EQ(fit.reason, WalletError::NonPositivePrice);
  EXPECT_EQ(fit.target, -10.0);
}

TEST(FitToAccount, TheUnitsHeldMarkedAtTheFillPriceNeverLetALargerOrderFillLess) {
  // A levered long of 19 adding with slippage that rises with the cube of
  // the share of the bar: fill_at marks the units held at the (raised) fill
  // price, so its gross test fails for a few more units and passes again
  // for many more. The fit stops at the first shortfall for every request
  // past it, so the position grows with the request and then stays.
  auto costs = [] {
    return costs_with(std::make_unique<FixedCommission>(2.0), nullptr,
                      std::make_unique<VolumeParticipationSlippage>(0.2, 3.0, 1.0));
  };
  const Candle bar = candle(100, 100, 100, 100, 5.0);
  PaperSettings levered;
  levered.leverage = 2.0;
  double last = 0.0, bound = 0.0;
  int past = 0;
  for (double f = 0.9; f <= 2.0; f += 0.01) {
    PaperWallet w = book(-900.0, {{"A", 19.0}}, {{"A", bar}}, levered, costs());
    (void)w.set(sym("A"), Side::Buy, Size::value_fraction(f));
    (void)w.update(sym("A"), bar);
    const double held = w.position(sym("A")).units;
    EXPECT_GE(held, last - 1e-9) << f;
    last = held;
    const double asked = f * 1000.0 / 100.0 * 2.0;
    if (held < asked - 1e-6) {
      if (past++ == 0) bound = held;
      EXPECT_NEAR(held, bound, 1e-9) << f;
    }
  }
  EXPECT_GT(past, 50);
  // A step past the bound is one fill_at refuses.
  PaperWallet w = book(-900.0, {{"A", 19.0}}, {{"A", bar}}, levered, costs());
  EXPECT_EQ(w.fill_at(sym("A"), OrderKind::Market, OrderId(1), FillContext{0, 0, 40.0}, bound + 1e-6, 100.0).kind,
            FillOutcome::Kind::Refused);
  PaperWallet at = book(-900.0, {{"A", 19.0}}, {{"A", bar}}, levered, costs());
  EXPECT_EQ(at.fill_at(sym("A"), OrderKind::Market, OrderId(1), FillContext{0, 0, 40.0}, bound, 100.0).kind,
            FillOutcome::Kind::Filled);
}
