#pragma once
// The sleeve's member definitions, included by the files that instantiate
// it (sleeve_wallet.cpp for the paper account; a live account's own file).
#include <cmath>

#include "wallet/sleeve/sleeve_wallet.hpp"

namespace kavora::wallet {

template <class Account>
double SleeveWallet<Account>::base_of(const Symbol& symbol) const {
  auto it = baseline_.find(symbol);
  return it == baseline_.end() ? 0.0 : it->second;
}

template <class Account>
double SleeveWallet<Account>::own_target(double target) const {
  if (target < 0.0 && !inner_.can_short()) return 0.0;
  return target;
}

template <class Account>
Request SleeveWallet<Account>::forwarded(Request r, const Symbol& symbol, Slot slot) {
  if (r && r->working_id()) working_[symbol][slot] = *r->working_id();
  return r;
}

template <class Account>
Units SleeveWallet<Account>::position(const Symbol& symbol) const {
  return Units{symbol, inner_.position(symbol).units - base_of(symbol)};
}

template <class Account>
double SleeveWallet<Account>::equity() const {
  MarkedTerms terms;
  for (const auto& [sym, units] : baseline_) terms.push(units * inner_.price(sym).value_or(0.0));
  return inner_.equity() - terms.sum(0.0);
}

template <class Account>
double SleeveWallet<Account>::own_units(const Symbol& symbol, const Size& size, double fallback) const {
  const double p = inner_.price(symbol).value_or(fallback);
  const double own = inner_.position(symbol).units - base_of(symbol);
  const bool needs_equity = size.kind == SizeKind::ValueFraction;
  return size_magnitude(size, SizeBasis{inner_.funds(), needs_equity ? equity() : 0.0, p, own, inner_.deployment()});
}

template <class Account>
Request SleeveWallet<Account>::set_position(Units target) {
  const double raised = own_target(target.units) + base_of(target.symbol);
  const Symbol key = target.symbol;
  return forwarded(inner_.set_position(Units{std::move(target.symbol), raised}), key, kQueued);
}

template <class Account>
Request SleeveWallet<Account>::set(Symbol symbol, Side side, Size size) {
  if (!baseline_.contains(symbol) && (side == Side::Buy || inner_.can_short())) {
    // Nothing of it is held outside the run: the account resolves the size
    // when the order fills, as a share of the run's figures. (A sale on an
    // account that cannot short still stops at flat below.)
    if (size.kind == SizeKind::PositionFraction) {
      size = Size::units(std::fabs(size.value * position(symbol).units));
    } else if (size.kind == SizeKind::ValueFraction) {
      const double whole = inner_.equity();
      if (std::fabs(whole) > 1e-8) size = Size::value_fraction(size.value * equity() / whole);
    }
    const Symbol key = symbol;
    return forwarded(inner_.set(std::move(symbol), side, size), key, kQueued);
  }
  if constexpr (requires(Account & a) { a.set_over(symbol, side, size, 0.0); }) {
    const auto base = baseline_.find(symbol);
    if (base != baseline_.end() && (size.kind == SizeKind::FundsFraction || size.kind == SizeKind::ValueFraction)) {
      // Counted from the outside holding, the account resolves the size
      // when the order fills, at the fill's price: a value fraction as a
      // share of the run's equity, which is the account's less the outside
      // holdings, this one valued at the fill.
      if (size.kind == SizeKind::ValueFraction) {
        const double apart = inner_.equity() - base->second * inner_.price(symbol).value_or(0.0);
        if (std::fabs(apart) > 1e-8) size = Size::value_fraction(size.value * (equity() / apart));
      }
      const Symbol key = symbol;
      return forwarded(inner_.set_over(std::move(symbol), side, size, base->second), key, kQueued);
    }
  }
  const std::optional<double> p = inner_.price(symbol);
  // Without a usable price the account refuses the request its own way.
  if (!p || *p <= 0.0) return inner_.set(std::move(symbol), side, size);
  const double m = own_units(symbol, size, *p);
  return set_position(Units{std::move(symbol), side == Side::Buy ? m : -m});
}

template <class Account>
Request SleeveWallet<Account>::close(Symbol symbol) {
  // A holding reduced below the baseline by other means is not bought back
  // on an account that cannot short: the account keeps what it holds.
  const double held = inner_.position(symbol).units;
  if (held - base_of(symbol) < -1e-8 && !inner_.can_short())
    return forwarded(inner_.set_position(Units{symbol, held}), symbol, kQueued);
  return set_position(Units{std::move(symbol), 0.0});
}

template <class Account>
Fills SleeveWallet<Account>::settle_position(Symbol symbol, double target) {
  const double raised = own_target(target) + base_of(symbol);
  return inner_.settle_position(std::move(symbol), raised);
}

template <class Account>
Fills SleeveWallet<Account>::settle_closing(Symbol symbol, double target) {
  const double raised = own_target(target) + base_of(symbol);
  return inner_.settle_closing(std::move(symbol), raised);
}

template <class Account>
Fills SleeveWallet<Account>::flatten() {
  Fills out;
  const bool shorts = inner_.can_short();
  for (const Units& u : positions()) {
    if (!(std::fabs(u.units) > 1e-8)) continue;
    if (u.units < 0.0 && !shorts) continue;
    Fills f = settle_closing(u.symbol, 0.0);
    out.insert(out.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
  }
  for (const auto& [sym, ids] : working_) {
    for (Slot slot : {kQueued, kStop, kTakeProfit})
      if (ids[slot]) (void)inner_.cancel(*ids[slot]);
    if (ids[kLimit]) (void)inner_.cancel_limit(sym);
  }
  working_.clear();
  return out;
}

template <class Account>
Request SleeveWallet<Account>::rest_leg(Symbol symbol, OrderKind kind, double trigger, Size size) {
  const double n = own_units(symbol, size, trigger);
  const Slot slot = kind == OrderKind::Stop ? kStop : kTakeProfit;
  const double base = base_of(symbol);
  // Beside an outside holding the leg protects the run's units alone, on
  // their own side, which need not be the side of the whole holding.
  if (base != 0.0) return forwarded(inner_.set_leg_over(symbol, kind, trigger, Size::units(n), base), symbol, slot);
  if (kind == OrderKind::Stop) return forwarded(inner_.set_stop(symbol, trigger, Size::units(n)), symbol, slot);
  return forwarded(inner_.set_take_profit(symbol, trigger, Size::units(n)), symbol, slot);
}

template <class Account>
Request SleeveWallet<Account>::set_stop(Symbol symbol, double trigger, Size size) {
  return rest_leg(std::move(symbol), OrderKind::Stop, trigger, size);
}

template <class Account>
Request SleeveWallet<Account>::set_take_profit(Symbol symbol, double trigger, Size size) {
  return rest_leg(std::move(symbol), OrderKind::TakeProfit, trigger, size);
}

template <class Account>
Request SleeveWallet<Account>::set_limit(Symbol symbol, Side side, Size size, double limit) {
  auto base = baseline_.find(symbol);
  if (base == baseline_.end()) return forwarded(inner_.set_limit(symbol, side, size, limit), symbol, kLimit);
  // The account would resolve the size against its own holding: send the
  // account's target instead, when a limit of this side can reach it.
  const double m = own_units(symbol, size, limit);
  const double target = own_target(side == Side::Buy ? m : -m) + base->second;
  if (std::isfinite(target) && (side == Side::Buy ? target < 0.0 : target > 0.0))
    return refuse(WalletError::Unsupported);
  return forwarded(inner_.set_limit(symbol, side, Size::units(std::fabs(target)), limit), symbol, kLimit);
}

template <class Account>
std::vector<Units> SleeveWallet<Account>::positions() const {
  std::vector<Units> out;
  for (Units& u : inner_.positions()) {
    const double own = u.units - base_of(u.symbol);
    if (std::fabs(own) > 1e-8) out.push_back(Units{std::move(u.symbol), own});
  }
  return out;
}

}  // namespace kavora::wallet
