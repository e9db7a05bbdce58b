// The strategy's shadow account: fills, marks, trades, state and the reading node.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driven.hpp"
#include "shadow/book.hpp"

namespace kavora::shadow {
namespace {

using testing::js;
using wallet::Side;
using Opt = std::optional<double>;

using testing::A;
using testing::at;
const Symbol B("B");
Opt read(const Book& b, BookProjection p) { return b.read(p); }

TEST(Book, FreshBookAndFirstReturns) {
  Book b(1000.0);
  BookState s = b.state();
  EXPECT_EQ(s.equity, 1000.0);
  EXPECT_EQ(s.equity_peak, 1000.0);
  EXPECT_EQ(s.cash, 1000.0);
  EXPECT_EQ(read(b, BookProjection::Drawdown), Opt(0.0));
  for (auto p : {BookProjection::ReturnPerBar, BookProjection::TradePnl, BookProjection::TradeReturn})
    EXPECT_EQ(read(b, p), std::nullopt);
  b.apply_fill(A, Side::Buy, 10.0, 100.0);
  b.update_one(A, at(100.0));
  EXPECT_EQ(read(b, BookProjection::ReturnPerBar), std::nullopt);  // the first mark
  b.update_one(A, at(101.0));
  EXPECT_EQ(read(b, BookProjection::ReturnPerBar), Opt((1010.0 - 1000.0) / 1000.0));
  for (double bad : {0.0, -1.0, testing::kNaN})
    EXPECT_EQ(testing::stop_message([&] { Book x(bad); }), "initial_equity must be strictly positive");
}

TEST(Book, RoundTripTradeIsPublishedForOneMark) {
  Book b(1000.0);
  b.update_one(A, at(100.0));
  b.apply_fill(A, Side::Buy, 10.0, 100.0);
  BookState s = b.state();
  EXPECT_EQ(s.cash, 0.0);
  EXPECT_EQ(s.legs.at(A).units, 10.0);
  EXPECT_EQ(s.legs.at(A).entry_price, Opt(100.0));
  EXPECT_EQ(s.trade_open_equity, Opt(1000.0));
  EXPECT_EQ(s.equity, 1000.0);  // not until the next mark
  b.update_one(A, at(105.0));
  EXPECT_EQ(b.state().equity, 1050.0);

  b.apply_fill(A, Side::Sell, 10.0, 110.0);
  s = b.state();
  EXPECT_EQ(s.legs.at(A).units, 0.0);
  EXPECT_EQ(s.legs.at(A).entry_price, std::nullopt);
  ASSERT_TRUE(s.pending_trade_close.has_value());
  EXPECT_EQ(*s.pending_trade_close, (TradeClose{100.0, 100.0 / 1000.0}));
  EXPECT_EQ(read(b, BookProjection::TradePnl), std::nullopt);
  b.update_one(A, at(110.0));
  EXPECT_EQ(read(b, BookProjection::TradePnl), Opt(100.0));
  EXPECT_EQ(read(b, BookProjection::TradeReturn), Opt(0.1));
  b.update_one(A, at(110.0));
  EXPECT_EQ(read(b, BookProjection::TradePnl), std::nullopt);
}

TEST(Book, PartialSaleFlipAndTwoLegs) {
  {  // a partial sale realises nothing; the close realises against the opening price
    Book b(1000.0);
    b.apply_fill(A, Side::Buy, 10.0, 100.0);
    b.apply_fill(A, Side::Sell, 6.0, 120.0);
    EXPECT_EQ(b.state().trade_pnl_accum, 0.0);
    EXPECT_EQ(b.state().legs.at(A).entry_price, Opt(100.0));
    b.apply_fill(A, Side::Sell, 4.0, 130.0);
    EXPECT_EQ(b.state().pending_trade_close->pnl, 4.0 * 30.0);
  }
  {  // a flip closes the trade and opens the next at the last marked equity
    Book b(1000.0);
    b.apply_fill(A, Side::Buy, 10.0, 100.0);
    b.update_one(A, at(95.0));
    b.apply_fill(A, Side::Sell, 25.0, 90.0);
    BookState s = b.state();
    EXPECT_EQ(s.pending_trade_close->pnl, 10.0 * (90.0 - 100.0));
    EXPECT_EQ(s.trade_open_equity, Opt(950.0));
    EXPECT_EQ(s.legs.at(A).entry_price, Opt(90.0));
    EXPECT_EQ(s.legs.at(A).units, -15.0);
  }
  {  // a flip of a tiny leg: both sides open beyond 1e-8 is a flip
    Book b(1000.0);
    b.apply_fill(A, Side::Buy, 0.00005, 100.0);
    b.apply_fill(A, Side::Sell, 0.0001, 110.0);
    BookState s = b.state();
    ASSERT_TRUE(s.pending_trade_close.has_value());
    EXPECT_DOUBLE_EQ(s.pending_trade_close->pnl, 0.00005 * 10.0);
    EXPECT_EQ(s.legs.at(A).entry_price, Opt(110.0));
    EXPECT_TRUE(s.trade_open_equity.has_value());
  }
  {  // two legs: the trade closes when both are flat, with the sum of both
    Book b(1000.0);
    b.apply_fill(A, Side::Buy, 1.0, 10.0);
    b.apply_fill(B, Side::Sell, 1.0, 20.0);
    b.apply_fill(A, Side::Sell, 1.0, 12.0);
    EXPECT_FALSE(b.state().pending_trade_close.has_value());
    b.apply_fill(B, Side::Buy, 1.0, 15.0);
    EXPECT_EQ(b.state().pending_trade_close->pnl, 2.0 + 5.0);
  }
  {  // two closes between marks: the later one is published
    Book b(1000.0);
    b.apply_fill(A, Side::Buy, 1.0, 10.0);
    b.apply_fill(A, Side::Sell, 1.0, 11.0);
    b.apply_fill(A, Side::Buy, 1.0, 10.0);
    b.apply_fill(A, Side::Sell, 1.0, 13.0);
    b.update({});
    EXPECT_EQ(read(b, BookProjection::TradePnl), Opt(3.0));
  }
}

// Forty legs (past the inline space of the marked sum) met and marked in two
// orders: the same state, the same text, the same equity to the bit; and
// a book restored with two open legs closes its trade on the fill that makes
// it flat, as the book it was saved from does.
TEST(Book, ManyLegsInAnyOrderAndOpenLegsAfterRestore) {
  std::vector<Symbol> syms;
  for (int i = 0; i < 40; ++i) syms.emplace_back("L" + std::to_string(i));
  const auto run = [&](bool reversed) {
    Book b(1000.0);
    std::vector<std::pair<Symbol, market::Candle>> bar;
    for (int k = 0; k < 40; ++k) {
      const int i = reversed ? 39 - k : k;
      bar.emplace_back(syms[i], at(10.5 + i * 1.0001));
    }
    b.update(bar);                // the legs are met in the bar's order
    for (int i = 0; i < 40; ++i)  // cash is booked fill by fill: one order for both
      b.apply_fill(syms[i], i % 3 == 0 ? Side::Sell : Side::Buy, 0.1 * (i + 1), 10.0 + i);
    b.update(bar);
    return b;
  };
  const Book forward = run(false), backward = run(true);
  EXPECT_EQ(forward.state(), backward.state());
  EXPECT_EQ(json::compact(forward.snapshot_state()), json::compact(backward.snapshot_state()));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*read(forward, BookProjection::Equity)),
            std::bit_cast<std::uint64_t>(*read(backward, BookProjection::Equity)));
  EXPECT_EQ(forward.owned_positions(), backward.owned_positions());

