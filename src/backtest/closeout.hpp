#pragma once
// The end-of-chunk instruction of a resumable run and its settlement: keep
// the positions, flatten them, settle chosen symbols to chosen units, or
// force the strategy to rebalance while chosen symbols are held.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backtest/run_report.hpp"
#include "market/symbol.hpp"
#include "strategy/strategy.hpp"
#include "util/result.hpp"

namespace kavora::wallet {
class Wallet;
}

namespace kavora::backtest {

struct Closeout {
  enum class Kind : std::uint8_t { Keep = 0, Flatten = 1, Hold = 2, Rebalance = 3 };
  Kind kind = Kind::Keep;
  // Hold and Rebalance: the symbols to settle and their signed units.
  std::map<market::Symbol, double> targets;

  static Closeout keep() { return {}; }
  static Closeout flatten() { return {Kind::Flatten, {}}; }
  static Closeout hold(std::map<market::Symbol, double> t) { return {Kind::Hold, std::move(t)}; }
  static Closeout rebalance(std::map<market::Symbol, double> t) { return {Kind::Rebalance, std::move(t)}; }
};

// Rebalance: its symbols in symbol order (present even when empty); absent otherwise.
strategy::HoldList forced_rebalance_hold(const Closeout& closeout);

// The forced rebalance of a chunk without bars: fails without touching
// anything when the strategy is still warming up.
Result<RunReport> rebalance_without_bars(strategy::Strategy& strategy, wallet::Wallet& wallet,
                                         const std::vector<market::Symbol>& hold);

// Settles the instruction's positions after the chunk and records the
// settlement at `bar` in the report (nothing for Keep or a ruined chunk).
void apply_closeout(strategy::Strategy& strategy, wallet::Wallet& wallet, const Closeout& closeout, RunReport& report,
                    std::uint64_t bar);

extern const char* const kNotWarmedUp;

}  // namespace kavora::backtest
