// The fill primitive every position change goes through, the fitting of
// fractional orders to the account, and immediate settlement.
#include <algorithm>
#include <bit>
#include <cmath>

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
    positions_.erase(symbol);
    if (!protective_.empty()) protective_.erase(symbol);
    index_solo();
  } else {
    if (positions_.size() == 1 && positions_.begin()->first == symbol) {
      positions_.begin()->second = next;  // the one position, rewritten in place
    } else if (positions_.insert_or_assign(symbol, next).second) {
      index_solo();
    }
    if (current * next < 0.0 && !protective_.empty()) protective_.erase(symbol);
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
    if (effective <= 0.0) return {WalletError::NonPositivePrice, 0.0};
    const double funds_after = funds_ - (close_delta * effective + commission_of(c, close_delta, effective));
    double open = t;
    if (value_sized) {
      // The size was a share of the equity less the units counted from.
      const double apart = base * quote.price;
      const double before = current * quote.price + funds_ + rest_net - apart;
      const double after = funds_after + rest_net - apart;
      if (before > 0.0 && after > 0.0 && std::isfinite(after / before)) open = base + (t - base) * (after / before);
    }
    return fit_passes(c, quote, 0.0, open, funds_after, rest_net, rest_gross);
  }
  if (t - current <= 0.0 && std::fabs(current) >= units) return {std::nullopt, t};
  return fit_passes(costs_of(symbol), quote, current, t, funds_, rest_net, rest_gross);
}

FitResult PaperWallet::fit_passes(const TradingCosts& c, const FitQuote& quote, double current, double t, double funds,
                                  double rest_net, double rest_gross) const {
  const double cap = gross_cap();
  const double tol_funds = funds_tolerance(funds);
  std::optional<WalletError> carried;
  std::optional<WalletError> reason;
  for (int pass = 0; pass < 8; ++pass) {
    const double delta = t - current;
    const double effective = effective_price(c, *quote.candle, quote.kind, delta, quote.price);
    if (effective <= 0.0) return {WalletError::NonPositivePrice, 0.0};
    const double commission = commission_of(c, delta, effective);
    double ratio = 1.0;
    reason.reset();
    if (delta > 0.0 && cap <= 1.0) {
      const double cost = std::fabs(delta) * effective + commission;
      if (cost > 0.0 && cost - funds > tol_funds) {
        ratio = min_ignore_nan(funds / cost, 1.0);
        reason = WalletError::InsufficientFunds;
      }
    }
    if (std::fabs(t) > std::fabs(current)) {
      const double equity_after = current * effective + funds + rest_net - commission;
      const double gross_after = effective * std::fabs(t);
      const double limit = cap * equity_after - rest_gross;
      if (gross_after > 0.0 && gross_after - limit > gross_tolerance(gross_after, equity_after)) {
        ratio = min_ignore_nan(max_ignore_nan(limit / gross_after, 0.0), ratio);
        if (!reason) reason = WalletError::GrossLimit;
      }
    }
    if (ratio >= 1.0) return {carried, t};
    const double scaled = current + max_ignore_nan(ratio, 0.0) * delta;
    if (std::fabs(t - scaled) <= max_ignore_nan(std::fabs(t), 1.0) * 1e-8) return {reason, scaled};
    carried = reason;
    t = scaled;
  }
  return {reason, t};
}

Fills PaperWallet::settle_position(Symbol symbol, double target) { return settle_to(std::move(symbol), target, false); }

Fills PaperWallet::settle_closing(Symbol symbol, double target) { return settle_to(std::move(symbol), target, true); }

Fills PaperWallet::settle_to(Symbol symbol, double target, bool closing) {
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
