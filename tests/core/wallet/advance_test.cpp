// The bar advance: marks, carry and margin interest, queued fills at the
// open, protective legs, resting limits and the maintenance liquidation.
#include <cmath>
#include <limits>

#include "market/overlay.hpp"
#include "wallet_fixtures.hpp"

using namespace wallet_test;
using kavora::market::Atom;
using kavora::market::OverlayInfo;
using kavora::market::OverlaySlot;
using kavora::market::OverlayType;
using kavora::market::SchemaBuilder;
using kavora::market::SchemaPtr;
using kavora::time::Timestamp;

namespace {

SchemaPtr funding_schema() {
  static SchemaPtr s = [] {
    SchemaBuilder b;
    b.add_typed("funding", OverlayType::Real);
    return std::move(b).finish();
  }();
  return s;
}

Atom atom_at(std::optional<std::int64_t> ms, std::optional<double> funding = std::nullopt) {
  Atom a;
  if (ms) a.time = Timestamp(*ms);
  if (funding) a.overlays = OverlayInfo(funding_schema(), std::vector<OverlaySlot>{*funding});
  return a;
}

TradingCosts funding_costs() { return costs_with(nullptr, nullptr, nullptr, std::make_unique<FundingRate>("funding")); }

TEST(Advance, ScriptedBars) {
  // Two hours of three symbols: fills at the open, a stop the market gaps
  // through, a take-profit, a buy limit filled at a better open, and carry
  // on the one symbol whose model reads a funding column.
  PaperWallet w(10000.0);
  (void)w.set_costs_for(sym("A"), funding_costs());
  const std::int64_t hour = 3600000;
  w.observe(sym("A"), atom_at(0));
  Fills f0 = w.advance({{sym("A"), flat_bar(100)}, {sym("B"), flat_bar(50)}, {sym("C"), flat_bar(21)}});
  EXPECT_TRUE(f0.empty());
  EXPECT_EQ(working_id(w.set_position(Units{sym("A"), 10.0})), OrderId(0));
  EXPECT_EQ(working_id(w.set(sym("B"), Side::Buy, Size::units(20))), OrderId(1));

  w.observe(sym("A"), atom_at(hour, 0.0001));
  Fills f1 = w.advance({{sym("A"), candle(100, 101, 99, 100)},
                        {sym("B"), candle(50, 51, 49, 50)},
                        {sym("C"), candle(21, 21.5, 20.5, 21)}});
  ASSERT_EQ(f1.size(), 2u);
  EXPECT_EQ(f1[0], (Order{sym("A"), Side::Buy, 10.0, 100.0, OrderKind::Market, OrderId(0), 0.0, 10.0}));
  EXPECT_EQ(f1[1].id, OrderId(1));
  EXPECT_EQ(w.funds(), 8000.0);  // no carry yet: A was flat when the bar began
  EXPECT_EQ(w.carry_coverage(), (Coverage{0, 0}));

  const OrderId stop = working_id(w.set_stop(sym("A"), 95.0, Size::position_fraction(1.0)));
  const OrderId tp = working_id(w.set_take_profit(sym("B"), 55.0, Size::position_fraction(1.0)));
  const OrderId lim = working_id(w.set_limit(sym("C"), Side::Buy, Size::units(5), 20.0));

  w.observe(sym("A"), atom_at(2 * hour, 0.0001));
  Fills f2 = w.advance({{sym("A"), candle(90, 92, 88, 91)},
                        {sym("B"), candle(56, 57, 55.5, 56.5)},
                        {sym("C"), candle(19.5, 20.2, 19, 20)}});
  ASSERT_EQ(f2.size(), 3u);
  EXPECT_EQ(f2[0], (Order{sym("A"), Side::Sell, 10.0, 90.0, OrderKind::Stop, stop, 0.0, 10.0}));
  EXPECT_EQ(f2[1], (Order{sym("B"), Side::Sell, 20.0, 56.0, OrderKind::TakeProfit, tp, 0.0, 20.0}));
  EXPECT_EQ(f2[2], (Order{sym("C"), Side::Buy, 5.0, 19.5, OrderKind::Limit, lim, 0.0, 5.0}));
  // Carry: 10 units x open 90 x 0.0001 = 0.09, charged before the fills.
  EXPECT_EQ(w.carry_coverage(), (Coverage{1, 1}));
  EXPECT_DOUBLE_EQ(w.funds(), 8000.0 - 0.09 + 900.0 + 1120.0 - 97.5);
  EXPECT_TRUE(w.protective().empty());  // gone with the flat positions
  EXPECT_TRUE(w.limits().empty());
  EXPECT_EQ(w.last_bar_time(), Timestamp(2 * hour));
  EXPECT_EQ(w.position(sym("C")).units, 5.0);
  EXPECT_EQ(w.fills().size(), 5u);
}

TEST(Advance, MarginInterestUsesFundsBeforeCarry) {
  PaperSettings s;
  s.bar_year_fraction = 0.5;
  s.margin_rate = 0.1;
  PaperWallet w = book(-1000.0, {{"A", 1.0}}, {{"A", flat_bar(100)}}, s, funding_costs());
  w.observe(sym("A"), atom_at(std::nullopt, 0.02));  // carry 1 x 100 x 0.02 = 2
  (void)w.update(sym("A"), flat_bar(100));
  EXPECT_EQ(w.funds(), -1052.0);
  EXPECT_EQ(w.carry_coverage(), (Coverage{1, 1}));

  // An empty bar still charges interest and moves a stamped time.
  w.observe(sym("A"), atom_at(1000));
  EXPECT_TRUE(w.advance({}).empty());
  const double interest = 0.0 - 0.5 * (0.1 * -1052.0);
  EXPECT_EQ(w.funds(), -1052.0 - interest);
  EXPECT_EQ(w.last_bar_time(), Timestamp(1000));
  EXPECT_FALSE(w.bar_time());
}

TEST(Advance, YearFraction) {
  // Carry of an annual rate shows the year fraction each bar was given.
  auto annual = [] { return costs_with(nullptr, nullptr, nullptr, std::make_unique<AnnualRate>(1.0, 1.0)); };
  struct Case {
    const char* name;
    std::optional<double> bar_year_fraction;
    std::optional<std::int64_t> last, now;
    double charged;  // on 1 unit at open 1000
  } cases[] = {
      {"no clock, no setting", std::nullopt, std::nullopt, std::nullopt, 0.0},
      {"first bar uses the setting", 0.25, std::nullopt, 5000, 250.0},
      {"bar times", 0.25, 0, 31557600000 / 2, 500.0},
      {"same time falls back", 0.25, 7000, 7000, 250.0},
      {"earlier time falls back", 0.25, 7000, 6000, 250.0},
  };
  for (const auto& c : cases) {
    PaperSettings s;
    s.bar_year_fraction = c.bar_year_fraction;
    PaperWallet w = book(0.0, {{"A", 1.0}}, {}, s, annual());
    if (c.last) {
      w.observe(sym("Z"), atom_at(*c.last));
      (void)w.advance({});
    }
    if (c.now) w.observe(sym("A"), atom_at(*c.now));
    (void)w.update(sym("A"), flat_bar(1000));
    EXPECT_DOUBLE_EQ(w.funds(), -c.charged) << c.name;
  }
}

TEST(Advance, CarryPerSymbol) {
  // Carry set for one symbol is charged, in a clone too; replaced by a model
  // that charges nothing, it stops.
  auto annual = [] { return costs_with(nullptr, nullptr, nullptr, std::make_unique<AnnualRate>(1.0, 1.0)); };
  PaperSettings quarter;
  quarter.bar_year_fraction = 0.25;
  PaperWallet w = book(0.0, {{"A", 1.0}}, {}, quarter);
  (void)w.update(sym("A"), flat_bar(1000));
  EXPECT_EQ(w.funds(), 0.0);
  (void)w.set_costs_for(sym("A"), annual());
  (void)w.update(sym("A"), flat_bar(1000));
  EXPECT_DOUBLE_EQ(w.funds(), -250.0);
  PaperWallet copy = w.clone();
  (void)copy.update(sym("A"), flat_bar(1000));
  EXPECT_DOUBLE_EQ(copy.funds(), -500.0);
  (void)w.set_costs_for(sym("A"), TradingCosts::frictionless());
  (void)w.update(sym("A"), flat_bar(1000));
  EXPECT_DOUBLE_EQ(w.funds(), -250.0);
}

TEST(Advance, CarryEdges) {
  // A dust position and a held symbol without a candle pay nothing and move no counter.
  PaperWallet w = book(0.0, {{"DUST", 5e-9}, {"AWAY", 1.0}, {"NORATE", 1.0}}, {}, {}, funding_costs());
  w.observe(sym("DUST"), atom_at(std::nullopt, 0.5));
  w.observe(sym("AWAY"), atom_at(std::nullopt, 0.5));
  (void)w.advance({{sym("DUST"), flat_bar(10)}, {sym("NORATE"), flat_bar(10)}});
  EXPECT_EQ(w.carry_coverage(), (Coverage{1, 0}));  // NORATE wanted a rate and got none
  EXPECT_EQ(w.funds(), 0.0);
  EXPECT_TRUE(w.carry_rates().empty());

  // A carry model that overflows is not charged: funds stay finite.
  struct Wild final : CarryModel {
    double carry(const CarryInput&) const override { return std::numeric_limits<double>::infinity(); }
    bool is_no_op() const override { return false; }
    std::unique_ptr<CarryModel> clone_box() const override { return std::make_unique<Wild>(); }
  };
  PaperWallet wild = book(50.0, {{"A", 1.0}}, {}, {}, costs_with(nullptr, nullptr, nullptr, std::make_unique<Wild>()));
  (void)wild.update(sym("A"), flat_bar(10));
  EXPECT_EQ(wild.funds(), 50.0);
}

TEST(Advance, QueuedOrders) {
  // A net sell executes before a net buy even with a higher id.
  PaperSettings two_x;
  two_x.leverage = 2.0;
  PaperWallet w = book(0.0, {{"S", 10.0}}, {{"B", flat_bar(10)}, {"S", flat_bar(10)}}, two_x);
  (void)w.set_position(Units{sym("B"), 5.0});  // id 0
  (void)w.set_position(Units{sym("S"), 0.0});  // id 1
  Fills f = w.advance({{sym("B"), flat_bar(10)}, {sym("S"), flat_bar(10)}});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].symbol, sym("S"));
  EXPECT_EQ(f[1].symbol, sym("B"));

  // A funds-fraction buy queued while funds are 0 resolves to 0: no fill, no refusal.
  PaperWallet broke = book(0.0, {}, {{"B", flat_bar(10)}});
  (void)broke.set(sym("B"), Side::Buy, Size::funds_fraction(1.0));
  EXPECT_TRUE(broke.update(sym("B"), flat_bar(10)).empty());
  EXPECT_TRUE(broke.rejections().empty());

  PaperWallet buys = book(1000.0, {}, {{"B", flat_bar(10)}, {"C", flat_bar(10)}, {"D", flat_bar(10)}});
  (void)buys.set_position(Units{sym("C"), 1.0});
  (void)buys.set_position(Units{sym("B"), 1.0});
  (void)buys.set_position(Units{sym("D"), 1.0});
  Fills two = buys.advance({{sym("B"), flat_bar(10)}, {sym("C"), flat_bar(10)}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].symbol, sym("C"));  // lower id first
  EXPECT_EQ(two[1].symbol, sym("B"));
  EXPECT_EQ(buys.pending().count(sym("D")), 1u);  // not in the bar: stays queued

  // A fitted order records its request; one fitted to nothing logs the reason.
  PaperWallet fitted =
      book(1000.0, {}, {{"A", flat_bar(100)}}, {}, costs_with(std::make_unique<PercentageCommission>(0.001)));
  (void)fitted.set(sym("A"), Side::Buy, Size::value_fraction(1.0));
  Fills all_in = fitted.update(sym("A"), flat_bar(100));
  ASSERT_EQ(all_in.size(), 1u);
  EXPECT_NEAR(all_in[0].units, 1000.0 / 100.1, 1e-12);
  EXPECT_EQ(all_in[0].requested_units, 10.0);
  EXPECT_TRUE(fitted.rejections().empty());

  // A refused queued fill is logged under its id and is not queued again.
  PaperWallet refused = book(100.0, {}, {{"A", flat_bar(10)}});
  const OrderId id = working_id(refused.set_position(Units{sym("A"), 5.0}));
  Fills none = refused.update(sym("A"), candle(30, 31, 29, 30));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(refused.rejections().back(), (Rejection{id, sym("A"), WalletError::InsufficientFunds, OrderKind::Market}));
  EXPECT_TRUE(refused.pending().empty());

  // A value fraction of a negative equity resolves to nothing, not a sale.
  PaperSettings lev;
  lev.leverage = 3.0;
  PaperWallet underwater = book(-2000.0, {{"A", 10.0}}, {{"A", flat_bar(100)}}, lev);
  (void)underwater.set(sym("A"), Side::Buy, Size::value_fraction(1.0));
  Fills closing = underwater.update(sym("A"), flat_bar(100));
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].side, Side::Sell);
  EXPECT_EQ(underwater.position(sym("A")).units, 0.0);

  // update is advance over one entry.
  PaperWallet a = book(1000.0, {}, {{"A", flat_bar(10)}});
  PaperWallet b = book(1000.0, {}, {{"A", flat_bar(10)}});
  (void)a.set_position(Units{sym("A"), 3.0});
  (void)b.set_position(Units{sym("A"), 3.0});
  EXPECT_EQ(a.update(sym("A"), flat_bar(11)), b.advance({{sym("A"), flat_bar(11)}}));
  EXPECT_EQ(a.snapshot_state(), b.snapshot_state());
}

