/*
 * Turns fills and closing prices into cash, per-symbol legs, equity and the results of closed
 * trades. A fill changes cash and units at once but leaves equity alone; a bar then stores the new
 * closes, and remark adds cash and the marked legs into the new equity. BookState does the
 * arithmetic, while Book reaches one state through a shared cell. Trades belong to the whole book:
 * one runs from the first leg opened until no leg is open, or until a leg flips. The state also
 * has a JSON form, from which the count of open legs is rebuilt.
 */
#include "shadow/book.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "shadow/float_fields.hpp"
#include "util/stop.hpp"
#include "wallet/types.hpp"

namespace kavora::shadow {

const std::string kBookPoisoned = "Book lock poisoned";

namespace {

// Units within kFlat of zero count as flat, so rounding left over from offsetting fills does not
// keep a leg open.
bool open_units(double units) noexcept { return std::fabs(units) > kFlat; }

bool open_leg(const LegState& l) noexcept { return open_units(l.units); }

// ---- JSON forms

Json trade_close_json(const std::optional<TradeClose>& t) {
  if (!t) return Json(nullptr);
  Json j = Json::object();
  FloatWriter w(j);
  w.put("pnl", t->pnl);
  w.put("return_ratio", t->return_ratio);
  w.finish();
  return j;
}

Json leg_json(const LegState& l) {
  Json j = Json::object();
  FloatWriter w(j);
  w.put("units", l.units);
  w.put("prev_close", l.prev_close);
  w.put("entry_price", l.entry_price);
  w.finish();
  return j;
}

// The read callbacks get a field's position in these tables and choose the target by it, so
// reordering a table means changing the matching slots, comparisons or switch cases.
constexpr json::FieldSpec kTradeFields[] = {{"pnl", true}, {"return_ratio", true}};
constexpr json::FieldSpec kLegFields[] = {{"units", true}, {"prev_close", false}, {"entry_price", false}};
constexpr json::FieldSpec kBookFields[] = {{"initial_equity", true},
                                           {"cash", true},
                                           {"legs", true},
                                           {"equity", true},
                                           {"equity_peak", true},
                                           {"trade_open_equity", false},
                                           {"active_return", false},
                                           {"first_update", true},
                                           {"trade_pnl_accum", true},
                                           {"pending_trade_close", false},
                                           {"active_trade_close", false}};

// The enclosing object, passed along with each value and key so that the float readers can look
// beyond the value itself.
const Json* record_of(const Json& j) { return j.is_object() ? &j : nullptr; }

// Null means no closed trade, matching what trade_close_json writes for an empty optional.
Result<std::optional<TradeClose>> read_trade_close(const Json& j) {
  if (j.is_null()) return std::optional<TradeClose>{};
  TradeClose t;
  double* slots[] = {&t.pnl, &t.return_ratio};
  KAVORA_TRY(json::read_record(j, "TradeClose", kTradeFields, [&](std::size_t i, const Json& v) -> Status {
    auto r = read_float(v, record_of(j), kTradeFields[i].name);
    if (!r) return fail(std::move(r).error());
    *slots[i] = *r;
    return {};
  }));
  return std::optional<TradeClose>(t);
}

Result<LegState> read_leg(const Json& j) {
  LegState l;
  KAVORA_TRY(json::read_record(j, "LegState", kLegFields, [&](std::size_t i, const Json& v) -> Status {
    if (i == 0) {
      auto r = read_float(v, record_of(j), "units");
      if (!r) return fail(std::move(r).error());
      l.units = *r;
      return {};
    }
    // An absent close or entry price has to stay distinct from 0: a leg without a close is left
    // out of equity, and one without an entry price realizes no profit.
    auto r = read_opt_float(v, record_of(j), kLegFields[i].name);
    if (!r) return fail(std::move(r).error());
    (i == 1 ? l.prev_close : l.entry_price) = *r;
    return {};
  }));
  return l;
}

Result<market::SymbolTable<LegState>> read_legs(const Json& j) {
  if (!j.is_object()) return fail(json::invalid_type(j, "a map"));
  market::SymbolTable<LegState> legs;
  legs.reserve(j.size());
  for (const auto& [key, value] : j.items()) {
    auto l = read_leg(value);
    if (!l) return fail(std::move(l).error());
    legs.try_emplace(Symbol(key), *l);
  }
  return legs;
}

}  // namespace

// ---- BookState

BookState BookState::fresh(double initial_equity) {
  BookState s;
  // The peak starts at the initial equity, not at zero, so the first bar already has a drawdown to
  // measure against.
  s.initial_equity = s.cash = s.equity = s.equity_peak = initial_equity;
  return s;
}

// Books a fill and, where it opens, closes or flips a leg, the profit and the trade limits that
// follow. Example: long 10 from 100, sell 15 at 110. Cash rises by 1650, units become -5, the old
// side realizes 10 * (110 - 100) = 100, and the new short starts from an entry price of 110.
void BookState::apply_fill(const Symbol& symbol, wallet::Side side, double units, double price) {
  const double signed_units = side == wallet::Side::Buy ? units : -units;
  cash = cash - signed_units * price;
  // Taken before the count is updated below; comparing it with open_after shows whether this fill
  // opened the book or emptied it.
  const bool open_before = open_legs > 0;
  LegState& leg = legs[symbol];
  const double old = leg.units;
  const double next = old + signed_units;
  leg.units = next;
  // A fill touches one leg, so the count moves by at most one, and only when that leg crosses the
  // flat band. Keeping it current avoids scanning the legs on each fill.
  if (open_units(old) != open_units(next)) open_legs = open_units(next) ? open_legs + 1 : open_legs - 1;
  const bool flat_before = std::fabs(old) <= kFlat;
  const bool flat_after = std::fabs(next) <= kFlat;
  // A flip: both sides open beyond the flat band, on opposite sides.
  const bool flipped = !flat_before && !flat_after && ((old < 0.0) != (next < 0.0));
  if (flat_before && !flat_after) {
    leg.entry_price = price;
  } else if (flipped) {
    if (leg.entry_price) trade_pnl_accum += old * (price - *leg.entry_price);
    leg.entry_price = price;
  } else if (flat_after && !flat_before) {
    // old is signed, so shorts need no case of their own: -4 units from 50 closed at 45 give -4 *
    // (45 - 50) = 20.
    if (leg.entry_price) trade_pnl_accum += old * (price - *leg.entry_price);
    leg.entry_price.reset();
  }
  const bool open_after = open_legs > 0;
  // Ends the running trade, if there is one, with the profit of its legs so far and clears both
  // for the next. A trade that gained 100 on an opening equity of 1000 returns 0.1; an opening
  // equity within kFlat of zero gives 0 instead of a division.
  const auto close_trade = [&] {
    if (!trade_open_equity) return;
    const double open_eq = *trade_open_equity;
    pending_trade_close = TradeClose{trade_pnl_accum, std::fabs(open_eq) > kFlat ? trade_pnl_accum / open_eq : 0.0};
    trade_pnl_accum = 0.0;
    trade_open_equity.reset();
  };
  // A flip leaves the leg open, so the open-leg count cannot show that a trade ended. It is tested
  // first, and the old trade is closed before the new opening equity is stored, because
  // close_trade reads and then clears that field.
  if (flipped) {
    close_trade();
    trade_open_equity = equity;
  } else if (open_before && !open_after) {
    // Closing one leg while another is still open only adds to trade_pnl_accum; the trade ends
    // here, with the last one.
    close_trade();
  } else if (!open_before && open_after) {
    // This is the equity of the last mark, since fills do not recompute it.
    trade_open_equity = equity;
  }
}

void BookState::mark(const Symbol& symbol, double close) {
  // A one-leg book (one symbol traded) holds the symbol in its first slot.
  if (legs.size() == 1 && legs.entry(0).first == symbol) {
    legs.entry(0).second.prev_close = close;
    return;
  }
  legs[symbol].prev_close = close;
}

// slot is a guess, usually the place the symbol had on the last bar. It is used only if it is in
// range and still holds this symbol; otherwise the symbol is looked up, or added, and the right
// slot is returned for the caller to keep.
std::uint32_t BookState::mark_at(std::uint32_t slot, const Symbol& symbol, double close) {
  if (slot >= legs.size() || !(legs.entry(slot).first == symbol)) slot = legs.try_emplace(symbol).first;
  legs.entry(slot).second.prev_close = close;
  return slot;
}

void BookState::remark() {
  // Cash plus the marked legs' values added left to right in the IEEE
  // total order of the values, less the zeros of the flat legs: in that
  // order they sit between the negative and the positive terms, where
  // adding -0.0 changes nothing and adding +0.0 only turns a -0.0 sum into
  // +0.0 (a sum that no positive term follows, since those never give
  // -0.0). Equal keys are equal bits, so any correct sort adds the same
  // sequence.
  SumOrder& o = sum_order;
  const std::size_t n = legs.size();
  o.terms.resize(n);
  o.summed.resize(n);
  bool positive_zero = false;
  std::size_t count = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    const LegState& leg = legs.entry(k).second;
    // A leg with no close yet gives 0 here and is not summed, nor does it count as a positive zero
    // below.
    const double term = leg.prev_close.value_or(0.0) * leg.units;
    const bool summed = leg.prev_close && term != 0.0;
    // Remembers that a marked leg gave +0.0. Such terms are skipped in the sum, and their one
    // possible effect is applied at the end.
    positive_zero |= leg.prev_close && !summed && !std::signbit(term);
    o.terms[k] = term;
    // 1 means still to be placed in the order, 0 means not part of the sum; the next loop sets 2
    // once a slot is placed, so no leg is added twice.
    o.summed[k] = summed ? 1 : 0;
    count += summed ? 1 : 0;
  }
  // Last bar's order of the legs still summed, then the others.
  std::size_t m = 0;
  // Compacts the old order in place. Slots past the end of the table, which a replaced state can
  // leave behind, and legs no longer summed drop out.
  for (std::size_t i = 0; i < o.slots.size(); ++i) {
    const std::uint32_t k = o.slots[i];
    if (k >= n || o.summed[k] != 1) continue;
    o.summed[k] = 2;
    o.slots[m++] = k;
  }
  o.slots.resize(m);
  // Appends the legs that are new to the sum and ends as soon as all of them are placed, so a bar
  // with an unchanged set of legs scans nothing.
  for (std::uint32_t k = 0; m < count; ++k)
    if (o.summed[k] == 1) {
      o.slots.push_back(k);
      ++m;
    }
  // An insertion sort, which a nearly sorted list costs a pass; one that
  // moves too much goes to std::sort.
  const auto key = [&](std::uint32_t k) { return wallet::total_order_key(o.terms[k]); };
  // The budget grows with the list: 10 legs allow 8 * 10 + 64 = 144.
  if (!wallet::detail::settle_by_key(o.slots, 8 * m + 64, key))
    std::sort(o.slots.begin(), o.slots.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  // Cash comes first and the terms follow in sorted order. Floating-point addition depends on
  // order, so starting elsewhere could change the last bits of equity.
  double e = cash;
  for (const std::uint32_t k : o.slots) e = e + o.terms[k];
  // A sum of -0.0 becomes +0.0 if a flat leg gave +0.0, as adding that term would have done.
  mark_equity(positive_zero && e == 0.0 && std::signbit(e) ? 0.0 : e);
}

// remark comes last because it reads the closes that mark stores.
void BookState::mark_any(const Symbol& symbol, double close) {
  publish();
  mark(symbol, close);
  remark();
}

// Has to run whenever legs is replaced as a whole, because apply_fill only adjusts open_legs and
// trusts its starting value.
void BookState::count_open_legs() noexcept {
  open_legs = 0;
  for (const auto& [sym, leg] : legs) open_legs += open_leg(leg) ? 1 : 0;
}

// open_legs and the summing order are not written: the first is recounted on reading, the second
// is rebuilt by remark.
Json book_state_to_json(const BookState& s) {
  Json j = Json::object();
  FloatWriter w(j);
  w.put("initial_equity", s.initial_equity);
  w.put("cash", s.cash);
  Json legs = Json::object();
  for (const auto& [sym, leg] : s.legs) legs[sym.text()] = leg_json(leg);
  j["legs"] = std::move(legs);
  w.put("equity", s.equity);
  w.put("equity_peak", s.equity_peak);
  w.put("trade_open_equity", s.trade_open_equity);
  w.put("active_return", s.active_return);
  j["first_update"] = s.first_update;
  w.put("trade_pnl_accum", s.trade_pnl_accum);
  j["pending_trade_close"] = trade_close_json(s.pending_trade_close);
  j["active_trade_close"] = trade_close_json(s.active_trade_close);
  w.finish();
  return j;
}

Result<BookState> book_state_from_json(const Json& j) {
  BookState s;
  const Json* record = record_of(j);
  KAVORA_TRY(json::read_record(j, "BookState", kBookFields, [&](std::size_t i, const Json& v) -> Status {
    const std::string_view key = kBookFields[i].name;
    // The cases are positions in kBookFields: 2 is legs, 5 and 6 the optional floats, 7 the flag,
    // 9 and 10 the trade closes. The default takes the plain floats at 0, 1, 3, 4 and 8.
    switch (i) {
      case 2: {
        auto r = read_legs(v);
        if (!r) return fail(std::move(r).error());
        s.legs = std::move(*r);
        // Follows the assignment directly, so the count describes the loaded legs.
        s.count_open_legs();
        return {};
      }
      case 5:
      case 6: {
        auto r = read_opt_float(v, record, key);
        if (!r) return fail(std::move(r).error());
        (i == 5 ? s.trade_open_equity : s.active_return) = *r;
        return {};
      }
      case 7: {
        auto r = json::to_bool(v);
        if (!r) return fail(std::move(r).error());
        s.first_update = *r;
        return {};
      }
      case 9:
      case 10: {
        auto r = read_trade_close(v);
        if (!r) return fail(std::move(r).error());
        (i == 9 ? s.pending_trade_close : s.active_trade_close) = *r;
        return {};
      }
      default: {
        double* slot = i == 0   ? &s.initial_equity
                       : i == 1 ? &s.cash
                       : i == 3 ? &s.equity
                       : i == 4 ? &s.equity_peak
                                : &s.trade_pnl_accum;
        auto r = read_float(v, record, key);
        if (!r) return fail(std::move(r).error());
        *slot = *r;
        return {};
      }
    }
  }));
  return s;
}

// ---- Book

Book::Book(double initial_equity) {
  // Written as a negated comparison so that NaN is refused too; initial_equity <= 0.0 would let it
  // through.
  if (!(initial_equity > 0.0)) stop("initial_equity must be strictly positive");
  cell_ = std::make_shared<Cell>(BookState::fresh(initial_equity));
}

void Book::apply_fill(const Symbol& symbol, wallet::Side side, double units, double price) {
  with_owned(
      cell_, [&](BookState& s) { s.apply_fill(symbol, side, units, price); }, kBookPoisoned);
}

void Book::update(std::span<const std::pair<Symbol, market::Candle>> bars) {
  with_owned(
      cell_,
      [&](BookState& s) {
        // Publishes once and recomputes equity once, however many symbols the bar holds, so no
        // equity is taken from a half-marked bar. An empty span still does both.
        s.publish();
        for (const auto& [sym, candle] : bars) s.mark(sym, candle.close);
        s.remark();
      },
      kBookPoisoned);
}

// slots is the caller's memory of where each entry's leg was found, one element per position in
// the snapshot. While symbols keep their positions from bar to bar, mark_at confirms a slot with
// one comparison instead of a lookup.
void Book::update(const snapshot::Snapshot& bar, std::vector<std::uint32_t>& slots) {
  with_owned(
      cell_,
      [&](BookState& s) {
        // New elements start as npos, which fails mark_at's range check and forces a lookup the
        // first time.
        slots.resize(bar.size(), market::SymbolTable<LegState>::npos);
        bool marked = false;
        std::size_t i = 0;
        for (const auto& e : bar) {
          // Advances for skipped entries too, which keeps slots aligned with the snapshot's
          // positions.
          std::uint32_t& k = slots[i++];
          if (!e.symbol || !e.atom.candle) continue;
          k = s.mark_at(k, *e.symbol, e.atom.candle->close);
          marked = true;
        }
        // Publishing touches none of the marks, so it may follow them.
        if (!marked) return;
        s.publish();
        s.remark();
      },
      kBookPoisoned);
}

void Book::update_one_any(const Symbol& symbol, const market::Candle& candle) {
  with_owned(
      cell_, [&](BookState& s) { s.mark_one(symbol, candle.close); }, kBookPoisoned);
}

void Book::mark_equity(double equity) {
  with_owned(
      cell_, [&](BookState& s) { s.mark_equity(equity); }, kBookPoisoned);
}

// Reads the initial equity first because the assignment overwrites it; legs, cash, peak and trade
// results all go back to their starting values.
void Book::reset() {
  const double initial = with_owned(
      cell_, [](BookState& s) { return s.initial_equity; }, kBookPoisoned);
  BookState fresh = BookState::fresh(initial);
  with_owned(
      cell_, [&](BookState& s) { s = std::move(fresh); }, kBookPoisoned);
}

std::vector<wallet::Units> Book::owned_positions() const {
  return cell_->with(
      [](BookState& s) {
        std::vector<wallet::Units> out;
        // open_legs is exactly the number of entries pushed below, as both use the same flat band.
        out.reserve(s.open_legs);
        for (const auto& [sym, leg] : s.legs)
          if (open_leg(leg)) out.push_back(wallet::Units{sym, leg.units});
        // Sorted by symbol, so the result does not depend on the order in which legs entered the
        // table.
        std::sort(out.begin(), out.end(),
                  [](const wallet::Units& a, const wallet::Units& b) { return a.symbol < b.symbol; });
        return out;
      },
      kBookPoisoned);
}

Json Book::snapshot_state() const { return book_state_to_json(state()); }

// The document is read in full into a separate state before the cell is touched, so a failed load
// leaves the book as it was.
Status Book::restore_state(const Json& state) {
  auto r = book_state_from_json(state);
  if (!r) return fail(fmt::format("book: {}", r.error()));
  with_owned(
      cell_, [&](BookState& s) { s = std::move(*r); }, kBookPoisoned);
  return {};
}

// Returns a copy, so the caller can read or serialize it while the book moves on.
BookState Book::state() const {
  return cell_->with([](BookState& s) { return s; }, kBookPoisoned);
}

std::optional<double> Book::read(BookProjection p) const {
  return cell_->with(
      [p](BookState& s) -> std::optional<double> {
        switch (p) {
          case BookProjection::Equity: return s.equity;
          case BookProjection::EquityPeak: return s.equity_peak;
          case BookProjection::Drawdown:
            // Guards the division below. With a peak of 1000 and equity of 900 the drawdown is
            // -0.1: it is a signed ratio, 0 at the peak.
            if (std::fabs(s.equity_peak) <= kFlat) return std::nullopt;
            return (s.equity - s.equity_peak) / s.equity_peak;
          case BookProjection::ReturnPerBar: return s.active_return;
          case BookProjection::TradePnl:
            // Reads the active close, not the pending one that apply_fill writes, so a fill does
            // not change this projection by itself.
            if (!s.active_trade_close) return std::nullopt;
            return s.active_trade_close->pnl;
          case BookProjection::TradeReturn:
            if (!s.active_trade_close) return std::nullopt;
            return s.active_trade_close->return_ratio;
        }
        return std::nullopt;
      },
      kBookPoisoned);
}

}  // namespace kavora::shadow

// Instantiates the Snapshot form of the book's field node and its erased wrapper in this
// translation unit.
template class ::kavora::shadow::BookField<::kavora::snapshot::Snapshot>;
template class ::kavora::runtime::Erased<::kavora::shadow::BookField<::kavora::snapshot::Snapshot>>;
