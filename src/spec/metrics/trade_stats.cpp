/*
 * Condenses closed trades and raw fills into one section of counts, averages, extremes and
 * streaks. A single loop over the trades gathers sums and running extremes, and the divisions
 * follow once the counts are known. Figures that would divide by an empty group stay absent. Trade
 * order matters only for the streaks, while exposure comes from the fills alone.
 */
#include "spec/metrics/trade_stats.hpp"

#include <cmath>
#include <map>
#include <string>

#include "metrics/trade_list.hpp"
#include "util/sat.hpp"

namespace kavora::spec {

double exposure_pct(std::span<const backtest::Fill> fills, Count n) {
  if (n == 0) return 0.0;
  return 100.0 * static_cast<double>(metrics::held_bars(fills, n)) / static_cast<double>(n);
}

TradeSection trade_section(std::span<const metrics::Trade> trades, std::span<const backtest::Fill> fills, Count n,
                           std::optional<double> seconds_per_bar) {
  TradeSection s;
  s.total = trades.size();
  s.total_fills = fills.size();
  s.exposure_pct = exposure_pct(fills, n);
  // Negative zero leaves the first added value unchanged, even a negative zero.
  double win_sum = -0.0, loss_sum = -0.0, pnl_sum = -0.0, ratio_sum = -0.0;
  Count bars_sum = 0, run_w = 0, run_l = 0;
  std::optional<Count> min_bars, max_bars;
  std::optional<double> largest_win, largest_loss;
  for (const auto& t : trades) {
    // A flat or NaN pnl ends both streaks. A NaN trade still counts in the total, so wins, losses
    // and flat can add up to less than it, and the expectancy becomes NaN.
    if (t.pnl > 0.0) {
      ++s.wins;
      win_sum += t.pnl;
      if (!largest_win || t.pnl > *largest_win) largest_win = t.pnl;
      ++run_w;
      run_l = 0;
    } else if (t.pnl < 0.0) {
      ++s.losses;
      loss_sum += t.pnl;
      if (!largest_loss || t.pnl < *largest_loss) largest_loss = t.pnl;
      ++run_l;
      run_w = 0;
    } else {
      if (t.pnl == 0.0) ++s.flat;  // a NaN pnl is neither
      run_w = run_l = 0;
    }
    if (run_w > s.max_consecutive_wins) s.max_consecutive_wins = run_w;
    if (run_l > s.max_consecutive_losses) s.max_consecutive_losses = run_l;
    if (t.side == wallet::Side::Buy) {
      ++s.long_trades;
    } else {
      ++s.short_trades;
    }
    pnl_sum += t.pnl;
    ratio_sum += t.return_ratio;
    // A trade opened and closed on the same bar is held for 0 bars.
    const Count held = sat_sub(t.exit_bar, t.entry_bar);
    bars_sum = sat_add(bars_sum, held);
    if (!min_bars || held < *min_bars) min_bars = held;
    if (!max_bars || held > *max_bars) max_bars = held;
  }
  // At least one trade means the loop has set min_bars and max_bars, so reading them below is
  // valid.
  if (s.total > 0) {
    const double T = static_cast<double>(s.total);
    s.win_rate_pct = 100.0 * static_cast<double>(s.wins) / T;
    s.expectancy = pnl_sum / T;
    s.average_return_pct = 100.0 * ratio_sum / T;
    s.average_bars = static_cast<double>(bars_sum) / T;
    s.min_bars = min_bars;
    s.max_bars = max_bars;
    if (seconds_per_bar) {
      s.average_seconds = *seconds_per_bar * *s.average_bars;
      s.min_seconds = *seconds_per_bar * static_cast<double>(*min_bars);
      s.max_seconds = *seconds_per_bar * static_cast<double>(*max_bars);
    }
  }
  // Wins of 300 against losses of -100 give 3. Without losses the factor stays absent.
  if (loss_sum < 0.0 && std::isfinite(loss_sum)) s.profit_factor = win_sum / -loss_sum;
  if (s.wins > 0) {
    s.average_win = win_sum / static_cast<double>(s.wins);
    s.largest_win = largest_win;
  }
  if (s.losses > 0) {
    s.average_loss = loss_sum / static_cast<double>(s.losses);
    s.largest_loss = largest_loss;
  }
  if (s.wins > 0 && s.losses > 0) {
    s.payoff_ratio = *s.average_win / -*s.average_loss;
    if (*s.payoff_ratio > 0.0) {
      // Flat trades lower p because it is taken over the total. Three wins and two losses with a
      // payoff ratio of 2 give p = 0.6 and a fraction of 0.6 - 0.4 / 2 = 0.4.
      const double p = static_cast<double>(s.wins) / static_cast<double>(s.total);
      s.kelly_fraction = p - (1.0 - p) / *s.payoff_ratio;
    }
  }
  return s;
}

}  // namespace kavora::spec
