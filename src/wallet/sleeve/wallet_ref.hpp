/*
 * Forwards wallet calls to an account owned by someone else, so that a sleeve, which stores its
 * account by value, can work on one that must not be moved or copied. Nothing is cached: a read
 * reflects the account as it is at that moment, including changes made to it directly. Arguments
 * taken by value are moved on, and results, refusals included, come back unchanged.
 */
#pragma once
// An account held elsewhere, seen through a reference: every operation goes
// to it. A sleeve over a live account wraps one, since the live account
// stays where it is (its venue state is not moved for a run).
#include "wallet/wallet.hpp"

namespace kavora::wallet {

class WalletRef final : public Wallet {
 public:
  // Takes a reference, so there is no empty state to test for, but does not extend the account's
  // lifetime: the account must outlive this object and its copies. Copies share the one account.
  explicit WalletRef(Wallet& w) noexcept : w_(&w) {}

  double funds() const override { return w_->funds(); }
  Units position(const Symbol& s) const override { return w_->position(s); }
  std::optional<double> price(const Symbol& s) const override { return w_->price(s); }
  double equity() const override { return w_->equity(); }
  Fills update(Symbol s, const Candle& c) override { return w_->update(std::move(s), c); }
  Fills advance(const Bar& b) override { return w_->advance(b); }
  Request set_position(Units t) override { return w_->set_position(std::move(t)); }
  Request set(Symbol s, Side side, Size size) override { return w_->set(std::move(s), side, size); }
  Request close(Symbol s) override { return w_->close(std::move(s)); }
  Fills settle_position(Symbol s, double t) override { return w_->settle_position(std::move(s), t); }
  Fills settle_closing(Symbol s, double t) override { return w_->settle_closing(std::move(s), t); }
  Fills flatten() override { return w_->flatten(); }
  Fills settle_pending() override { return w_->settle_pending(); }
  Request set_stop(Symbol s, double t, Size size) override { return w_->set_stop(std::move(s), t, size); }
  Request set_take_profit(Symbol s, double t, Size size) override { return w_->set_take_profit(std::move(s), t, size); }
  WalletStatus cancel_protective(const Symbol& s) override { return w_->cancel_protective(s); }
  // A sleeve calls this for a stop or take-profit when its baseline for the symbol is not zero,
  // passing that baseline as `base` and the size already resolved to units.
  Request set_leg_over(Symbol s, OrderKind k, double t, Size size, double base) override {
    return w_->set_leg_over(std::move(s), k, t, size, base);
  }
  Request set_limit(Symbol s, Side side, Size size, double l) override {
    return w_->set_limit(std::move(s), side, size, l);
  }
  WalletStatus cancel_limit(const Symbol& s) override { return w_->cancel_limit(s); }
  WalletStatus adjust_funds(double d) override { return w_->adjust_funds(d); }
  std::vector<Units> positions() const override { return w_->positions(); }
  bool can_short() const override { return w_->can_short(); }
  std::optional<Coverage> carry_coverage() const override { return w_->carry_coverage(); }
  double deployment() const override { return w_->deployment(); }
  std::optional<double> leverage(const Symbol& s) const override { return w_->leverage(s); }
  const TradingCosts* costs_for(const Symbol& s) const override { return w_->costs_for(s); }
  std::optional<std::string> quote_ccy() const override { return w_->quote_ccy(); }
  std::vector<std::string> data_sources() const override { return w_->data_sources(); }
  void observe(const Symbol& s, const Atom& a) override { w_->observe(s, a); }
  WalletStatus set_costs_for(Symbol s, TradingCosts c) override {
    return w_->set_costs_for(std::move(s), std::move(c));
  }
  std::vector<Rejection> take_rejections() override { return w_->take_rejections(); }
  Fills poll_fills() override { return w_->poll_fills(); }
  WalletStatus cancel(OrderId id) override { return w_->cancel(id); }

 private:
  // Not owned and never deleted here. The pointer is to a non-const Wallet, so a const WalletRef
  // still reaches a mutable account; const here covers the pointer, not the account's state.
  Wallet* w_;
};

}  // namespace kavora::wallet
