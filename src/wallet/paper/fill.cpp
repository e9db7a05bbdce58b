// The fill primitive every position change goes through, the fitting of
// fractional orders to the account, and immediate settlement.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "util/sat.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::wallet::paper {

namespace {

// max(|a|, |b|, 1) x 1e-8, a NaN term ignored.
double gross_tolerance(double gross_after, double equity_after) noexcept {
  return max_ignore_nan(max_ignore_nan(std::fabs(gross_after), std::fabs(equity_after)), 1.0) * 1e-8;
}

double funds_tolerance(double funds) noexcept { return max_ignore_nan(std::fabs(funds), 1.0) * 1e-8; }

// What fill_at says when it fills nothing: its order only names the symbol.
FillOutcome unfilled(FillOutcome::Kind kind, const Symbol& symbol, WalletError error = WalletError::NoPrice) {
  return FillOutcome{kind, Order{symbol, Side::Buy, 0.0, 0.0, OrderKind::Market, OrderId(), 0.0, 0.0}, error};
}

}  // namespace

[[gnu::always_inline]] inline double PaperWallet::effective_price(const TradingCosts& c, const Candle& mark,
                                                                  OrderKind kind, double delta, double price,
                                                                  double* quoted_out) const {
  // Without spread and slippage models the quote is what they would give:
  // a half-spread of 0 added or taken away, and that price unchanged.
  const double half = kind == OrderKind::Limit || plain_quotes_ ? 0.0 : c.spread->half_spread(mark, price);
  const bool buy = delta > 0.0;
  const double quoted = buy ? price + half : price - half;
  if (quoted_out != nullptr) *quoted_out = quoted;
  if (plain_quotes_) return quoted;
  return c.slippage->adjust(buy ? Side::Buy : Side::Sell, mark, kind, quoted, std::fabs(delta));
}

[[gnu::always_inline]] inline double PaperWallet::commission_of(const TradingCosts& c, double delta, double effective) {
  const double fee = c.commission->commission(std::fabs(delta) * effective, std::fabs(delta));
  return fee > 0.0 ? fee : 0.0;
}

FillOutcome PaperWallet::fill_at(const Symbol& symbol, OrderKind kind, OrderId id, const FillContext& ctx,
                                 double target, double price) {
  Fills filled;
  const FillVerdict v = fill_to(symbol, kind, id, ctx, target, price, filled);
  if (v.kind != FillOutcome::Kind::Filled) return unfilled(v.kind, symbol, v.error);
  return FillOutcome{FillOutcome::Kind::Filled, std::move(filled.front()), WalletError::NoPrice};
}

void PaperWallet::drop_spent_legs(const Symbol& symbol, double current, double next) {
  const auto it = protective_.find(symbol);
  if (it == protective_.end()) return;
  const auto spent = [&](const std::optional<Leg>& leg) {
    if (!leg) return false;
    const double before = current - leg->base;
    const double after = next - leg->base;
    return std::fabs(after) <= kFlatUnits || before * after < 0.0;
  };
  Protective& p = it->second;
  if (spent(p.stop)) p.stop.reset();
  if (spent(p.take_profit)) p.take_profit.reset();
  if (!p.stop && !p.take_profit) protective_.erase(it);
}

