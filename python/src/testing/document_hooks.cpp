// kavora._testing.run_document: a strategy document loaded from its text,
// built, and run in one resumable chunk on a paper account, the report, its
// metrics and the run state returned as plain data.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/gil.hpp"
#include "classes/snapshots.hpp"
#include "strategy/run_bars.hpp"
#include "errors/exceptions.hpp"
#include "spec/costs_arg.hpp"
#include "spec/eval/eval.hpp"
#include "spec/json_bridge.hpp"
#include "spec/metrics/from_report.hpp"
#include "spec/shape/shape.hpp"
#include "testing/hooks.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace document_hooks_detail {

// Being noreturn, it lets the callers below use a result right after the failure test without an
// else branch.
[[noreturn]] void spec_raise(const std::string& message) { bind::raise(errors::spec_error(), message); }

// None: keep; "flatten"; {"hold": {symbol: units}} or {"rebalance": {symbol: units}}.
backtest::Closeout closeout_of(PyObject* obj) {
  // run_document passes a null pointer when the argument was left out, so null and None mean the
  // same here.
  if (!obj || obj == Py_None) return backtest::Closeout::keep();
  if (PyUnicode_Check(obj)) {
    if (bind::to_str(obj, "closeout") == "flatten") return backtest::Closeout::flatten();
    bind::raise_value_error("closeout must be None, \"flatten\", {\"hold\": {...}} or {\"rebalance\": {...}}");
  }
  // Exactly one key is accepted, so hold and rebalance cannot be combined. It also means the
  // single PyDict_Next call below fetches the whole content.
  if (!PyDict_Check(obj) || PyDict_Size(obj) != 1)
    bind::raise_value_error("closeout must be None, \"flatten\", {\"hold\": {...}} or {\"rebalance\": {...}}");
  PyObject* key = nullptr;
  PyObject* targets = nullptr;
  Py_ssize_t pos = 0;
  PyDict_Next(obj, &pos, &key, &targets);
  const std::string_view kind = bind::to_str(key, "closeout");
  if ((kind != "hold" && kind != "rebalance") || !PyDict_Check(targets))
    bind::raise_value_error("closeout must be None, \"flatten\", {\"hold\": {...}} or {\"rebalance\": {...}}");
  std::map<market::Symbol, double> units;
  PyObject* sym = nullptr;
  PyObject* amount = nullptr;
  // The cursor was moved on by the outer dict and has to go back to 0. Without the reset the walk
  // over targets would start partway in and could miss entries.
  pos = 0;
  // An empty dict passes and gives an empty map, so {"hold": {}} is accepted and differs from
  // None, which means keep.
  while (PyDict_Next(targets, &pos, &sym, &amount))
    units[market::Symbol(bind::to_str(sym, "closeout"))] = bind::to_f64(amount, "closeout");
  return kind == "hold" ? backtest::Closeout::hold(std::move(units)) : backtest::Closeout::rebalance(std::move(units));
}

// Collects the document's parameters, with both pointers allowed to be null or None. The result is
// an empty map when neither argument was given.
kavora::spec::params::ParamMap params_of(PyObject* params, PyObject* symbol) {
  kavora::spec::params::ParamMap out;
  if (params && params != Py_None) {
    if (!PyDict_Check(params)) bind::raise_wrong_type(params, "dict", "params");
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(params, &pos, &key, &value))
      out[std::string(bind::to_str(key, "params"))] = py::spec::py_to_json(value);
  }
  // Written last so that the symbol argument wins over a SYMBOL entry in params. With params
  // {"SYMBOL": "A"} and symbol "B" the document sees "B".
  if (symbol && symbol != Py_None) out["SYMBOL"] = Json(std::string(bind::to_str(symbol, "symbol")));
  return out;
}

// The first 2 is the number of required arguments and the second the number that may be given by
// position. The other nine, from symbol on, are keyword only.
constexpr bind::Params<11> kRun{"run_document",
                                {"text", "bars", "symbol", "params", "kind", "funds", "costs", "warm_up", "resume",
                                 "closeout", "bars_per_year"},
                                2,
                                2};

