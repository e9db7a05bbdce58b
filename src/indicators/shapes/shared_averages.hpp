#pragma once
// The crossing shapes' averages held once by two crossing chains (see
// indicators/shapes/shapes.hpp), without the shapes' header.
#include <optional>
#include <span>

#include "runtime/chain.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::indicators {

// Lets two crossing chains (CrossesAbove or CrossesBelow, in the order they
// are updated on every bar, each once) hold their averages once, when both
// compare two simple averages over one field leaf, the same two in the same
// order and state, and neither holds a cell yet. Whether they now do.
bool share_crossing_averages(runtime::Chain<snapshot::Snapshot, bool>& first,
                             runtime::Chain<snapshot::Snapshot, bool>& second);

// Runs two crossing chains that hold their averages in one cell, both in
// step with it, over `in` as their updates in turn on every bar would (the
// first, then the second): the field and the two averages once a row, each
// crossing's rule on every row. Writes each one's rows; false, changing
// nothing, when the two are no such pair or not in step.
bool cross_over_shared_averages(runtime::Chain<snapshot::Snapshot, bool>& first,
                                runtime::Chain<snapshot::Snapshot, bool>& second,
                                std::span<const snapshot::Snapshot> in, std::span<std::optional<bool>> first_rows,
                                std::span<std::optional<bool>> second_rows);

}  // namespace kavora::indicators