PaperWallet::FillVerdict PaperWallet::fill_to(const Symbol& symbol, OrderKind kind, OrderId id, const FillContext& ctx,
                                              double target, double price, Fills& out) {
  auto refused = [](WalletError e) { return FillVerdict{FillOutcome::Kind::Refused, e}; };
  const double current = current_units(symbol);
  const double delta = target - current;
  if (std::fabs(delta) <= kFlatUnits) return {};
  if (!std::isfinite(delta)) return refused(WalletError::NotFinite);
  const Candle* mark_at = mark_of(symbol);
  if (mark_at == nullptr) return refused(WalletError::NoPrice);
  const Candle& mark = *mark_at;
  if (!(std::isfinite(price) && price > 0.0)) return refused(WalletError::NonPositivePrice);
  if (price < mark.low - kFlatUnits || price > mark.high + kFlatUnits) return refused(WalletError::OutsideCandle);
  const TradingCosts& c = costs_of(symbol);
  double quoted = price;
  const double effective = effective_price(c, mark, kind, delta, price, &quoted);
  if (effective <= 0.0) return refused(WalletError::NonPositivePrice);
  const double commission = commission_of(c, delta, effective);
  const double cap = gross_cap();
  if (delta > 0.0 && cap <= 1.0 && !ctx.closing) {
    if (delta * effective + commission - funds_ > funds_tolerance(funds_))
      return refused(WalletError::InsufficientFunds);
  }
  if (std::fabs(target) > std::fabs(current)) {
    const double equity_after = current * effective + funds_ + ctx.rest_net - commission;
    const double gross_after = std::fabs(target) * effective;
    if (ctx.rest_gross + gross_after - cap * equity_after > gross_tolerance(gross_after, equity_after))
      return refused(WalletError::GrossLimit);
  }
  Order order{symbol,
              delta > 0.0 ? Side::Buy : Side::Sell,
              std::fabs(delta),
              effective,
              kind,
              id,
              commission,
              max_ignore_nan(std::fabs(ctx.requested_target - current), std::fabs(delta))};
  funds_ = funds_ - (delta * effective + commission);
  if (!plain_quotes_) slippage_paid_ += std::fabs(delta) * std::fabs(effective - quoted);
  const double next = current + delta;
  if (std::fabs(next) <= kFlatUnits) {
    if (const auto it = positions_.find(symbol); it != positions_.end()) {
      held_removed(*it);
      positions_.erase(it);
    }
    if (!protective_.empty()) drop_spent_legs(symbol, current, next);
    index_solo();
  } else {
    if (positions_.size() == 1 && positions_.begin()->first == symbol) {
      positions_.begin()->second = next;  // the one position, rewritten in place
    } else if (const auto [it, added] = positions_.insert_or_assign(symbol, next); added) {
      held_added(*it);
      index_solo();
    }
    if (!protective_.empty()) drop_spent_legs(symbol, current, next);
  }
  fills_.push_back(order);
  trim();
  out.push_back(std::move(order));
  return FillVerdict{FillOutcome::Kind::Filled};
}

FitResult PaperWallet::fit_to_account(const Symbol& symbol, Side side, const FitQuote& quote, double current,
                                      double units, double rest_net, double rest_gross, bool value_sized,
                                      double base) const {
  const double sign = side == Side::Buy ? 1.0 : -1.0;
  if (units <= 0.0) return {std::nullopt, sign * units};
  const double t = sign * units;
  if (crosses_zero(current, t)) {
    const TradingCosts& c = costs_of(symbol);
    // Across zero: the closing leg is never scaled; the opening leg is
    // fitted as an entry from flat on the account the close leaves, and a
    // value-sized request is resolved on the equity left after the close.
    const double close_delta = -current;
    const double effective = effective_price(c, *quote.candle, quote.kind, close_delta, quote.price);
    // A close priced at or below zero is refused whole: the position stays.
    if (!(effective > 0.0)) return {WalletError::NonPositivePrice, current};
    const double funds_after = funds_ - (close_delta * effective + commission_of(c, close_delta, effective));
    double open = t;
    if (value_sized) {
      // The size was a share of the equity less the units counted from.
      const double apart = base * quote.price;
      const double before = current * quote.price + funds_ + rest_net - apart;
      const double after = funds_after + rest_net - apart;
      if (before > 0.0 && after > 0.0 && std::isfinite(after / before)) open = base + (t - base) * (after / before);
    }
    return fit_within(c, quote, 0.0, open, funds_after, rest_net, rest_gross, &current);
  }
  // A sale that does not grow the position meets no bound but its price:
  // fit_within cuts it at the slippage's turn alone.
  return fit_within(costs_of(symbol), quote, current, t, funds_, rest_net, rest_gross);
}

