/*
 * Estimates how far chance could explain a finished run's metrics: resampled returns give
 * intervals, and optional re-runs on rebuilt markets give p-values. run_montecarlo resolves the
 * metric names, allocates the rows, then advances one generator serially to record a start state
 * per sequence. fill_rows replays those states in parallel, so a row depends on its index and not
 * on thread timing. The bootstrap's states come first and the re-runs' after them, and each sample
 * set has to be filled from its own half. Intervals are read from the first set, p-values from the
 * second.
 */
#include "research/montecarlo/montecarlo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <tbb/blocked_range.h>

#include "metrics/series.hpp"
#include "montecarlo/summary.hpp"
#include "research/directions.hpp"
#include "util/text.hpp"
#include "util/scheduler.hpp"

namespace kavora::research {

namespace montecarlo_detail {

namespace mc = kavora::montecarlo;

constexpr std::array<std::string_view, 6> kLowerHints = {"drawdown", "volatility",  "var_95",
                                                         "cvar_95",  "ulcer_index", "worst"};

// rows x width slots, refused (as memory that cannot be had) before anything
// is drawn when the product overflows or exceeds what a vector may hold.
std::vector<OptReal> slots_for(std::uint64_t rows, std::size_t width) {
  std::vector<OptReal> v;
  // Dividing the limit instead of multiplying the counts keeps the test itself from overflowing,
  // and makes the cast and product below exact.
  if (width != 0 && rows > v.max_size() / width) throw std::bad_alloc();
  v.assign(static_cast<std::size_t>(rows) * width, std::nullopt);
  return v;
}

// Fills rows [0, count) of `set` in parallel on the calling thread's pool:
// row i from the generator copy starts[first + i], which regenerates its own
// index sequence. Rows land by position, so no schedule changes them.
// Returns false when `cancel` was set before every row was drawn.
template <class RowOf>
bool fill_rows(McSampleSet& set, std::span<const mc::ChaCha8> starts, std::uint64_t n, const mc::ResampleScheme& scheme,
               const std::atomic<bool>* cancel, RowOf&& row_of) {
  // A set of width 0 reports no rows, so nothing is drawn for it. Otherwise `starts` must hold at
  // least this many states, as it is indexed unchecked.
  const std::size_t count = set.rows();
  // Relaxed order is enough because the flag only asks the loop to stop and no other data is read
  // on the strength of it.
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
  scheduler::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      if (cancelled()) return;
      // Drawing advances the copy alone, so threads share no generator and the recorded state
      // stays as it was.
      mc::ChaCha8 rng = starts[i];
      const std::vector<OptReal> row = row_of(mc::resample_indices(n, scheme, rng));
      // row_of has to return exactly set.width slots: a longer row would run into the next one,
      // which another thread may be writing.
      std::copy(row.begin(), row.end(), set.values.begin() + static_cast<std::ptrdiff_t>(i * set.width));
    }
  });
  // The flag is read once more after the loop, so a cancellation that arrives after the last row
  // also counts.
  return !cancelled();
}

}  // namespace montecarlo_detail

std::vector<std::string> default_metrics() {
  return {"risk_adjusted.sharpe", "risk_adjusted.sortino",       "risk_adjusted.calmar",
          "returns.total_pct",    "returns.annualized_mean_pct", "drawdown.max_pct"};
}

bool higher_is_better(std::string_view dotted) {
  // A direction known to the ranking wins; the name hints decide only for metrics it does not
  // cover, and a name matching none counts as higher is better.
  if (const auto dir = direction_for(dotted)) return *dir == Direction::Higher;
  for (const auto hint : montecarlo_detail::kLowerHints)
    if (dotted.find(hint) != std::string_view::npos) return false;
  return true;
}

