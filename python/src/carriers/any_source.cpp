/*
 * Brings two operands into one input domain so that a node can be built over both. The pairing
 * functions pick the common domain from the two roots, then move each side's chain out of its
 * variant, lifting candle chains onto atoms and turning constants into Value leaves where needed.
 * The origin functions give carriers 64-bit identities, from a counter for fresh ones and from
 * hashes for constants and operators.
 */
#include "carriers/any_source.hpp"

#include <atomic>
#include <bit>

#include "bind/error.hpp"
#include "indicators/leaves/constant.hpp"

template class ::kavora::runtime::Erased<::kavora::py::carriers::AtomOverCandle<double>>;
template class ::kavora::runtime::Erased<::kavora::py::carriers::AtomOverCandle<bool>>;
template class ::kavora::runtime::Erased<::kavora::py::carriers::AtomOverCandle<::kavora::market::SharedStr>>;

namespace kavora::py::carriers {

const char* root_name(Root r) noexcept {
  switch (r) {
    case Root::Candle: return "candle";
    case Root::Atom: return "atom";
    case Root::Identity: return "identity";
    case Root::Snapshot: return "snapshot";
    case Root::Constant: return "constant";
  }
  // Reached only by a value outside the enum.
  return "?";
}

void raise_domain_error() { bind::raise_type_error(kDomainError); }

// Fresh origins count up from 1 and stay below 2^63; constant and derived
// ones have the top bit set.
std::uint64_t fresh_origin() noexcept {
  static std::atomic<std::uint64_t> made{0};
  // Relaxed order is enough, since only the number's uniqueness matters. fetch_add returns the old
  // count, so the first origin is 0 + 1 = 1 and 0 stays free to mean no operand.
  return (made.fetch_add(1, std::memory_order_relaxed) + 1) & ~(std::uint64_t{1} << 63);
}

namespace {
// Set on each hashed origin, which therefore is never 0 and never equals a fresh one.
constexpr std::uint64_t kMixed = std::uint64_t{1} << 63;
// One round of the SplitMix64 finaliser over h combined with x.
std::uint64_t mix(std::uint64_t h, std::uint64_t x) noexcept {
  std::uint64_t z = h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
}  // namespace

std::uint64_t constant_origin(double x) noexcept {
  // Hashes the bits, not the numeric value: 0.0 and -0.0 compare equal but are hashed from
  // different inputs.
  return mix(0x636f6e7374616e74ULL, std::bit_cast<std::uint64_t>(x)) | kMixed;
}

std::uint64_t derived_origin(std::uint64_t op, std::uint64_t salt, std::uint64_t a, std::uint64_t b) noexcept {
  // The rounds are nested so that order counts: swapping a and b gives another origin, barring a
  // collision, as a - b and b - a need.
  return mix(mix(mix(mix(0x6f70657261746f72ULL, op), salt), a), b) | kMixed;
}

RealChain<Atom> const_to_atom_source(double x) { return runtime::erase(indicators::Value<Atom>(x)); }

namespace {

template <class I>
RealChain<I> constant_over(double x) {
  return runtime::erase(indicators::Value<I>(x));
}

template <class O>
runtime::Chain<Atom, O> lift(runtime::Chain<Candle, O> c) {
  return runtime::erase(AtomOverCandle<O>(std::move(c)));
}

// One side of a pair in the domain of the other side's input I.
template <class I>
RealChain<I> adopt(AnySource::Variant&& side) {
  if (auto* c = std::get_if<RealChain<I>>(&side)) return std::move(*c);
  if (auto* x = std::get_if<double>(&side)) return constant_over<I>(*x);
  // Compiled for Atom only, because lift yields an atom chain that could not be returned for
  // another I.
  if constexpr (std::is_same_v<I, Atom>) {
    if (auto* c = std::get_if<RealChain<Candle>>(&side)) return lift(std::move(*c));
  }
  raise_domain_error();
}

// The domain two operands meet in.
Root common_root(Root l, Root r) {
  // Must come first: the next test would return Constant for two constants, which pair refuses.
  if (l == Root::Constant && r == Root::Constant) return Root::Atom;
  if (l == Root::Constant) return r;
  if (r == Root::Constant) return l;
  if (l == r) return l;
  if ((l == Root::Candle && r == Root::Atom) || (l == Root::Atom && r == Root::Candle)) return Root::Atom;
  raise_domain_error();
}

template <class I>
Pair make_pair(AnySource& l, AnySource& r) {
  // l and r are the by-value parameters of pair, so the moves empty no object of its caller.
  RealChain<I> a = adopt<I>(std::move(l.variant()));
  RealChain<I> b = adopt<I>(std::move(r.variant()));
  return Pair(Sides<I>{std::move(a), std::move(b)});
}

template <class I>
BoolChain<I> adopt_signal(AnySignal::Variant&& side) {
  if (auto* c = std::get_if<BoolChain<I>>(&side)) return std::move(*c);
  if constexpr (std::is_same_v<I, Atom>) {
    if (auto* c = std::get_if<BoolChain<Candle>>(&side)) return lift(std::move(*c));
  }
  raise_domain_error();
}

template <class I>
SignalPair make_signal_pair(AnySignal& l, AnySignal& r) {
  BoolChain<I> a = adopt_signal<I>(std::move(l.variant()));
  BoolChain<I> b = adopt_signal<I>(std::move(r.variant()));
  return SignalPair(SignalSides<I>{std::move(a), std::move(b)});
}

}  // namespace

Pair pair(AnySource left, AnySource right) {
  // For a candle chain and the constant 2.0 the common root is Candle, so the right side becomes a
  // Value<Candle> of 2.0. With an atom chain on the right it is Atom, and the left side is lifted.
  switch (common_root(left.root(), right.root())) {
    case Root::Candle: return make_pair<Candle>(left, right);
    case Root::Atom: return make_pair<Atom>(left, right);
    case Root::Identity: return make_pair<double>(left, right);
    case Root::Snapshot: return make_pair<Snapshot>(left, right);
    // common_root never returns this, as two constants meet in Atom.
    case Root::Constant: break;
  }
  raise_domain_error();
}

SignalPair signal_pair(AnySignal left, AnySignal right) {
  switch (common_root(left.root(), right.root())) {
    case Root::Candle: return make_signal_pair<Candle>(left, right);
    case Root::Atom: return make_signal_pair<Atom>(left, right);
    case Root::Identity: return make_signal_pair<double>(left, right);
    case Root::Snapshot: return make_signal_pair<Snapshot>(left, right);
    // A signal's variant has no constant alternative, so its root is never this.
    case Root::Constant: break;
  }
  raise_domain_error();
}

}  // namespace kavora::py::carriers
