/*
 * Holds the settings of the Monte Carlo pass as a Python type and runs the pass for `evaluate`.
 * The constructor parses the arguments into a settings struct, `engine_config` translates that
 * into the engine's form, and `evaluate_montecarlo` runs the engine, stores the section in the
 * metrics and returns the samples. The samples travel apart from the metrics: the caller makes the
 * JSON document first and then calls `attach_samples`, which needs the section to be there
 * already.
 */
#include "spec/montecarlo_config.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/gil.hpp"
#include "interrupts/interrupts.hpp"
#include "spec/costs/config.hpp"
#include "spec/document_run.hpp"
#include "util/text.hpp"

namespace kavora::py::spec {

using bind::Ref;

namespace montecarlo_config_detail {

using Scheme = MonteCarloSettings::Scheme;

// max(block, 1) truncated toward zero, saturating; NaN gives 1.
std::uint64_t block_length(double block) {
  // Written as a negation so that NaN, which fails each comparison, also lands here. 0.4 gives 1
  // and 7.9 gives 7.
  if (!(block >= 1.0)) return 1;
  // The bound is 2 to the power 64, the first double past the range; casting it or anything larger
  // to a 64-bit integer would be undefined.
  if (block >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(block);
}

constexpr bind::Params<7> kNew{"MonteCarloConfig",
                               {"permutations", "scheme", "block", "seed", "ci_level", "null", "metrics"},
                               0,
                               0};

// An argument that is not passed leaves the struct's own default, apart from `scheme`, `block` and
// `null`, whose defaults stand here. The result is boxed only after the whole input has been
// accepted, so a bad value never leaves a half-filled object.
Ref config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  MonteCarloSettings s;
  if (a[0]) s.permutations = bind::to_u64(a[0], "permutations");
  const std::string scheme(a[1] ? bind::to_str(a[1], "scheme") : std::string_view("stationary"));
  // Read before the scheme is known, so a `block` of the wrong type is refused even with "iid",
  // which then ignores its value.
  const double block = a[2] ? bind::to_f64(a[2], "block") : 10.0;
  if (a[3]) s.seed = bind::to_u64(a[3], "seed");
  if (a[4]) s.ci_level = bind::to_f64(a[4], "ci_level");
  const std::string null(a[5] ? bind::to_str(a[5], "null") : std::string_view("rerun"));
  if (a.given(6)) s.metrics = bind::to_str_list(a[6], "metrics");
  if (scheme == "iid") {
    s.scheme = Scheme::Iid;
  } else if (scheme == "moving-block" || scheme == "moving_block") {
    s.scheme = Scheme::MovingBlock;
    // A block length counts whole bars, so 2.5 becomes 2 here, whereas the stationary scheme below
    // keeps 2.5 as a mean.
    s.block = block_length(block);
  } else if (scheme == "stationary") {
    s.scheme = Scheme::Stationary;
    s.mean_block = block;
  } else {
    bind::raise_value_error(fmt::format("unknown scheme `{}` (expected iid | moving-block | stationary)", scheme));
  }
  if (null == "rerun") {
    s.null_rerun = true;
  } else if (null == "none") {
    s.null_rerun = false;
  } else {
    bind::raise_value_error(fmt::format("unknown null `{}` (expected none | rerun)", null));
  }
  return bind::make_box(type, std::move(s));
}

// Shows the block under the name it has for the scheme in use. `Stationary` leaves the switch for
// the final return, so the function ends in a return on each path.
std::string scheme_text(const MonteCarloSettings& s) {
  switch (s.scheme) {
    case Scheme::Iid: return "iid";
    case Scheme::MovingBlock: return fmt::format("moving_block(block={})", s.block);
    case Scheme::Stationary: break;
  }
  return fmt::format("stationary(mean_block={})", text::plain_float(s.mean_block));
}

Ref repr(PyObject* self) {
  const MonteCarloSettings& s = montecarlo_settings(self);
  return bind::py_str(fmt::format("MonteCarloConfig(permutations={}, scheme={}, seed={}, ci_level={})", s.permutations,
                                  scheme_text(s), s.seed, text::plain_float(s.ci_level)));
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "MonteCarloConfig(*, permutations=1000, scheme=\"stationary\", block=10.0, seed=0, ci_level=0.95, "
                    "null=\"rerun\", metrics=None)\n--\n\n"
                    "Settings of the Monte Carlo significance pass of `StrategySpec.evaluate`.\n\n"
                    "`permutations` resamples drawn with `scheme` \"iid\", \"moving-block\" (or\n"
                    "\"moving_block\"; `block` is the block length, at least 1) or \"stationary\"\n"
                    "(`block` is the mean block length); `seed` seeds the generator; `ci_level` is\n"
                    "the confidence level of the bootstrap intervals; `null` is \"rerun\" (draw and\n"
                    "test the empirical re-run null) or \"none\"; `metrics` names the metrics to\n"
                    "examine (dotted names such as \"risk_adjusted.sharpe\", or unique leaf names),\n"
                    "None for the default headline set. Every argument is keyword-only.")},
    {Py_tp_new, bind::slot(&bind::new_entry<config_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<MonteCarloSettings>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {0, nullptr},
};

// The basic size must be that of the box which `config_new` fills and `box_dealloc` frees. Without
// the base type flag Python code cannot subclass the type, and the immutable flag refuses new
// attributes on it.
PyType_Spec spec = {"kavora.MonteCarloConfig", sizeof(bind::Box<MonteCarloSettings>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
bind::OnceCell cell;

}  // namespace montecarlo_config_detail

// Only the block field that belongs to the chosen scheme is carried over; the other keeps its
// default in the settings and has no effect.
kavora::research::MonteCarloConfig engine_config(const MonteCarloSettings& s) {
  namespace mc = kavora::montecarlo;
  kavora::research::MonteCarloConfig c;
  switch (s.scheme) {
    case MonteCarloSettings::Scheme::Iid: c.scheme = mc::Iid{}; break;
    case MonteCarloSettings::Scheme::MovingBlock: c.scheme = mc::MovingBlock{s.block}; break;
    case MonteCarloSettings::Scheme::Stationary: c.scheme = mc::Stationary{s.mean_block}; break;
  }
  c.metrics = s.metrics;
  c.permutations = s.permutations;
  c.seed = s.seed;
  c.ci_level = s.ci_level;
  c.null_rerun = s.null_rerun;
  return c;
}

// `bars` must be the bars of the observed run behind `report`, since the pass may run the document
// over them again; `evaluate` keeps a copy for this before its run consumes the list. The section
// goes into `metrics`, so this has to happen before the metrics are turned into JSON.
kavora::research::McSamples evaluate_montecarlo(const kavora::spec::StrategySpec& doc,
                                                std::span<const snapshot::Snapshot> bars,
                                                const backtest::RunReport& report,
                                                const kavora::spec::MetricSettings& settings,
                                                const kavora::research::MonteCarloConfig& config,
                                                kavora::spec::Metrics& metrics) {
  auto costs = kavora::spec::costs::CostConfig::from_text("{}");
  if (!costs) throw errors::spec_failure(fmt::format("cost config: {}", costs.error()));
  kavora::spec::EvalContext ctx;
  ctx.initial_equity = report.initial_equity;
  ctx.leverage = 1.0;
  ctx.margin_rate = 0.0;
  // The context only points at `costs`, which must therefore outlive the pass.
  ctx.costs = &*costs;
  ctx.bars_per_year = settings.bars_per_year;
  ctx.risk_free_rate = settings.risk_free_rate;
  ctx.seconds_per_bar = settings.seconds_per_bar;
  // The pass runs on a watched worker: Ctrl-C stops it once the rows being
  // drawn are done and raises in place of the section.
  interrupts::SweepInterrupt interrupt;
  const std::atomic<bool>& cancel = interrupt.cancel_flag();
  // Filled inside the try and read after it; the optional lets it be declared without a value.
  std::optional<Result<kavora::research::McOutcome>> outcome;
  try {
    outcome.emplace(interrupts::run_watched(interrupt, [&] {
      return kavora::research::run_montecarlo(doc, bars, ctx, report, config, &cancel);
    }));
  } catch (...) {
    interrupt.raise_over(0);  // a stored Ctrl-C replaces any failure
    throw;
  }
  // Asked again after a normal return and before the outcome is looked at, so that a stored Ctrl-C
  // wins over an error result or a section from a pass that was told to stop.
  interrupt.raise_over(0);
  if (!*outcome) throw build_err(std::move(*outcome).error());
  // Section and samples are separate members of one outcome, so each can be moved out; the outcome
  // is not used after this.
  metrics.montecarlo = std::move((*outcome)->section);
  return std::move((*outcome)->samples);
}

// Each set becomes an object with its estimator and its rows. A missing or non-finite sample is
// written as null instead of being skipped, so a value's position in its row is kept: 1.5,
// missing, NaN gives [1.5, null, null].
Json mc_samples_to_json(const kavora::research::McSamples& samples) {
  Json names = Json::array();
  for (const auto& n : samples.metric_names) names.push_back(n);
  Json sets = Json::array();
  for (const auto& set : samples.sets) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < set.rows(); ++i) {
      Json row = Json::array();
      for (const auto& v : set.row(i)) row.push_back(v && std::isfinite(*v) ? Json(*v) : Json(nullptr));
      rows.push_back(std::move(row));
    }
    Json one = Json::object();
    one["estimator"] = set.estimator;
    one["rows"] = std::move(rows);
    sets.push_back(std::move(one));
  }
  Json out = Json::object();
  out["metric_names"] = std::move(names);
  out["sets"] = std::move(sets);
  return out;
}

// Does nothing when the document has no `montecarlo` object, so samples never create a section of
// their own.
void attach_samples(Json& document, const kavora::research::McSamples& samples) {
  const auto it = document.find("montecarlo");
  if (it != document.end() && it->is_object()) (*it)["samples"] = mc_samples_to_json(samples);
}

// The type is made on the first call and kept in `cell`, so later calls give the same type object,
// as type checks by identity need.
PyTypeObject* montecarlo_config_type() {
  return reinterpret_cast<PyTypeObject*>(
      montecarlo_config_detail::cell.get([] { return bind::make_heap_type(&montecarlo_config_detail::spec); }));
}

}  // namespace kavora::py::spec
