#pragma once
// The carriers of the Python indicator classes: a built chain of the engine
// tagged with the root domain it is fed.
//
// Root domains, in tag order: candle (a Candle per bar), atom (an Atom),
// identity (a 64-bit float), snapshot (a Snapshot) and, for real-valued
// sources only, constant (one float, no chain). A Python object owns its
// carrier; copying a carrier deep-copies its chain with the chain's state
// (each chain through its clone operation), a constant copies its float.
//
//   AnySource  the real-valued chain of an `Indicator` (five domains);
//   AnySignal  the boolean chain of a `Signal` (four domains, no constant).
//
// Two operands meet in one common domain through `pair` / `signal_pair`:
// equal domains stay; candle with atom gives atom (the candle side lifted by
// AtomOverCandle); a constant becomes a Value leaf of the other side's input
// (two constants meet in atom); identity or snapshot mixed with another
// domain is refused with TypeError kDomainError. `box` turns a built node
// back into the carrier of its input's domain (a real output into an
// AnySource, a boolean one into an AnySignal), so a builder written once as a
// generic lambda serves every domain:
//
//   AnySource sum = box_pair(pair(l, r), [](auto a, auto b) {
//     return indicators::Combine<decltype(a), decltype(b), indicators::AddOp>(std::move(a), std::move(b));
//   });
#include <array>
#include <cstdint>
#include <utility>
#include <variant>

#include "carriers/atom_over_candle.hpp"
#include "indicators/leaves/constant.hpp"
#include "runtime/indicator.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::py::carriers {

using market::Atom;
using market::Candle;
using snapshot::Snapshot;

enum class Root : std::uint8_t { Candle = 0, Atom = 1, Identity = 2, Snapshot = 3, Constant = 4 };

// "candle", "atom", "identity", "snapshot", "constant".
const char* root_name(Root r) noexcept;

// The domain of a chain fed I.
template <class I>
struct RootOf;
template <>
struct RootOf<Candle> {
  static constexpr Root value = Root::Candle;
};
template <>
struct RootOf<Atom> {
  static constexpr Root value = Root::Atom;
};
template <>
struct RootOf<double> {
  static constexpr Root value = Root::Identity;
};
template <>
struct RootOf<Snapshot> {
  static constexpr Root value = Root::Snapshot;
};

template <class I>
using RealChain = runtime::Chain<I, double>;
template <class I>
using BoolChain = runtime::Chain<I, bool>;

// The refusal of two domains that do not meet.
inline constexpr const char* kDomainError =
    "cannot combine indicators rooted in different domains \xe2\x80\x94 both operands must be rooted in the same "
    "domain (candle / identity / snapshot)";
// Raises TypeError kDomainError.
[[noreturn]] void raise_domain_error();

// Origins: the construction a carrier descends from (never 0), kept by its
// copies. A constructor's result gets a fresh one; an operator's result the
// mix of the operator (and its parameters) with its operands' origins, so
// two signals built by one operator over the same Indicator objects (or
// equal numbers) share an origin: they hold the same expression, their
// states apart. The builders hold such slots once (see the Strategy builder).
std::uint64_t fresh_origin() noexcept;
// The origin of a constant operand (the same for equal bits).
std::uint64_t constant_origin(double x) noexcept;
// The origin of `op` (with `salt`, its parameters) over operands of origins
// `a` and `b`, in that order; never a fresh one.
std::uint64_t derived_origin(std::uint64_t op, std::uint64_t salt, std::uint64_t a, std::uint64_t b) noexcept;

class AnySource {
 public:
  // Alternatives in Root order.
  using Variant = std::variant<RealChain<Candle>, RealChain<Atom>, RealChain<double>, RealChain<Snapshot>, double>;

  template <class I>
  explicit AnySource(RealChain<I> chain) : v_(std::move(chain)), origin_(fresh_origin()) {}
  static AnySource constant(double x) {
    AnySource s(Variant(std::in_place_index<4>, x));
    s.origin_ = constant_origin(x);
    return s;
  }
  std::uint64_t origin() const noexcept { return origin_; }
  void set_origin(std::uint64_t origin) noexcept { origin_ = origin; }

  Root root() const noexcept { return static_cast<Root>(v_.index()); }
  bool is_constant() const noexcept { return v_.index() == 4; }

  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }

 private:
  explicit AnySource(Variant v) : v_(std::move(v)), origin_(fresh_origin()) {}
  Variant v_;
  std::uint64_t origin_;
};

