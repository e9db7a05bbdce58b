#pragma once
// The record classes of kavora.metrics: Trade (one closed round trip) and
// DrawdownSegment, their unpickling helpers, and the conversions of lists
// of them in both directions.
#include <span>
#include <vector>

#include "bind/box.hpp"
#include "metrics/series.hpp"
#include "metrics/trade_list.hpp"

namespace kavora::py::pymetrics {

PyTypeObject* trade_type();
PyTypeObject* drawdown_segment_type();

// Lists of new record objects, in order.
bind::Ref wrap_trades(std::span<const kavora::metrics::Trade> trades);
bind::Ref wrap_segments(std::span<const kavora::metrics::DrawdownSegment> segments);
// A sequence (not a str) whose items are all Trade / DrawdownSegment,
// copied in order; TypeError noted with `name` otherwise.
std::vector<kavora::metrics::Trade> to_trades(PyObject* obj, const char* name);
std::vector<kavora::metrics::DrawdownSegment> to_segments(PyObject* obj, const char* name);

// An exact Python int of a held-bars count (negative allowed).
bind::Ref py_bars_held(kavora::metrics::BarsHeld v);

extern PyMethodDef rebuild_trade_def;
extern PyMethodDef rebuild_drawdown_segment_def;

}  // namespace kavora::py::pymetrics
