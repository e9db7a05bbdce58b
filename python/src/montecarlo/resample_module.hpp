#pragma once
// The submodule kavora.montecarlo: the bootstrap index sequences behind the
// Monte Carlo pass, drawn from a seeded ChaCha8 stream.
#include <string_view>

#include "bind/ref.hpp"
#include "montecarlo/resample.hpp"

namespace kavora::py::pymontecarlo {

// "iid", "moving-block" / "moving_block" (block max(block, 1) truncated,
// NaN as 1, saturating) or "stationary" (mean block as given); ValueError
// "unknown scheme `{}` (expected iid | moving-block | stationary)" otherwise.
kavora::montecarlo::ResampleScheme scheme_named(std::string_view name, double block);

void register_montecarlo_module(PyObject* module);

}  // namespace kavora::py::pymontecarlo