// run_document(text, bars, *, symbol=None, params=None, kind="auto", funds=10000.0, costs=None,
//              warm_up=0, resume=None, closeout=None, bars_per_year=252.0) -> dict
Ref run_document(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRun.fast(args, nargs, kwnames);
  const std::string text(bind::to_str(a[0], "text"));
  // May end up null or None, and both mean that no symbol was given, so later tests have to check
  // for both.
  PyObject* symbol = a.given(2) ? a[2] : nullptr;
  const auto params = params_of(a.given(3) ? a[3] : nullptr, symbol);
  const std::string kind = a.given(4) ? std::string(bind::to_str(a[4], "kind")) : "auto";
  const double funds = a.given(5) ? bind::to_f64(a[5], "funds") : 10000.0;
  const auto costs = py::spec::coerce_cost_config(a.given(6) ? a[6] : nullptr);
  const std::uint64_t warm_up = a.given(7) ? bind::to_u64(a[7], "warm_up") : 0;
  // Stays empty when no earlier state is given. Text that does not parse raises a spec error
  // before the bars are looked at.
  std::optional<kavora::spec::RunState> resume;
  if (a.given(8) && a[8] != Py_None) {
    auto r = kavora::spec::RunState::from_text(bind::to_str(a[8], "resume"));
    if (!r) spec_raise("parsing resume state: " + r.error());
    resume = std::move(*r);
  }
  const backtest::Closeout closeout = closeout_of(a.given(9) ? a[9] : nullptr);
  const double bars_per_year = a.given(10) ? bind::to_f64(a[10], "bars_per_year") : 252.0;

  // A dict or an object with a columns attribute is taken as columns, and anything else as a
  // sequence of snapshots. Candle columns name no asset, hence the demand for symbol on the next
  // line.
  const bool columns = PyDict_Check(a[1]) || PyObject_HasAttrString(a[1], "columns");
  if (columns && (!symbol || symbol == Py_None)) bind::raise_value_error("bars given as columns need symbol=");
  // Columns are read in place, row by row as the loop asks; the universe
  // and the schema come from the first row, which stands for every row (one
  // symbol, no overlays).
  std::optional<convert::CandleColumns> frame;
  // The rows read through frame, which is declared before them so that it is destroyed after them.
  std::optional<backtest::CandleRows> rows;
  std::vector<Snapshot> bars;
  if (columns) {
    frame.emplace(convert::columns_from_frame(a[1]));
    rows.emplace(py::strategy::candle_rows(*frame, market::Symbol(bind::to_str(symbol, "symbol"))));
    // A frame without rows leaves bars empty, so the universe and the schema are then worked out
    // from no bars at all.
    if (!rows->empty()) bars.push_back(rows->bar(0));
  } else {
    bars = classes::snapshots_from_sequence(a[1]);
  }

  auto doc = kavora::spec::load_strategy_text(text, params, kind, "document");
  if (!doc) spec_raise(doc.error());
  // These three carry the outcome out of the lambda. Python errors cannot be raised while the
  // interpreter lock is released, so a failure is kept as text and raised afterwards.
  std::optional<kavora::spec::ChunkRun> run;
  std::optional<kavora::spec::Metrics> metrics;
  std::string failure;
  // The release guard lives inside the lambda, so unwinding takes the lock back before catch_stop
  // handles an engine stop. Moving the guard outside would let the Python error be set without the
  // lock.
  errors::catch_stop([&] {
    bind::GilRelease unlocked;
    const auto schema = kavora::spec::schema_from_snapshots(bars);
    kavora::spec::CostsList costs_list;
    // Costs are worked out once for each symbol of the document's universe, so the driver receives
    // a ready list and not the Python argument.
    for (const auto& s : doc->universe(bars))
      costs_list.emplace_back(std::string(s.view()), costs.resolve(s.view(), std::nullopt));
    auto strategy = doc->try_build(schema, std::nullopt, funds);
    if (!strategy) {
      failure = kavora::spec::build_error(std::move(strategy).error());
      return;
    }
    // With columns, bars holds at most the first row, so the run has to be driven from rows.
    // Passing bars there would run a single bar. The rows are moved and cannot be used again.
    auto r = rows ? (*strategy)->drive_resumable_warmed(std::move(*rows), warm_up, costs_list, funds, resume, closeout)
                  : (*strategy)->drive_resumable_warmed(bars, warm_up, costs_list, funds, resume, closeout);
    if (!r) {
      failure = std::move(r).error();
      return;
    }
    // Computed before the next line moves the result out, since it reads the report in place.
    metrics = kavora::spec::from_report(r->report, bars_per_year, 0.0, std::nullopt);
    run = std::move(*r);
  });
  // Both early returns fill failure and leave run empty, while the normal path sets metrics just
  // before run. Past this test both can be dereferenced.
  if (!run) spec_raise(failure);
  Ref out = bind::check(PyDict_New());
  // The temporary Ref lives to the end of the statement, by which time the dict holds its own
  // reference.
  bind::check_status(PyDict_SetItemString(out.get(), "report", report_dict(run->report).get()));
  bind::check_status(PyDict_SetItemString(out.get(), "metrics", py::spec::metrics_to_py(*metrics).get()));
  // Stored as text in the form that resume= parses, so a later call can continue from this chunk.
  bind::check_status(PyDict_SetItemString(out.get(), "state", bind::py_str(run->state.to_text()).get()));
  return out;
}

PyMethodDef functions[] = {
    bind::fast_method<run_document>(
        "run_document",
        "run_document(text, bars, *, symbol=None, params=None, kind=\"auto\", funds=10000.0, costs=None, warm_up=0, "
        "resume=None, closeout=None, bars_per_year=252.0)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace document_hooks_detail

void fill_document_hooks(PyObject* module) { add_hooks(module, document_hooks_detail::functions); }

}  // namespace kavora::py::testing