Result<std::vector<ResolvedMetric>> resolve_metrics(std::span<const std::string> names, const spec::Metrics& doc) {
  std::vector<ResolvedMetric> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto key = spec::MetricKey::from_name(name, doc);
    if (!key) return fail(std::move(key).error());
    std::string dotted = key->name();
    // The direction follows the key's own name, not the caller's spelling, and is taken before
    // that name is moved away.
    const bool higher = higher_is_better(dotted);
    out.push_back({std::move(dotted), std::move(*key), higher});
  }
  return out;
}

std::string scheme_text(const kavora::montecarlo::ResampleScheme& scheme) {
  namespace mc = kavora::montecarlo;
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, mc::Iid>) {
          return "iid";
        } else if constexpr (std::is_same_v<S, mc::MovingBlock>) {
          return fmt::format("moving_block(block={})", s.block);
        } else {
          return fmt::format("stationary(mean_block={})", text::plain_float(s.mean_block));
        }
      },
      scheme);
}

backtest::RunReport bootstrap_report(std::span<const double> returns, std::span<const std::uint64_t> indices,
                                     double initial_equity) {
  std::vector<double> path;
  path.reserve(indices.size());
  std::optional<std::uint64_t> ruin;
  double e = initial_equity;
  for (std::size_t j = 0; j < indices.size(); ++j) {
    e = e * (1.0 + returns[indices[j]]);
    // The stored point is floored at 0 (NaN too); the product goes on unfloored.
    const double point = e > 0.0 ? e : 0.0;
    // Only the first such position is kept. From 100, returns of -1.5 and -3 give products -50 and
    // 100, stored as 0 and 100, and the ruin stays at position 0.
    if (!ruin && !(point > 0.0)) ruin = j;
    path.push_back(point);
  }
  backtest::RunReport report = backtest::RunReport::from_curve(std::move(path), initial_equity);
  // Set separately because from_curve receives only the curve and the initial equity. It is a
  // position in the resampled path, not a bar of the observed run.
  report.ruin_bar = ruin;
  return report;
}

CiSummary bootstrap_summary(const McSampleSet& set, std::size_t k, double ci_level) {
  std::vector<double> values;
  values.reserve(set.rows());
  for (std::size_t i = 0; i < set.rows(); ++i) {
    const OptReal& v = set.row(i)[k];
    // An undefined or infinite metric drops out of this slot only, so slots of one set may be
    // summarised over different numbers of rows.
    if (v && std::isfinite(*v)) values.push_back(*v);
  }
  // Clamped to [0, 1] with NaN kept, so a NaN level gives NaN quantiles.
  const double c = ci_level < 0.0 ? 0.0 : (ci_level > 1.0 ? 1.0 : ci_level);
  // Splits the excluded share evenly: 0.95 gives quantiles 0.025 and 0.975, 1 gives 0 and 1, and 0
  // puts both at 0.5.
  const double lower_q = (1.0 - c) * 0.5;
  const double upper_q = 1.0 - lower_q;
  return {kavora::montecarlo::percentile(values, lower_q), kavora::montecarlo::percentile(values, upper_q),
          kavora::montecarlo::std_dev(values)};
}