class AnySignal {
 public:
  using Variant = std::variant<BoolChain<Candle>, BoolChain<Atom>, BoolChain<double>, BoolChain<Snapshot>>;

  template <class I>
  explicit AnySignal(BoolChain<I> chain) : v_(std::move(chain)), origin_(fresh_origin()) {}

  Root root() const noexcept { return static_cast<Root>(v_.index()); }
  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }
  // The construction this signal descends from (never 0): copies keep it,
  // so two signals of one origin hold the same expression, their states
  // apart.
  std::uint64_t origin() const noexcept { return origin_; }
  void set_origin(std::uint64_t origin) noexcept { origin_ = origin; }
  // The origins of the two operands of the operator that made this signal
  // (a comparison or a crossing), left then right as written; 0 for a
  // signal made otherwise. The builders share equal operands by them.
  const std::array<std::uint64_t, 2>& operands() const noexcept { return operands_; }
  void set_operands(std::uint64_t left, std::uint64_t right) noexcept { operands_ = {left, right}; }

 private:
  Variant v_;
  std::uint64_t origin_;
  std::array<std::uint64_t, 2> operands_{};
};

// A built node as the carrier of its input's domain.
template <runtime::Indicator T>
auto box(T node) {
  using O = typename T::Output;
  if constexpr (std::is_same_v<O, double>) {
    return AnySource(runtime::erase(std::move(node)));
  } else {
    static_assert(std::is_same_v<O, bool>, "box() takes a real or a boolean node");
    return AnySignal(runtime::erase(std::move(node)));
  }
}

// A constant as a boxed Value leaf over atoms (the atom-rooted form of a constant).
RealChain<Atom> const_to_atom_source(double x);

// The chain of a source as a real chain of its domain, a constant as a
// Value leaf over atoms: f(RealChain<I>) for the one I that applies.
template <class F>
decltype(auto) visit_rooted(AnySource src, F&& f) {
  return std::visit(
      [&](auto&& alt) -> decltype(auto) {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, double>) {
          return f(const_to_atom_source(alt));
        } else {
          return f(std::move(alt));
        }
      },
      std::move(src.variant()));
}

// Two chains of one input type, left and right in their places.
template <class I>
struct Sides {
  RealChain<I> left;
  RealChain<I> right;
};
template <class I>
struct SignalSides {
  BoolChain<I> left;
  BoolChain<I> right;
};

class Pair {
 public:
  using Variant = std::variant<Sides<Candle>, Sides<Atom>, Sides<double>, Sides<Snapshot>>;
  template <class I>
  explicit Pair(Sides<I> s) : v_(std::move(s)) {}
  Root root() const noexcept { return static_cast<Root>(v_.index()); }
  Variant& variant() noexcept { return v_; }

 private:
  Variant v_;
};

class SignalPair {
 public:
  using Variant = std::variant<SignalSides<Candle>, SignalSides<Atom>, SignalSides<double>, SignalSides<Snapshot>>;
  template <class I>
  explicit SignalPair(SignalSides<I> s) : v_(std::move(s)) {}
  Root root() const noexcept { return static_cast<Root>(v_.index()); }
  Variant& variant() noexcept { return v_; }

 private:
  Variant v_;
};

// Both consumed; a refused pair raises TypeError kDomainError (both released).
Pair pair(AnySource left, AnySource right);
SignalPair signal_pair(AnySignal left, AnySignal right);

// build(left, right) over the pair's chains, boxed in the pair's domain.
template <class F>
auto box_pair(Pair p, F&& build) {
  return std::visit([&](auto&& s) { return box(build(std::move(s.left), std::move(s.right))); },
                    std::move(p.variant()));
}
template <class F>
auto box_signal_pair(SignalPair p, F&& build) {
  return std::visit([&](auto&& s) { return box(build(std::move(s.left), std::move(s.right))); },
                    std::move(p.variant()));
}

// build(chain) over a signal's chain, boxed in its domain.
template <class F>
auto box_signal(AnySignal s, F&& build) {
  return std::visit([&](auto&& c) { return box(build(std::move(c))); }, std::move(s.variant()));
}

}  // namespace kavora::py::carriers
