#pragma once
// The Monte Carlo significance of one finished run: bootstrap intervals of
// the chosen metrics from the run's own returns resampled, and an empirical
// p-value per metric from re-runs of the document on rebuilt markets. Every
// draw comes from one generator seeded from the settings, so a seed gives the
// same section and samples on any number of threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "research/montecarlo/rerun.hpp"
#include "spec/metrics/from_report.hpp"

namespace kavora::research {

struct MonteCarloConfig {
  kavora::montecarlo::ResampleScheme scheme = kavora::montecarlo::Stationary{10.0};
  std::vector<std::string> metrics;  // empty: default_metrics()
  std::uint64_t permutations = 1000;
  std::uint64_t seed = 0;
  double ci_level = 0.95;
  bool null_rerun = true;  // false: no re-run null, every p-value absent
};

// The raw samples of one estimator: one row per resample in draw order, one
// slot per metric, held row-major.
struct McSampleSet {
  std::string estimator;  // "bootstrap_ci" or "null_rerun"
  std::size_t width = 0;
  std::vector<OptReal> values;

  std::size_t rows() const { return width == 0 ? 0 : values.size() / width; }
  std::span<const OptReal> row(std::size_t i) const {
    return std::span<const OptReal>(values).subspan(i * width, width);
  }
};

struct McSamples {
  std::vector<std::string> metric_names;
  std::vector<McSampleSet> sets;  // the bootstrap set, then the re-run set when it ran
};

struct McOutcome {
  spec::McSection section;
  McSamples samples;
};

// "risk_adjusted.sharpe", "risk_adjusted.sortino", "risk_adjusted.calmar",
// "returns.total_pct", "returns.annualized_mean_pct", "drawdown.max_pct".
std::vector<std::string> default_metrics();

// Whether larger values count as at least as good: the ranking's direction
// where it gives one, else false for a name holding "drawdown",
// "volatility", "var_95", "cvar_95", "ulcer_index" or "worst".
bool higher_is_better(std::string_view dotted);

// Each name resolved against the document, in order; the first that fails
// is the error.
Result<std::vector<ResolvedMetric>> resolve_metrics(std::span<const std::string> names, const spec::Metrics& doc);

// "iid", "moving_block(block=L)" or "stationary(mean_block=M)".
std::string scheme_text(const kavora::montecarlo::ResampleScheme& scheme);

// The synthetic report of one bootstrap path: the returns taken in `indices`
// order compounded from the initial equity E (E <- E * (1 + r)), each point
// max(E, 0) with 0 for NaN, the ruin bar the first point at or below 0.
backtest::RunReport bootstrap_report(std::span<const double> returns, std::span<const std::uint64_t> indices,
                                     double initial_equity);

struct CiSummary {
  OptReal lower;
  OptReal upper;
  OptReal std_error;
};
// The interval at ci_level (clamped to [0, 1]; NaN gives absent bounds) and
// the standard error of slot k's present, finite values.
CiSummary bootstrap_summary(const McSampleSet& set, std::size_t k, double ci_level);

// The pass over one observed run. The only error is a metric name that
// does not resolve; nothing else of the pass is computed then. The re-runs
// run on the pool that serves the calling thread. A permutation count whose
// rows could not be held throws std::bad_alloc before anything is drawn.
// With `cancel`, every row reads it first: once it is set, the rows not yet
// begun are left undrawn and the pass returns "interrupted".
Result<McOutcome> run_montecarlo(const spec::StrategySpec& doc, std::span<const snapshot::Snapshot> bars,
                                 const spec::EvalContext& ctx, const backtest::RunReport& report,
                                 const MonteCarloConfig& config, const std::atomic<bool>* cancel = nullptr);

}  // namespace kavora::research
