// The extension module `kavora`: its definition, its one execution step and
// the registration list the execution step runs.
//
// The registration is a fixed sequence of steps over tables: classes, the
// wallet protocol, `__version__`, the exception classes, the constants, the
// module-level functions and the two submodules. Each table lists its
// entries in registration order; an entry served by a subsystem that is not
// built yet is simply not in its table.
#include <cxxabi.h>

#include <span>
#include <string_view>

#include "bind/entry.hpp"
#include "bind/error.hpp"
#include "bind/exit_gate.hpp"
#include "bind/ref.hpp"
#include "classes/atom.hpp"
#include "classes/candle.hpp"
#include "classes/frequency.hpp"
#include "classes/indicator.hpp"
#include "classes/multi_indicator.hpp"
#include "classes/overlay_info.hpp"
#include "classes/schema.hpp"
#include "classes/selector.hpp"
#include "classes/signal.hpp"
#include "classes/snapshot.hpp"
#include "classes/str_source.hpp"
#include "constructors/table.hpp"
#include "data/providers.hpp"
#include "errors/exceptions.hpp"
#include "live/okx_wallet.hpp"
#include "live/spot_wallets.hpp"
#include "metrics/attribution.hpp"
#include "metrics/fill.hpp"
#include "metrics/metrics_module.hpp"
#include "montecarlo/resample_module.hpp"
#include "research/panel_readings.hpp"
#include "research/score_table.hpp"
#include "research/optimize.hpp"
#include "research/sweep_result.hpp"
#include "research/panel_walkforward_result.hpp"
#include "research/walkforward_result.hpp"
#include "spec/compute_overlays.hpp"
#include "spec/costs_arg.hpp"
#include "spec/evaluate_report.hpp"
#include "spec/grammar_functions.hpp"
#include "spec/montecarlo_config.hpp"
#include "spec/run_state.hpp"
#include "spec/spec_check.hpp"
#include "spec/strategy_spec.hpp"
#include "spec/shape/check_kinds.hpp"
#include "strategy/basket_strategy.hpp"
#include "strategy/multi_asset_strategy.hpp"
#include "strategy/order.hpp"
#include "strategy/pairs_strategy.hpp"
#include "strategy/portfolio.hpp"
#include "strategy/rolling_scores.hpp"
#include "strategy/selection.hpp"
#include "strategy/paper_wallet.hpp"
#include "strategy/run_report.hpp"
#include "strategy/single_strategy.hpp"
#include "strategy/wallet_protocol.hpp"
#include "testing/hooks.hpp"

