// The class TradingCostsConfig and the coercion of a `costs=` argument.
#include "spec/costs_arg.hpp"

#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/box.hpp"
#include "bind/entry.hpp"
#include "errors/exceptions.hpp"
#include "spec/costs/normalize.hpp"
#include "spec/json_bridge.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"

namespace kavora::py::spec {

using bind::Ref;
using kavora::spec::costs::CostConfig;

namespace costs_detail {

// The normalised tree of a Python value; ValueError for a tree that is no
// costs mapping.
Json normalized(PyObject* value) {
  // The Python value becomes JSON first, so the rest of the pipeline works on one tree type.
  // Normalising then wraps shorthand legs: `{'commission': {'percentage': {'rate': 0.001}}}` comes
  // out with the percentage model under the commission leg's `default`.
  auto tree = kavora::spec::costs::normalize_cost_dict(py_to_json(value));
  if (!tree) bind::raise_value_error(tree.error());
  // The explicit move is needed because `*tree` is not a plain local name, so returning it bare
  // would copy the whole tree.
  return std::move(*tree);
}

// The document a tree reads as, or SpecError "{prefix}{reader's message}".
CostConfig read_or_refuse(const Json& tree, const char* prefix) {
  // The prefix is a parameter because the same reader serves two sources, a config object and a
  // raw `costs=` dict, and the message has to tell the user which one was refused.
  auto config = CostConfig::from_json(tree);
  if (!config) throw errors::spec_failure(prefix + config.error());
  return std::move(*config);
}

constexpr const char* kInvalidConfig = "invalid TradingCostsConfig: ";

// Gives a reference into the object's box, so `self` must be a TradingCostsConfig and must outlive
// the use of the result.
const Json& tree_of(PyObject* self) { return bind::value_of<Json>(self); }

constexpr bind::Params<1> kNew{"TradingCostsConfig", {"mapping"}, 0};

// The tree is read once here only to reject a bad mapping early, and the result is dropped. The
// object keeps the normalised tree, from which `build_view` reads a fresh document at each use.
Ref config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  Json tree = a.given(0) ? normalized(a[0]) : Json::object();
  (void)read_or_refuse(tree, kInvalidConfig);
  return bind::make_box(type, std::move(tree));
}

// Counts the entries of a leg beyond its default model. It is a template because each leg carries
// its own model type.
template <class Leg>
std::size_t scoped_entries(const Leg& leg) {
  return leg.by_symbol.size() + leg.by_interval.size() + leg.scoped.size();
}

// The default slippage model with the multiplier its stops and take-profits
// slip by (", slippage=bps(5.0, stop_multiplier=1.5)"); empty without one.
std::string default_slippage(const kavora::spec::costs::LegConfig<kavora::spec::costs::SlippageSpec>& leg) {
  using kavora::spec::costs::kDefaultParticipationExponent;
  using kavora::spec::costs::kDefaultStopMultiplier;
  using kavora::spec::costs::SlippageSpec;
  if (!leg.default_model) return {};
  if (const auto* b = std::get_if<SlippageSpec::Bps>(&leg.default_model->v))
    return fmt::format(", slippage=bps(bps={}, stop_multiplier={})", text::debug_float(b->bps),
                       text::debug_float(b->stop_multiplier.value_or(kDefaultStopMultiplier)));
  // Absent exponents and multipliers print as the named defaults. A model of another kind falls
  // through to the empty string, leaving the repr without a slippage part.
  if (const auto* v = std::get_if<SlippageSpec::VolumeParticipation>(&leg.default_model->v))
    return fmt::format(", slippage=volume_participation(coefficient={}, exponent={}, stop_multiplier={})",
                       text::debug_float(v->coefficient),
                       text::debug_float(v->exponent.value_or(kDefaultParticipationExponent)),
                       text::debug_float(v->stop_multiplier.value_or(kDefaultStopMultiplier)));
  return {};
}

// Reads the tree again without `read_or_refuse`, since a repr should show a placeholder and not
// raise. A lone commission default prints `TradingCostsConfig(scoped=0, defaults=true)`.
Ref repr(PyObject* self) {
  auto config = CostConfig::from_json(tree_of(self));
  if (!config) return bind::py_str("TradingCostsConfig(<invalid>)");
  const CostConfig& c = *config;
  const bool defaults =
      c.commission.default_model || c.spread.default_model || c.slippage.default_model || c.carry.default_model;
  const std::size_t scoped =
      scoped_entries(c.commission) + scoped_entries(c.spread) + scoped_entries(c.slippage) + scoped_entries(c.carry);
  // Zero cost means that no leg has any entry. A default model whose rate is 0 still counts as a
  // default and prints the long form.
  if (!defaults && scoped == 0) return bind::py_str("TradingCostsConfig(<zero-cost>)");
  return bind::py_str(fmt::format("TradingCostsConfig(scoped={}, defaults={}{})", scoped, defaults ? "true" : "false",
                                  default_slippage(c.slippage)));
}

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("TradingCostsConfig(mapping=None)\n--\n\n"
                       "Trading costs (commission, spread, slippage, carry) read once from a dict and reused across "
                       "runs.\n\nEach leg is written in full (`default`, `by_symbol`, `by_interval`, `scoped`) or as "
                       "one bare model, which becomes the leg's default: `{'commission': {'percentage': {'rate': "
                       "0.001}}}`. `None` means no costs.")},
    {Py_tp_new, bind::slot(&bind::new_entry<config_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Json>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {0, nullptr},
};

// The instance size and the dealloc slot must both name `Box<Json>`, the layout `config_new`
// fills. Subclassing is allowed, which is why `config_new` boxes into the `type` it is handed.
PyType_Spec spec = {"kavora.TradingCostsConfig", sizeof(bind::Box<Json>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};

bind::OnceCell cell;

}  // namespace costs_detail

// The type is made on the first call and kept in the cell, so construction and the instance test
// in `coerce_cost_config` see the same type object.
PyTypeObject* trading_costs_config_type() {
  return reinterpret_cast<PyTypeObject*>(
      costs_detail::cell.get([] { return bind::make_heap_type(&costs_detail::spec); }));
}

CostConfig build_view(PyObject* config) {
  return costs_detail::read_or_refuse(costs_detail::tree_of(config), costs_detail::kInvalidConfig);
}

CostConfig coerce_cost_config(PyObject* costs) {
  if (!costs || costs == Py_None) {
    // The empty document goes through the ordinary reader, so a missing `costs=` and an empty
    // config object give the same result.
    auto empty = CostConfig::from_json(Json::object());
    if (!empty) stop("empty CostConfig deserialization is infallible");
    return std::move(*empty);
  }
  // Tested before normalising, because a config object is no mapping and its tree is already
  // normalised.
  if (bind::is_instance(costs, trading_costs_config_type())) return build_view(costs);
  return costs_detail::read_or_refuse(costs_detail::normalized(costs), "invalid `costs=` dict: ");
}

}  // namespace kavora::py::spec
