#pragma once
// The boolean markers of Combine: and, or, xor. In the boxed form a missing
// operand makes the bar's output missing, even where the other operand alone
// would decide it; in the SignalBox form a missing chain output has already
// been read as false, so the node always yields a value.
#include <optional>

#include "indicators/operators/combine.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/node/signal_box.hpp"

namespace kavora::indicators {

struct AndOp {};
struct OrOp {};
struct XorOp {};

template <>
struct BinaryRule<AndOp> {
  using Output = bool;
  static std::optional<bool> apply(const AndOp&, bool l, bool r) noexcept { return l && r; }
};
template <>
struct BinaryRule<OrOp> {
  using Output = bool;
  static std::optional<bool> apply(const OrOp&, bool l, bool r) noexcept { return l || r; }
};
template <>
struct BinaryRule<XorOp> {
  using Output = bool;
  static std::optional<bool> apply(const XorOp&, bool l, bool r) noexcept { return l != r; }
};

// The document form (two boxed boolean chains over Snapshot) and the
// SignalBox form over every root.
template <class Op>
using LogicNode = Combine<runtime::Chain<snapshot::Snapshot, bool>, runtime::Chain<snapshot::Snapshot, bool>, Op>;
template <class I, class Op>
using SignalLogicNode = Combine<SignalBox<I>, SignalBox<I>, Op>;

}  // namespace kavora::indicators

#define KAVORA_LOGIC_NODES(M)                                                           \
  M(KAVORA_BOXED_PAIR(::kavora::snapshot::Snapshot, bool, ::kavora::indicators::AndOp)) \
  M(KAVORA_BOXED_PAIR(::kavora::snapshot::Snapshot, bool, ::kavora::indicators::OrOp))  \
  M(KAVORA_BOXED_PAIR(::kavora::snapshot::Snapshot, bool, ::kavora::indicators::XorOp))
#define KAVORA_SIGNAL_LOGIC_NODES(M, I)                                                                   \
  M(::kavora::indicators::Combine<::kavora::indicators::SignalBox<I>, ::kavora::indicators::SignalBox<I>, \
                                  ::kavora::indicators::AndOp>)                                           \
  M(::kavora::indicators::Combine<::kavora::indicators::SignalBox<I>, ::kavora::indicators::SignalBox<I>, \
                                  ::kavora::indicators::OrOp>)                                            \
  M(::kavora::indicators::Combine<::kavora::indicators::SignalBox<I>, ::kavora::indicators::SignalBox<I>, \
                                  ::kavora::indicators::XorOp>)

KAVORA_LOGIC_NODES(KAVORA_EXTERN_NODE)
#define KAVORA_SIGNAL_LOGIC_EXTERN(I) KAVORA_SIGNAL_LOGIC_NODES(KAVORA_EXTERN_NODE, I)
KAVORA_FOR_EACH_ROOT(KAVORA_SIGNAL_LOGIC_EXTERN)
#undef KAVORA_SIGNAL_LOGIC_EXTERN
