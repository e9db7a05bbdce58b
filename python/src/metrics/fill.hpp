#pragma once
// The Python class Fill (an order tagged with the bar it filled on) and the
// conversion of a sequence of Fill objects into engine fills.
#include <span>
#include <vector>

#include "backtest/run_report.hpp"
#include "bind/box.hpp"

namespace kavora::py::pymetrics {

PyTypeObject* fill_type();
bind::Ref wrap_fill(const backtest::Fill& f);
// A list of new Fill objects, in order.
bind::Ref wrap_fills(std::span<const backtest::Fill> fills);
// A sequence (not a str) whose items are all Fill, copied in order; a str,
// a non-sequence or another item raises TypeError noted with `name`.
std::vector<backtest::Fill> to_fills(PyObject* obj, const char* name);

}  // namespace kavora::py::pymetrics
