#pragma once
// Evaluating one document many times: the account an evaluation describes,
// the overlay schema a list of bars carries, the checks that refuse a run
// whose symbols the input never carries, one measured run over a slice of
// bars, the run and metrics of every panel member in parallel, and the
// error text with its breadcrumb trail on a line of its own.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/run_report.hpp"
#include "market/overlay.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/costs/config.hpp"
#include "spec/metrics/document.hpp"
#include "spec/metrics/windows.hpp"
#include "spec/runnable/runnable.hpp"
#include "spec/shape/shape.hpp"
#include "util/result.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::spec {

struct EvalContext {
  double initial_equity = 0.0;
  double leverage = 1.0;
  double margin_rate = 0.0;
  std::optional<double> max_gross;
  std::optional<double> maintenance_margin;
  const costs::CostConfig* costs = nullptr;  // borrowed; none resolves frictionless costs
  double bars_per_year = 252.0;
  double risk_free_rate = 0.0;
  std::optional<double> seconds_per_bar;
  Count windowed = 0;  // window length of a panel member's per-window metrics; 0 = none

  // A new paper account of `initial_equity` with the settings and the costs
  // list installed; a setting out of range is refused with the account's
  // own message.
  Result<wallet::paper::PaperWallet> account(const CostsList& costs_list) const;
  MetricSettings metric_settings() const { return {bars_per_year, risk_free_rate, seconds_per_bar}; }
};

// One member of a panel: its name and its bars, both borrowed.
struct PanelMember {
  std::string_view name;
  std::span<const snapshot::Snapshot> bars;
};

struct PanelMetrics {
  std::string name;
  Metrics metrics;
  std::vector<WindowMetrics> windowed;
};

// The overlay schema of the first entry that carries overlay values, else a
// new empty schema.
market::SchemaPtr schema_from_snapshots(std::span<const snapshot::Snapshot> bars);

// Refuses a document whose declared symbols the bars never carry.
Status validate_universe(const StrategySpec& doc, std::span<const snapshot::Snapshot> bars);
// Refuses a panel member whose bars lack a symbol of the document's universe.
Status check_member_universe_pub(const StrategySpec& doc, std::string_view member,
                                 std::span<const snapshot::Snapshot> bars);

// One run of the document over the bars on the context's account, and what
// slippage cost it there.
struct MeasuredRun {
  backtest::RunReport report;
  double slippage_paid = 0.0;
  // The run's metrics document with its costs section.
  Metrics metrics(const MetricSettings& settings) const;
};
Result<MeasuredRun> measured_run_any(const StrategySpec& doc, std::span<const snapshot::Snapshot> bars,
                                     const EvalContext& ctx);
Result<backtest::RunReport> measured_report_any(const StrategySpec& doc, std::span<const snapshot::Snapshot> bars,
                                                const EvalContext& ctx);
// Every member's run and metrics, in the members' order, run in parallel on
// the calling thread's pool; the first failure recorded is the result.
Result<std::vector<PanelMetrics>> evaluate_panel_any(const StrategySpec& doc, std::span<const PanelMember> members,
                                                     const EvalContext& ctx);

// The bars of the report the strategy spent warming up: its stable bars, at
// most the report's length.
Count warmup_of(const RunnableStrategy& strategy, const backtest::RunReport& report);

// The market fill of `units` (signed, > 0 buys) of `symbol` at the close of
// bars[bar], or of the symbol's last bar before it, under the context's
// costs, and that close.
Result<std::pair<wallet::Order, double>> close_fill(const EvalContext& ctx, std::span<const snapshot::Snapshot> bars,
                                                    std::uint64_t bar, const market::Symbol& symbol, double units);

// The message proper, then "\n  at: " and its trail of tags, when it has one.
std::string build_error(std::string message);

}  // namespace kavora::spec