  Book live(1000.0);
  live.apply_fill(A, Side::Buy, 2.0, 10.0);
  live.apply_fill(B, Side::Sell, 1.0, 20.0);
  live.update_one(A, at(11.0));
  Book resumed(1.0);
  ASSERT_TRUE(resumed.restore_state(live.snapshot_state()).ok());
  for (Book* b : {&live, &resumed}) {
    b->apply_fill(A, Side::Sell, 2.0, 12.0);
    EXPECT_FALSE(b->state().pending_trade_close.has_value());  // B is still open
    b->apply_fill(B, Side::Buy, 1.0, 18.0);
    ASSERT_TRUE(b->state().pending_trade_close.has_value());
    EXPECT_EQ(b->state().pending_trade_close->pnl, 4.0 + 2.0);
    EXPECT_FALSE(b->state().trade_open_equity.has_value());
    b->apply_fill(A, Side::Buy, 1.0, 12.0);                // flat again: the next fill opens a trade
    EXPECT_EQ(b->state().trade_open_equity, Opt(1022.0));  // the last marked equity
  }
  EXPECT_EQ(live.state(), resumed.state());
}

TEST(Book, DegenerateEquitiesAndUnmarkedLegs) {
  {
    Book b(1e-9);
    b.apply_fill(A, Side::Buy, 1.0, 1.0);
    b.apply_fill(A, Side::Sell, 1.0, 2.0);
    EXPECT_EQ(b.state().pending_trade_close->return_ratio, 0.0);
  }
  {
    Book b(10.0);
    b.update_one(A, at(1.0));
    b.apply_fill(A, Side::Buy, 10.0, 1.0);  // cash 0
    b.update_one(A, at(0.0));               // equity 0
    b.update_one(A, at(1.0));
    EXPECT_EQ(read(b, BookProjection::ReturnPerBar), std::nullopt);
  }
  {
    Book b(100.0);
    b.apply_fill(B, Side::Buy, 2.0, 10.0);
    b.update_one(A, at(5.0));
    EXPECT_EQ(b.state().equity, 80.0);  // B never marked
    const std::array<std::pair<Symbol, Candle>, 1> bars{{{B, at(11.0)}}};
    b.update(bars);
    EXPECT_EQ(b.state().equity, 102.0);
    b.update({});  // still remarks from the marked legs
    EXPECT_EQ(b.state().equity, 102.0);
  }
}

