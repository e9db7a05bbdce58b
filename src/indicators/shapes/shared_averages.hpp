#pragma once
// The crossing shapes' averages held once by two crossing chains (see
// indicators/shapes/shapes.hpp), without the shapes' header.
#include "runtime/chain.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::indicators {

// Lets two crossing chains (CrossesAbove or CrossesBelow, in the order they
// are updated on every bar, each once) hold their averages once, when both
// compare two simple averages over one field leaf, the same two in the same
// order and state, and neither holds a cell yet. Whether they now do.
bool share_crossing_averages(runtime::Chain<snapshot::Snapshot, bool>& first,
                             runtime::Chain<snapshot::Snapshot, bool>& second);

}  // namespace kavora::indicators
