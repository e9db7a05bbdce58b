#pragma once
// The Python class Selector and the coercion of Python keys into selectors,
// streams and frequencies.
#include <string>
#include <vector>

#include "bind/box.hpp"
#include "market/overlay.hpp"
#include "market/selector.hpp"

namespace kavora::py::classes {

PyTypeObject* selector_type();
inline bool is_selector(PyObject* o) { return bind::is_instance(o, selector_type()); }
inline const market::Selector& selector_value(PyObject* o) { return bind::value_of<market::Selector>(o); }
bind::Ref wrap_selector(market::Selector s);

// "Selector(symbol=\"BTC\", stream=\"1h\")" and its shorter forms.
std::string selector_repr_text(const market::Selector& s);
Py_hash_t selector_hash(const market::Selector& s) noexcept;

// A key of a snapshot: a Selector, a Frequency (stream only), a str (symbol
// only) or a 2-tuple (symbol str, stream or None). Anything else raises
// TypeError "Snapshot keys must be a Selector, a str (symbol), a Frequency,
// or a (symbol, stream) tuple".
market::Selector coerce_selector(PyObject* obj);
// A stream id: a Frequency's canonical token or a str unchanged.
market::StreamId coerce_stream(PyObject* obj);
// A Frequency object's value or the parse of a str (its error as ValueError).
market::Frequency coerce_frequency(PyObject* obj);

// True when the object's type is named exactly "bool" (false when the name
// cannot be read).
bool is_python_bool(PyObject* obj) noexcept;
// ValueError "overlay value at index {}: schema declared {}, got Python {}"
// (not raised: the caller raises it).
[[noreturn]] void raise_slot_type_error(std::size_t index, market::OverlayType declared, PyObject* value);
// An iterator over a new list of the strings.
bind::Ref iter_over(const std::vector<std::string>& items);

}  // namespace kavora::py::classes