TEST(Advance, OneRequestPerSymbolAcrossFills) {
  // Requests for one symbol after another's fill, a request replaced before
  // its fill, and one left queued while the other fills: each queues under
  // its own symbol and fills there.
  PaperWallet w = book(1000.0, {}, {{"A", flat_bar(10)}, {"B", flat_bar(20)}});
  (void)w.set_position(Units{sym("A"), 1.0});
  ASSERT_EQ(w.update(sym("A"), flat_bar(10)).size(), 1u);
  const OrderId b = working_id(w.set_position(Units{sym("B"), 2.0}));
  ASSERT_EQ(w.pending().size(), 1u);
  EXPECT_EQ(w.pending().at(sym("B")), kavora::wallet::paper::Pending::target_of(2.0, b));
  Fills f = w.advance({{sym("A"), flat_bar(10)}, {sym("B"), flat_bar(20)}});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].symbol, sym("B"));
  EXPECT_EQ(f[0].id, b);

  (void)w.set_position(Units{sym("A"), 3.0});
  const OrderId again = working_id(w.set(sym("A"), Side::Sell, Size::units(1.0)));
  (void)w.set_position(Units{sym("B"), 0.0});
  ASSERT_EQ(w.pending().size(), 2u);
  EXPECT_EQ(w.pending().at(sym("A")), kavora::wallet::paper::Pending::sized_of(Side::Sell, Size::units(1.0), again));
  f = w.update(sym("A"), flat_bar(10));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, again);
  EXPECT_EQ(w.position(sym("A")).units, -1.0);
  ASSERT_EQ(w.pending().size(), 1u);
  EXPECT_EQ(w.pending().count(sym("B")), 1u);
  (void)w.set_position(Units{sym("A"), 0.0});
  f = w.update(sym("B"), flat_bar(20));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].symbol, sym("B"));
  EXPECT_EQ(w.position(sym("B")).units, 0.0);
  ASSERT_EQ(w.pending().size(), 1u);
  EXPECT_EQ(w.pending().count(sym("A")), 1u);
}

