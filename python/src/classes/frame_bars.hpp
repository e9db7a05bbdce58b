#pragma once
// Frames of candle columns into the bars a run reads, with the interpreter
// lock held: one Snapshot object per row (or per distinct time, when the
// frames carry times), holding one entry per frame present, in the order
// the frames are given.
#include "bind/ref.hpp"

namespace kavora::py::classes {

// `frames`: a dict of key -> frame (a DataFrame or a dict of OHLCV columns,
// as Strategy.run reads one). A str key is a symbol, any other key goes
// through coerce_selector. A frame with a time column (or a DatetimeIndex)
// stamps its atoms with those times in milliseconds, rounded down, which
// must increase strictly. Frames that all carry times are aligned on them:
// one bar per distinct time, in order, a frame without a row at that time
// absent from it. Frames without times are paired by row, and must then
// all have as many rows as the first (as must frames whose times are all
// the same). Returns a new list.
bind::Ref snapshots_from_frames(PyObject* frames);

}  // namespace kavora::py::classes
