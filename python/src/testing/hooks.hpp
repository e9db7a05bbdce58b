#pragma once
// kavora._testing: private hooks through which the Python tests reach binding
// machinery that no public entry point exercises yet (the interruptible bar
// loop, the column and snapshot conversions, the output builders, the stop
// mapping). Registered in the loaded-modules table only, never as an
// attribute of `kavora`.
#include "backtest/run_report.hpp"
#include "bind/ref.hpp"

namespace kavora::spec {}

namespace kavora::py::testing {

// The hooks reach the engine's spec layer, never the module's spec/ folder,
// whose namespace (kavora::py::spec) is visible wherever a unity batch holds
// one of its files.
namespace spec = ::kavora::spec;

void fill_testing_module(PyObject* module);
// The departure test of a sweep's member winners (sweep_hooks.cpp).
void fill_sweep_hooks(PyObject* module);
// Adds each function of a null-terminated table to the module.
void add_hooks(PyObject* module, PyMethodDef* functions);
// The hooks of the indicator classes (indicator_hooks.cpp), added by fill_testing_module.
void fill_indicator_hooks(PyObject* module);
// The hooks of the module-level constructors (constructor_hooks.cpp).
void fill_constructor_hooks(PyObject* module);
// The hooks of the spec language's text front (spec_hooks.cpp).
void fill_spec_hooks(PyObject* module);
// The hooks of the expression reader (spec_read_hooks.cpp).
void fill_spec_read_hooks(PyObject* module);
// The hooks of placeholders, imports and roots (spec_params_hooks.cpp).
void fill_spec_params_hooks(PyObject* module);
// The hooks of the check pass and the expression templates (spec_check_hooks.cpp).
void fill_spec_check_hooks(PyObject* module);
// The hooks of the grammar catalogue and the schemas (grammar_hooks.cpp).
void fill_grammar_hooks(PyObject* module);
// feed_expression: a built expression over bars (expression_hooks.cpp).
void fill_expression_hooks(PyObject* module);
// The hooks of the statistics engine (metrics_hooks.cpp).
void fill_metrics_hooks(PyObject* module);
// The paper-wallet replay (wallet_hooks.cpp).
void fill_wallet_hooks(PyObject* module);
// The hooks of the bar loop and the strategies (backtest_hooks.cpp).
void fill_backtest_hooks(PyObject* module);
// A run report as plain data: equity_curve, initial_equity, fills, rejections,
// ruin_bar, carry_coverage, attribution (backtest_hooks.cpp).
bind::Ref report_dict(const backtest::RunReport& r);
// The strategy documents run end to end (document_hooks.cpp).
void fill_document_hooks(PyObject* module);
// The strategy builders' run over snapshots and factories (strategy_hooks.cpp).
void fill_strategy_hooks(PyObject* module);
// The Python-JSON bridges (bridge_hooks.cpp).
void fill_bridge_hooks(PyObject* module);
// Run reports with the parts only a run fills in (report_hooks.cpp).
void fill_report_hooks(PyObject* module);
// The saved state of a snapshot-rooted indicator (score_hooks.cpp).
void fill_score_hooks(PyObject* module);
// The panel readings built from given fields, and the member-winners dict (panel_hooks.cpp).
void fill_panel_hooks(PyObject* module);
// The data API's grammar, frame building and default hosts (data_hooks.cpp).
void fill_data_hooks(PyObject* module);

}  // namespace kavora::py::testing
