#pragma once
// Statistics of a list of closed trades, taken in list order, and the
// exposure of a fill blotter. A win has pnl > 0, a loss pnl < 0, a flat
// trade pnl == 0 (-0.0 included); a NaN pnl is none of the three.
#include <cstdint>
#include <optional>
#include <span>

#include "backtest/run_report.hpp"
#include "metrics/trades.hpp"

namespace kavora::metrics {

// exit_bar - entry_bar, exactly: negative for a record whose exit precedes
// its entry.
__extension__ typedef __int128 BarsHeld;
inline BarsHeld bars_held(const Trade& t) {
  return static_cast<BarsHeld>(t.exit_bar) - static_cast<BarsHeld>(t.entry_bar);
}

struct TradeCounts {
  std::uint64_t total = 0, wins = 0, losses = 0, flat = 0, longs = 0, shorts = 0;
};
TradeCounts count_trades(std::span<const Trade> trades);

// The longest run of consecutive wins / losses; anything else ends a run.
std::uint64_t max_consecutive_wins(std::span<const Trade> trades);
std::uint64_t max_consecutive_losses(std::span<const Trade> trades);

// Each absent on an empty list.
std::optional<double> win_rate(std::span<const Trade> trades);
std::optional<double> expectancy(std::span<const Trade> trades);
std::optional<double> average_trade_return(std::span<const Trade> trades);
// The first greatest winning / smallest losing pnl; absent without one.
std::optional<double> largest_win(std::span<const Trade> trades);
std::optional<double> largest_loss(std::span<const Trade> trades);
// Gross win over minus gross loss; absent unless the gross loss is finite
// and negative (so -0.0 with losses and no win).
std::optional<double> profit_factor(std::span<const Trade> trades);
// average_win / -average_loss; absent unless both exist and the loss is < 0.
std::optional<double> payoff_ratio(std::span<const Trade> trades);
// p - (1 - p) / b, p the win rate and b the payoff ratio; absent unless b > 0.
std::optional<double> kelly_fraction(std::span<const Trade> trades);
// Mean, least and most bars held.
std::optional<double> average_bars_held(std::span<const Trade> trades);
std::optional<BarsHeld> min_bars_held(std::span<const Trade> trades);
std::optional<BarsHeld> max_bars_held(std::span<const Trade> trades);

// Bars of 0..total_bars during which some symbol's net position, each
// symbol netted on its own, exceeded 1e-8 in size. A fill before the
// previous one adds nothing for that interval, nor does a tail past
// total_bars.
std::uint64_t held_bars(std::span<const backtest::Fill> fills, std::uint64_t total_bars);
// held_bars / total_bars; 0 when total_bars is 0.
double exposure_ratio(std::span<const backtest::Fill> fills, std::uint64_t total_bars);

}  // namespace kavora::metrics
