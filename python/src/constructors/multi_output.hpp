#pragma once
// Module-level constructors of the multi-output indicators: `adx`, `dmi`,
// `aroon`, `macd`, `bollinger`, `keltner`, `donchian` and `linreg`, each
// returning a `MultiIndicator` of named lines.
#include "bind/ref.hpp"

namespace kavora::py::constructors {

extern PyMethodDef adx_def, dmi_def, aroon_def, macd_def, bollinger_def, keltner_def, donchian_def, linreg_def;

}  // namespace kavora::py::constructors