TEST(Advance, SymbolListedTwiceTradesOnItsFirstEntry) {
  PaperWallet twice = book(1000.0, {{"A", 10.0}}, {{"A", flat_bar(100)}}, {}, funding_costs());
  PaperWallet once = book(1000.0, {{"A", 10.0}}, {{"A", flat_bar(100)}}, {}, funding_costs());
  for (PaperWallet* w : {&twice, &once}) {
    (void)w->set_stop(sym("A"), 95.0, Size::position_fraction(0.5));
    (void)w->set_limit(sym("A"), Side::Sell, Size::units(2), 99.0);
    w->observe(sym("A"), atom_at(std::nullopt, 0.01));
  }
  const Candle first = candle(94, 100, 93, 96), second = candle(50, 60, 40, 55);
  EXPECT_EQ(twice.advance({{sym("A"), first}, {sym("A"), second}}), once.advance({{sym("A"), first}}));
  EXPECT_EQ(twice.snapshot_state(), once.snapshot_state());
  EXPECT_EQ(twice.carry_coverage(), (Coverage{1, 1}));
}

TEST(Advance, ProtectiveLegs) {
  struct Case {
    const char* name;
    double held;
    std::optional<double> stop, take_profit;
    Size size;
    Candle bar;
    OrderKind kind;
    double price;
    double left;
  } cases[] = {
      {"gap through the stop", 10, 95.0, std::nullopt, Size::units(10), candle(90, 91, 88, 90), OrderKind::Stop, 90, 0},
      {"take-profit at a higher open", 10, std::nullopt, 110.0, Size::units(10), candle(112, 113, 111, 112),
       OrderKind::TakeProfit, 112, 0},
      {"both reached: the stop wins", 10, 95.0, 105.0, Size::units(10), candle(100, 106, 94, 100), OrderKind::Stop, 95,
       0},
      {"stop a hair below the low", 10, 95.0 - 5e-9, std::nullopt, Size::units(10), candle(96, 97, 95, 96),
       OrderKind::Stop, 95.0 - 5e-9, 0},
      {"units beyond the position", 10, 95.0, std::nullopt, Size::units(50), candle(94, 96, 93, 94), OrderKind::Stop,
       94, 0},
      {"half the position", 10, 95.0, std::nullopt, Size::position_fraction(0.5), candle(94, 96, 93, 94),
       OrderKind::Stop, 94, 5},
      {"short stop at the high", -10, 105.0, std::nullopt, Size::units(10), candle(104, 107, 103, 106), OrderKind::Stop,
       105, 0},
      {"short take-profit", -10, std::nullopt, 95.0, Size::units(4), candle(96, 97, 94, 95), OrderKind::TakeProfit, 95,
       -6},
  };
  for (const auto& c : cases) {
    PaperWallet w = book(10000.0, {{"A", c.held}}, {{"A", flat_bar(100)}});
    if (c.stop) (void)w.set_stop(sym("A"), *c.stop, c.size);
    if (c.take_profit) (void)w.set_take_profit(sym("A"), *c.take_profit, c.size);
    Fills f = w.update(sym("A"), c.bar);
    ASSERT_EQ(f.size(), 1u) << c.name;
    EXPECT_EQ(f[0].kind, c.kind) << c.name;
    EXPECT_EQ(f[0].price, c.price) << c.name;
    EXPECT_EQ(w.position(sym("A")).units, c.left) << c.name;
  }

  // A flat symbol's legs never fire; a partial leg fires again on later bars.
  PaperWallet flat = book(1000.0, {}, {{"A", flat_bar(100)}});
  (void)flat.set_stop(sym("A"), 95.0, Size::units(1));
  EXPECT_TRUE(flat.update(sym("A"), candle(90, 99, 80, 90)).empty());
  PaperWallet half = book(1000.0, {{"A", 10.0}}, {{"A", flat_bar(100)}});
  (void)half.set_stop(sym("A"), 95.0, Size::position_fraction(0.5));
  (void)half.update(sym("A"), candle(94, 96, 93, 94));
  (void)half.update(sym("A"), candle(94, 96, 93, 94));
  EXPECT_EQ(half.position(sym("A")).units, 2.5);
}

