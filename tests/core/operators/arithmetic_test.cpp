// The arithmetic rules with NaN, signed zeros and infinities.
#include <gtest/gtest.h>

#include <cmath>

#include "indicators/operators/arithmetic.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::ops;

enum class Ar { Add, Sub, Mul, Div, Pow, Max, Min };

// Calls the operator's static rule on two plain numbers, with a default-constructed operator and
// no node around it, so no child, warm-up or stored value can affect the table. An empty result
// means that the rule refused the pair.
std::optional<double> apply(Ar op, double l, double r) {
  switch (op) {
    case Ar::Add: return BinaryRule<AddOp>::apply({}, l, r);
    case Ar::Sub: return BinaryRule<SubOp>::apply({}, l, r);
    case Ar::Mul: return BinaryRule<MulOp>::apply({}, l, r);
    case Ar::Div: return BinaryRule<DivOp>::apply({}, l, r);
    case Ar::Pow: return BinaryRule<PowOp>::apply({}, l, r);
    case Ar::Max: return BinaryRule<MaxOp>::apply({}, l, r);
    case Ar::Min: return BinaryRule<MinOp>::apply({}, l, r);
  }
  // Reached only when op holds a value outside the enumerators, since each enumerator returns from
  // its own case.
  return std::nullopt;
}

TEST(Arithmetic, RuleTable) {
  struct Case {
    Ar op;
    double l, r;
    std::optional<double> want;
  };
  const std::optional<double> none;
  // Rows near the limits of double: 1e308 + 1e308 passes the largest finite value, about 1.8e308,
  // and becomes infinity. 1 / 1e-310 also overflows to infinity, but its divisor is tiny rather
  // than zero, so the pair is not refused. 2^-1100 underflows to 0.0, which is finite and
  // therefore present.
  const Case cases[] = {
      {Ar::Sub, 5, 3, 2.0},
      {Ar::Div, 6, 3, 2.0},
      {Ar::Pow, 2, 10, 1024.0},
      // Sums and products: non-finite results are values.
      {Ar::Add, 1e308, 1e308, kInf},
      {Ar::Add, kInf, -kInf, kNaN},
      {Ar::Add, kNaN, 1, kNaN},
      {Ar::Add, -0.0, -0.0, -0.0},
      {Ar::Sub, kInf, kInf, kNaN},
      {Ar::Mul, kInf, 0, kNaN},
      {Ar::Mul, -1e200, 1e200, -kInf},
      // Division refuses a zero divisor of either sign only.
      {Ar::Div, 1, 0.0, none},
      {Ar::Div, 1, -0.0, none},
      {Ar::Div, 0, 0, none},
      {Ar::Div, kNaN, 0, none},
      {Ar::Div, kNaN, 2, kNaN},
      {Ar::Div, 2, kNaN, kNaN},
      {Ar::Div, 1, 1e-310, kInf},
      {Ar::Div, kInf, 2, kInf},
      {Ar::Div, -0.0, 5, -0.0},
      {Ar::Div, 1, kInf, 0.0},
      // Powers give a value only when finite.
      {Ar::Pow, -8, 1.0 / 3.0, none},
      {Ar::Pow, 0, -1, none},
      {Ar::Pow, -0.0, -1, none},
      {Ar::Pow, 10, 400, none},
      {Ar::Pow, kNaN, 0, 1.0},
      {Ar::Pow, 1, kNaN, 1.0},
      {Ar::Pow, 0, 0, 1.0},
      {Ar::Pow, 2, -1100, 0.0},
      {Ar::Pow, kNaN, 2, none},
      {Ar::Pow, kInf, 0.5, none},
      {Ar::Pow, -2, 3, -8.0},
      // Maximum and minimum: ordered comparison, a NaN or a tie gives r.
      {Ar::Max, kNaN, 3, 3.0},
      {Ar::Max, 3, kNaN, kNaN},
      {Ar::Max, 0.0, -0.0, -0.0},
      {Ar::Max, -0.0, 0.0, 0.0},
      {Ar::Max, -kInf, 1, 1.0},
      {Ar::Min, kNaN, 3, 3.0},
      {Ar::Min, 3, kNaN, kNaN},
      {Ar::Min, -0.0, 0.0, 0.0},
      {Ar::Min, 0.0, -0.0, -0.0},
      {Ar::Min, kInf, 1, 1.0},
  };
  for (const auto& c : cases) {
    // A plain == would fail each row that wants NaN and could not tell -0.0 from 0.0, so the
    // results go through same().
    EXPECT_TRUE(same(apply(c.op, c.l, c.r), c.want))
        << "op " << static_cast<int>(c.op) << " (" << c.l << ", " << c.r << "): got " << show(apply(c.op, c.l, c.r))
        << ", want " << show(c.want);
  }
}

using Div = Combine<Script, Script, DivOp>;

// The operands come from the scripts, not from the argument 0: 4/1, 4/0, 4/2. The final 2.0 also
// shows that the divisor script moved past its zero on the refused bar.
TEST(Arithmetic, ZeroDivisorBetweenTwoGoodBars) {
  Div n(Script({4, 4, 4}), Script({1, 0, 2}));
  EXPECT_EQ(n.update(0), 4.0);
  EXPECT_TRUE(n.is_ready());
  EXPECT_EQ(n.update(0), std::nullopt);
  EXPECT_FALSE(n.is_ready());
  EXPECT_EQ(n.value(), std::nullopt);
  EXPECT_EQ(n.update(0), 2.0);
  EXPECT_TRUE(n.is_ready());
}

// A flat output slot is a bare double and has no room for absence, so a missing result is written
// as NaN.
TEST(Arithmetic, FlatBatchWritesNaNForARefusedPair) {
  auto chain = runtime::erase(Div(Script({4, 4, 4, kNaN}), Script({1, 0, 2, 1})));
  const std::vector<double> in(4, 0.0);
  std::vector<double> out(4);
  chain.update_slice_flat(std::span<const double>(in), std::span<double>(out));
  EXPECT_EQ(out[0], 4.0);
  // Compared as bits, because NaN never equals itself and isnan would accept other NaN patterns
  // too.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(out[1]), 0x7FF8000000000000ull);
  EXPECT_EQ(out[2], 2.0);
  EXPECT_TRUE(std::isnan(out[3]));  // a present NaN looks the same
}

// Both operators give a different answer when the operands are exchanged: 3 - 5 is -2 and 3^2 is
// 9.
TEST(Arithmetic, OperandOrderIsLeftThenRight) {
  Combine<Script, Script, SubOp> sub(Script({5}), Script({3}));
  EXPECT_EQ(sub.update(0), 2.0);
  Combine<Script, Script, PowOp> pow(Script({2}), Script({3}));
  EXPECT_EQ(pow.update(0), 8.0);
}

}  // namespace
}  // namespace kavora::indicators