// Equity is cash plus the marked legs' values summed in total order, bar
// after bar while the legs' order changes a little or a lot, legs go flat
// and open again, a state is restored (the book keeps no order of its own
// in it) and a close is NaN; and a -0.0 cash over flat legs only is +0.0.
TEST(Book, EquityIsTheSortedSumOfTheMarkedLegsOnEveryBar) {
  std::uint64_t rng = 11;
  const auto next = [&] {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return rng >> 33;
  };
  const auto sorted_sum = [](const BookState& s) {
    std::vector<double> terms;
    for (const auto& [sym, leg] : s.legs)
      if (leg.prev_close) terms.push_back(*leg.prev_close * leg.units);
    return wallet::marked_sum(s.cash, terms);
  };
  std::vector<Symbol> syms;
  for (int i = 0; i < 45; ++i) syms.emplace_back("M" + std::to_string(i));
  std::vector<double> closes(syms.size(), 50.0);
  Book b(1e6);
  for (int bar = 0; bar < 300; ++bar) {
    if (bar == 150) {
      Book resumed(1.0);
      ASSERT_TRUE(resumed.restore_state(b.snapshot_state()).ok());
      b = resumed;
    }
    std::vector<std::pair<Symbol, Candle>> candles;
    for (std::size_t i = 0; i < syms.size(); ++i) {
      if (next() % 9 == 0) continue;  // not on this bar
      const bool jump = bar % 50 == 7;
      closes[i] *=
          jump ? 0.2 + static_cast<double>(next() % 100) / 25.0 : 0.99 + static_cast<double>(next() % 21) / 1000.0;
      candles.emplace_back(syms[i], at(bar == 200 && i == 3 ? testing::kNaN : closes[i]));
    }
    b.update(candles);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(b.state().equity), std::bit_cast<std::uint64_t>(sorted_sum(b.state())))
        << "bar " << bar;
    for (int f = 0; f < 4; ++f) {
      const Symbol& sym = syms[next() % syms.size()];
      const double held = b.state().legs.contains(sym) ? b.state().legs.at(sym).units : 0.0;
      if (held != 0.0 && next() % 2 == 0) {
        b.apply_fill(sym, held > 0.0 ? Side::Sell : Side::Buy, std::fabs(held), 50.0);  // flat again
      } else {
        b.apply_fill(sym, next() % 2 == 0 ? Side::Buy : Side::Sell, 1.0 + static_cast<double>(next() % 50), 50.0);
      }
    }
  }
  BookState s = BookState::fresh(1.0);
  s.cash = -0.0;
  s.legs[A] = LegState{.units = 0.0, .prev_close = 2.0, .entry_price = std::nullopt};
  s.legs[B] = LegState{.units = -0.0, .prev_close = 3.0, .entry_price = std::nullopt};
  s.remark();
  EXPECT_EQ(std::bit_cast<std::uint64_t>(s.equity), std::bit_cast<std::uint64_t>(sorted_sum(s)));
  EXPECT_FALSE(std::signbit(s.equity));
}

TEST(Book, OwnedPositionsSkipFlatLegsInTextOrder) {
  Book b(100.0);
  const Symbol ab("AB");
  b.apply_fill(ab, Side::Buy, 1.0, 1.0);
  b.apply_fill(A, Side::Sell, 2.0, 1.0);
  b.apply_fill(B, Side::Buy, 1.0, 1.0);
  b.apply_fill(B, Side::Sell, 1.0, 1.0);
  auto owned = b.owned_positions();
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[0].symbol.text(), "A");
  EXPECT_EQ(owned[0].units, -2.0);
  EXPECT_EQ(owned[1].symbol.text(), "AB");
}