TEST(Advance, RestingLimits) {
  // The sell limit executes first; each fills at its price or better.
  PaperWallet w = book(10000.0, {{"S", 5.0}}, {{"B", flat_bar(100)}, {"S", flat_bar(100)}});
  for (int i = 0; i < 3; ++i) (void)w.set_stop(sym("X"), 1.0, Size::units(1));  // ids 0..2
  const OrderId buy = working_id(w.set_limit(sym("B"), Side::Buy, Size::units(2), 100.0));
  for (int i = 0; i < 3; ++i) (void)w.set_stop(sym("X"), 1.0, Size::units(1));
  const OrderId sell = working_id(w.set_limit(sym("S"), Side::Sell, Size::units(0), 100.0));
  EXPECT_EQ(buy, OrderId(3));
  EXPECT_EQ(sell, OrderId(7));
  Fills f = w.advance({{sym("B"), candle(97, 99, 96, 98)}, {sym("S"), candle(103, 104, 102, 103)}});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], (Order{sym("S"), Side::Sell, 5.0, 103.0, OrderKind::Limit, sell, 0.0, 5.0}));
  EXPECT_EQ(f[1], (Order{sym("B"), Side::Buy, 2.0, 97.0, OrderKind::Limit, buy, 0.0, 2.0}));

  // A triggered limit that is refused is gone.
  PaperWallet poor = book(10.0, {}, {{"A", flat_bar(100)}});
  const OrderId lim = working_id(poor.set_limit(sym("A"), Side::Buy, Size::units(1), 100.0));
  EXPECT_TRUE(poor.update(sym("A"), flat_bar(100)).empty());
  EXPECT_TRUE(poor.limits().empty());
  EXPECT_EQ(poor.rejections().back(), (Rejection{lim, sym("A"), WalletError::InsufficientFunds, OrderKind::Limit}));

  // A value-fraction limit of a negative equity targets nothing.
  PaperSettings lev;
  lev.leverage = 5.0;
  PaperWallet neg = book(-2000.0, {{"A", 10.0}}, {{"A", flat_bar(100)}}, lev);
  (void)neg.set_limit(sym("A"), Side::Buy, Size::value_fraction(1.0), 100.0);
  Fills closed = neg.update(sym("A"), flat_bar(100));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].side, Side::Sell);
  EXPECT_EQ(neg.position(sym("A")).units, 0.0);
}

