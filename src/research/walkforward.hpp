#pragma once
// Walk-forward validation of one parameter grid on one stream of bars: the
// input cut into folds of an in-sample window and the out-of-sample window
// after it, the best in-sample grid point of every fold trading that fold's
// out-of-sample window, and the out-of-sample pieces stitched into one
// composite run.
//
// Every grid point runs once over the whole input, through the caller's run
// callback; every fold's figures are cut from those runs. The engine knows
// nothing of documents or data: the readiness callback tells how many
// leading bars a point needs before it trades, the run callback builds and
// runs the point. Both are called concurrently for different points on the
// call's own worker pool; the run callback stops a call from outside by
// returning "interrupted" once its caller's cancel flag is set.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backtest/run_report.hpp"
#include "research/directions.hpp"
#include "research/grid.hpp"
#include "research/smoothing.hpp"
#include "spec/metrics/document.hpp"
#include "spec/metrics/from_report.hpp"
#include "util/result.hpp"

namespace kavora::research {

class ResearchPool;

// One fold: the in-sample window [is_start, is_end) and the out-of-sample
// window [oos_start, oos_end) after the embargo.
struct FoldRange {
  std::uint64_t is_start = 0;
  std::uint64_t is_end = 0;
  std::uint64_t oos_start = 0;
  std::uint64_t oos_end = 0;
  friend bool operator==(const FoldRange&, const FoldRange&) = default;
};

// The folds of `total` bars after `prefix` readiness bars: in-sample
// windows of `is_bars` rolling forward by `oos_bars`, the last fold's
// out-of-sample window running to the end of the input.
Result<std::vector<FoldRange>> walkforward_layout(std::uint64_t total, std::uint64_t prefix, std::uint64_t is_bars,
                                                  std::uint64_t oos_bars, std::uint64_t embargo_bars);

// The ranking key a call chose on: its canonical dotted name and direction.
struct WalkForwardRanking {
  std::string key;
  Direction direction = Direction::Higher;
};

// One fold's outcome.
struct WalkForwardRow {
  std::uint64_t fold = 0;
  std::size_t point = 0;                    // the winner's position in the plan
  std::vector<std::optional<Json>> values;  // the winner's cells over the columns
  std::pair<std::uint64_t, std::uint64_t> is_range;
  std::pair<std::uint64_t, std::uint64_t> oos_range;
  spec::Metrics is_metrics;
  std::optional<double> is_smoothed;  // under smoothing only
  std::optional<double> is_support;   // under smoothing only
  spec::Metrics oos_metrics;
};

struct WalkForwardResult {
  spec::Metrics composite_metrics;
  std::vector<FoldRange> layout;
  std::vector<WalkForwardRow> folds;
  // One value per out-of-sample bar of every fold, in order.
  std::vector<double> composite_equity;
  // The winners' own fills and refusals (their units, prices and commissions
  // as traded), bar indices counted on the composite's bars.
  std::vector<backtest::Fill> composite_fills;
  std::vector<backtest::Rejected> composite_rejections;
  std::vector<std::string> columns;
  std::vector<std::pair<std::string, std::string>> metric_columns;  // (label, key)
  std::optional<WalkForwardRanking> ranking;
  std::uint64_t prefix_skip = 0;
  std::uint64_t is_bars = 0;
  std::uint64_t oos_bars = 0;
  std::uint64_t embargo_bars = 0;
  double cash = 0.0;
};

// What the caller asks of a walk-forward besides its grid and callbacks.
struct WalkForwardRequest {
  std::uint64_t total_bars = 0;  // the bars every run covers
  double cash = 0.0;             // the initial equity of every run and of the composite
  spec::MetricSettings settings;
  std::uint64_t is_bars = 0;
  std::uint64_t oos_bars = 0;
  std::uint64_t embargo_bars = 0;
  std::vector<std::string> metric_names;  // empty: every figure of the first point's document
  std::optional<std::string> best_by;
  std::optional<Smoothing> smoothing;  // used only with best_by
  std::optional<std::uint64_t> jobs;
  // Set from outside to stop the call: read before every fold, which then
  // returns "interrupted" (the run callback stops the runs itself).
  const std::atomic<bool>* cancel = nullptr;
};

// Given one grid point's parameter map: the leading bars it needs before it
// is ready.
using ReadinessFn = std::function<Result<std::uint64_t>(const ParamMap& params)>;
// Given one grid point's parameter map: its report over the whole input.
using RunFn = std::function<Result<backtest::RunReport>(const ParamMap& params)>;

// A market fill at the close of one input bar, and that close.
struct BoundaryFill {
  wallet::Order order;
  double mark = 0.0;
};
// Given an input bar, a symbol and signed units (> 0 buys): their market
// fill at that bar's close (the symbol's last close up to it) under the
// run's costs.
using BoundaryFillFn =
    std::function<Result<BoundaryFill>(std::uint64_t bar, const market::Symbol& symbol, double units)>;

// The walk-forward. The first failure ends it with that error (a callback's
// error unchanged) and nothing of a partial result is returned.
//
// The composite is one deployment: each fold's winner takes over flat. What
// the winner holds when its window opens is bought in at the close before
// the window's first bar, and what it still holds at the window's last bar
// is closed at that bar's close (the last fold keeps its position), each at
// fill_at's price and commission; the fold's out-of-sample figures are those
// of this piece, so the composite's trades are the folds' trades.
Result<WalkForwardResult> walkforward(std::span<const Subgrid> subgrids, const WalkForwardRequest& request,
                                      const ReadinessFn& readiness, const RunFn& run, const BoundaryFillFn& fill_at);

// The piece of `run` over [start, end) as a deployment starting flat: the
// positions held before `start` opened at the close of bar start - 1, those
// held after bar end - 1 closed at its close unless `keep_open`, their fills
// first and last in the piece and their costs taken from its equity.
Result<backtest::RunReport> deployed_piece(const backtest::RunReport& run, std::uint64_t start, std::uint64_t end,
                                           bool keep_open, const BoundaryFillFn& fill_at);

// A composite run stitched from out-of-sample pieces: each piece is scaled
// to continue from the composite's last level (from `cash` for the first),
// its fills and refusals shifted onto the composite's bars.
class StitchedRun {
 public:
  explicit StitchedRun(double cash) : cash_(cash), level_(cash) {}