namespace {

// What a fill leaves under the account's bounds, in money: the funds less
// what a buy costs, and the gross room (the multiple of the equity after
// the fill less the gross after it); +inf where a bound does not apply. A
// NaN counts as short. `slack` is the gross test's tolerance.
struct Room {
  double funds = std::numeric_limits<double>::infinity();
  double gross = std::numeric_limits<double>::infinity();
  double slack = 0.0;
  // The part of `gross` that the units held before the fill contribute,
  // marked at the fill's price: it moves with that price, the rest of the
  // gross room falls as the fill grows.
  double marked = 0.0;
  static bool short_of(double x) noexcept { return !(x >= 0.0); }
  bool fits() const noexcept { return !short_of(funds) && !short_of(gross); }
  // The smaller of the two, NaN when either is NaN.
  double least() const noexcept {
    if (std::isnan(funds) || std::isnan(gross)) return std::numeric_limits<double>::quiet_NaN();
    return gross < funds ? gross : funds;
  }
};

// The largest x in [lo, hi] at which room(x) >= 0, given room(lo) >= 0 >
// room(hi) and a room falling along the bracket: regula falsi with the
// Illinois weighting (a room linear in x is found in one step, any other
// converges superlinearly), bisection where a step would leave the
// bracket, until the bracket is a few ulps wide. `at_hi` ends as the room
// just past the result, which says which bound binds.
template <class RoomAt>
double last_within(const RoomAt& room, double lo, double s_lo, double hi, Room& at_hi) {
  double s_hi = at_hi.least();
  if (std::isnan(s_hi)) s_hi = -std::numeric_limits<double>::infinity();
  int moved = 0;  // the end the last step moved: -1 lo, +1 hi
  for (int step = 0; step < 200 && hi - lo > hi * 1e-15; ++step) {
    double x = lo + s_lo / (s_lo - s_hi) * (hi - lo);
    if (!(x > lo && x < hi)) x = lo + (hi - lo) * 0.5;
    if (!(x > lo && x < hi)) break;
    const Room r = room(x);
    const double s = r.least();
    if (s >= 0.0) {
      if (s == 0.0) return x;
      lo = x;
      s_lo = s;
      if (moved == -1) s_hi *= 0.5;
      moved = -1;
    } else {
      hi = x;
      at_hi = r;
      s_hi = std::isnan(s) ? -std::numeric_limits<double>::infinity() : s;
      if (moved == 1) s_lo *= 0.5;
      moved = 1;
    }
  }
  return lo;
}

// The largest x in [0, hi] up to which every size leaves room(x) >= 0, for
// a room whose `marked` part rises along the bracket while the rest falls
// (room(0) > 0): on [a, hi] the room is at least its falling part plus the
// marked part at a, so the last zero of that bound ends a stretch from a
// that passes whole; the next stretch starts there, until one reaches hi
// or no longer grows. The result is the first size past which the room
// runs short, never one beyond a dip. `at_hi` ends as the room just past it.
template <class RoomAt>
double first_short(const RoomAt& room, double hi, Room& at_hi) {
  double a = 0.0;
  double marked_a = room(0.0).marked;
  for (int pass = 0; pass < 64; ++pass) {
    auto below = [&](double x) {
      Room r = room(x);
      r.gross = r.gross - r.marked + marked_a;
      return r;
    };
    const double s_a = below(a).least();
    if (!(s_a > 0.0)) break;
    Room end = below(hi);
    if (end.fits()) return hi;
    const double x = last_within(below, a, s_a, hi, end);
    at_hi = end;
    if (!(x > a)) break;
    const bool stalled = x - a <= x * 1e-15;
    a = x;
    if (stalled) break;
    marked_a = room(a).marked;
  }
  return a;
}

}  // namespace

