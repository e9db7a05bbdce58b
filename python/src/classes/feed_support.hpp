#pragma once
// What the batch feeds of the indicator classes share: the signal check
// ahead of rows 0, 4096, 8192, ..., the NumPy probe, and wrapping an output
// array into the container the input mirrors.
//
// A feed converts its whole input once, advances a working copy of the
// object's chain (made in a CopySession) and commits it to the object only
// once the result has been built: an error on the way - a conversion error,
// an interrupt, a failure building the pandas or polars result - leaves the
// object as it was before the call.
#include <cstddef>

#include "bind/ref.hpp"
#include "carriers/feed_input.hpp"
#include "convert/outputs.hpp"
#include "interrupts/interrupts.hpp"

namespace kavora::py::classes {

// Called ahead of each chunk with its first row; every 4096 rows it lets the
// interpreter run its signal handlers, and a handler that raised (Ctrl-C's
// KeyboardInterrupt) ends the feed with its exception.
class FeedSignalCheck {
 public:
  static constexpr std::size_t kEvery = 4096;
  void operator()(std::size_t row) {
    if (row % kEvery == 0 && slot_.check_signals()) interrupts::raise_if_interrupted(slot_, 0);
  }

 private:
  interrupts::InterruptSlot slot_;
};

// The whole input of a feed read by the root domain of the chain it feeds:
// a frame or dict of OHLCV columns (candle, atom and constant roots), a 1-D
// numeric series (identity root) or an iterable of Snapshot or dict values
// (snapshot root).
carriers::FeedInput read_feed_input(carriers::Root root, PyObject* data);

// Whether `import numpy` succeeds (the module is dropped, an error discarded).
bool numpy_importable();

// "pandas" / "polars" / any other module, then `attr`, called with `args`
// and, for pandas, the keyword index= of the input: the container a feed
// returns for the kind of its input (NumPy: the value itself).
bind::Ref mirror(const convert::OutputKind& kind, bind::Ref value, const char* attr);

}  // namespace kavora::py::classes