TEST(Book, StateRoundTripsEveryFloat) {
  Book b(100.0);
  b.apply_fill(A, Side::Buy, 1.0, 10.0);
  b.update_one(A, at(12.0));
  b.apply_fill(A, Side::Sell, 1.0, 13.0);
  b.apply_fill(B, Side::Buy, 1.0, testing::kNaN);  // NaN flows into cash
  b.update_one(A, at(13.0));
  Json saved = b.snapshot_state();
  const std::string text = json::compact(saved);
  EXPECT_EQ(text.substr(0, 17), "{\"active_return\":");
  Book r(1.0);
  ASSERT_TRUE(r.restore_state(*json::parse(text)).ok());
  const BookState y = r.state();
  EXPECT_TRUE(std::isnan(y.cash) && std::isnan(y.equity) && std::isnan(*y.legs.at(B).entry_price));
  EXPECT_EQ(json::compact(r.snapshot_state()), text);
  EXPECT_EQ(y.active_trade_close, b.state().active_trade_close);
  EXPECT_FALSE(y.first_update);
  r.reset();
  EXPECT_EQ(r.state(), BookState::fresh(100.0));  // the restored initial equity

  // Null in a required float reads as NaN.
  Json missing_cash = saved;
  missing_cash["cash"] = nullptr;
  missing_cash.erase("non_finite");
  ASSERT_TRUE(r.restore_state(missing_cash).ok());
  EXPECT_TRUE(std::isnan(r.state().cash));

  missing_cash.erase("cash");
  const BookState before = r.state();
  auto e = r.restore_state(missing_cash);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "book: missing field `cash`");
  EXPECT_EQ(r.state().legs.size(), before.legs.size());
  auto t = r.restore_state(js("[1]"));
  EXPECT_EQ(t.error(), "book: invalid length 1, expected struct BookState with 11 elements");
}

TEST(Book, FieldsAndPoison) {
  Book b(100.0);
  auto eq = runtime::erase(b.equity());
  auto ret = runtime::erase(b.return_per_bar());
  EXPECT_EQ(ret.warm_up_bars(), 2u);
  EXPECT_EQ(eq.warm_up_bars(), 0u);
  std::vector<Snapshot> in(4);
  std::vector<std::optional<double>> out(3);
  eq.update_slice(in, out);
  for (const auto& o : out) EXPECT_EQ(o, Opt(100.0));
  std::vector<double> flat(4);
  ret.update_slice_flat(in, flat);
  for (double f : flat) EXPECT_TRUE(std::isnan(f));

  try {
    b.cell().with([](BookState&) -> int { throw Stop("boom"); }, kBookPoisoned);
  } catch (const Stop&) {
  }
  EXPECT_EQ(testing::stop_message([&] { eq.update(Snapshot{}); }), "Book lock poisoned");
  EXPECT_EQ(testing::stop_message([&] { b.apply_fill(A, Side::Buy, 1, 1); }), "Book lock poisoned");
}

// The per-bar mark and a fill on a book alone (its lock skipped) and on one
// shared with a field (locked): the same state, and the same stop once the
// cell is poisoned.
TEST(Book, AloneOrSharedMarksAlikeAndStopsWhenPoisoned) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "alone");
    Book b(100.0);
    std::optional<BookField<Snapshot>> eq;
    if (shared) eq.emplace(b.equity());
    b.apply_fill(A, Side::Buy, 2.0, 10.0);
    b.update_one(A, at(12.0));
    EXPECT_EQ(b.state().equity, 104.0);
    EXPECT_EQ(b.state().equity_peak, 104.0);
    b.update_one(A, at(11.0));
    EXPECT_EQ(b.state().active_return, Opt((102.0 - 104.0) / 104.0));
    try {
      b.cell().with([](BookState&) -> int { throw Stop("boom"); }, kBookPoisoned);
    } catch (const Stop&) {
    }
    EXPECT_EQ(testing::stop_message([&] { b.update_one(A, at(13.0)); }), "Book lock poisoned");
    EXPECT_EQ(testing::stop_message([&] { b.apply_fill(A, Side::Sell, 1, 1); }), "Book lock poisoned");
  }
}

TEST(Book, SharedMarkWaitsForTheLock) {
  Book b(100.0);
  const auto eq = b.equity();  // a second handle: the mark must lock
  std::atomic<bool> holding{false}, release{false}, done{false};
  std::thread holder([&] {
    b.cell().with(
        [&](BookState& s) {
          holding = true;
          while (!release) std::this_thread::yield();
          s.cash = 200.0;
        },
        kBookPoisoned);
  });
  while (!holding) std::this_thread::yield();
  std::thread marker([&] {
    b.update_one(A, at(1.0));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  release = true;
  holder.join();
  marker.join();
  EXPECT_EQ(eq.value(), Opt(200.0));  // marked after the holder's change
}

TEST(Book, FieldsPassTheNodeHarness) {
  for (int p = 0; p < 6; ++p) {
    const auto proj = static_cast<BookProjection>(p);
    testing::check_node(
        [proj] {
          return testing::Driven<BookField<Snapshot>>(
              [proj](const Book& book, const Position&) { return BookField<Snapshot>(book, proj); });
        },
        testing::trading_steps(60), {.check_first_value = false});
  }
}

}  // namespace
}  // namespace kavora::shadow
