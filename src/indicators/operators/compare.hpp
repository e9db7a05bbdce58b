#pragma once
// The numeric comparisons within a tolerance band and the string
// comparisons, as Combine markers.
//
// A comparison of a and b works within tol = max(abs, rel * max(|a|, |b|)),
// both maxima ignoring a NaN operand; every test is an ordered comparison,
// so a NaN difference makes all six false.
#include <cmath>
#include <optional>
#include <string_view>

#include "indicators/operators/combine.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/node/instances.hpp"
#include "market/overlay.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

inline constexpr double DEFAULT_TOLERANCE_ABS = 1e-12;
inline constexpr double DEFAULT_TOLERANCE_REL = 1e-9;

// The comparison band. No field is validated: a negative, infinite or NaN
// field acts as the band rule makes it act.
struct Tolerance {
  double abs = DEFAULT_TOLERANCE_ABS;
  double rel = DEFAULT_TOLERANCE_REL;

  static constexpr Tolerance defaults() noexcept { return {}; }
  // An explicit epsilon: {epsilon, 0}.
  static constexpr Tolerance epsilon(double e) noexcept { return {e, 0.0}; }
  // The default band, or the epsilon band when one is given.
  static constexpr Tolerance of(std::optional<double> e) noexcept { return e ? epsilon(*e) : defaults(); }

  // The band for the pair (a, b).
  double band(double a, double b) const noexcept {
    const double m = max_ignore_nan(std::fabs(a), std::fabs(b));
    return max_ignore_nan(abs, rel * m);
  }
  // The same band without the NaN tests, for a tolerance whose abs and rel
  // are numbers (rel finite), as the default one: for two numbers it is
  // band(a, b); with a NaN among them it is some other value, which no
  // comparison involving that NaN passes either way.
  double band_of_numbers(double a, double b) const noexcept {
    const double fa = std::fabs(a), fb = std::fabs(b);
    const double r = rel * (fa < fb ? fb : fa);
    return abs < r ? r : abs;
  }
};

// {"abs": .., "rel": ..}; a non-finite field is written as null.
Json tolerance_to_json(const Tolerance& t);
// Reads that object (a null field reads as NaN); the reader's messages.
Result<Tolerance> tolerance_from_json(const Json& j);

struct GtOp {
  Tolerance tol;
};
struct LtOp {
  Tolerance tol;
};
struct GeOp {
  Tolerance tol;
};
struct LeOp {
  Tolerance tol;
};
struct EqOp {
  Tolerance tol;
};
struct NeOp {
  Tolerance tol;
};

struct StrEqOp {};
struct StrNeOp {};

// The six tests, each subtraction one IEEE operation in the order written.
inline bool gt_within(double a, double b, const Tolerance& t) noexcept { return a - b > t.band(a, b); }
inline bool lt_within(double a, double b, const Tolerance& t) noexcept { return b - a > t.band(a, b); }
inline bool ge_within(double a, double b, const Tolerance& t) noexcept { return a - b >= -t.band(a, b); }
inline bool le_within(double a, double b, const Tolerance& t) noexcept { return a - b <= t.band(a, b); }
inline bool eq_within(double a, double b, const Tolerance& t) noexcept { return std::fabs(a - b) <= t.band(a, b); }
inline bool ne_within(double a, double b, const Tolerance& t) noexcept { return std::fabs(a - b) > t.band(a, b); }

#define KAVORA_COMPARE_RULE(Op, test)                                                                          \
  template <>                                                                                                  \
  struct BinaryRule<Op> {                                                                                      \
    using Output = bool;                                                                                       \
    static std::optional<bool> apply(const Op& op, double a, double b) noexcept { return test(a, b, op.tol); } \
  };
KAVORA_COMPARE_RULE(GtOp, gt_within)
KAVORA_COMPARE_RULE(LtOp, lt_within)
KAVORA_COMPARE_RULE(GeOp, ge_within)
KAVORA_COMPARE_RULE(LeOp, le_within)
KAVORA_COMPARE_RULE(EqOp, eq_within)
KAVORA_COMPARE_RULE(NeOp, ne_within)
#undef KAVORA_COMPARE_RULE

// Byte-for-byte equality of two shared strings (lengths first).
inline bool same_text(const market::SharedStr& a, const market::SharedStr& b) noexcept {
  const std::string_view x = a ? std::string_view(*a) : std::string_view();
  const std::string_view y = b ? std::string_view(*b) : std::string_view();
  return x.size() == y.size() && x == y;
}

template <>
struct BinaryRule<StrEqOp> {
  using Output = bool;
  static std::optional<bool> apply(const StrEqOp&, const market::SharedStr& a, const market::SharedStr& b) noexcept {
    return same_text(a, b);
  }
};
template <>
struct BinaryRule<StrNeOp> {
  using Output = bool;
  static std::optional<bool> apply(const StrNeOp&, const market::SharedStr& a, const market::SharedStr& b) noexcept {
    return !same_text(a, b);
  }
};

// The instances: the expression form of every comparison over each root,
// the constant-threshold form (a Value as the right child) of GtOp and LtOp
// over each root, and the string comparisons over Snapshot and Atom.
template <class I, class Op>
using CompareNode = Combine<runtime::Chain<I, double>, runtime::Chain<I, double>, Op>;
template <class I, class Op>
using LevelCompareNode = Combine<runtime::Chain<I, double>, Value<I>, Op>;
template <class I, class Op>
using StrCompareNode = Combine<runtime::Chain<I, market::SharedStr>, runtime::Chain<I, market::SharedStr>, Op>;

}  // namespace kavora::indicators

#define KAVORA_COMPARE_NODES(M, I)                            \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::GtOp)) \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::LtOp)) \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::GeOp)) \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::LeOp)) \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::EqOp)) \
  M(KAVORA_BOXED_PAIR(I, double, ::kavora::indicators::NeOp))
#define KAVORA_LEVEL_COMPARE_NODES(M, I)                                                               \
  M(::kavora::indicators::Combine<::kavora::runtime::Chain<I, double>, ::kavora::indicators::Value<I>, \
                                  ::kavora::indicators::GtOp>)                                         \
  M(::kavora::indicators::Combine<::kavora::runtime::Chain<I, double>, ::kavora::indicators::Value<I>, \
                                  ::kavora::indicators::LtOp>)
#define KAVORA_STR_COMPARE_NODES(M, I)                                                \
  M(KAVORA_BOXED_PAIR(I, ::kavora::market::SharedStr, ::kavora::indicators::StrEqOp)) \
  M(KAVORA_BOXED_PAIR(I, ::kavora::market::SharedStr, ::kavora::indicators::StrNeOp))

#define KAVORA_COMPARE_EXTERN(I) \
  KAVORA_COMPARE_NODES(KAVORA_EXTERN_NODE, I) KAVORA_LEVEL_COMPARE_NODES(KAVORA_EXTERN_NODE, I)
KAVORA_FOR_EACH_ROOT(KAVORA_COMPARE_EXTERN)
#undef KAVORA_COMPARE_EXTERN
KAVORA_STR_COMPARE_NODES(KAVORA_EXTERN_NODE, ::kavora::snapshot::Snapshot)
KAVORA_STR_COMPARE_NODES(KAVORA_EXTERN_NODE, ::kavora::market::Atom)