FitResult PaperWallet::fit_within(const TradingCosts& c, const FitQuote& quote, double current, double t, double funds,
                                  double rest_net, double rest_gross, const double* held) const {
  const double cap = gross_cap();
  const double delta = t - current;
  const double sign = delta > 0.0 ? 1.0 : -1.0;
  // What nothing more is: the position as it stands, or across zero the
  // close alone.
  const FitResult unpriced{WalletError::NonPositivePrice, current};
  // fill_at's funds and gross tests of a fill from `from` to `to` on
  // `cash`, as room left; a fill of nothing is taken as the smallest one.
  auto room_at = [&](double from, double to, double cash, bool grows) {
    double move = to - from;
    if (move == 0.0) move = sign * std::numeric_limits<double>::denorm_min();
    const double effective = effective_price(c, *quote.candle, quote.kind, move, quote.price);
    if (!(effective > 0.0)) return Room{-1.0, -1.0, 0.0};
    const double commission = commission_of(c, move, effective);
    Room r;
    if (move > 0.0 && cap <= 1.0) r.funds = cash - (move * effective + commission);
    if (grows) {
      const double equity_after = from * effective + cash + rest_net - commission;
      const double gross_after = std::fabs(to) * effective;
      r.gross = cap * equity_after - rest_gross - gross_after;
      r.slack = gross_tolerance(gross_after, equity_after);
      r.marked = (cap * from - (std::fabs(to) - std::fabs(move))) * effective;
    }
    return r;
  };
  // The one fill a move of `d` toward the target makes: from the units held
  // across zero, its cost paid once and the book it leaves within the cap.
  const bool grows = std::fabs(t) > std::fabs(current);
  auto room = [&](double d) {
    const double to = current + sign * d;
    return held != nullptr ? room_at(*held, to, funds_, true) : room_at(current, to, funds, grows);
  };
  if (!std::isfinite(delta)) return {std::nullopt, t};

  // Only sizes on the part of the price curve where the fill's notional
  // grows with its size are fitted: past the turn more units bring less
  // money and the price heads to zero, so a fill there is never the
  // largest one the account carries; before it the bounds below fall as
  // the fill grows, but for the units held marked at the fill's price
  // (see `rising`). The turn is counted in the units the one fill trades.
  double most = std::fabs(delta);
  bool cut = false;
  if (!plain_quotes_) {
    const double start = held != nullptr ? *held : current;
    const double half = quote.kind == OrderKind::Limit ? 0.0 : c.spread->half_spread(*quote.candle, quote.price);
    const double quoted = sign > 0.0 ? quote.price + half : quote.price - half;
    if (!(quoted > 0.0)) return unpriced;
    const double turn =
        c.slippage->notional_turn(sign > 0.0 ? Side::Buy : Side::Sell, *quote.candle, quote.kind, quoted) -
        std::fabs(current - start);
    if (!(turn > 0.0)) return unpriced;
    if (turn < most) {
      most = turn;
      cut = true;
    }
    const double effective = effective_price(c, *quote.candle, quote.kind, sign * most, quote.price);
    if (!(effective > 0.0)) return unpriced;
  }
  const double asked_to = cut ? current + sign * most : t;
  const FitResult as_asked{cut ? std::optional<WalletError>(WalletError::NonPositivePrice) : std::nullopt, asked_to};

  // The request (or its part before the turn) as fill_at will test it, with
  // its tolerances: one the account carries goes as asked. Across zero the
  // opening leg must also pass as an entry from flat on the cash the close
  // leaves.
  auto passes = [&](const Room& r, double cash_then) {
    return !(-r.funds > funds_tolerance(cash_then)) && !(-r.gross > r.slack);
  };
  Room at_hi = room_at(current, asked_to, funds, grows);
  bool carried = passes(at_hi, funds);
  if (held != nullptr) {
    // The one fill from the units held, its opening leg within the cap
    // whatever its size beside them: what the solve below is solved for.
    at_hi = room(most);
    if (carried) carried = passes(at_hi, funds_);
  }
  // With a price that moves with the size, the units held are marked at
  // it: where that raises the room as the fill grows, the room can fall
  // short and recover, and only the sizes before its first shortfall count.
  const bool rising = !plain_quotes_ && room(most).marked > room(0.0).marked;
  if (carried && !rising) return as_asked;
  const bool short_of_funds = Room::short_of(at_hi.funds);

  // The largest move toward the target that the bounds carry, solved to its
  // last few ulps: what the account carries, not a shrink toward it.
  double moved = most;
  if (rising) {
    if (room(0.0).least() > 0.0) {
      moved = first_short(room, most, at_hi);
    } else {
      moved = 0.0;
      at_hi = room(0.0);
    }
    if (moved == most) return as_asked;
  } else if (!at_hi.fits()) {
    const Room at_zero = room(0.0);
    const double s0 = at_zero.least();
    if (s0 > 0.0) {
      moved = last_within(room, 0.0, s0, most, at_hi);
    } else {
      // Nothing more fits (the account is at or past a bound already).
      moved = 0.0;
      if (!at_zero.fits()) at_hi = at_zero;
    }
  }
  if (moved == most) return {short_of_funds ? WalletError::InsufficientFunds : WalletError::GrossLimit, asked_to};
  const WalletError why = Room::short_of(at_hi.funds) ? WalletError::InsufficientFunds : WalletError::GrossLimit;
  return {why, current + sign * moved};
}

