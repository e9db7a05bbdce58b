/*
 * Supplies the default behaviour for accounts that override only the required operations. Sizing,
 * closing and settling all end in the virtual set_position, so an implementation that trades there
 * inherits them. Operations without a general meaning refuse with Unsupported, while cancel_limit
 * and the hooks do nothing, so that shared paths such as settle_position can call them on an
 * account that lacks the feature.
 */
#include "wallet/wallet.hpp"

#include <cmath>

namespace kavora::wallet {

Fills Wallet::advance(const Bar& bar) {
  Fills out;
  for (const auto& [symbol, candle] : bar) {
    Fills f = update(symbol, candle);
    out.insert(out.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
  }
  return out;
}

// The side signs the target position, not a trade: with 4 units held, a Sell of Size::units(3)
// asks for -3, not for 1.
Request Wallet::set(Symbol symbol, Side side, Size size) {
  const std::optional<double> p = price(symbol);
  if (!p) return refuse(WalletError::NoPrice);
  if (*p <= 0.0) return refuse(WalletError::NonPositivePrice);
  const double current = position(symbol).units;
  const double magnitude = size_magnitude(size, SizeBasis{funds(), equity(), *p, current, 1.0});
  const double target = side == Side::Buy ? magnitude : -magnitude;
  return set_position(Units{std::move(symbol), target});
}

Request Wallet::close(Symbol symbol) { return set_position(Units{std::move(symbol), 0.0}); }

// Protective legs and limits are cancelled first so that none keeps working against the new
// position, and their results are ignored so that the settlement is still tried. The returned
// fills are what poll_fills reports, even after a refusal; a filled Ack in r is not added.
Fills Wallet::settle_position(Symbol symbol, double target) {
  (void)cancel_protective(symbol);
  (void)cancel_limit(symbol);
  Request r = set_position(Units{symbol, target});
  if (!r) log_refusal(symbol, r.error(), OrderKind::Market);
  return poll_fills();
}

Fills Wallet::flatten() {
  Fills out;
  for (const Units& u : positions()) {
    // The negated test also skips a NaN position, which `fabs(x) <= 1e-8` would let through.
    if (!(std::fabs(u.units) > 1e-8)) continue;
    Fills f = settle_position(u.symbol, 0.0);
    out.insert(out.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
  }
  return out;
}

Fills Wallet::settle_pending() { return poll_fills(); }

Request Wallet::set_leg_over(Symbol symbol, OrderKind kind, double trigger, Size size, double base) {
  if (base != 0.0 || (kind != OrderKind::Stop && kind != OrderKind::TakeProfit))
    return refuse(WalletError::Unsupported);
  return kind == OrderKind::Stop ? set_stop(std::move(symbol), trigger, size)
                                 : set_take_profit(std::move(symbol), trigger, size);
}

Request Wallet::set_limit(Symbol, Side, Size, double) { return refuse(WalletError::Unsupported); }

WalletStatus Wallet::cancel_limit(const Symbol&) { return {}; }

WalletStatus Wallet::adjust_funds(double) { return refuse(WalletError::Unsupported); }

std::optional<Coverage> Wallet::carry_coverage() const { return std::nullopt; }

double Wallet::deployment() const { return 1.0; }

void Wallet::observe(const Symbol&, const Atom&) {}

WalletStatus Wallet::set_costs_for(Symbol, TradingCosts) { return refuse(WalletError::Unsupported); }

Fills Wallet::poll_fills() { return {}; }

WalletStatus Wallet::cancel(OrderId) { return refuse(WalletError::Unsupported); }

void Wallet::log_refusal(const Symbol&, WalletError, OrderKind) {}

}  // namespace kavora::wallet
