#pragma once
// Two comparison chains over one left operand, run in column form with that
// operand's column computed once (see indicators/operators/compare.hpp),
// without the operators' headers.
#include <optional>
#include <span>

#include "runtime/chain.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::indicators {

// Whether both chains are comparisons (a test of two Real operands, or of a
// source against a level) whose left operands hold the same state text.
// The caller knows whether the two operands are the same nodes.
bool same_left_operand_state(const runtime::Chain<snapshot::Snapshot, bool>& first,
                             const runtime::Chain<snapshot::Snapshot, bool>& second);

// Runs both such comparisons over `in`, their left operands being the same
// nodes in the same state, as their column forms would: the left operand's
// column once, each right operand's own, each rule on every row. Writes the
// rows and swaps in the advanced chains; false, changing nothing, when
// either chain is no such comparison. A stop leaves both as they were.
bool compare_over_one_operand(runtime::Chain<snapshot::Snapshot, bool>& first,
                              runtime::Chain<snapshot::Snapshot, bool>& second, std::span<const snapshot::Snapshot> in,
                              std::span<std::optional<bool>> first_rows, std::span<std::optional<bool>> second_rows);

}  // namespace kavora::indicators
