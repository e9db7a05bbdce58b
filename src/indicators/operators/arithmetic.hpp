#pragma once
// The arithmetic markers of Combine: l + r, l - r, l * r, l / r, pow(l, r)
// and the larger or smaller of the two (l from the left child, r from the
// right). No rule checks its operands: NaN and infinities are ordinary
// values. Division by a zero of either sign and a power that is not finite
// give no value for the bar.
//
// MaxOp and MinOp are the window kernel's markers; the running and rolling
// operators give them their over-time meaning.
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "indicators/operators/combine.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/window_extreme.hpp"

namespace kavora::indicators {

struct AddOp {};
struct SubOp {};
struct MulOp {};
struct DivOp {};
struct PowOp {};

// Finite exactly when the magnitude's bits lie below those of +inf.
inline bool finite_bits(double v) noexcept {
  return (std::bit_cast<std::uint64_t>(v) & 0x7FFFFFFFFFFFFFFFull) < 0x7FF0000000000000ull;
}

template <>
struct BinaryRule<AddOp> {
  using Output = double;
  static std::optional<double> apply(const AddOp&, double l, double r) noexcept { return l + r; }
};
template <>
struct BinaryRule<SubOp> {
  using Output = double;
  static std::optional<double> apply(const SubOp&, double l, double r) noexcept { return l - r; }
};
template <>
struct BinaryRule<MulOp> {
  using Output = double;
  static std::optional<double> apply(const MulOp&, double l, double r) noexcept { return l * r; }
};
template <>
struct BinaryRule<DivOp> {
  using Output = double;
  // A NaN divisor is not equal to zero, so it divides (to NaN).
  static std::optional<double> apply(const DivOp&, double l, double r) noexcept {
    if (r == 0.0) return std::nullopt;
    return l / r;
  }
};
template <>
struct BinaryRule<PowOp> {
  using Output = double;
  static std::optional<double> apply(const PowOp&, double l, double r) noexcept {
    const double v = std::pow(l, r);
    if (!finite_bits(v)) return std::nullopt;
    return v;
  }
};
// Ordered comparisons: a NaN on either side, or a tie, gives the right operand.
template <>
struct BinaryRule<MaxOp> {
  using Output = double;
  static std::optional<double> apply(const MaxOp&, double l, double r) noexcept { return l > r ? l : r; }
};
template <>
struct BinaryRule<MinOp> {
  using Output = double;
  static std::optional<double> apply(const MinOp&, double l, double r) noexcept { return l < r ? l : r; }
};

template <class I, class Op>
using ArithmeticNode = Combine<runtime::Chain<I, double>, runtime::Chain<I, double>, Op>;

}  // namespace kavora::indicators

#define KAVORA_ARITHMETIC_NODES(M, I)                          \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::AddOp)) \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::SubOp)) \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::MulOp)) \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::DivOp)) \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::PowOp)) \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::MaxOp)) \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::MinOp))

#define KAVORA_ARITHMETIC_EXTERN(I) KAVORA_ARITHMETIC_NODES(KAVORA_EXTERN_NODE, I)
KAVORA_FOR_EACH_ROOT(KAVORA_ARITHMETIC_EXTERN)
#undef KAVORA_ARITHMETIC_EXTERN