  // Appends a piece cut from a run; a piece starting at equity <= 0 is
  // appended unscaled.
  void append(const backtest::RunReport& piece);

  std::size_t size() const noexcept { return equity_.size(); }
  double level() const noexcept { return level_; }
  // The run of the composite: starting at cash, ruined at its first bar
  // whose equity is <= 0.
  backtest::RunReport report() const;

  std::vector<double> take_equity() { return std::move(equity_); }
  std::vector<backtest::Fill> take_fills() { return std::move(fills_); }
  std::vector<backtest::Rejected> take_rejections() { return std::move(rejections_); }

 private:
  double cash_;
  double level_;
  std::vector<double> equity_;
  std::vector<backtest::Fill> fills_;
  std::vector<backtest::Rejected> rejections_;
};

namespace walkforward_detail {

// Runs body(i) for every i in [0, n) in parallel on the pool; once a call
// fails no further index starts, and one failure (not a fixed one when
// several fail) is the result.
Status each_until_failure(ResearchPool& pool, std::size_t n, const std::function<Status(std::size_t)>& body);

// The plan: (subgrid index, combination index) of every grid point.
std::vector<std::pair<std::size_t, std::size_t>> grid_plan(std::span<const Subgrid> subgrids);

// The parameter map of every plan entry, in plan order.
std::vector<ParamMap> plan_params(std::span<const Subgrid> subgrids,
                                  std::span<const std::pair<std::size_t, std::size_t>> plan);

// The largest of need(i) over [0, n) (0 for none), asked in parallel; the
// first failure ends the pass.
Result<std::uint64_t> slowest_need(ResearchPool& pool, std::size_t n,
                                   const std::function<Result<std::uint64_t>(std::size_t)>& need);

// run(i) for every i in [0, n) in parallel, kept in index order, each run
// holding at least bars(i) bars; the first failure ends the pass.
Result<std::vector<backtest::RunReport>> run_all(ResearchPool& pool, std::size_t n,
                                                 const std::function<Result<backtest::RunReport>(std::size_t)>& run,
                                                 const std::function<std::string(std::size_t, std::size_t)>& too_short,
                                                 const std::function<std::size_t(std::size_t)>& bars);

// Metric columns from the names (each resolved against the template), or
// every figure of the template in its flat order.
Result<std::vector<std::pair<std::string, std::string>>> metric_columns_of(std::span<const std::string> names,
                                                                           const spec::Metrics& templ);

// The canonical ranking key and its direction.
Result<WalkForwardRanking> ranking_of(std::string_view best_by, const spec::Metrics& templ);

}  // namespace walkforward_detail

}  // namespace kavora::research