Fills PaperWallet::settle_position(Symbol symbol, double target) { return settle_to(std::move(symbol), target, false); }

Fills PaperWallet::settle_closing(Symbol symbol, double target) { return settle_to(std::move(symbol), target, true); }

Fills PaperWallet::settle_to(Symbol symbol, double target, bool closing) {
  materialise();
  pending_.erase(symbol);
  protective_.erase(symbol);
  limits_.erase(symbol);
  auto mark = bars_.find(symbol);
  if (mark == bars_.end()) {
    record(Rejection{take_id(), symbol, WalletError::NoPrice, OrderKind::Market});
    return {};
  }
  const double price = mark->second.close;
  const double current = current_units(symbol);
  FillContext ctx{0.0, 0.0, target, closing};
  if (!(std::fabs(current) >= std::fabs(target) && current * target >= 0.0)) {
    const auto [net, gross] = rest_of_book(symbol);
    ctx.rest_net = net;
    ctx.rest_gross = gross;
  }
  const OrderId id = take_id();
  Fills out;
  const FillVerdict v = fill_to(symbol, OrderKind::Market, id, ctx, target, price, out);
  if (v.kind == FillOutcome::Kind::Refused) record(Rejection{take_id(), symbol, v.error, OrderKind::Market});
  return out;
}

Fills PaperWallet::settle_pending() {
  materialise();
  const double equity = marked_equity();
  struct Settlement {
    Symbol symbol;
    double target;
    bool buys;
    OrderId id;
  };
  std::vector<Settlement> plan;
  plan.reserve(pending_.size());
  for (const auto& [sym, p] : pending_) {
    const double current = current_units(sym);
    auto mark = bars_.find(sym);
    double target = current;
    if (mark != bars_.end()) {
      if (p.form == Pending::Form::Target) {
        target = p.target;
      } else {
        target = sized_target(p, equity, mark->second.close, current);
      }
    }
    plan.push_back(Settlement{sym, target, target > current, p.id});
  }
  std::stable_sort(plan.begin(), plan.end(), [](const Settlement& a, const Settlement& b) {
    if (a.buys != b.buys) return !a.buys;
    return a.id < b.id;
  });
  Fills out;
  for (Settlement& s : plan) {
    Fills f = settle_position(std::move(s.symbol), s.target);
    out.insert(out.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
  }
  return out;
}

namespace {

// The order flatten and liquidation close a book in: the bits of each
// mark's close as an unsigned integer (ascending close for non-negative
// prices), 0 for a symbol without a mark; equal keys keep symbol order.
template <class Positions, class Bars>
std::vector<Symbol> closing_order(const Positions& positions, const Bars& bars) {
  std::vector<std::pair<std::uint64_t, Symbol>> keyed;
  for (const auto& [sym, units] : positions) {
    if (!(std::fabs(units) > kFlatUnits)) continue;
    auto it = bars.find(sym);
    keyed.emplace_back(it == bars.end() ? 0 : std::bit_cast<std::uint64_t>(it->second.close), sym);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Symbol> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

}  // namespace

Fills PaperWallet::flatten() {
  materialise();
  Fills out;
  for (Symbol& sym : closing_order(positions_, bars_)) {
    Fills f = settle_to(std::move(sym), 0.0, true);
    out.insert(out.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
  }
  pending_.clear();
  protective_.clear();
  limits_.clear();
  return out;
}

Fills PaperWallet::liquidate() {
  materialise();
  Fills out;
  for (const Symbol& sym : closing_order(positions_, bars_)) {
    auto mark = bars_.find(sym);
    if (mark == bars_.end()) continue;
    const OrderId id = take_id();
    fill_or_log(sym, OrderKind::Liquidation, id, FillContext{0.0, 0.0, 0.0, true}, 0.0, mark->second.close,
                std::nullopt, false, out);
  }
  pending_.clear();
  protective_.clear();
  limits_.clear();
  return out;
}

}  // namespace kavora::wallet::paper
