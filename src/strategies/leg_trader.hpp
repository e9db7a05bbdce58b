#pragma once
// What the strategies share: the leg trader that turns one symbol's signal,
// sizing and level values into account orders, the forced-rebalance slot,
// and the warm-up count kept once computed.
#include <optional>
#include <vector>

#include "market/symbol.hpp"
#include "strategy/strategy.hpp"
#include "util/sat.hpp"

namespace kavora::wallet {
class Wallet;
}

namespace kavora::strategies {

using market::Symbol;
using strategy::HoldList;

// One symbol's inputs to trade_leg for one bar.
struct LegInputs {
  const Symbol* symbol = nullptr;
  double sizing = 1.0;
  bool is_long = false;
  bool is_short = false;
  bool long_enter = false;
  bool short_enter = false;
  bool long_exit = false;
  bool short_exit = false;
  bool rebalance = false;
  std::optional<double> long_stop;
  std::optional<double> long_target;
  std::optional<double> short_stop;
  std::optional<double> short_target;
};

// Issues zero to three orders for the record's symbol (entries before
// exits, the long entry before the short one; every entry and exit drops
// the resting protective legs; a held position re-sends its legs).
void trade_leg(const LegInputs& in, wallet::Wallet& wallet);

// Stores a copy of the hold list in the slot (absent disarms it).
void arm_rebalance(HoldList& slot, const HoldList& hold);

// Whether a forced rebalance covers `symbol`: armed, and the symbol not held.
bool forced_covers(const HoldList& slot, const Symbol& symbol);

// The signed units count as long above 1e-8 and short below -1e-8.
inline bool is_long_units(double units) noexcept { return units > 1e-8; }
inline bool is_short_units(double units) noexcept { return units < -1e-8; }

// The warm-up count: filled on first use, forgotten by builder steps and reset.
class WarmUpCount {
 public:
  template <class F>
  Count get(F&& compute) {
    if (!value_) value_ = compute();
    return *value_;
  }
  void forget() noexcept { value_.reset(); }
  bool known() const noexcept { return value_.has_value(); }

 private:
  std::optional<Count> value_;
};

}  // namespace kavora::strategies
