#pragma once
// The atom of one Python bar object: an Atom (copied, overlay row shared) or
// a Candle (an atom with no overlays and no time).
#include "bind/ref.hpp"
#include "market/atom.hpp"

namespace kavora::py::classes {

// Anything else raises TypeError "this indicator consumes candles; pass a
// Candle. (For a value-series indicator, root it at identity() and pass a
// float.)". Reads nothing else of the object and calls no Python code.
market::Atom extract_atom(PyObject* obj);

}  // namespace kavora::py::classes
