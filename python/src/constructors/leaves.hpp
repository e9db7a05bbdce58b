#pragma once
// Module-level leaf constructors: the candle fields (`open` ... `median`),
// `identity`, `value`, `value_str` and `pick`. Each returns a new handle
// around a freshly built leaf and leaves its arguments unchanged; the
// candle fields without a source and `identity` set the bare-leaf hint.
#include "bind/ref.hpp"

namespace kavora::py::constructors {

extern PyMethodDef open_def, high_def, low_def, close_def, volume_def, typical_def, median_def;
extern PyMethodDef identity_def, value_def, value_str_def, pick_def;

}  // namespace kavora::py::constructors