TEST(Advance, Liquidation) {
  PaperSettings s;
  s.maintenance_margin = 0.05;
  s.leverage = 20.0;
  // Gross at the low 910, equity at the low 10: 45.5 > 10.
  PaperWallet w = book(-900.0, {{"A", 10.0}}, {{"A", flat_bar(100)}, {"D", flat_bar(10)}}, s);
  (void)w.set_stop(sym("B"), 1.0, Size::units(1));
  (void)w.set_limit(sym("C"), Side::Buy, Size::units(1), 1.0);
  EXPECT_TRUE(w.set_position(Units{sym("D"), 1.0}).ok());  // queued for a symbol not in the bar
  const auto next = w.next_id();
  Fills f = w.update(sym("A"), candle(95, 96, 91, 93));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], (Order{sym("A"), Side::Sell, 10.0, 93.0, OrderKind::Liquidation, OrderId(next), 0.0, 10.0}));
  EXPECT_TRUE(w.positions().empty());
  EXPECT_TRUE(w.pending().empty());
  EXPECT_TRUE(w.protective().empty());
  EXPECT_TRUE(w.limits().empty());

  struct Case {
    const char* name;
    double funds, held;
    Candle bar;
    std::optional<double> margin;
    bool liquidated;
  } cases[] = {
      {"low 96: 60 > 48", -900, 10, candle(100, 100, 96, 98), 0.05, false},
      {"equity exactly m x gross", -900, 10, candle(100, 100, 100, 100), 0.1, false},
      {"no maintenance margin", -900, 10, candle(100, 100, 1, 2), std::nullopt, false},
      {"a short is tested at the high", 1100, -10, candle(100, 109, 99, 100), 0.1, true},
      {"flat book with negative funds", -900, 0, candle(100, 100, 1, 2), 0.5, false},
  };
  for (const auto& c : cases) {
    PaperSettings cs;
    cs.maintenance_margin = c.margin;
    cs.leverage = 10.0;
    PaperWallet x = c.held != 0.0 ? book(c.funds, {{"A", c.held}}, {{"A", flat_bar(100)}}, cs)
                                  : book(c.funds, {}, {{"A", flat_bar(100)}}, cs);
    Fills got = x.update(sym("A"), c.bar);
    EXPECT_EQ(!got.empty() && got.back().kind == OrderKind::Liquidation, c.liquidated) << c.name;
  }
}

}  // namespace

