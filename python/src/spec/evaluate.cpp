// StrategySpec.evaluate: the observed paper run reduced to the metrics
// document, with its windowed and rolling lists.
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "classes/bar_checks.hpp"
#include "classes/snapshots.hpp"
#include "errors/exceptions.hpp"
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
    "keeps the run's end state; its costs apply to the run, and the `costs`\n"
    "section holds what the run paid: `total_commission`, `total_slippage_cost`\n"
    "and `cost_drag_pct` (the two as a percentage of the initial equity).";

namespace evaluate_detail {

constexpr bind::Params<7> kEvaluate{"evaluate",
                                    {"wallet", "snapshots", "bars_per_year", "risk_free_rate", "seconds_per_bar",
                                     "windowed", "montecarlo"},
                                    2,
                                    2};

// Collection off while the lists are built, on again on every exit.
class GcPause {
 public:
  GcPause() : collecting_(PyGC_Disable() != 0) {}
  ~GcPause() {
    if (collecting_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool collecting_;
};

// Windows are scored and converted this many at a time: a part takes a few
// milliseconds, so Ctrl-C is seen well within 100 ms, and only one part's
// engine values are alive beside the dicts already made.
constexpr Count kWindowsPerPart = 1024;

// Drops the last part of a list from the interpreter's pending calls, again
// and again until it is empty, then the list: an interrupted call returns at
// once, and the dicts it made are freed between the bytecodes that follow
// rather than before the exception reaches the caller.
int release_part(void* p) {
  PyObject* list = static_cast<PyObject*>(p);
  const Py_ssize_t n = PyList_GET_SIZE(list);
  constexpr Py_ssize_t kPart = 128;  // well under a millisecond of freeing
  const Py_ssize_t keep = n > kPart ? n - kPart : 0;
  if (PyList_SetSlice(list, keep, n, nullptr) < 0) PyErr_Clear();
  if (keep == 0 || Py_AddPendingCall(release_part, list) < 0) Py_DECREF(list);
  return 0;
}
void release_later(Ref list) {
  PyObject* l = list.release();
  if (Py_AddPendingCall(release_part, l) < 0) Py_DECREF(l);
}

// The list of windows of the kind as dicts, built a part at a time.
Ref window_list(const backtest::RunReport& report, kavora::spec::WindowKind kind, Count window,
                const kavora::spec::MetricSettings& settings, WindowDicts& dicts) {
  const Count count = kavora::spec::window_count(kind, report.equity_curve.size(), window);
  if (count > static_cast<Count>(PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*)))) throw std::bad_alloc();
  Ref list = bind::new_list(static_cast<Py_ssize_t>(count));
  try {
    for (Count first = 0; first < count; first += kWindowsPerPart) {
      if (PyErr_CheckSignals() < 0) bind::throw_error_set();
      const Count last = count - first < kWindowsPerPart ? count : first + kWindowsPerPart;
      const std::vector<kavora::spec::WindowMetrics> part =
          kavora::spec::windows_from_report(report, kind, window, first, last, settings);
      for (Count k = first; k < last; ++k)
        bind::list_set(list.get(), static_cast<Py_ssize_t>(k), dicts(part[k - first]));
    }
  } catch (...) {
    release_later(std::move(list));
    throw;
  }
  return list;
}

}  // namespace evaluate_detail

Ref spec_evaluate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = evaluate_detail::kEvaluate.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(spec_borrow(self));
  const kavora::spec::StrategySpec& doc = spec_document(self);
  if (!strategy::is_paper_wallet(a[0])) bind::raise_wrong_type(a[0], "PaperWallet", "wallet");
  const Ref wallet = Ref::borrow(a[0]);
  if (strategy::paper_borrow(wallet.get()).state != 0) throw errors::wallet_failure(strategy::kWalletInUse);
  bind::ExclusiveBorrow held(strategy::paper_borrow(wallet.get()));
  kavora::spec::MetricSettings settings;
  if (a[2]) settings.bars_per_year = bind::to_f64(a[2], "bars_per_year");
  if (a[3]) settings.risk_free_rate = bind::to_f64(a[3], "risk_free_rate");
  if (a.given(4)) settings.seconds_per_bar = bind::to_f64(a[4], "seconds_per_bar");
  std::optional<Count> windowed;
  if (a.given(5)) windowed = bind::to_u64(a[5], "windowed");
  if (windowed && *windowed == 0) bind::raise_value_error("`windowed` must be positive");
  std::optional<kavora::research::MonteCarloConfig> montecarlo;
  if (a.given(6)) {
    if (!is_montecarlo_config(a[6])) bind::raise_wrong_type(a[6], "MonteCarloConfig", "montecarlo");
    montecarlo = engine_config(montecarlo_settings(a[6]));
  }

  classes::RunList bars = classes::run_list(a[1]);
  // The Monte Carlo re-runs read the bars again after the observed run.
  std::vector<snapshot::Snapshot> kept_bars;
  if (montecarlo) kept_bars = bars.bars;
  auto& account = strategy::paper_account(wallet.get());
  const double slippage_before = account.slippage_paid();
  const backtest::RunReport report = run_spec(doc, std::move(bars), account);
  const double slippage_paid = account.slippage_paid() - slippage_before;
  classes::warn_wrong_side_level(report);
  // The document's sections as dicts, in key order, with the two lists of
  // windows put in their places. No JSON tree outlives its conversion.
  std::map<std::string, Ref> sections;
  {
    kavora::spec::Metrics metrics = kavora::spec::from_report(report, settings);
    metrics.costs = kavora::spec::run_costs(report, slippage_paid);
    std::optional<kavora::research::McSamples> samples;
    if (montecarlo) samples = evaluate_montecarlo(doc, kept_bars, report, settings, *montecarlo, metrics);
    Json out = kavora::spec::to_json(metrics);
    if (samples) attach_samples(out, *samples);
    for (auto it = out.begin(); it != out.end(); ++it) sections.emplace(it.key(), json_to_py(it.value()));
  }
  if (windowed) {
    // The windows make millions of new, acyclic containers: a collection
    // pass over them would find nothing to free.
    const evaluate_detail::GcPause pause;
    WindowDicts dicts;
    sections["windowed"] =
        evaluate_detail::window_list(report, kavora::spec::WindowKind::Windowed, *windowed, settings, dicts);
    sections["rolling"] =
        evaluate_detail::window_list(report, kavora::spec::WindowKind::Rolling, *windowed, settings, dicts);
  }
  Ref result = bind::check(PyDict_New());
  for (const auto& [key, value] : sections)
    bind::check_status(PyDict_SetItemString(result.get(), key.c_str(), value.get()));
  return result;
}

}  // namespace kavora::py::spec
