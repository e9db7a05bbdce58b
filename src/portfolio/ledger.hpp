#pragma once
// A portfolio child's notional account (Ledger), the per-child request
// records the child's handle writes (Intent, ProtectiveIntent), and the
// handle itself (LedgerWallet): a Wallet that sends nothing to the account
// but records the child's requests in the portfolio's shared netting state,
// checked against the child's own ledger.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/poison_mutex.hpp"
#include "wallet/wallet.hpp"

namespace kavora::portfolio {

using market::Symbol;
using wallet::OrderId;

// Units at or below this magnitude count as none.
inline constexpr double kFlatUnits = 1e-8;

struct Ledger {
  double cash = 0.0;
  // Signed units; an entry exists only while |units| > 1e-8, but for the
  // dust a fill cut by the account leaves (see book), which the account
  // holds too.
  std::map<Symbol, double> positions;

  // Adds `delta` units of `symbol` and takes delta * price + commission
  // from cash.
  void apply(const Symbol& symbol, double delta, double price, double commission);
  double units(const Symbol& symbol) const;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

// The absolute signed units a child wants to hold, and the id it was given.
struct Intent {
  double target = 0.0;
  OrderId id;
};

// A child's standing stop-loss and take-profit levels for one symbol.
struct ProtectiveIntent {
  std::optional<double> stop;
  std::optional<double> take_profit;
  friend bool operator==(const ProtectiveIntent&, const ProtectiveIntent&) = default;
};

struct PortfolioInner;
using InnerCell = PoisonMutex<PortfolioInner>;

extern const std::string kPortfolioPoisoned;  // "portfolio lock poisoned"

// One child's handle for one trade step. Every locking operation holds the
// portfolio mutex for its own duration only.
class LedgerWallet final : public wallet::Wallet {
 public:
  LedgerWallet(std::shared_ptr<InnerCell> inner, std::size_t idx) : inner_(std::move(inner)), idx_(idx) {}

  double funds() const override;
  wallet::Units position(const Symbol& symbol) const override;
  std::optional<double> price(const Symbol& symbol) const override;
  double equity() const override;
  wallet::Fills update(Symbol symbol, const market::Candle& candle) override;
  wallet::Fills advance(const wallet::Bar& bar) override;
  wallet::Request set_position(wallet::Units target) override;
  wallet::Request set(Symbol symbol, wallet::Side side, wallet::Size size) override;
  wallet::Request close(Symbol symbol) override;
  wallet::Fills settle_position(Symbol symbol, double target) override;
  wallet::Fills flatten() override;
  wallet::Fills settle_pending() override { return {}; }
  wallet::Request set_stop(Symbol symbol, double trigger, wallet::Size size) override;
  wallet::Request set_take_profit(Symbol symbol, double trigger, wallet::Size size) override;
  wallet::WalletStatus cancel_protective(const Symbol& symbol) override;
  wallet::Request set_limit(Symbol symbol, wallet::Side side, wallet::Size size, double limit) override;
  wallet::WalletStatus cancel_limit(const Symbol&) override { return {}; }
  wallet::WalletStatus adjust_funds(double delta) override;
  std::vector<wallet::Units> positions() const override;
  bool can_short() const override;
  std::optional<wallet::Coverage> carry_coverage() const override { return std::nullopt; }
  double deployment() const override;
  std::optional<double> leverage(const Symbol& symbol) const override;
  std::optional<std::string> quote_ccy() const override { return std::nullopt; }
  std::vector<std::string> data_sources() const override;
  void observe(const Symbol&, const market::Atom&) override {}
  wallet::WalletStatus set_costs_for(Symbol symbol, wallet::TradingCosts costs) override;
  std::vector<wallet::Rejection> take_rejections() override { return {}; }
  wallet::Fills poll_fills() override { return {}; }
  wallet::WalletStatus cancel(OrderId id) override;

  std::size_t idx() const noexcept { return idx_; }

 private:
  template <class F>
  decltype(auto) locked(F&& f) const;

  std::shared_ptr<InnerCell> inner_;
  std::size_t idx_;
};

}  // namespace kavora::portfolio
