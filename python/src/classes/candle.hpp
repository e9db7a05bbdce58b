#pragma once
// The Python class Candle: one OHLCV bar.
#include "bind/box.hpp"
#include "market/candle.hpp"

namespace kavora::py::classes {

PyTypeObject* candle_type();
inline bool is_candle(PyObject* o) { return bind::is_instance(o, candle_type()); }
// The bar of a Candle object (the object must be one).
inline const market::Candle& candle_value(PyObject* o) { return bind::value_of<market::Candle>(o); }
bind::Ref wrap_candle(const market::Candle& c);

}  // namespace kavora::py::classes
