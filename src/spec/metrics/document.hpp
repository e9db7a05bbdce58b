#pragma once
// The metrics document of a run: fixed sections of named figures. A figure of
// an optional kind is absent exactly when its statistic is undefined; it is
// never filled with 0.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace kavora::spec {

using Count = std::uint64_t;
using OptReal = std::optional<double>;

struct RunSection {
  Count bars = 0;
  std::optional<std::string> period_start;
  std::optional<std::string> period_end;
  std::optional<Count> warmup_bars;
  double initial_equity = 0.0;
  double final_equity = 0.0;
  std::optional<Count> ruin_bar;
  double bars_per_year = 0.0;
  double risk_free_rate = 0.0;
};

struct ReturnsSection {
  double total = 0.0;
  double total_pct = 0.0;
  OptReal cagr_pct;
  double mean_bar = 0.0;
  double median_bar = 0.0;
  double stddev_bar = 0.0;
  double best_bar = 0.0;
  double worst_bar = 0.0;
  double positive_bars_pct = 0.0;
  OptReal skewness;
  OptReal kurtosis;
  double var_95 = 0.0;
  double cvar_95 = 0.0;
  OptReal tail_ratio;
  double annualized_mean_pct = 0.0;
  double annualized_volatility_pct = 0.0;
};

struct RiskAdjustedSection {
  OptReal sharpe;
  OptReal sortino;
  OptReal calmar;
  OptReal omega;
  double ulcer_index = 0.0;
  OptReal ulcer_performance_index;
  OptReal probabilistic_sharpe;
};

struct DrawdownSection {
  double max = 0.0;
  double max_pct = 0.0;
  Count max_duration_bars = 0;
  OptReal avg;
  OptReal avg_pct;
  OptReal avg_duration_bars;
  Count count = 0;
  double time_in_drawdown_pct = 0.0;
  OptReal recovery_factor;
};

struct TradeSection {
  Count total = 0;
  Count wins = 0;
  Count losses = 0;
  Count flat = 0;
  Count long_trades = 0;
  Count short_trades = 0;
  Count total_fills = 0;
  Count max_consecutive_wins = 0;
  Count max_consecutive_losses = 0;
  double exposure_pct = 0.0;
  OptReal win_rate_pct;
  OptReal profit_factor;
  OptReal payoff_ratio;
  OptReal expectancy;
  OptReal kelly_fraction;
  OptReal average_win;
  OptReal average_loss;
  OptReal largest_win;
  OptReal largest_loss;
  OptReal average_return_pct;
  OptReal average_bars;
  std::optional<Count> min_bars;
  std::optional<Count> max_bars;
  OptReal average_seconds;
  OptReal min_seconds;
  OptReal max_seconds;
};

// What a run paid: the commission of its fills and, when the wallet that ran
// it tells, the slippage, and both as a share of the initial equity.
struct CostSection {
  double total_commission = 0.0;
  OptReal total_slippage_cost;  // absent when only the fills are known
  OptReal cost_drag_pct;        // percent of the initial equity; absent likewise
};

struct McMetric {
  std::string name;
  OptReal observed;
  OptReal ci_lower;
  OptReal ci_upper;
  OptReal std_error;
  OptReal p_value_rerun;
};

struct McSection {
  Count permutations = 0;
  std::string scheme;
  Count seed = 0;
  double ci_level = 0.0;
  std::vector<McMetric> metrics;
};

struct Metrics {
  RunSection run;
  ReturnsSection returns;
  RiskAdjustedSection risk_adjusted;
  DrawdownSection drawdown;
  TradeSection trades;
  std::optional<CostSection> costs;
  std::optional<McSection> montecarlo;
};

// The JSON form: one object per section, keys in byte order, absent figures
// and sections without a key, non-finite reals as null.
Json to_json(const Metrics& m);

}  // namespace kavora::spec
