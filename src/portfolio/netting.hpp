#pragma once
// The portfolio's shared state behind its mutex (PortfolioInner): the
// children's ledgers, the marks, the requests of the current bar, the netted
// flows that wait for the account (PendingFlow of Legs), the owner of every
// issued order id, the refusals waiting for delivery, and the account's
// answers the ledger wallets serve. The operations here expect the caller to
// hold the mutex; none calls a wallet or a strategy.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "portfolio/ledger.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::portfolio {

// One child's part in a netted flow.
struct Leg {
  std::size_t idx = 0;
  double delta = 0.0;  // target minus the ledger's units; never within 1e-8 of 0
  OrderId id;
  friend bool operator==(const Leg&, const Leg&) = default;
};

// The netted flow of one symbol: the legs in child order and their sum.
struct PendingFlow {
  Symbol symbol;
  std::vector<Leg> legs;
  double market_delta = 0.0;
  friend bool operator==(const PendingFlow&, const PendingFlow&) = default;
};

using ProtectiveMap = std::map<Symbol, ProtectiveIntent>;

// A protective leg resting at the account: the child whose level it is and
// the units it was placed for, less what has filled of it since.
struct RestingLeg {
  std::size_t idx = 0;
  double units = 0.0;
  friend bool operator==(const RestingLeg&, const RestingLeg&) = default;
};

// The stop and the take-profit resting at the account for one symbol, each
// its own child's.
struct RestingLegs {
  std::optional<RestingLeg> stop;
  std::optional<RestingLeg> take_profit;
  friend bool operator==(const RestingLegs&, const RestingLegs&) = default;
};

struct PortfolioInner {
  std::vector<Ledger> ledgers;
  std::map<Symbol, double> marks;
  std::uint64_t next_pf_id = 0;
  std::map<Symbol, PendingFlow> pending;
  std::map<std::uint64_t, std::size_t> owners;
  std::vector<ProtectiveMap> protective;
  std::map<Symbol, RestingLegs> protective_owner;
  std::vector<std::map<Symbol, Intent>> intents;
  std::vector<wallet::Rejection> refusals;
  // What the children whose level the bar crossed still hold beyond what
  // crossed among them: one flow per symbol, sent to the account with the
  // netted orders of this bar's trade step. Made by each bar update, never
  // saved.
  std::map<Symbol, PendingFlow> level_rest;
  std::vector<double> initial_cash;
  std::map<Symbol, std::optional<double>> leverage;
  // The account's costs of each marked symbol, for the trade step only
  // (none where the account models none), and the bar's candles they are
  // priced on.
  std::map<Symbol, const wallet::TradingCosts*> costs;
  std::map<Symbol, market::Candle> candles;
  double deployment = 1.0;
  bool can_short = true;
  std::vector<std::string> data_sources;

  // One ledger holding each starting cash, empty maps, no flows or ids.
  static PortfolioInner fresh(std::vector<double> initial_cash);

  // The child's ledger; a child index outside the ledgers stops.
  Ledger& ledger(std::size_t idx);
  const Ledger& ledger(std::size_t idx) const;
  std::size_t children() const noexcept { return ledgers.size(); }

  // A child's absolute target after the price, funds and gross-exposure
  // checks of its own ledger, or the refusal (queued for the next bar too).
  wallet::Request record_intent(std::size_t idx, const Symbol& symbol, double target);
  // The signed target of a fractional request that the child's ledger
  // carries, its costs included: the request itself when it fits, else the
  // largest move toward it within the ledger's cash (and, where the move
  // grows the position, its gross exposure), as the account fits such a
  // request on its own funds. Unchanged without the account's costs and
  // for a request across zero.
  double fit_fraction(std::size_t idx, const Symbol& symbol, double target) const;
  // Sets the levels given, keeping the other; refuses a level without a value.
  wallet::Request record_protective(std::size_t idx, const Symbol& symbol, std::optional<double> stop,
                                    std::optional<double> take_profit);
  // Uses an id for the refusal and queues it; returns `error`.
  wallet::WalletError refuse(std::size_t idx, const Symbol& symbol, wallet::WalletError error);
  // Cash plus the marked value of the child's positions (unmarked count 0).
  double child_equity(std::size_t idx) const;
  // The mark, or nothing.
  std::optional<double> mark(const Symbol& symbol) const;
  // A new id owned by child `idx`.
  OrderId issue_id(std::size_t idx);
  // Forgets the owner of every id that can no longer come back: only the
  // legs of the pending flows and the queued refusals are answered later.
  void forget_settled_owners();

  // Moves cash between the ledgers toward `targets` (one per child) and
  // returns each child's shortfall: the excess it could not give as cash.
  std::vector<double> rebalance_ledgers_to(const std::vector<double>& targets);

  // The persisted part ("ledgers", "marks", "next_pf_id", "pending",
  // "owners", "protective", "protective_owner") and its restore, which
  // refuses counts and child indices that do not fit these children.
  Json save() const;
  Status restore(const Json& state);
};

// Splits one flow's outcome among its legs' ledgers: the larger side's
// share goes through the account (fill_ratio of it filled, at fill_price,
// the commission shared pro rata), the rest crosses at cross_price. One
// child order per booked leg, carrying the leg's id.
wallet::Fills book(std::vector<Ledger>& ledgers, const PendingFlow& flow, double fill_ratio, double cross_price,
                   double fill_price, double commission);

}  // namespace kavora::portfolio
