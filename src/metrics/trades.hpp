#pragma once
// Closed round trips rebuilt from a run's fills.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backtest/run_report.hpp"
#include "wallet/types.hpp"

namespace kavora::metrics {

// One closed leg of a position.
struct Trade {
  std::uint64_t entry_bar = 0;  // for the remainder of a reversal, the reversing fill's bar
  std::uint64_t exit_bar = 0;
  wallet::Side side = wallet::Side::Buy;  // buy for a long leg, sell for a short one
  double units = 0.0;                     // closed, always positive
  double entry_price = 0.0;               // volume-weighted
  double exit_price = 0.0;
  double pnl = 0.0;           // quote currency, without commissions
  double return_ratio = 0.0;  // pnl / (units x entry_price); 0 when that is not positive
  friend bool operator==(const Trade&, const Trade&) = default;
};

// The trades in the order they closed. One open leg per symbol; a partial
// reduction keeps the leg's entry price and bar, a reversal opens the
// remainder at the reversing fill. Legs still open at the end make no trade.
std::vector<Trade> reconstruct_trades(std::span<const backtest::Fill> fills);

// Mean pnl of the winning (pnl > 0) / losing (pnl < 0) trades, in trade order.
std::optional<double> average_win(std::span<const Trade> trades);
std::optional<double> average_loss(std::span<const Trade> trades);

}  // namespace kavora::metrics
