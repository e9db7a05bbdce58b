#pragma once
// The signal slots of a single-asset builder as the strategy runs them. A
// slot's chain is its Signal's chain boxed (a missing reading reads false);
// a candle-rooted Signal's chain, lifted onto snapshots through three boxed
// levels, becomes one node that finds the bar's candle and steps the
// Signal's own chain, saving, loading and counting as the boxed levels do.
// Slots whose comparisons or crossings test operands built from the same
// Indicator objects (or equal numbers) in equal states advance each such
// operand once a bar, for all of them.
#include <array>
#include <cstdint>
#include <optional>

#include "strategies/chains.hpp"

namespace kavora::py::strategy {

struct SlotSignal {
  // The slot's chain (a strategy input over snapshots); null for none.
  const strategies::BoolChain* chain = nullptr;
  // AnySignal::operands of the Signal it was converted from.
  std::array<std::uint64_t, 2> operands{};
  // A slot that shares nothing (one that stands in for a twin).
  bool alone = false;
};

// The chains of the slots, in order; nothing for a slot without one. Call
// inside a CopySession: the chains are copies.
std::array<std::optional<strategies::BoolChain>, 4> slot_chains(const std::array<SlotSignal, 4>& slots);

// One boxed chain (the rebalance gate's), its candle-rooted form as one node.
strategies::BoolChain slot_chain(const strategies::BoolChain& chain);

}  // namespace kavora::py::strategy
