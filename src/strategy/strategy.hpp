#pragma once
// The strategy interface the bar loop drives one bar at a time: advance on
// the bar, trade through an account, learn of fills and refusals, report
// readiness, and arm the one-shot forced rebalance.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "market/symbol.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "wallet/types.hpp"

namespace kavora::wallet {
class Wallet;
}

namespace kavora::strategy {

using market::Symbol;

// One child's fill recorded by a portfolio: the child, the attribution row
// it belongs to, whether it crossed wholly between children (no account
// order), and the order as the child received it.
struct ChildFill {
  std::uint64_t child = 0;
  std::uint64_t bar = 0;
  bool crossed = false;
  wallet::Order order;
  friend bool operator==(const ChildFill&, const ChildFill&) = default;
};

// A portfolio run split by child: the child names, every child fill, and
// the per-child equity, one row per bar, one value per child in child order.
struct Attribution {
  std::vector<std::string> names;
  std::vector<ChildFill> fills;
  std::vector<std::vector<double>> equity;
  friend bool operator==(const Attribution&, const Attribution&) = default;
};

// The symbols that sit a forced rebalance out; absent means not armed.
using HoldList = std::optional<std::vector<Symbol>>;

class Strategy {
 public:
  virtual ~Strategy() = default;

  // Advances the strategy by one bar: its shadow account and its chains.
  virtual void update(const Snapshot& bar) = 0;
  // The bars the next update calls will be given, in order, each once: a
  // strategy may run its chains that read nothing but the bars over them
  // now (in column form) and hand out their values as the updates come. A
  // caller feeds every one of them before anything else reads the
  // strategy's state. The default does nothing.
  virtual void look_ahead(std::span<const Snapshot> bars) { (void)bars; }
  // Reads the chains' current values and issues account orders.
  virtual void trade(wallet::Wallet& wallet) = 0;
  virtual void on_fill(const wallet::Order& order) = 0;
  // A fill of the ruin flatten, made after the bar's update: taken as
  // on_fill, but a strategy that stamps its fills with its count of bars
  // updated stamps it with the bar just updated.
  virtual void on_flatten_fill(const wallet::Order& order) { on_fill(order); }
  virtual void on_reject(const wallet::Rejection&) {}
  // True once the warm-up is over.
  virtual bool is_ready() = 0;
  virtual std::optional<Attribution> take_attribution() { return std::nullopt; }
  // Arms the one-shot forced rebalance with a copy of the list, or disarms it.
  virtual void force_rebalance(const HoldList& hold) = 0;
  virtual void reset() = 0;
  virtual Json save_state() const { return Json(nullptr); }
  virtual Status load_state(const Json&) { return {}; }
};

}  // namespace kavora::strategy
