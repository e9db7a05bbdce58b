/*
 * Gives a portfolio child a wallet whose orders are only written down. Reads come from the child's
 * own ledger and from values Portfolio::trade copies from the account at the start of a step.
 * Requests become absolute targets or protective levels in the shared state, which
 * Portfolio::trade nets and sends after the children have run. Fills are therefore not returned
 * here, and a ledger's units do not change when a request is made.
 */
#include "portfolio/ledger.hpp"

#include <cmath>

#include "portfolio/netting.hpp"
#include "util/stop.hpp"

namespace kavora::portfolio {

const std::string kPortfolioPoisoned = "portfolio lock poisoned";

namespace {

using wallet::Ack;
using wallet::Request;
using wallet::WalletError;

const char* const kHandleUpdate = "LedgerWallet::update: the driver should update the account wallet, not a handle.";

}  // namespace

// Buying 2 units at 100 with commission 1 takes 201 from cash; selling them at 110 with commission
// 1 adds 219 and removes the entry. The reference u is dead after the erase, so the cash line must
// not use it.
void Ledger::apply(const Symbol& symbol, double delta, double price, double commission) {
  double& u = positions[symbol];
  u += delta;
  if (std::fabs(u) <= kFlatUnits) positions.erase(symbol);
  cash = cash - (delta * price + commission);
}

double Ledger::units(const Symbol& symbol) const {
  auto it = positions.find(symbol);
  return it == positions.end() ? 0.0 : it->second;
}

// Each call takes the lock for one callback. Methods that combine others, such as flatten, call
// them outside any callback, so the lock is released between their steps.
template <class F>
decltype(auto) LedgerWallet::locked(F&& f) const {
  return inner_->with(std::forward<F>(f), kPortfolioPoisoned);
}

double LedgerWallet::funds() const {
  return locked([&](PortfolioInner& in) { return in.ledger(idx_).cash; });
}

wallet::Units LedgerWallet::position(const Symbol& symbol) const {
  return locked([&](PortfolioInner& in) { return wallet::Units{symbol, in.ledger(idx_).units(symbol)}; });
}

std::optional<double> LedgerWallet::price(const Symbol& symbol) const {
  return locked([&](PortfolioInner& in) { return in.mark(symbol); });
}

double LedgerWallet::equity() const {
  return locked([&](PortfolioInner& in) { return in.child_equity(idx_); });
}

wallet::Fills LedgerWallet::update(Symbol, const market::Candle&) { stop(kHandleUpdate); }

wallet::Fills LedgerWallet::advance(const wallet::Bar& bar) {
  // A bar with no content is accepted and yields no fills; any other means the driver is feeding a
  // handle.
  if (!bar.empty()) stop(kHandleUpdate);
  return {};
}

Request LedgerWallet::set_position(wallet::Units target) {
  return locked([&](PortfolioInner& in) { return in.record_intent(idx_, target.symbol, target.units); });
}

Request LedgerWallet::set(Symbol symbol, wallet::Side side, wallet::Size size) {
  return locked([&](PortfolioInner& in) -> Request {
    const std::optional<double> mark = in.mark(symbol);
    if (!mark) return wallet::refuse(WalletError::NoPrice);
    // Written as a negated comparison so that a NaN mark is refused along with zero and negative
    // ones.
    if (!(*mark > 0.0)) return wallet::refuse(WalletError::NonPositivePrice);
    const Ledger& l = in.ledger(idx_);
    wallet::SizeBasis basis;
    basis.funds = l.cash;
    basis.price = *mark;
    basis.held = l.units(symbol);
    basis.multiple = in.deployment;
    if (size.kind == wallet::SizeKind::ValueFraction) basis.equity = in.child_equity(idx_);
    const double n = wallet::size_magnitude(size, basis);
    // The result is the position to hold, not a change to it: with n at 5, Buy targets 5 and Sell
    // targets -5. A child already holding 3 then contributes a delta of 2 when the flows are
    // netted.
    double target = side == wallet::Side::Buy ? n : -n;
    // A fraction is fitted to the child's own ledger, as the account fits
    // one to its funds; a request in units is taken as asked or refused.
    if (size.kind == wallet::SizeKind::FundsFraction || size.kind == wallet::SizeKind::ValueFraction)
      target = in.fit_fraction(idx_, symbol, target);
    return in.record_intent(idx_, symbol, target);
  });
}

Request LedgerWallet::close(Symbol symbol) {
  return locked([&](PortfolioInner& in) { return in.record_intent(idx_, symbol, 0.0); });
}

// The levels are cancelled first because the symbol is moved into the request after that. Both
// results are dropped, so a refused target is not reported to the caller.
wallet::Fills LedgerWallet::settle_position(Symbol symbol, double target) {
  (void)cancel_protective(symbol);
  (void)set_position(wallet::Units{std::move(symbol), target});
  return {};
}

wallet::Fills LedgerWallet::flatten() {
  // positions() returns a copy, so the symbols can be moved out and no lock is held while the
  // requests are recorded.
  for (auto& p : positions()) {
    if (!(std::fabs(p.units) > kFlatUnits)) continue;
    (void)cancel_protective(p.symbol);
    (void)set_position(wallet::Units{std::move(p.symbol), 0.0});
  }
  return {};
}

// The size is ignored: Portfolio::place_protective sizes the resting leg from the units the child
// holds and will keep.
Request LedgerWallet::set_stop(Symbol symbol, double trigger, wallet::Size) {
  return locked([&](PortfolioInner& in) { return in.record_protective(idx_, symbol, trigger, std::nullopt); });
}

Request LedgerWallet::set_take_profit(Symbol symbol, double trigger, wallet::Size) {
  return locked([&](PortfolioInner& in) { return in.record_protective(idx_, symbol, std::nullopt, trigger); });
}

wallet::WalletStatus LedgerWallet::cancel_protective(const Symbol& symbol) {
  locked([&](PortfolioInner& in) {
    (void)in.ledger(idx_);  // the child must exist
    // The protective maps are a vector apart from the ledgers, so the index is checked against it
    // as well.
    if (idx_ >= in.protective.size()) stop("LedgerWallet: child index outside the protective maps");
    // This removes only the child's wish. A leg resting at the account is withdrawn or replaced
    // when place_protective next runs.
    in.protective[idx_].erase(symbol);
  });
  return {};
}

Request LedgerWallet::set_limit(Symbol, wallet::Side, wallet::Size, double) {
  return wallet::refuse(WalletError::Unsupported);
}

wallet::WalletStatus LedgerWallet::adjust_funds(double delta) {
  return locked([&](PortfolioInner& in) -> wallet::WalletStatus {
    Ledger& l = in.ledger(idx_);
    const double next = delta + l.cash;
    // The small tolerance lets a withdrawal of the whole balance survive rounding. With cash 100,
    // a delta of -100 passes, while -100.5 is refused and leaves cash unchanged.
    if (next < -kFlatUnits) return wallet::refuse(WalletError::InsufficientFunds);
    l.cash = next;
    return {};
  });
}

std::vector<wallet::Units> LedgerWallet::positions() const {
  return locked([&](PortfolioInner& in) {
    std::vector<wallet::Units> out;
    for (const auto& [sym, u] : in.ledger(idx_).positions)
      if (std::fabs(u) > kFlatUnits) out.push_back(wallet::Units{sym, u});
    return out;
  });
}

bool LedgerWallet::can_short() const {
  return locked([](PortfolioInner& in) { return in.can_short; });
}

double LedgerWallet::deployment() const {
  return locked([](PortfolioInner& in) { return in.deployment; });
}

std::optional<double> LedgerWallet::leverage(const Symbol& symbol) const {
  return locked([&](PortfolioInner& in) -> std::optional<double> {
    auto it = in.leverage.find(symbol);
    // The stored value is itself optional, so a symbol with no entry and one for which the account
    // gave no leverage look the same to the child.
    return it == in.leverage.end() ? std::nullopt : it->second;
  });
}

std::vector<std::string> LedgerWallet::data_sources() const {
  return locked([](PortfolioInner& in) { return in.data_sources; });
}

wallet::WalletStatus LedgerWallet::set_costs_for(Symbol, wallet::TradingCosts) {
  return wallet::refuse(WalletError::Unsupported);
}

wallet::WalletStatus LedgerWallet::cancel(OrderId) { return wallet::refuse(WalletError::Unsupported); }

}  // namespace kavora::portfolio