Result<McOutcome> run_montecarlo(const spec::StrategySpec& doc, std::span<const snapshot::Snapshot> bars,
                                 const spec::EvalContext& ctx, const backtest::RunReport& report,
                                 const MonteCarloConfig& config, const std::atomic<bool>* cancel) {
  namespace mc = kavora::montecarlo;
  const std::vector<std::string> names = config.metrics.empty() ? default_metrics() : config.metrics;
  const spec::MetricSettings settings = ctx.metric_settings();
  const spec::Metrics observed_doc = spec::from_report(report, settings);
  // Names are resolved against the observed run before any allocation or draw, so an unknown
  // metric fails early.
  auto resolved_or = resolve_metrics(names, observed_doc);
  if (!resolved_or) return fail(std::move(resolved_or).error());
  const std::vector<ResolvedMetric> metrics = std::move(*resolved_or);
  const std::vector<OptReal> observed = metric_row(observed_doc, metrics);
  const std::size_t width = metrics.size();
  const std::uint64_t perms = config.permutations;

  const std::vector<double> returns = kavora::metrics::per_bar_returns(report.equity_curve, report.initial_equity);
  const std::uint64_t n = returns.size();
  // The re-runs apply indices drawn for n returns to the bars, so there must be at least n of
  // them.
  if (config.null_rerun && n > bars.size()) stop("the observed run has more bars than its input");

  // Every row and every generator copy is allocated before the first draw.
  McSamples samples;
  samples.metric_names.reserve(width);
  for (const auto& m : metrics) samples.metric_names.push_back(m.name);
  samples.sets.push_back({"bootstrap_ci", width, montecarlo_detail::slots_for(perms, width)});
  if (config.null_rerun) samples.sets.push_back({"null_rerun", width, montecarlo_detail::slots_for(perms, width)});
  const std::uint64_t sequences = config.null_rerun ? perms : 0;
  std::vector<mc::ChaCha8> starts;
  // The first test guarantees that the subtraction in the second cannot wrap, which checks perms +
  // sequences without computing an overflowing sum.
  if (sequences > starts.max_size() || perms > starts.max_size() - sequences) throw std::bad_alloc();
  starts.reserve(static_cast<std::size_t>(perms + sequences));

  // One generator; the bootstrap's sequences first, the re-runs' after them.
  mc::ChaCha8 rng = mc::ChaCha8::from_seed(config.seed);
  // The bootstrap draws first, so switching the re-runs off leaves its rows unchanged for a given
  // seed. Swapping the two calls would change both sets.
  if (!keep_sequence_starts(n, perms, config.scheme, rng, starts, cancel)) return fail("interrupted");
  if (config.null_rerun && !keep_sequence_starts(n, perms, config.scheme, rng, starts, cancel))
    return fail("interrupted");
  const std::span<const mc::ChaCha8> all_starts(starts);

  const bool drawn = montecarlo_detail::fill_rows(samples.sets[0], all_starts.first(perms), n, config.scheme, cancel,
                                                  [&](const std::vector<std::uint64_t>& indices) {
                                                    // Each path is measured with the same settings and
                                                    // metrics as the observed run, which keeps slot k
                                                    // comparable between them.
                                                    const auto path =
                                                        bootstrap_report(returns, indices, report.initial_equity);
                                                    return metric_row(spec::from_report(path, settings), metrics);
                                                  });
  if (!drawn) return fail("interrupted");

  // Starts with every slot absent, which is also the final answer when the re-runs are off.
  std::vector<OptReal> p_values(width);
  if (config.null_rerun) {
    // Built once and shared by all rows, since it depends on the bars and not on the drawn
    // indices.
    const RebuildPlan plan = make_rebuild_plan(bars);
    const bool rerun = montecarlo_detail::fill_rows(samples.sets[1], all_starts.subspan(perms), n, config.scheme,
                                                    cancel, [&](const std::vector<std::uint64_t>& indices) {
                                                      const auto market = rebuild_market(plan, bars, indices);
                                                      return rerun_row(doc, market, ctx, metrics);
                                                    });
    if (!rerun) return fail("interrupted");
    p_values = rerun_p_values(observed, samples.sets[1].values, metrics);
  }

  McOutcome out;
  out.section.permutations = perms;
  out.section.scheme = scheme_text(config.scheme);
  out.section.seed = config.seed;
  out.section.ci_level = config.ci_level;
  out.section.metrics.reserve(width);
  // Slot k means the same metric in the names, the observed row, both sample sets and the
  // p-values, so one index joins them.
  for (std::size_t k = 0; k < width; ++k) {
    const CiSummary ci = bootstrap_summary(samples.sets[0], k, config.ci_level);
    out.section.metrics.push_back({metrics[k].name, observed[k], ci.lower, ci.upper, ci.std_error, p_values[k]});
  }
  // Moved only now because the summaries above still read the bootstrap set.
  out.samples = std::move(samples);
  return out;
}

}  // namespace kavora::research
