// Private hooks of kavora._testing over the statistics engine: the metrics
// document of a plain-data run report, a costs document resolved for one
// symbol, and bootstrap index sequences from a seed.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "backtest/run_report.hpp"
#include "bind/gil.hpp"
#include "convert/json_value.hpp"
#include "montecarlo/resample.hpp"
#include "montecarlo/resample_module.hpp"
#include "spec/costs/config.hpp"
#include "spec/metrics/from_report.hpp"
#include "testing/hooks.hpp"
#include "util/sat.hpp"
#include "util/text.hpp"
#include "wallet/costs.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace metrics_hooks_detail {

// Goes through the Python module's own name lookup, so this hook has no list of scheme names to
// keep in step.
montecarlo::ResampleScheme scheme_of(std::string_view name, double block) {
  return pymontecarlo::scheme_named(name, block);
}

// The item `key` of a dict, or null when absent or None.
PyObject* item_of(PyObject* d, const char* key) {
  // The caller must not release the result, which is good only while d keeps the entry. Just None
  // is treated as absent; 0, False and an empty list come back as values.
  PyObject* v = PyDict_GetItemString(d, key);  // borrowed
  return v == Py_None ? nullptr : v;
}

// Because item_of maps None to null, an entry such as "bar": None is reported as missing, just
// like an absent key.
PyObject* required_item(PyObject* d, const char* key, const char* what) {
  PyObject* v = item_of(d, key);
  if (!v) bind::raise_value_error(fmt::format("{} is missing `{}`", what, key));
  return v;
}

// Hands back the same borrowed pointer, so the check can sit inside an expression. Subclasses of
// dict pass.
PyObject* expect_dict(PyObject* obj, const char* what) {
  if (!PyDict_Check(obj)) bind::raise_wrong_type(obj, "dict", what);
  return obj;
}

// The match is exact and case-sensitive: "Buy" raises, with the received text quoted in the
// message.
wallet::Side side_of(PyObject* obj) {
  const std::string_view s = bind::to_str(obj, "side");
  if (s == "buy") return wallet::Side::Buy;
  if (s == "sell") return wallet::Side::Sell;
  bind::raise_value_error(fmt::format("side must be \"buy\" or \"sell\", got {}", text::debug_str(s)));
}

// The plain-data form of a run report (the dict backtest_preset returns);
// members left out or None are empty.
backtest::RunReport report_from_py(PyObject* obj) {
  // Everything is copied into C++ values here, so the finished report can be used without the GIL.
  // The first bad entry raises and the partly filled report is dropped.
  PyObject* d = expect_dict(obj, "report");
  backtest::RunReport r;
  if (PyObject* curve = item_of(d, "equity_curve"))
    for (const Ref& x : bind::to_list(curve, "equity_curve"))
      r.equity_curve.push_back(bind::to_f64(x.get(), "equity_curve"));
  if (PyObject* e = item_of(d, "initial_equity")) r.initial_equity = bind::to_f64(e, "initial_equity");
  if (PyObject* fills = item_of(d, "fills")) {
    for (const Ref& f : bind::to_list(fills, "fills")) {
      PyObject* fd = expect_dict(f.get(), "fills");
      backtest::Fill fill;
      // Bar, symbol, side, units and price are required of a fill; commission and requested_units
      // may be left out.
      fill.bar = bind::to_u64(required_item(fd, "bar", "fill"), "bar");
      fill.order.symbol = market::symbol(bind::to_str(required_item(fd, "symbol", "fill"), "symbol"));
      fill.order.side = side_of(required_item(fd, "side", "fill"));
      fill.order.units = bind::to_f64(required_item(fd, "units", "fill"), "units");
      fill.order.price = bind::to_f64(required_item(fd, "price", "fill"), "price");
      // A fill counts as complete unless stated otherwise. This has to come before the optional
      // override below: units 5 alone gives requested_units 5, while units 5 with requested_units
      // 8 keeps 8.
      fill.order.requested_units = fill.order.units;
      if (PyObject* c = item_of(fd, "commission")) fill.order.commission = bind::to_f64(c, "commission");
      if (PyObject* u = item_of(fd, "requested_units")) fill.order.requested_units = bind::to_f64(u, "requested_units");
      r.fills.push_back(std::move(fill));
    }
  }
  if (PyObject* rejections = item_of(d, "rejections")) {
    for (const Ref& x : bind::to_list(rejections, "rejections")) {
      PyObject* xd = expect_dict(x.get(), "rejections");
      backtest::Rejected rej;
      // Just the bar is required of a rejection. Members not read here keep the defaults of
      // backtest::Rejected.
      rej.bar = bind::to_u64(required_item(xd, "bar", "rejection"), "bar");
      if (PyObject* s = item_of(xd, "symbol")) rej.rejection.symbol = market::symbol(bind::to_str(s, "symbol"));
      r.rejections.push_back(std::move(rej));
    }
  }
  // Bar 0 is a real ruin bar and is kept, since the test is for a missing entry and not for a zero
  // value.
  if (PyObject* ruin = item_of(d, "ruin_bar")) r.ruin_bar = bind::to_u64(ruin, "ruin_bar");
  if (PyObject* cov = item_of(d, "carry_coverage")) {
    const auto pair = bind::to_list(cov, "carry_coverage");
    // Checked before the two elements are indexed. Their order matters, because they initialise
    // CarryCoverage by position.
    if (pair.size() != 2) bind::raise_value_error("carry_coverage must be a pair of counts");
    r.carry_coverage = backtest::CarryCoverage{bind::to_u64(pair[0].get(), "carry_coverage"),
                                               bind::to_u64(pair[1].get(), "carry_coverage")};
  }
  return r;
}