// A bar of several symbols marks them through the layout of the bar before
// it; whatever replaces the book (a restore, a reset, a clone) or changes
// the bar's symbols (their order, a new one, one listed twice) leaves every
// mark the bar's own.
TEST(Advance, WideBarsMarkEverySymbolWhateverReplacedTheBook) {
  auto bar_of = [](std::initializer_list<std::pair<const char*, double>> prices) {
    Bar bar;
    for (const auto& [name, p] : prices) bar.emplace_back(sym(name), flat_bar(p));
    return bar;
  };
  auto expect_marks = [](const PaperWallet& w, const Bar& bar) {
    for (const auto& [s, c] : bar) {
      const Candle* first = nullptr;
      for (const auto& [t, d] : bar)
        if (t == s && first == nullptr) first = &d;
      EXPECT_EQ(w.price(s), first->close) << s.text();
    }
  };
  PaperWallet w(1000.0);
  const std::vector<Bar> bars = {bar_of({{"A", 10}, {"B", 20}, {"C", 30}}), bar_of({{"A", 11}, {"B", 21}, {"C", 31}}),
                                 bar_of({{"C", 32}, {"A", 12}, {"B", 22}, {"D", 42}}),
                                 bar_of({{"A", 13}, {"A", 99}, {"B", 23}}), bar_of({{"A", 14}, {"B", 24}, {"C", 34}})};
  for (const Bar& bar : bars) {
    (void)w.advance(bar);
    expect_marks(w, bar);
  }
  EXPECT_EQ(w.price(sym("D")), 42.0);

  PaperWallet other = book(500.0, {{"B", 1.0}}, {{"A", flat_bar(1)}, {"B", flat_bar(2)}}, {});
  ASSERT_TRUE(w.restore_state(other.snapshot_state()));
  const Bar next = bar_of({{"A", 15}, {"B", 25}, {"C", 35}});
  (void)w.advance(next);
  (void)other.advance(next);
  EXPECT_EQ(w.snapshot_state(), other.snapshot_state());

  PaperWallet copy = w.clone();
  const Bar later = bar_of({{"A", 16}, {"B", 26}, {"C", 36}});
  (void)copy.advance(later);
  expect_marks(copy, later);
  expect_marks(w, next);

  w.reset();
  (void)w.advance(later);
  expect_marks(w, later);
  EXPECT_EQ(w.bars().size(), 3u);
}
