#pragma once
// What one bar-loop call returns: the equity after every bar, the starting
// equity, every fill and refusal stamped with its bar, the ruin bar, the
// carry-data coverage and a portfolio's per-child attribution. Plain values:
// nothing in a report refers back to the run.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "strategy/strategy.hpp"
#include "wallet/types.hpp"

namespace kavora::backtest {

// One filled order and the 0-based bar (within its call) it was reported on.
struct Fill {
  std::uint64_t bar = 0;
  wallet::Order order;
  friend bool operator==(const Fill&, const Fill&) = default;
};

// One refusal and the bar it was reported on.
struct Rejected {
  std::uint64_t bar = 0;
  wallet::Rejection rejection;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

// (symbol-bars that wanted a carry rate, symbol-bars that got one).
using CarryCoverage = std::pair<std::uint64_t, std::uint64_t>;

// The first position of a run whose protective level was armed on the wrong
// side of the fill that opened it (a long's stop at or above that fill, its
// take-profit at or below it; a short's the other way), and how many
// positions had one. The level acts as given: this only records it.
struct WrongSideLevel {
  std::uint64_t bar = 0;  // the bar of the fill and of the arming
  market::Symbol symbol;
  bool is_long = true;
  bool is_stop = true;  // else the take-profit
  double level = 0.0;
  double fill_price = 0.0;
  std::uint64_t count = 0;
};

struct RunReport {
  std::vector<double> equity_curve;
  double initial_equity = 0.0;
  std::vector<Fill> fills;
  std::vector<Rejected> rejections;
  std::optional<std::uint64_t> ruin_bar;
  // The leading bars of the run the strategy spent warming up, when the
  // driver knows its strategy.
  std::optional<std::uint64_t> warmup_bars;
  std::optional<CarryCoverage> carry_coverage;
  std::optional<strategy::Attribution> attribution;
  std::optional<WrongSideLevel> wrong_side_level;

  // A report built by hand from a curve and its starting equity.
  static RunReport from_curve(std::vector<double> equity_curve, double initial_equity) {
    RunReport r;
    r.equity_curve = std::move(equity_curve);
    r.initial_equity = initial_equity;
    return r;
  }
};

}  // namespace kavora::backtest
