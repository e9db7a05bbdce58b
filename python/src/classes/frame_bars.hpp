#pragma once
// Frames of candle columns into the bars a run reads, with the interpreter
// lock held: one Snapshot object per row, holding one entry per frame, in
// the order the frames are given.
#include "bind/ref.hpp"

namespace kavora::py::classes {

// `frames`: a dict of key -> frame (a DataFrame or a dict of OHLCV columns,
// as Strategy.run reads one). A str key is a symbol, any other key goes
// through coerce_selector. Every frame must have as many rows as the first;
// a frame with a time column (or a DatetimeIndex) stamps its atoms with
// those times in milliseconds, rounded down. Returns a new list.
bind::Ref snapshots_from_frames(PyObject* frames);

}  // namespace kavora::py::classes
