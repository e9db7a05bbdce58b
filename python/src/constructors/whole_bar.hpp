#pragma once
// Module-level constructors of the indicators that read the whole bar and
// take no source: `atr`, `mfi`, `vwap`, `obv`, `ad`, `true_range`,
// `williams_r` and the range-volatility estimators over the fed candle
// (candle root), and `sar` over the candle of the fed atom (atom root).
#include "bind/ref.hpp"

namespace kavora::py::constructors {

extern PyMethodDef atr_def, parkinson_def, garman_klass_def, rogers_satchell_def, mfi_def, williams_r_def, obv_def,
    vwap_def, ad_def, true_range_def, sar_def;

}  // namespace kavora::py::constructors