constexpr bind::Params<4> kMetrics{"metrics_from_report",
                                   {"report", "bars_per_year", "risk_free_rate", "seconds_per_bar"},
                                   1};

// metrics_from_report(report, bars_per_year=252.0, risk_free_rate=0.0, seconds_per_bar=None) -> dict
Ref metrics_from_report(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kMetrics.fast(args, nargs, kwnames);
  const backtest::RunReport report = report_from_py(a[0]);
  // An omitted argument leaves the member at its MetricSettings default. The defaults quoted in
  // the function's signature text are therefore not set here and must be kept in step with that
  // type by hand.
  spec::MetricSettings s;
  if (a.given(1)) s.bars_per_year = bind::to_f64(a[1], "bars_per_year");
  if (a.given(2)) s.risk_free_rate = bind::to_f64(a[2], "risk_free_rate");
  if (a.given(3)) s.seconds_per_bar = bind::to_f64(a[3], "seconds_per_bar");
  // Declared outside the block so the result outlives the unlocked section.
  Json doc;
  {
    // Nothing in this block may touch a Python object. The GIL is taken back at the closing brace,
    // before py_from_json starts creating objects.
    bind::GilRelease unlocked;
    doc = spec::to_json(spec::from_report(report, s));
  }
  return convert::py_from_json(doc);
}

// Finds the concrete model by trying each type in turn. A type with no branch here is reported as
// NoCommission, so a new commission model needs its own branch.
Json commission_json(const wallet::CommissionModel& m) {
  if (const auto* f = dynamic_cast<const wallet::FixedCommission*>(&m))
    return {{"model", "FixedCommission"}, {"amount", f->amount}};
  if (const auto* p = dynamic_cast<const wallet::PercentageCommission*>(&m))
    return {{"model", "PercentageCommission"}, {"rate", p->rate}};
  if (const auto* u = dynamic_cast<const wallet::PerUnitCommission*>(&m))
    return {{"model", "PerUnitCommission"}, {"rate", u->rate}};
  if (const auto* c = dynamic_cast<const wallet::CompositeCommission*>(&m)) {
    // Starting from an array makes a composite without parts show an empty list.
    Json parts = Json::array();
    // Recurses, so composites may nest. Parts keep their order: a fixed 1.0 followed by a
    // percentage 0.001 gives a FixedCommission entry and then a PercentageCommission entry.
    for (const auto& part : c->parts) parts.push_back(commission_json(*part));
    return {{"model", "CompositeCommission"}, {"parts", std::move(parts)}};
  }
  // Both operands are written out as full models; the larger charge is not worked out, as no order
  // is at hand.
  if (const auto* x = dynamic_cast<const wallet::MaxCommission*>(&m))
    return {{"model", "MaxCommission"}, {"lhs", commission_json(*x->lhs)}, {"rhs", commission_json(*x->rhs)}};
  return {{"model", "NoCommission"}};
}

// Follows the same pattern as commission_json, with NoSpread as the result for a type not listed.
Json spread_json(const wallet::SpreadModel& m) {
  if (const auto* b = dynamic_cast<const wallet::FixedBpsSpread*>(&m))
    return {{"model", "FixedBpsSpread"}, {"bps", b->bps}};
  if (const auto* a = dynamic_cast<const wallet::FixedAbsoluteSpread*>(&m))
    return {{"model", "FixedAbsoluteSpread"}, {"amount", a->amount}};
  return {{"model", "NoSpread"}};
}

// Both slippage models carry a stop_multiplier, which is reported as stored and not applied to the
// other numbers.
Json slippage_json(const wallet::SlippageModel& m) {
  if (const auto* b = dynamic_cast<const wallet::FixedBpsSlippage*>(&m))
    return {{"model", "FixedBpsSlippage"}, {"bps", b->bps}, {"stop_multiplier", b->stop_multiplier}};
  if (const auto* v = dynamic_cast<const wallet::VolumeParticipationSlippage*>(&m))
    return {{"model", "VolumeParticipationSlippage"},
            {"coefficient", v->coefficient},
            {"exponent", v->exponent},
            {"stop_multiplier", v->stop_multiplier}};
  return {{"model", "NoSlippage"}};
}

