#pragma once
// Reduces a run report to its metrics document.
#include <optional>

#include "backtest/run_report.hpp"
#include "spec/metrics/document.hpp"

namespace kavora::spec {

// The settings every reduction of a run takes and passes on unchanged to
// each window, fold or panel member it scores.
struct MetricSettings {
  double bars_per_year = 252.0;
  double risk_free_rate = 0.0;            // annual fraction
  std::optional<double> seconds_per_bar;  // feeds only the *_seconds figures
};

// Never fails; depends on nothing but the report and the settings. The
// costs and montecarlo sections are left absent.
Metrics from_report(const backtest::RunReport& report, double bars_per_year, double risk_free_rate,
                    std::optional<double> seconds_per_bar);
inline Metrics from_report(const backtest::RunReport& report, const MetricSettings& s) {
  return from_report(report, s.bars_per_year, s.risk_free_rate, s.seconds_per_bar);
}

// The costs section of a run: the commission its fills paid, summed in fill
// order. With the slippage the wallet paid over the run, also that and
// cost_drag_pct, (commission + slippage) / initial equity x 100, defined when
// the initial equity is positive. Without it (a report alone tells no
// slippage) both are absent.
CostSection run_costs(const backtest::RunReport& report, std::optional<double> slippage_paid);

}  // namespace kavora::spec
