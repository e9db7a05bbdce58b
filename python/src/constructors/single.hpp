#pragma once
// Module-level constructors over one source `Indicator`: the moving
// averages, the oscillators, the rolling statistics, the bars-since-extreme
// counters and the exp / log transforms.
#include "bind/ref.hpp"

namespace kavora::py::constructors {

extern PyMethodDef sma_def, ema_def, rma_def, wma_def, hma_def, rsi_def, stddev_def, skewness_def, kurtosis_def,
    zscore_def, percentile_def, percentile_rank_def, bars_since_high_def, bars_since_low_def, variance_ratio_def,
    stochastic_def, cci_def, log_def, exp_def, stoch_rsi_def;

}  // namespace kavora::py::constructors
