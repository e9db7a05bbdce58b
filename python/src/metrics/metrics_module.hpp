#pragma once
// The submodule kavora.metrics, and the helpers every submodule's
// registration uses.
#include <cstddef>
#include <vector>

#include "bind/ref.hpp"
#include "convert/columns.hpp"

namespace kavora::py::pymetrics {

// Fills the module object named "kavora.metrics": docstring, the classes
// Trade and DrawdownSegment, then the 60 functions, each name appended to
// `__all__` before it is set.
void register_metrics_module(PyObject* module);

// Appends `name` to the module's `__all__` (made on first use), then sets
// the attribute.
void add_to_module(PyObject* module, const char* name, PyObject* value);
// Adds n built-in functions, their `__module__` the module's name.
void add_functions(PyObject* module, PyMethodDef* defs, std::size_t n);

// A series argument: any 1-D sequence of numbers (a float64 buffer read in
// place, anything else converted item by item); TypeError "'series' must be
// a 1-D sequence of numbers (...)" noted with `name` otherwise.
convert::Column series_argument(PyObject* obj, const char* name);

}  // namespace kavora::py::pymetrics
