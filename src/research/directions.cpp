/*
 * Decides how runs are ranked by a metric. Two fixed tables of dotted metric names give a key its
 * direction, and a key in neither table gets none, for which a refusal text can be built. The
 * figure itself is read from the flattened metrics document, with ruined runs held back, and the
 * optional figures gathered this way can go to argbest together with the direction to pick one
 * index.
 */
#include "research/directions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "spec/metrics/names.hpp"

namespace kavora::research {
namespace {

// The stated size must match the entries: one name too many does not compile, while one too few
// leaves an empty view at the end that would match an empty key.
constexpr std::array<std::string_view, 27> kHigher = {
    "run.final_equity",
    "returns.total",
    "returns.total_pct",
    "returns.cagr_pct",
    "returns.mean_bar",
    "returns.median_bar",
    "returns.best_bar",
    "returns.worst_bar",
    "returns.positive_bars_pct",
    "returns.tail_ratio",
    "returns.annualized_mean_pct",
    "risk_adjusted.sharpe",
    "risk_adjusted.sortino",
    "risk_adjusted.calmar",
    "risk_adjusted.omega",
    "risk_adjusted.ulcer_performance_index",
    "drawdown.recovery_factor",
    "trades.win_rate_pct",
    "trades.profit_factor",
    "trades.payoff_ratio",
    "trades.expectancy",
    "trades.kelly_fraction",
    "trades.average_win",
    "trades.average_loss",
    "trades.largest_win",
    "trades.largest_loss",
    "trades.average_return_pct",
};

constexpr std::array<std::string_view, 12> kLower = {
    "returns.stddev_bar",
    "returns.var_95",
    "returns.cvar_95",
    "returns.annualized_volatility_pct",
    "risk_adjusted.ulcer_index",
    "drawdown.max",
    "drawdown.max_pct",
    "drawdown.max_duration_bars",
    "drawdown.avg",
    "drawdown.avg_pct",
    "drawdown.avg_duration_bars",
    "drawdown.time_in_drawdown_pct",
};

}  // namespace

std::optional<Direction> direction_for(std::string_view key) {
  if (std::find(kHigher.begin(), kHigher.end(), key) != kHigher.end()) return Direction::Higher;
  if (std::find(kLower.begin(), kLower.end(), key) != kLower.end()) return Direction::Lower;
  return std::nullopt;
}

std::string no_direction_message(std::string_view best_by) {
  return fmt::format(
      "best_by `{}` names a metric with no built-in direction (neither higher nor lower is known to be better), so "
      "it cannot rank the grid; pass one whose direction is known (e.g. sharpe, sortino, cagr_pct, max_pct, "
      "ulcer_index, annualized_volatility_pct)",
      best_by);
}

std::optional<double> lookup(const spec::Metrics& doc, std::string_view key) {
  for (const auto& [name, value] : spec::flatten(doc)) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::optional<double> ranking_lookup(const spec::Metrics& doc, std::string_view key) {
  // Tested before the lookup, so a ruined run gives no figure whichever key is asked for and
  // argbest passes over it.
  if (doc.run.ruin_bar) return std::nullopt;
  return lookup(doc, key);
}

std::optional<std::size_t> argbest(std::span<const std::optional<double>> keys, Direction dir) {
  std::optional<std::size_t> best;
  double best_value = 0.0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // NaN has to be dropped before the comparison below: both `>` and `<` are false for it, so it
    // would otherwise replace the current best.
    if (!keys[i] || std::isnan(*keys[i])) continue;
    const double v = *keys[i];
    // The current best stays only when strictly better. For Higher over 1.0, 2.0, 2.0 the second
    // 2.0 is no worse than the first, so index 2 is returned.
    const bool keep = best && (dir == Direction::Higher ? best_value > v : best_value < v);
    if (!keep) {
      best = i;
      best_value = v;
    }
  }
  return best;
}

}  // namespace kavora::research
