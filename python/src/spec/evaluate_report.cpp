/*
 * Turns a finished run report into the metrics document for Python. The arguments are checked and
 * gathered into settings, the engine reduces the report with them, the costs section is added, and
 * the bridge makes nested dicts of the result. The report is only read, and nothing is kept
 * between calls.
 */
#include "spec/evaluate_report.hpp"

#include <optional>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "spec/json_bridge.hpp"
#include "spec/metrics/from_report.hpp"
#include "strategy/run_report.hpp"

namespace kavora::py::spec {

using bind::Ref;

namespace evaluate_report_detail {

// The report is the one required argument and the one accepted by position; the settings must be
// named, as the `*` in the doc signature tells callers.
constexpr bind::Params<4> kParams{"evaluate_report",
                                  {"report", "bars_per_year", "risk_free_rate", "seconds_per_bar"},
                                  1,
                                  1};

Ref evaluate_report(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kParams.fast(args, nargs, kwnames);
  const backtest::RunReport* report = strategy::run_report_if(a[0]);
  if (!report) bind::raise_wrong_type(a[0], "RunReport", "report");
  kavora::spec::MetricSettings settings;
  if (a[1]) settings.bars_per_year = bind::to_f64(a[1], "bars_per_year");
  if (a[2]) settings.risk_free_rate = bind::to_f64(a[2], "risk_free_rate");
  // None is the documented default here, and a passed None is a non-null pointer, so the plain
  // test used above would send it on to `to_f64`.
  if (a.given(3)) settings.seconds_per_bar = bind::to_f64(a[3], "seconds_per_bar");
  kavora::spec::Metrics metrics = kavora::spec::from_report(*report, settings);
  // Completes the result of `from_report`, so it has to come between that call and the conversion.
  // `evaluate` hands over the slippage its wallet paid; nullopt marks it as unknown.
  metrics.costs = kavora::spec::run_costs(*report, std::nullopt);
  return metrics_to_py(metrics);
}

}  // namespace evaluate_report_detail

PyMethodDef evaluate_report_def = bind::fast_method<evaluate_report_detail::evaluate_report>(
    "evaluate_report",
    "evaluate_report(report, *, bars_per_year=252.0, risk_free_rate=0.0, seconds_per_bar=None)\n--\n\nReduce an "
    "existing `RunReport` to the full metrics document — the same nested dict\n`StrategySpec.evaluate` returns for "
    "its observed run — without running anything.\n\nThe trade section is rebuilt from the report's fills, so a "
    "report made from a bare\nequity curve reads as a run that never traded. No windows and no Monte Carlo\nsection. "
    "`seconds_per_bar`, when given, fills the trade section's `*_seconds` twins.\n\nThe `costs` section holds "
    "`total_commission`, the commission the fills paid; a report\ndoes not tell the slippage, so "
    "`total_slippage_cost` and `cost_drag_pct` are left\nout (`StrategySpec.evaluate` gives them).");

}  // namespace kavora::py::spec
