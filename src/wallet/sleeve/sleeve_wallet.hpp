#pragma once
// A run's view of an account that already holds positions which are not
// the run's (the external baseline): reads of units and equity subtract
// the baseline, absolute targets are raised by it, so closing the run's
// positions returns the account to the baseline. Its protective legs are
// counted from the baseline (set_leg_over), so they protect the run's own
// units on the run's side and never trade the outside holding. Everything
// else is the account's and passes through.
//
// On an account that cannot short, the run's own targets stop at 0 and a
// negative own position (the holding was reduced by other means) is left
// alone by close and flatten. flatten also cancels every queued request,
// protective leg and limit the sleeve forwarded, so nothing works after it.
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "wallet/wallet.hpp"

namespace kavora::wallet {

using Baseline = std::map<Symbol, double>;

// What `account` holds beyond `owned` (the units the run already owns in
// it), entries within 1e-8 of zero dropped.
Baseline external_baseline_net_of(const Wallet& account, const std::vector<Units>& owned);

template <class Account>
class SleeveWallet final : public Wallet {
 public:
  SleeveWallet(Account inner, Baseline baseline) : inner_(std::move(inner)), baseline_(std::move(baseline)) {}

  Account into_inner() && { return std::move(inner_); }
  const Account& inner() const noexcept { return inner_; }
  // The account itself, for work that bypasses the sleeve (restoring its saved book).
  Account& inner() noexcept { return inner_; }
  const Baseline& baseline() const noexcept { return baseline_; }

  // The units `size` stands for against the run's own figures, priced at
  // the mark or else at `fallback`.
  double own_units(const Symbol& symbol, const Size& size, double fallback) const;

  double funds() const override { return inner_.funds(); }
  Units position(const Symbol& symbol) const override;
  std::optional<double> price(const Symbol& symbol) const override { return inner_.price(symbol); }
  double equity() const override;
  Fills update(Symbol symbol, const Candle& candle) override { return inner_.update(std::move(symbol), candle); }
  Fills advance(const Bar& bar) override { return inner_.advance(bar); }
  Request set_position(Units target) override;
  Request set(Symbol symbol, Side side, Size size) override;
  Request close(Symbol symbol) override;
  Fills settle_position(Symbol symbol, double target) override;
  Fills settle_closing(Symbol symbol, double target) override;
  Fills flatten() override;
  Fills settle_pending() override { return inner_.settle_pending(); }
  Request set_stop(Symbol symbol, double trigger, Size size) override;
  Request set_take_profit(Symbol symbol, double trigger, Size size) override;
  WalletStatus cancel_protective(const Symbol& symbol) override { return inner_.cancel_protective(symbol); }
  Request set_limit(Symbol symbol, Side side, Size size, double limit) override;
  WalletStatus cancel_limit(const Symbol& symbol) override { return inner_.cancel_limit(symbol); }
  WalletStatus adjust_funds(double delta) override { return inner_.adjust_funds(delta); }
  std::vector<Units> positions() const override;
  bool can_short() const override { return inner_.can_short(); }
  std::optional<Coverage> carry_coverage() const override { return inner_.carry_coverage(); }
  double deployment() const override { return inner_.deployment(); }
  std::optional<double> leverage(const Symbol& symbol) const override { return inner_.leverage(symbol); }
  const TradingCosts* costs_for(const Symbol& symbol) const override { return inner_.costs_for(symbol); }
  std::optional<std::string> quote_ccy() const override { return inner_.quote_ccy(); }
  std::vector<std::string> data_sources() const override { return inner_.data_sources(); }
  void observe(const Symbol& symbol, const Atom& atom) override { inner_.observe(symbol, atom); }
  WalletStatus set_costs_for(Symbol symbol, TradingCosts costs) override {
    return inner_.set_costs_for(std::move(symbol), std::move(costs));
  }
  std::vector<Rejection> take_rejections() override { return inner_.take_rejections(); }
  Fills poll_fills() override { return inner_.poll_fills(); }
  WalletStatus cancel(OrderId id) override { return inner_.cancel(id); }

 private:
  double base_of(const Symbol& symbol) const;
  double own_target(double target) const;
  // Where a forwarded request may still work: the latest of each kind per
  // symbol (an account keeps one of each; a later one replaces it).
  enum Slot : std::size_t { kQueued = 0, kStop = 1, kTakeProfit = 2, kLimit = 3 };
  Request forwarded(Request r, const Symbol& symbol, Slot slot);
  Request rest_leg(Symbol symbol, OrderKind kind, double trigger, Size size);

  Account inner_;
  Baseline baseline_;
  std::map<Symbol, std::array<std::optional<OrderId>, 4>> working_;
};

}  // namespace kavora::wallet
