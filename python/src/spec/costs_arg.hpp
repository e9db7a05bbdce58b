#pragma once
// The `costs=` argument: the class TradingCostsConfig (a validated cost
// tree) and the coercion of any accepted Python value into a costs document.
#include "bind/ref.hpp"
#include "spec/costs/config.hpp"

namespace kavora::py::spec {

PyTypeObject* trading_costs_config_type();

// A fresh costs document from a TradingCostsConfig object; SpecError
// "invalid TradingCostsConfig: {}" when its tree no longer reads.
kavora::spec::costs::CostConfig build_view(PyObject* config);

// None (or null) gives the empty document, a TradingCostsConfig its tree,
// anything else the dict it describes (shorthand legs wrapped under
// "default"); SpecError "invalid `costs=` dict: {}" when the reader refuses it.
kavora::spec::costs::CostConfig coerce_cost_config(PyObject* costs);

}  // namespace kavora::py::spec
