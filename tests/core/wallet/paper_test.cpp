// The paper account's construction, queries, observation, logs and
// submission.
#include <cmath>
#include <limits>

#include "market/overlay.hpp"
#include "util/stop.hpp"
#include "wallet_fixtures.hpp"

using namespace wallet_test;
using kavora::wallet::paper::year_fraction_of;

namespace {

// Queries about a symbol the account has never met must not fail: its price comes back empty
// rather than zero, its position reads 0 units and its leverage is the account's own.
TEST(PaperAccount, FreshWallet) {
  PaperWallet w(10000.0);
  EXPECT_EQ(w.equity(), 10000.0);
  EXPECT_TRUE(w.positions().empty());
  EXPECT_FALSE(w.price(sym("ANY")));
  EXPECT_EQ(w.next_id(), 0u);
  EXPECT_EQ(w.carry_coverage(), (Coverage{0, 0}));
  EXPECT_EQ(w.deployment(), 1.0);
  EXPECT_EQ(w.leverage(sym("ANY")), 1.0);
  EXPECT_TRUE(w.can_short());
  EXPECT_FALSE(w.quote_ccy());
  EXPECT_TRUE(w.data_sources().empty());
  EXPECT_TRUE(w.poll_fills().empty());
  EXPECT_EQ(w.position(sym("ANY")).units, 0.0);

  // The two settings show up in different queries. deployment() gives the leverage of 2, while
  // leverage(symbol) gives max_gross, 3, when that is set, even for a symbol with no mark.
  PaperSettings s;
  s.leverage = 2.0;
  s.max_gross = 3.0;
  PaperWallet levered(1.0, s);
  EXPECT_EQ(levered.deployment(), 2.0);
  EXPECT_EQ(levered.leverage(sym("X")), 3.0);
}

// Pins the exact wording of the constructor's errors, including how numbers are printed (0.0, inf,
// NaN), and the edges of the ranges: a maintenance margin of 1 and a margin rate of 0 are
// accepted, a maintenance margin of 0 is not.
TEST(PaperAccount, ConstructorTexts) {
  struct Case {
    const char* name;
    PaperSettings settings;
    const char* message;  // nullptr: accepted
  };
  // Starts from default settings and changes one field, so a refusal can come only from the field
  // the case names.
  auto with = [](auto edit) {
    PaperSettings s;
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"leverage 0", with([](auto& s) { s.leverage = 0.0; }), "leverage must be finite and > 0, got 0.0"},
      {"leverage inf", with([](auto& s) { s.leverage = INFINITY; }), "leverage must be finite and > 0, got inf"},
      {"max_gross -1", with([](auto& s) { s.max_gross = -1.0; }), "max_gross must be finite and > 0, got -1.0"},
      {"margin_rate -0.5", with([](auto& s) { s.margin_rate = -0.5; }),
       "margin_rate must be finite and >= 0, got -0.5"},
      {"margin_rate NaN", with([](auto& s) { s.margin_rate = kNaN; }), "margin_rate must be finite and >= 0, got NaN"},
      {"maintenance 1.5", with([](auto& s) { s.maintenance_margin = 1.5; }),
       "maintenance_margin must be finite and in (0, 1], got 1.5"},
      {"maintenance 0", with([](auto& s) { s.maintenance_margin = 0.0; }),
       "maintenance_margin must be finite and in (0, 1], got 0.0"},
      {"bar year fraction", with([](auto& s) { s.bar_year_fraction = -1.0; }),
       "bar_year_fraction must be finite and > 0, got -1.0"},
      {"maintenance 1", with([](auto& s) { s.maintenance_margin = 1.0; }), nullptr},
      {"margin_rate 0", with([](auto& s) { s.margin_rate = 0.0; }), nullptr},
      {"margin_rate -0", with([](auto& s) { s.margin_rate = -0.0; }), nullptr},
  };
  for (const auto& c : cases) {
    // A case that should be refused but is accepted fails on the null check right after
    // construction; one that throws unexpectedly fails in the handler.
    try {
      PaperWallet w(100.0, c.settings);
      EXPECT_EQ(c.message, nullptr) << c.name;
      // A margin rate of -0.0 passes the >= 0 test, so it is accepted, but it must be stored
      // without its sign.
      EXPECT_FALSE(std::signbit(w.margin_rate())) << c.name;
    } catch (const kavora::Stop& e) {
      // Has to be an ASSERT: it leaves the test before the next line would compare the text with a
      // null pointer.
      ASSERT_NE(c.message, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

// A bar's length is its seconds over a year of 31557600 s, which is 365.25 days of 86400 s. A
// month counts as 30 days, 2592000 s, whatever the calendar says.
TEST(PaperAccount, BarFrequency) {
  using kavora::market::Frequency;
  using kavora::market::FreqUnit;
  EXPECT_EQ(year_fraction_of(Frequency(FreqUnit::Day, 1)), 86400.0 / 31557600.0);
  EXPECT_EQ(year_fraction_of(Frequency(FreqUnit::Month, 1)), 2592000.0 / 31557600.0);
  EXPECT_EQ(year_fraction_of(Frequency(FreqUnit::Minute, 15)), 900.0 / 31557600.0);
  PaperSettings s;
  s.bar_frequency = Frequency(FreqUnit::Hour, 4);
  // With no explicit bar_year_fraction the wallet derives it from the frequency: 4 hours are 14400
  // s.
  EXPECT_EQ(PaperWallet(1.0, s).bar_year_fraction(), 14400.0 / 31557600.0);
}

// The equity is 100 + 2 x 10 - 1 x 30 = 90. rest_of_book leaves out the symbol asked about and
// returns the signed value of the others, then their gross value, so B's short gives -30 and 30. C
// is still listed as a position although it has no mark.
TEST(PaperAccount, EquityAndRestOfBook) {
  PaperWallet w = book(100.0, {{"A", 2.0}, {"B", -1.0}, {"C", 3.0}}, {{"A", flat_bar(10.0)}, {"B", flat_bar(30.0)}});
  EXPECT_EQ(w.equity(), 90.0);  // C has no mark and adds nothing
  EXPECT_EQ(w.rest_of_book(sym("A")), (std::pair<double, double>{-30.0, 30.0}));
  const auto listed = w.positions();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].symbol, sym("A"));
  EXPECT_EQ(w.price(sym("B")), 30.0);
}

// funds plus every position at its mark's close, summed as the account sums a book.
double equity_from_maps(const PaperWallet& w) {
  // An independent recomputation from the public maps. The checks compare with exact equality, so
  // the terms are gathered in map order and added by marked_sum rather than by a plain loop, which
  // could round differently.
  std::vector<double> terms;
  for (const auto& [s, units] : w.position_map()) {
    const auto mark = w.bars().find(s);
    terms.push_back(units * (mark == w.bars().end() ? 0.0 : mark->second.close));
  }
  return marked_sum(w.funds(), terms);
}

TEST(PaperAccount, EquityFollowsTheBook) {
  // The equity read after every kind of change to the positions and the
  // marks: none, one and two positions, a mark arriving after its position,
  // fills that open, flip and close, a restore, a clone, a move and a reset.
  PaperWallet w = book(1000.0, {{"A", 2.0}}, {});
  // Compares the equity the wallet reports with the sum rebuilt from its maps; the step text tells
  // which change broke the match.
  auto check = [&](const PaperWallet& x, const char* step) { EXPECT_EQ(x.equity(), equity_from_maps(x)) << step; };
  check(w, "one position without a mark");
  EXPECT_EQ(w.equity(), 1000.0);
  (void)w.advance({{sym("B"), flat_bar(20)}});
  check(w, "another symbol's mark");
  (void)w.advance({{sym("A"), flat_bar(10)}, {sym("B"), flat_bar(20)}});
  check(w, "its own mark, met later");
  // Only A is held, so 1000 + 2 x 10 = 1020; B's mark of 20 adds nothing.
  EXPECT_EQ(w.equity(), 1020.0);
  (void)w.set_position(Units{sym("B"), -3.0});
  (void)w.advance({{sym("A"), flat_bar(11)}, {sym("B"), flat_bar(21)}});
  check(w, "a second position");
  (void)w.set_position(Units{sym("A"), 0.0});
  (void)w.update(sym("A"), flat_bar(12));
  check(w, "back to one position");
  (void)w.set_position(Units{sym("B"), 4.0});
  (void)w.update(sym("B"), flat_bar(22));
  check(w, "the one position flipped");
  (void)w.update(sym("B"), flat_bar(25));
  check(w, "the one position marked again");

  PaperWallet copy = w.clone();
  (void)w.update(sym("B"), flat_bar(30));
  check(copy, "a clone, the original marked since");
  // The clone keeps its mark of 25 while the original moves to 30. Both hold 4 units of B, so they
  // differ by 4 x 5 = 20, which shows that they share no marks.
  EXPECT_EQ(copy.equity() + 4.0 * (30.0 - 25.0), w.equity());
  PaperWallet moved = std::move(copy);
  check(moved, "moved");
  (void)moved.set_position(Units{sym("B"), 0.0});
  (void)moved.update(sym("B"), flat_bar(25));
  check(moved, "flat");
  // With no position left the equity must be exactly the funds, with no remainder from the
  // position just closed.
  EXPECT_EQ(moved.equity(), moved.funds());

  // Here the restore goes from a flat book to one holding B; the next restore replaces a held
  // position with one in another symbol. In both cases an equity remembered from before the
  // restore would be wrong.
  ASSERT_TRUE(moved.restore_state(w.snapshot_state()).ok());
  check(moved, "restored");
  EXPECT_EQ(moved.equity(), w.equity());
  const PaperWallet other = book(500.0, {{"C", -1.0}}, {{"C", flat_bar(7)}});
  ASSERT_TRUE(w.restore_state(other.snapshot_state()).ok());
  check(w, "restored over one position");
  // The restored book is 500 in funds and a short of 1 at 7, hence 493. The fill that follows buys
  // 2 units at 7, which takes 14 from the funds and leaves the equity the same.
  EXPECT_EQ(w.equity(), 493.0);
  (void)w.set_position(Units{sym("C"), 1.0});
  (void)w.update(sym("C"), flat_bar(7));
  check(w, "filled after the restore");
  w.reset();
  check(w, "reset");
  // The reset returns to the starting funds that came with the restored state, 500, not to the
  // 1000 this wallet was built with.
  EXPECT_EQ(w.equity(), 500.0);
}

// All the observations on w fall within one bar, since no update or advance comes between them.
// The carry model names the overlay column to read, here "funding".
TEST(PaperAccount, Observe) {
  using namespace kavora::market;
  TradingCosts costs = costs_with(nullptr, nullptr, nullptr, std::make_unique<FundingRate>("funding"));
  PaperWallet w = PaperWallet::with_costs(100.0, std::move(costs));
  SchemaBuilder b;
  b.add_typed("funding", OverlayType::Real);
  b.add_typed("note", OverlayType::Str);
  SchemaPtr schema = std::move(b).finish();
  // Builds an atom with both columns filled in schema order. An empty time leaves the atom without
  // a timestamp, and an empty rate is a missing value in a column that exists.
  auto atom = [&](std::optional<std::int64_t> t, OverlaySlot rate) {
    Atom a = Atom::of_candle(flat_bar(1.0));
    if (t) a.time = Timestamp(*t);
    a.overlays = OverlayInfo(schema, std::vector<OverlaySlot>{rate, OverlayValue::str("x")});
    return a;
  };
  w.observe(sym("A"), atom(std::nullopt, 0.01));
  w.observe(sym("B"), atom(1000, kNaN));
  w.observe(sym("C"), atom(2000, std::nullopt));
  w.observe(sym("A"), atom(3000, 0.02));  // replaces the same bar's value
  // The bar's time is the first one seen: A's first atom has none, B brings 1000, and the later
  // 2000 and 3000 do not replace it.
  EXPECT_EQ(w.bar_time(), Timestamp(1000));
  // B's NaN and C's missing value leave no entry at all, so a symbol without a usable rate is
  // absent from the map rather than present with zero.
  EXPECT_EQ(w.carry_rates(), (SymbolMap<double>{{sym("A"), 0.02}}));

  PaperWallet plain(100.0);
  plain.observe(sym("A"), atom(5, 0.01));
  EXPECT_TRUE(plain.carry_rates().empty());  // no column to read
  Atom bare = Atom::of_candle(flat_bar(1.0));
  w.observe(sym("D"), bare);
  EXPECT_EQ(w.carry_rates().count(sym("D")), 0u);
}

// Every refused request here takes an id and adds an entry, so the entries carry ids 0, 1, 2 and
// so on. The log may run past its retention for a while: three entries stay whole, the fourth
// brings it down to two.
TEST(PaperAccount, RejectionLogRetention) {
  PaperSettings s;
  s.retention = 2;
  PaperWallet w(100.0, s);
  EXPECT_FALSE(w.rejections_untaken());
  for (int i = 0; i < 3; ++i) (void)w.set_position(Units{sym("A"), 1.0});  // NoPrice
  EXPECT_TRUE(w.rejections_untaken());
  EXPECT_EQ(w.take_rejections().size(), 3u);
  EXPECT_FALSE(w.rejections_untaken());
  (void)w.set_position(Units{sym("A"), 1.0});
  EXPECT_EQ(w.rejections().size(), 2u);  // four entries cut to the newest two
  // The cut drops ids 0 and 1, both already taken, so the taken count must fall from 3 to 1. Left
  // at 3 it would point past the end of the log and id 3 would never be handed out.
  EXPECT_EQ(w.rejections_taken(), 1u);
  EXPECT_TRUE(w.rejections_untaken());
  (void)w.set_position(Units{sym("A"), 1.0});
  EXPECT_EQ(w.rejections().size(), 3u);
  auto taken = w.take_rejections();
  // The log holds ids 2, 3 and 4 with the first one taken, so the reader gets 3 and 4, none twice
  // and none lost.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].id, OrderId(3));
  EXPECT_EQ(taken[1].id, OrderId(4));
  EXPECT_FALSE(w.rejections_untaken());

  (void)w.set_position(Units{sym("A"), 1.0});
  EXPECT_TRUE(w.rejections_untaken());
  // Lowering the retention trims the log at once, without waiting for the next entry, and the
  // taken count has to drop to 0 with it.
  w.set_retention(0);  // the untaken entry cut too
  EXPECT_TRUE(w.rejections().empty());
  EXPECT_EQ(w.rejections_taken(), 0u);
  EXPECT_FALSE(w.rejections_untaken());
  (void)w.set_position(Units{sym("A"), 1.0});  // logged and cut at once
  EXPECT_FALSE(w.rejections_untaken());
  EXPECT_TRUE(w.take_rejections().empty());
}

// A reset clears the funds, ids, logs, positions and marks, but the last bar time and the carry
// coverage outlive it.
TEST(PaperAccount, Reset) {
  PaperSettings s;
  s.bar_year_fraction = 0.5;
  PaperWallet w(1000.0, s, costs_with(nullptr, nullptr, nullptr, std::make_unique<FundingRate>("f")));
  w.observe(sym("A"), [] {
    kavora::market::Atom a = kavora::market::Atom::of_candle(flat_bar(10.0));
    a.time = kavora::time::Timestamp(500);
    return a;
  }());
  (void)w.update(sym("A"), flat_bar(10.0));
  (void)w.set_position(Units{sym("A"), 5.0});
  (void)w.update(sym("A"), flat_bar(10.0));
  (void)w.update(sym("A"), flat_bar(10.0));    // carry wanted, no rate
  (void)w.set_position(Units{sym("B"), 1.0});  // refused: NoPrice
  // Confirms that the order really filled; otherwise the empty positions after the reset would
  // prove nothing.
  ASSERT_EQ(w.position(sym("A")).units, 5.0);
  w.reset();
  EXPECT_EQ(w.funds(), 1000.0);
  EXPECT_EQ(w.next_id(), 0u);
  EXPECT_TRUE(w.fills().empty());
  EXPECT_TRUE(w.rejections().empty());
  EXPECT_TRUE(w.positions().empty());
  EXPECT_TRUE(w.bars().empty());
  EXPECT_EQ(w.last_bar_time(), kavora::time::Timestamp(500));
  // One bar wanted carry and none had a rate, because the observed atom has no overlays.
  EXPECT_EQ(w.carry_coverage(), (Coverage{1, 0}));
}

// ---- submission

TEST(Submission, TargetsAndSizes) {
  // At a price of 100, funds of 400 pay for 4 units. Leverage 2 raises the gross cap to 800, so 5
  // units pass and 9, worth 900, break the cap. An unlevered buy of 5 is reported as lacking
  // funds, while a sale of 5 meets no funds test and is stopped by the cap.
  struct Case {
    const char* name;
    double funds;
    double leverage;
    Side side;
    Size size;
    std::optional<WalletError> refusal;
  } cases[] = {
      {"buy 5 on 400", 400.0, 1.0, Side::Buy, Size::units(5), WalletError::InsufficientFunds},
      {"buy 4 on 400", 400.0, 1.0, Side::Buy, Size::units(4), std::nullopt},
      {"levered buy 5", 400.0, 2.0, Side::Buy, Size::units(5), std::nullopt},
      {"levered buy 9", 400.0, 2.0, Side::Buy, Size::units(9), WalletError::GrossLimit},
      {"funds fraction without cash", 0.0, 1.0, Side::Buy, Size::funds_fraction(5.0), std::nullopt},
      {"NaN size", 400.0, 1.0, Side::Buy, Size::value_fraction(kNaN), WalletError::NotFinite},
      {"sell short unlevered", 400.0, 1.0, Side::Sell, Size::units(4), std::nullopt},
      {"sell short beyond the cap", 400.0, 1.0, Side::Sell, Size::units(5), WalletError::GrossLimit},
  };
  for (const auto& c : cases) {
    PaperSettings s;
    s.leverage = c.leverage;
    PaperWallet w = book(c.funds, {}, {{"A", flat_bar(100.0)}}, s);
    auto r = w.set(sym("A"), c.side, c.size);
    // Accepted or refused, a submission uses one id, and a refusal is logged under that id.
    EXPECT_EQ(w.next_id(), 1u) << c.name;
    if (c.refusal) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.refusal) << c.name;
      ASSERT_EQ(w.rejections().size(), 1u) << c.name;
      EXPECT_EQ(w.rejections()[0], (Rejection{OrderId(0), sym("A"), *c.refusal, OrderKind::Market})) << c.name;
      EXPECT_TRUE(w.pending().empty()) << c.name;
    } else {
      EXPECT_EQ(working_id(r), OrderId(0)) << c.name;
      EXPECT_TRUE(w.rejections().empty()) << c.name;
      ASSERT_EQ(w.pending().size(), 1u) << c.name;
      // The queue keeps the side and size as asked, not a number of units, because a sized order
      // is resolved only when it fills.
      EXPECT_EQ(w.pending().at(sym("A")), kavora::wallet::paper::Pending::sized_of(c.side, c.size, OrderId(0)));
    }
  }
}