Json carry_json(const wallet::CarryModel& m) {
  // Built up in a variable instead of returned from each branch, because the fields after the
  // branches are added for all carry models, NoCarry included.
  Json out;
  if (dynamic_cast<const wallet::FundingRate*>(&m) != nullptr) {
    out = {{"model", "FundingRate"}};
  } else if (const auto* a = dynamic_cast<const wallet::AnnualRate*>(&m)) {
    out = {{"model", "AnnualRate"}, {"long_rate", a->long_rate}, {"short_rate", a->short_rate}};
  } else if (const auto* c = dynamic_cast<const wallet::CompositeCarry*>(&m)) {
    out = {{"model", "CompositeCarry"}, {"long_rate", c->long_rate}, {"short_rate", c->short_rate}};
  } else {
    out = {{"model", "NoCarry"}};
  }
  // The key is left out, not set to null, when the model names no column.
  if (auto col = m.column()) out["column"] = *col;
  // These two are asked of the model itself through its interface, so they show its actual answers
  // even when its type fell through to NoCarry.
  out["is_no_op"] = m.is_no_op();
  out["needs_year_fraction"] = m.needs_year_fraction();
  return out;
}

constexpr bind::Params<3> kResolve{"resolve_costs", {"costs", "symbol", "interval"}, 2};

// resolve_costs(costs, symbol, interval=None) -> {leg: {"model": name, fields...}}
Ref resolve_costs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kResolve.fast(args, nargs, kwnames);
  const Json doc = convert::json_from_py(a[0]);
  // Copied into an owned string, as is the interval, so neither depends on the Python object's
  // buffer.
  const std::string symbol(bind::to_str(a[1], "symbol"));
  std::optional<std::string> interval;
  if (a.given(2)) interval = std::string(bind::to_str(a[2], "interval"));
  auto config = spec::costs::CostConfig::from_json(doc);
  // A document that cannot be read as a cost config becomes a ValueError carrying the parser's own
  // message.
  if (!config) bind::raise_value_error(config.error());
  // The view points into the local interval string, which lives until the function returns. With
  // no interval given, resolve gets nullopt and not an empty string.
  const auto costs = config->resolve(symbol, interval ? std::optional<std::string_view>(*interval) : std::nullopt);
  Json out = Json::object();
  // The four legs are dereferenced without a test, so resolve has to supply a model for each; a
  // leg without cost is expressed by a model, not by a null pointer.
  out["commission"] = commission_json(*costs.commission);
  out["spread"] = spread_json(*costs.spread);
  out["slippage"] = slippage_json(*costs.slippage);
  out["carry"] = carry_json(*costs.carry);
  return convert::py_from_json(out);
}

// All four arguments are required, so block must be passed whatever scheme is named.
constexpr bind::Params<4> kResample{"resample_indices", {"n", "scheme", "block", "seed"}, 4};

// resample_indices(n, scheme, block, seed) -> list of int
Ref resample_indices(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kResample.fast(args, nargs, kwnames);
  const std::uint64_t n = bind::to_u64(a[0], "n");
  // Name and block are turned into a scheme while the GIL is still held, since reading the
  // arguments needs it.
  const auto scheme = scheme_of(bind::to_str(a[1], "scheme"), bind::to_f64(a[2], "block"));
  const std::uint64_t seed = bind::to_u64(a[3], "seed");
  // A list of n Python ints must fit: refuse what cannot be allocated first.
  if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX / 64)) throw std::bad_alloc();
  // Plain integers are collected here first, because Python ints cannot be created while the GIL
  // is released.
  std::vector<std::uint64_t> seq;
  {
    bind::GilRelease unlocked;
    // The generator is local and seeded from the argument alone, so no random state carries over
    // from one call to the next.
    auto rng = montecarlo::ChaCha8::from_seed(seed);
    seq = montecarlo::resample_indices(n, scheme, rng);
  }
  // A list created at its final size starts with empty slots, so each must be set before the list
  // is handed out; the loop runs over exactly seq.size() of them.
  Ref out = bind::new_list(static_cast<Py_ssize_t>(seq.size()));
  for (std::size_t i = 0; i < seq.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_uint(seq[i]));
  return out;
}

// The null entry marks the end of the table for add_hooks, so new functions go above it.
PyMethodDef functions[] = {
    bind::fast_method<metrics_from_report>(
        "metrics_from_report",
        "metrics_from_report(report, bars_per_year=252.0, risk_free_rate=0.0, seconds_per_bar=None)\n--\n\n"),
    bind::fast_method<resolve_costs>("resolve_costs", "resolve_costs(costs, symbol, interval=None)\n--\n\n"),
    bind::fast_method<resample_indices>("resample_indices", "resample_indices(n, scheme, block, seed)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace metrics_hooks_detail

// Uses the shared add_hooks helper instead of a loop of its own; the table it passes is static and
// so outlives the functions made from it.
void fill_metrics_hooks(PyObject* module) { add_hooks(module, metrics_hooks_detail::functions); }

}  // namespace kavora::py::testing
