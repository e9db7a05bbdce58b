/*
 * Holds a chain of one of six output types in a variant, so code that builds expressions can pass
 * them around before their type is known. The variant index is the only record of the type: the
 * kind, its name and the error texts derive from it. Nodes enter through erasure, counts and
 * visitors dispatch on the held chain, and the rvalue accessors hand it on to typed code.
 */
#pragma once
// AnyChain: a built expression over Snapshot input, tagged with its output type.
#include <string>
#include <variant>

#include "runtime/indicator.hpp"

namespace kavora::runtime {

// Each value must equal the position of its type in AnyChain::Variant, since kind() casts the
// index straight to this enum. Candle is 3 because its chain is the fourth alternative; reordering
// one list alone would mislabel chains.
enum class ChainKind : std::uint8_t { Real = 0, Bool = 1, Atom = 2, Candle = 3, Str = 4, Time = 5 };
const char* chain_kind_name(ChainKind k) noexcept;

// Left undefined, so asking for the kind of an output type without a specialization fails to
// compile.
template <class O>
struct KindOf;
template <>
struct KindOf<double> {
  static constexpr ChainKind value = ChainKind::Real;
};
template <>
struct KindOf<bool> {
  static constexpr ChainKind value = ChainKind::Bool;
};
template <>
struct KindOf<market::Atom> {
  static constexpr ChainKind value = ChainKind::Atom;
};
template <>
struct KindOf<market::Candle> {
  static constexpr ChainKind value = ChainKind::Candle;
};
template <>
struct KindOf<SharedStr> {
  static constexpr ChainKind value = ChainKind::Str;
};
template <>
struct KindOf<time::Timestamp> {
  static constexpr ChainKind value = ChainKind::Time;
};

template <class O>
using SnapChain = Chain<snapshot::Snapshot, O>;

class PayloadIndicator;

class AnyChain {
 public:
  using Variant = std::variant<SnapChain<double>, SnapChain<bool>, SnapChain<market::Atom>, SnapChain<market::Candle>,
                               SnapChain<SharedStr>, SnapChain<time::Timestamp>>;

  // Implicit, so a typed chain converts where an AnyChain is expected; an output type outside the
  // variant does not compile.
  template <class O>
  AnyChain(SnapChain<O> c) : v_(std::move(c)) {}  // NOLINT

  ChainKind kind() const noexcept { return static_cast<ChainKind>(v_.index()); }
  const char* kind_name() const noexcept { return chain_kind_name(kind()); }

  // The counts of the chain, whatever its variant.
  Count warm_up_bars() const {
    // Needs a chain that has not been moved out, because the call dereferences the chain's node
    // pointer.
    return std::visit([](const auto& c) { return c.warm_up_bars(); }, v_);
  }
  Count unstable_bars() const {
    return std::visit([](const auto& c) { return c.unstable_bars(); }, v_);
  }
  Count stable_bars() const {
    return std::visit([](const auto& c) { return c.stable_bars(); }, v_);
  }

  // Consumes the chain even when the type does not match.
  Result<SnapChain<double>> into_real() &&;
  Result<SnapChain<bool>> into_bool() &&;
  Result<SnapChain<SharedStr>> into_str() &&;
  // The same for the other variants ("expected a Candle expression, got Real").
  Result<SnapChain<market::Atom>> into_atom() &&;
  Result<SnapChain<market::Candle>> into_candle() &&;
  Result<SnapChain<time::Timestamp>> into_time() &&;
  std::unique_ptr<PayloadIndicator> into_payload() &&;

  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), v_);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), v_);
  }

 private:
  Variant v_;
};

namespace chain {

// Erases a Snapshot-input node and tags it with its output type.
template <Indicator T>
requires std::same_as<typename T::Input, snapshot::Snapshot> AnyChain any(T node) {
  return AnyChain(runtime::erase(std::move(node)));
}

using runtime::erase;

}  // namespace chain
}  // namespace kavora::runtime