TEST(Submission, SetPositionChecks) {
  PaperWallet w(1000.0);
  auto nan_first = w.set_position(Units{sym("A"), kNaN});
  EXPECT_EQ(nan_first.error(), WalletError::NotFinite);  // the target is tested before the price
  auto unpriced = w.set_position(Units{sym("A"), 1.0});
  EXPECT_EQ(unpriced.error(), WalletError::NoPrice);
  EXPECT_EQ(w.rejections().back(), (Rejection{OrderId(1), sym("A"), WalletError::NoPrice, OrderKind::Market}));
  EXPECT_EQ(w.next_id(), 2u);
  (void)w.update(sym("Z"), candle(0, 1, 0, 0));
  // Z has a mark, but its close is 0, so the refusal is about the price itself and not a missing
  // one.
  EXPECT_EQ(w.set_position(Units{sym("Z"), 1.0}).error(), WalletError::NonPositivePrice);

  PaperWallet two = book(1000.0, {}, {{"A", flat_bar(10.0)}});
  (void)two.set_position(Units{sym("A"), 1.0});
  // A symbol holds one queued request: the second replaces the first and brings its own id.
  auto second = two.set_position(Units{sym("A"), 2.0});
  EXPECT_EQ(working_id(second), OrderId(1));
  EXPECT_EQ(two.pending().at(sym("A")), kavora::wallet::paper::Pending::target_of(2.0, OrderId(1)));

  // Covering part of a short still faces the funds test; reducing never meets the gross test.
  PaperWallet shorted = book(10.0, {{"A", -50.0}}, {{"A", flat_bar(10.0)}});
  // Buying back 10 units at 10 costs 100, and the account has 10.
  EXPECT_EQ(shorted.set_position(Units{sym("A"), -40.0}).error(), WalletError::InsufficientFunds);
  PaperWallet covered = book(1000.0, {{"A", -50.0}}, {{"A", flat_bar(10.0)}});
  EXPECT_TRUE(covered.set_position(Units{sym("A"), -40.0}).ok());
  // The equity is -500 + 100 x 10 = 500, and the 60 units left are worth 600, above an unlevered
  // cap. The order still passes because it makes the position smaller.
  PaperWallet reducing = book(-500.0, {{"A", 100.0}}, {{"A", flat_bar(10.0)}});
  EXPECT_TRUE(reducing.set_position(Units{sym("A"), 60.0}).ok());
}