namespace kavora::py {

using bind::Ref;

namespace {

// Serves twice: as the name in the module definition and, through module_body, as the `__module__`
// of the functions added there.
constexpr const char* kModuleName = "kavora";
constexpr const char* kVersion = KAVORA_VERSION;  // project(VERSION), from CMake

// ---- step 1: classes, each under its class name ----

struct ClassRow {
  const char* name;
  // The accessor is stored instead of the type object, so the table stays a plain constant and no
  // type is asked for until module_body walks the rows.
  PyTypeObject* (*type)();
};

// The first column becomes the attribute name on `kavora`. The wallet classes have to stay in this
// table, because the wallet protocol hook runs straight after the loop over it.
const ClassRow kClasses[] = {
    {"Candle", classes::candle_type},
    {"Schema", classes::schema_type},
    {"SchemaBuilder", classes::schema_builder_type},
    {"OverlayInfo", classes::overlay_info_type},
    {"Atom", classes::atom_type},
    {"Frequency", classes::frequency_type},
    {"Selector", classes::selector_type},
    {"Snapshot", classes::snapshot_type},
    {"AtomSource", classes::atom_source_type},
    {"Indicator", classes::indicator_type},
    {"Signal", classes::signal_type},
    {"StrSource", classes::str_source_type},
    {"MultiIndicator", classes::multi_indicator_type},
    {"SharedMultiIndicator", classes::shared_multi_indicator_type},
    {"PaperWallet", strategy::paper_wallet_type},
    {"OkxWallet", live::okx_wallet_type},
    {"CoinbaseWallet", live::coinbase_wallet_type},
    {"KrakenWallet", live::kraken_wallet_type},
    {"Order", strategy::order_type},
    {"Size", strategy::size_type},
    {"Strategy", strategy::strategy_type},
    {"PairsStrategy", strategy::pairs_strategy_type},
    {"MultiAssetStrategy", strategy::multi_asset_strategy_type},
    {"Portfolio", strategy::portfolio_type},
    {"BasketStrategy", strategy::basket_strategy_type},
    {"Selection", strategy::selection_type},
    {"RunReport", strategy::run_report_type},
    {"RunState", spec::run_state_type},
    {"Rejected", strategy::rejected_type},
    {"Fill", pymetrics::fill_type},
    {"ChildFill", pymetrics::child_fill_type},
    {"Attribution", pymetrics::attribution_type},
    {"Binance", data::binance_type},
    {"Okx", data::okx_type},
    {"Kraken", data::kraken_type},
    {"Coinbase", data::coinbase_type},
    {"Yahoo", data::yahoo_type},
    {"CoinGecko", data::coingecko_type},
    {"BinanceVision", data::binance_vision_type},
    {"TradingCostsConfig", spec::trading_costs_config_type},
    {"MonteCarloConfig", spec::montecarlo_config_type},
    {"StrategySpec", spec::strategy_spec_type},
    {"Sweep", research::sweep_type},
    {"SweepRow", research::sweep_row_type},
    {"WalkForwardResult", research::walkforward_result_type},
    {"WalkForwardFold", research::walkforward_fold_type},
    {"PanelWalkForwardResult", research::panel_walkforward_result_type},
    {"PanelFold", research::panel_fold_type},
    {"PanelShrinkage", panels::panel_shrinkage_type},
    {"PanelDecomposition", panels::panel_decomposition_type},
    {"ScoreTable", panels::score_table_type},
    {"PanelBreadth", panels::panel_breadth_type},
    {"DemeanedScore", panels::demeaned_score_type},
    {"MemberComposite", research::member_composite_type},
    {"SpecCheck", spec::spec_check_type},
    {"SpecHole", spec::spec_hole_type},
};

// ---- step 2: the wallet protocol (a hook over the module, once the wallet classes exist) ----

using ModuleHook = void (*)(PyObject* module);
const ModuleHook kWalletProtocol = strategy::register_wallet_protocol;

// ---- step 4: exception classes ----

struct ExceptionRow {
  const char* name;
  // The result goes to set_attr without being released afterwards, so it is treated as a borrowed
  // reference.
  PyObject* (*cls)();
};

const ExceptionRow kExceptions[] = {
    {"KavoraError", errors::kavora_error},
    {"SpecError", errors::spec_error},
    {"WalletError", errors::wallet_error},
    {"FetchError", errors::fetch_error},
};

// ---- step 5: constants ----

struct ConstantRow {
  const char* name;
  // Held as a C++ double and turned into a new Python float when the row is registered, so a
  // constant of another type does not fit this table.
  double value;
};

const ConstantRow kConstants[] = {
    {"DEFAULT_TOLERANCE_ABS", 1e-12},
    {"DEFAULT_TOLERANCE_REL", 1e-9},
    {"MATERIALLY_FITTED", 0.99},
};

// ---- step 6: module-level functions, in table order ----
//
// The constructor table's rows (constructors/table.cpp) come first, with
// the functions of kAmongConstructors among them, each ahead of the row it
// names; then kFunctions, as they are built; the unpickling helpers close
// the table.
struct AmongRow {
  PyMethodDef* def;
  // Compared by position with the row loop in module_body, so a constructor row that is renamed
  // has to be renamed here too.
  std::string_view before;  // the constructor row it goes ahead of
};

// If "year" were row 7 of the constructor table, compute_overlays would be added while i is 7,
// just before that row. Two entries naming the same row would go in table order.
const AmongRow kAmongConstructors[] = {
    {&spec::compute_overlays_def, "year"},
    {&strategy::everything_def, "every"},
};

// These point at the definitions themselves, not at copies. A CPython function object keeps the
// pointer to its PyMethodDef, so each one must live as long as the function does.
PyMethodDef* const kFunctions[] = {
    &strategy::top_bottom_def,
    &strategy::threshold_def,
    &strategy::quantile_def,
    &strategy::buy_and_hold_def,
    &strategy::ma_crossover_def,
    &strategy::rsi_reversal_def,
    &strategy::donchian_breakout_def,
    &strategy::keltner_breakout_def,
    &strategy::sharpe_of_def,
    &strategy::sortino_of_def,
    &strategy::calmar_of_def,
    &strategy::volatility_of_def,
    &strategy::max_drawdown_of_def,
    &data::fetch_def,
    &data::tickers_def,
    &spec::load_spec_def,
    &spec::check_spec_def,
    &research::optimize_def,
    &spec::slot_demand_def,
    &spec::slot_demands_def,
    &spec::spec_document_json_schema_def,
    &spec::spec_grammar_def,
    &spec::spec_json_schema_def,
    &spec::spec_tags_def,
    &spec::evaluate_report_def,
    &classes::rebuild_schema_def,
    &classes::rebuild_snapshot_def,
    &strategy::rebuild_size_def,
    &strategy::rebuild_order_def,
    &strategy::rebuild_run_report_def,
};

// ---- steps 7 and 8: submodules, filled by their subsystems ----

struct SubmoduleRow {
  const char* name;  // full dotted name
  ModuleHook fill;
  bool attribute;  // added to `kavora` under the part after the last dot
};

const SubmoduleRow kSubmodules[] = {
    {"kavora.metrics", pymetrics::register_metrics_module, true},
    {"kavora.montecarlo", pymontecarlo::register_montecarlo_module, true},
    // Private test hooks: in the loaded-modules table only, not an attribute.
    {"kavora._testing", testing::fill_testing_module, false},
};

// PyObject_SetAttrString takes its own reference to the value, so callers may pass a temporary Ref
// that is released right after the call.
void set_attr(PyObject* m, const char* name, PyObject* value) {
  bind::check_status(PyObject_SetAttrString(m, name, value));
}

// The submodule is filled before it is published. If `fill` throws, neither the attribute on
// `kavora` nor the loaded-modules entry has been made.
void add_submodule(PyObject* m, const SubmoduleRow& row) {
  Ref sub = bind::check(PyModule_New(row.name));
  row.fill(sub.get());
  if (row.attribute) {
    std::string_view full(row.name);
    // For "kavora.metrics" the last dot is at 6, so the attribute is what starts at 7, "metrics".
    // A name with no dot would be kept whole, since npos + 1 wraps to 0.
    std::string attr(full.substr(full.rfind('.') + 1));
    set_attr(m, attr.c_str(), sub.get());
  }
  Ref sys = bind::import("sys");
  Ref modules = bind::getattr(sys.get(), "modules");
  // This entry is what lets `import kavora.metrics` succeed: `kavora` is a single extension
  // module, and the import system finds the full dotted name in sys.modules without looking for a
  // file. It is also the only way to reach a row whose `attribute` is false.
  bind::check_status(PyObject_SetItem(modules.get(), bind::py_str(row.name).get(), sub.get()));
}

// Runs the steps in a fixed order and stops at the first one that throws. Nothing is undone here;
// kavora_exec turns the exception into a failed import.
void module_body(PyObject* m) {
  bind::register_exit_gate();
  for (const ClassRow& row : kClasses) set_attr(m, row.name, reinterpret_cast<PyObject*>(row.type()));
  kWalletProtocol(m);
  set_attr(m, "__version__", bind::py_str(kVersion).get());
  for (const ExceptionRow& row : kExceptions) set_attr(m, row.name, row.cls());
  for (const ConstantRow& row : kConstants) set_attr(m, row.name, bind::py_float(row.value).get());
  // Handed to each function as its module name, which Python shows as `__module__`. The function
  // object takes its own reference, so this one may end with module_body.
  Ref module_name = bind::py_str(kModuleName);
  auto add_function = [&](PyMethodDef* def) {
    // The null second argument means the functions have no bound object, so their C++ entry points
    // receive null as the first parameter.
    Ref fn = bind::check(PyCFunction_NewEx(def, nullptr, module_name.get()));
    set_attr(m, def->ml_name, fn.get());
  };
  // The functions made below keep the addresses of these rows, so the span must view storage that
  // outlives them, not a temporary table.
  const std::span<PyMethodDef> rows = constructors::methods();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The among-functions are tested before row i is added, which is what puts them ahead of the
    // row they name.
    for (const AmongRow& among : kAmongConstructors)
      if (constructors::position(among.before) == i) add_function(among.def);
    add_function(&rows[i]);
  }
  for (PyMethodDef* def : kFunctions) add_function(def);
  for (const SubmoduleRow& row : kSubmodules) add_submodule(m, row);
}

// The execution slot of the module, called by the interpreter with the module it has created. It
// follows the C convention of 0 for success and -1 with a Python error set, and no ordinary C++
// exception may leave it.
int kavora_exec(PyObject* m) {
  if (!m) {
    // An error that is already set is kept, as it says more than this general one.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module execution without a module object");
    return -1;
  }
  if (!PyModule_Check(m)) {
    PyErr_Format(PyExc_TypeError, "expected a module object, got %s", Py_TYPE(m)->tp_name);
    return -1;
  }
  try {
    // Kept inside the try block, so that a failure here is reported as an import error as well,
    // and ahead of module_body, so the readers are in place before anything is registered.
    kavora::spec::register_document_readers();
    module_body(m);
    return 0;
  } catch (abi::__forced_unwind&) {
    // A forced unwind is how the C library ends a thread. It has to be passed on: if the catch-all
    // below swallowed it, the runtime would abort the process.
    throw;
  } catch (...) {
    // Works on the exception in flight, so it has to be called inside the handler.
    bind::set_error_from_current_exception();
    return -1;
  }
}

// The slot list ends at the entry whose id is 0; new slots go before it.
PyModuleDef_Slot kavora_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kavora_exec)},
    {0, nullptr},
};

// The zero after the empty docstring is the size of the per-module state. Initialisation through
// slots needs a size that is not negative, and zero says that no state is kept.
PyModuleDef kavora_module = {
    PyModuleDef_HEAD_INIT, kModuleName, "", 0, nullptr, kavora_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kavora::py

// The interpreter looks this symbol up by name, so the part after PyInit_ must match the module
// name. It returns the definition and not a finished module; the interpreter then creates the
// module and runs kavora_exec.
PyMODINIT_FUNC PyInit_kavora(void) { return PyModuleDef_Init(&kavora::py::kavora_module); }
