#pragma once
// The carriers of the string and atom sources.
//
//   AnyStrSource   the string source of a `StrSource`: an atom-rooted chain,
//                  a snapshot-rooted chain (each yielding an optional shared
//                  string per bar), or a constant shared string. Copying
//                  deep-copies a chain; a constant shares its string.
//   AnyAtomSource  the atom source of an `AtomSource`: an atom-rooted chain
//                  (atom in, atom out) or a snapshot-rooted one (a `pick`).
//
// `str_pair` joins two string operands in one input type: atom with atom,
// snapshot with snapshot; a constant becomes a ValueStr leaf of the other
// side's input (two constants: ValueStr leaves over atoms); an atom-rooted
// with a snapshot-rooted operand is refused with TypeError kDomainError.
#include <utility>
#include <variant>

#include "carriers/any_source.hpp"
#include "market/overlay.hpp"

namespace kavora::py::carriers {

using market::SharedStr;

template <class I>
using StrChain = runtime::Chain<I, SharedStr>;
template <class I>
using AtomChain = runtime::Chain<I, Atom>;

class AnyStrSource {
 public:
  // Atom-rooted, snapshot-rooted, constant: in this tag order.
  using Variant = std::variant<StrChain<Atom>, StrChain<Snapshot>, SharedStr>;
  enum class Form : std::uint8_t { Atom = 0, Snapshot = 1, Constant = 2 };

  template <class I>
  explicit AnyStrSource(StrChain<I> c) : v_(std::move(c)) {}
  static AnyStrSource constant(SharedStr s) { return AnyStrSource(Variant(std::in_place_index<2>, std::move(s))); }

  Form form() const noexcept { return static_cast<Form>(v_.index()); }
  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }

 private:
  explicit AnyStrSource(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

template <class I>
struct StrSides {
  StrChain<I> left;
  StrChain<I> right;
};
using StrPair = std::variant<StrSides<Atom>, StrSides<Snapshot>>;

// Both consumed; a refused pair raises TypeError kDomainError.
StrPair str_pair(AnyStrSource left, AnyStrSource right);

class AnyAtomSource {
 public:
  using Variant = std::variant<AtomChain<Atom>, AtomChain<Snapshot>>;
  enum class Form : std::uint8_t { Atom = 0, Snapshot = 1 };

  template <class I>
  explicit AnyAtomSource(AtomChain<I> c) : v_(std::move(c)) {}

  Form form() const noexcept { return static_cast<Form>(v_.index()); }
  Root root() const noexcept { return form() == Form::Atom ? Root::Atom : Root::Snapshot; }
  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }

 private:
  Variant v_;
};

}  // namespace kavora::py::carriers