TEST(Submission, LegsLimitsAndCancel) {
  // Protective legs and limits are accepted on a symbol with neither a mark nor a position. Ids
  // run on across the kinds: the stop takes 0, the refused stop 1 and the take profit 2.
  PaperWallet w(1000.0);
  (void)w.set_stop(sym("A"), 95.0, Size::units(1));
  auto nan_stop = w.set_stop(sym("A"), kNaN, Size::units(1));
  EXPECT_EQ(nan_stop.error(), WalletError::NotFinite);
  EXPECT_EQ(w.next_id(), 2u);
  // A refused stop is logged with kind Market, so the kind in the log does not tell that a leg was
  // refused.
  EXPECT_EQ(w.rejections().back(), (Rejection{OrderId(1), sym("A"), WalletError::NotFinite, OrderKind::Market}));
  EXPECT_EQ(w.protective().at(sym("A")).stop->trigger, 95.0);  // the old stop stays

  auto tp = w.set_take_profit(sym("A"), 110.0, Size::position_fraction(1.0));
  const OrderId tp_id = working_id(tp);
  EXPECT_NE(tp_id, w.protective().at(sym("A")).stop->id);
  // Id 0 is the stop. Cancelling it must leave the take profit in place; the symbol's entry goes
  // only with its last leg.
  EXPECT_TRUE(w.cancel(OrderId(0)).ok());
  ASSERT_EQ(w.protective().count(sym("A")), 1u);
  EXPECT_FALSE(w.protective().at(sym("A")).stop);
  EXPECT_TRUE(w.cancel(tp_id).ok());
  EXPECT_TRUE(w.protective().empty());

  // A limit price at or below zero is refused before an id is taken, whereas a NaN size is refused
  // after, so that rejection carries the id the counter showed here.
  const auto before = w.next_id();
  EXPECT_EQ(w.set_limit(sym("A"), Side::Buy, Size::units(1), 0.0).error(), WalletError::NonPositivePrice);
  EXPECT_EQ(w.set_limit(sym("A"), Side::Buy, Size::units(1), -5.0).error(), WalletError::NonPositivePrice);
  EXPECT_EQ(w.next_id(), before);
  const auto logged = w.rejections().size();
  EXPECT_EQ(w.set_limit(sym("A"), Side::Buy, Size::units(kNaN), 90.0).error(), WalletError::NotFinite);
  EXPECT_EQ(w.rejections().size(), logged + 1);
  EXPECT_EQ(w.rejections().back().id, OrderId(before));
  const OrderId limit_id = working_id(w.set_limit(sym("A"), Side::Buy, Size::units(1), 90.0));
  EXPECT_TRUE(w.cancel(limit_id).ok());  // limits are not cancelled by id
  EXPECT_EQ(w.limits().count(sym("A")), 1u);
  // Cancelling something that does not exist succeeds, so callers need not check first.
  EXPECT_TRUE(w.cancel(OrderId(12345)).ok());
  EXPECT_TRUE(w.cancel_limit(sym("A")).ok());
  EXPECT_TRUE(w.limits().empty());
  EXPECT_TRUE(w.cancel_limit(sym("A")).ok());
  EXPECT_TRUE(w.cancel_protective(sym("NONE")).ok());

  // cancel by id drops a queued request first.
  PaperWallet q = book(1000.0, {}, {{"A", flat_bar(10.0)}});
  const OrderId queued = working_id(q.set_position(Units{sym("A"), 1.0}));
  EXPECT_TRUE(q.cancel(queued).ok());
  EXPECT_TRUE(q.pending().empty());
}

// Moving funds is not an order: a refusal leaves the funds unchanged, takes no id and is not
// logged. Withdrawing exactly everything is allowed; one more than the balance is not.
TEST(Submission, AdjustFunds) {
  PaperWallet w(100.0);
  EXPECT_EQ(w.adjust_funds(-101.0).error(), WalletError::InsufficientFunds);
  EXPECT_EQ(w.funds(), 100.0);
  EXPECT_EQ(w.adjust_funds(kNaN).error(), WalletError::NotFinite);
  EXPECT_EQ(w.adjust_funds(INFINITY).error(), WalletError::NotFinite);
  EXPECT_EQ(w.funds(), 100.0);
  EXPECT_TRUE(w.rejections().empty());
  EXPECT_EQ(w.next_id(), 0u);
  EXPECT_TRUE(w.adjust_funds(-100.0).ok());
  EXPECT_EQ(w.funds(), 0.0);
  EXPECT_TRUE(w.adjust_funds(25.0).ok());
  EXPECT_EQ(w.funds(), 25.0);
}

}  // namespace
