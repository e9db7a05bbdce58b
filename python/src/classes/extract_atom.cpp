/*
 * Turns one Python bar object into a market atom by testing for the exact Candle type, then for
 * Atom, then for Candle again, and raises TypeError for the rest.
 */
#include "classes/extract_atom.hpp"

#include "bind/error.hpp"
#include "classes/atom.hpp"
#include "classes/candle.hpp"

namespace kavora::py::classes {

market::Atom extract_atom(PyObject* obj) {
  // A Candle first: the value of every bar built from columns.
  if (Py_IS_TYPE(obj, classes::candle_type())) [[likely]]
    return market::Atom::of_candle(classes::candle_value(obj));
  if (classes::is_atom(obj)) return classes::atom_value(obj);
  // Only an object whose type is not exactly Candle gets this far.
  if (classes::is_candle(obj)) return market::Atom::of_candle(classes::candle_value(obj));
  bind::raise_type_error(
      "this indicator consumes candles; pass a Candle. (For a value-series indicator, root it at identity() and "
      "pass a float.)");
}

}  // namespace kavora::py::classes
