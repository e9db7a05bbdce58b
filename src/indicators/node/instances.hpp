#pragma once
// Explicit instantiation of the engine's node templates: the root inputs
// every operator exists over, and the two macros that declare a node type's
// erased form in a header and instantiate it in one .cpp file (the erased
// form's virtual operations instantiate the node's own; the node type may be
// named through an alias).
//
// The document chains start from a Snapshot, the Python chains from a
// Snapshot, an Atom, a Candle or a plain number; X(root) is expanded once
// per root. Both node macros are used at global scope with fully qualified
// names.
#include "market/atom.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::indicators {
// A boxed chain of numbers from root I: the usual source of an operator.
template <class I>
using RealChain = runtime::Chain<I, double>;
}  // namespace kavora::indicators

#define KAVORA_FOR_EACH_ROOT(X)   \
  X(::kavora::snapshot::Snapshot) \
  X(::kavora::market::Atom)       \
  X(::kavora::market::Candle)     \
  X(double)

// The roots of the candle-input nodes (true range, ATR, directional
// movement, Aroon, SAR): a boxed candle chain from a Snapshot or an Atom, or
// the candle itself.
#define KAVORA_FOR_EACH_CANDLE_ROOT(X) \
  X(::kavora::snapshot::Snapshot)      \
  X(::kavora::market::Atom)            \
  X(::kavora::market::Candle)

#define KAVORA_EXTERN_NODE(...) extern template class ::kavora::runtime::Erased<__VA_ARGS__>;

#define KAVORA_INSTANTIATE_NODE(...) template class ::kavora::runtime::Erased<__VA_ARGS__>;

// A node class template's members and its erased form, for one node type
// (the composite nodes call the members directly).
#define KAVORA_INSTANTIATE_NODE_CLASS(...) \
  template class __VA_ARGS__;              \
  KAVORA_INSTANTIATE_NODE(__VA_ARGS__)

// One line per node class template: T<root, args...> (T and args named
// within kavora::indicators), its members and its erased form, for every
// root (KAVORA_FOR_EACH_ROOT) or every candle root. The EXTERN forms go in
// the node's header, the INSTANTIATE forms in its .cpp file.
#define KAVORA_EACH_ROOT_OF_(X, ...)           \
  X(::kavora::snapshot::Snapshot, __VA_ARGS__) \
  X(::kavora::market::Atom, __VA_ARGS__)       \
  X(::kavora::market::Candle, __VA_ARGS__)     \
  X(double, __VA_ARGS__)
#define KAVORA_EACH_CANDLE_ROOT_OF_(X, ...)    \
  X(::kavora::snapshot::Snapshot, __VA_ARGS__) \
  X(::kavora::market::Atom, __VA_ARGS__)       \
  X(::kavora::market::Candle, __VA_ARGS__)
#define KAVORA_NODE_AT_(R, T, ...) ::kavora::indicators::T<R __VA_OPT__(, ::kavora::indicators::) __VA_ARGS__>
#define KAVORA_EXTERN_NODE_AT_(R, ...)                   \
  extern template class KAVORA_NODE_AT_(R, __VA_ARGS__); \
  KAVORA_EXTERN_NODE(KAVORA_NODE_AT_(R, __VA_ARGS__))
#define KAVORA_INSTANTIATE_NODE_AT_(R, ...) KAVORA_INSTANTIATE_NODE_CLASS(KAVORA_NODE_AT_(R, __VA_ARGS__))

#define KAVORA_EXTERN_NODES(...) KAVORA_EACH_ROOT_OF_(KAVORA_EXTERN_NODE_AT_, __VA_ARGS__)
#define KAVORA_EXTERN_CANDLE_NODES(...) KAVORA_EACH_CANDLE_ROOT_OF_(KAVORA_EXTERN_NODE_AT_, __VA_ARGS__)
#define KAVORA_INSTANTIATE_NODES(...) KAVORA_EACH_ROOT_OF_(KAVORA_INSTANTIATE_NODE_AT_, __VA_ARGS__)
#define KAVORA_INSTANTIATE_CANDLE_NODES(...) KAVORA_EACH_CANDLE_ROOT_OF_(KAVORA_INSTANTIATE_NODE_AT_, __VA_ARGS__)
