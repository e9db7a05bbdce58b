#pragma once
// The re-run null of a Monte Carlo pass: markets rebuilt from the input bars
// in resampled order, each asset's prices chained again from its first close
// by the close-to-close moves and intrabar shapes of the bars chosen, the
// document driven afresh over each, and the share of re-runs that did at
// least as well as the observed run.
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/run_report.hpp"
#include "montecarlo/chacha8.hpp"
#include "montecarlo/resample.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/eval/eval.hpp"
#include "spec/metrics/names.hpp"

namespace kavora::research {

using OptReal = std::optional<double>;

// One metric of a pass: its dotted name, its parsed key and which tail of
// the re-runs counts as "at least as good".
struct ResolvedMetric {
  std::string name;
  spec::MetricKey key;
  bool higher_is_better = true;
};

// The shape of one asset's bar relative to its own close (d: the close, or 1
// when the close is 0) and to the asset's previous close.
struct BarShape {
  double close_ratio = 1.0;  // close / previous close; 1 first and after a close of 0
  double open_to_close = 1.0;
  double high_to_close = 1.0;
  double low_to_close = 1.0;
  double volume = 0.0;
};

// Everything a rebuild needs, made once per pass and read by every re-run.
class RebuildPlan {
 public:
  // The time of each bar's first entry.
  std::vector<std::optional<time::Timestamp>> bar_times;

  // The asset's shape at an input bar (the last of its entries there), if any.
  const BarShape* shape_at(std::string_view symbol, std::uint64_t bar) const;
  // The close of the asset's first bar, if the asset has a candle at all.
  std::optional<double> start_price(std::string_view symbol) const;

  // The assets (symbols with a candle) by text, each with its slot, the
  // slots numbered in order of first appearance.
  std::map<std::string, std::uint32_t, std::less<>> slots;
  // By slot: the first close; the (bar index, shape) list in bar order.
  std::vector<double> start_prices;
  std::vector<std::vector<std::pair<std::uint64_t, BarShape>>> shapes;
  // Per input bar b, entries [entry_begin[b], entry_begin[b + 1]) of `reprice`:
  // for each entry of that bar in order, the slot whose running price it
  // moves and the position of the shape it applies in that slot's list, or
  // kNoSlot for an entry that passes through unchanged.
  static constexpr std::uint32_t kNoSlot = UINT32_MAX;
  struct Reprice {
    std::uint32_t slot = kNoSlot;
    std::size_t shape = 0;
  };
  std::vector<std::size_t> entry_begin;
  std::vector<Reprice> reprice;
};

RebuildPlan make_rebuild_plan(std::span<const snapshot::Snapshot> bars);

// One market of indices.size() bars: output bar j copies the entries of input
// bar indices[j] with the time of input bar j, repricing each asset's candle
// from its running price. Overlay values and symbols stay shared.
std::vector<snapshot::Snapshot> rebuild_market(const RebuildPlan& plan, std::span<const snapshot::Snapshot> bars,
                                               std::span<const std::uint64_t> indices);

// Each metric's value in a metrics document: absent when it cannot be read.
std::vector<OptReal> metric_row(const spec::Metrics& doc, std::span<const ResolvedMetric> metrics);

// The document built and driven afresh over one market; a run that fails
// gives a row with every slot absent.
std::vector<OptReal> rerun_row(const spec::StrategySpec& doc, std::span<const snapshot::Snapshot> market,
                               const spec::EvalContext& ctx, std::span<const ResolvedMetric> metrics);

// (hits + 1) / (N + 1) over the present values of each slot, hits counting
// ties; absent when the observed value is absent or no row has a value.
// `rows` is row-major, one slot per metric.
std::vector<OptReal> rerun_p_values(std::span<const OptReal> observed, std::span<const OptReal> rows,
                                    std::span<const ResolvedMetric> metrics);

// Appends to `starts` the generator as it stands before each of `count`
// sequences of length n, drawn one after another from `rng` (which ends past
// the last): each copy regenerates its sequence with resample_indices, so no
// sequence is held. With `cancel`, it is read before every sequence: once it
// is set, no more are drawn and false is returned.
bool keep_sequence_starts(std::uint64_t n, std::uint64_t count, const kavora::montecarlo::ResampleScheme& scheme,
                          kavora::montecarlo::ChaCha8& rng, std::vector<kavora::montecarlo::ChaCha8>& starts,
                          const std::atomic<bool>* cancel = nullptr);

}  // namespace kavora::research
