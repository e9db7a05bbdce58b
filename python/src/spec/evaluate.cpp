// StrategySpec.evaluate: the observed paper run reduced to the metrics
// document, with its windowed and rolling lists.
#include <optional>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "classes/bar_checks.hpp"
#include "classes/snapshots.hpp"
#include "spec/document_run.hpp"
#include "spec/json_bridge.hpp"
#include "spec/metrics/windows.hpp"
#include "spec/montecarlo_config.hpp"
#include "spec/strategy_spec.hpp"
#include "strategy/paper_wallet.hpp"

namespace kavora::py::spec {

using bind::Ref;

extern const char kSpecEvaluateDoc[] =
    "evaluate($self, wallet, snapshots, *, bars_per_year=252.0, risk_free_rate=0.0, seconds_per_bar=None, "
    "windowed=None, montecarlo=None)\n--\n\n"
    "Run the document over `snapshots` on `wallet` (a `PaperWallet`, traded whole)\n"
    "and return the run's metrics document as nested dicts.\n\n"
    "`bars_per_year` annualises per-bar figures, `risk_free_rate` is an annual\n"
    "fraction, `seconds_per_bar` fills the trade section's `*_seconds` figures.\n"
    "`windowed=N` adds `windowed` (consecutive N-bar windows, the last one\n"
    "possibly shorter) and `rolling` (every N-bar window, one bar apart), each\n"
    "entry `{start_bar, end_bar, metrics}` with `end_bar` inclusive. The wallet\n"
    "keeps the run's end state; its costs apply to the run.";

namespace evaluate_detail {

constexpr bind::Params<7> kEvaluate{
    "evaluate",
    {"wallet", "snapshots", "bars_per_year", "risk_free_rate", "seconds_per_bar", "windowed", "montecarlo"},
    2,
    2};

}  // namespace evaluate_detail

Ref spec_evaluate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = evaluate_detail::kEvaluate.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(spec_borrow(self));
  const kavora::spec::StrategySpec& doc = spec_document(self);
  if (!strategy::is_paper_wallet(a[0])) bind::raise_wrong_type(a[0], "PaperWallet", "wallet");
  const Ref wallet = Ref::borrow(a[0]);
  bind::ExclusiveBorrow held(strategy::paper_borrow(wallet.get()));
  kavora::spec::MetricSettings settings;
  if (a[2]) settings.bars_per_year = bind::to_f64(a[2], "bars_per_year");
  if (a[3]) settings.risk_free_rate = bind::to_f64(a[3], "risk_free_rate");
  if (a.given(4)) settings.seconds_per_bar = bind::to_f64(a[4], "seconds_per_bar");
  std::optional<Count> windowed;
  if (a.given(5)) windowed = bind::to_u64(a[5], "windowed");
  if (windowed && *windowed == 0) bind::raise_value_error("`windowed` must be positive");
  std::optional<research::MonteCarloConfig> montecarlo;
  if (a.given(6)) {
    if (!is_montecarlo_config(a[6])) bind::raise_wrong_type(a[6], "MonteCarloConfig", "montecarlo");
    montecarlo = engine_config(montecarlo_settings(a[6]));
  }

  std::vector<snapshot::Snapshot> bars = classes::run_snapshots(a[1]);
  // The Monte Carlo re-runs read the bars again after the observed run.
  std::vector<snapshot::Snapshot> kept_bars;
  if (montecarlo) kept_bars = bars;
  const backtest::RunReport report = run_spec(doc, std::move(bars), strategy::paper_account(wallet.get()));
  kavora::spec::Metrics metrics = kavora::spec::from_report(report, settings);
  std::optional<research::McSamples> samples;
  if (montecarlo) samples = evaluate_montecarlo(doc, kept_bars, report, settings, *montecarlo, metrics);
  Json out = kavora::spec::to_json(metrics);
  if (samples) attach_samples(out, *samples);
  if (windowed) {
    const auto per_window = kavora::spec::windowed_from_report(report, *windowed, settings);
    out["windowed"] = kavora::spec::to_json(std::span<const kavora::spec::WindowMetrics>(per_window));
    const auto rolling = kavora::spec::rolling_from_report(report, *windowed, settings);
    out["rolling"] = kavora::spec::to_json(std::span<const kavora::spec::WindowMetrics>(rolling));
  }
  // The windows make millions of new, acyclic containers: a collection
  // pass over them would find nothing to free.
  const int collecting = PyGC_Disable();
  try {
    Ref result = json_to_py(out);
    if (collecting) PyGC_Enable();
    return result;
  } catch (...) {
    if (collecting) PyGC_Enable();
    throw;
  }
}

}  // namespace kavora::py::spec
