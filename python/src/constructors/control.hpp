#pragma once
// Module-level constructors that shape the flow of values: `if_else`,
// `every`, `latch`, `unstable`, the event clock `bars_since`, and the
// higher-timeframe bars `resample`, `volume_bars` and `dollar_bars`.
#include "bind/ref.hpp"

namespace kavora::py::constructors {

extern PyMethodDef bars_since_def, resample_def, volume_bars_def, dollar_bars_def, latch_def, unstable_def,
    if_else_def, every_def;

}  // namespace kavora::py::constructors
