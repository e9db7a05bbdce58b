// The element-wise functions, their node over every source kind, and its state.
#include <gtest/gtest.h>

#include <cmath>

#include "indicators/operators/unary.hpp"
#include "node_harness.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::ops;

// The functions are types with a static apply, so a table row can't hold one directly. This enum
// lets a row name its function at run time, and the switch below turns the name back into a call.
enum class Fn { Abs, Sign, Sqrt, Tanh, Sigmoid };

// Calls the static functions directly, with no node or source around them. AbsOp's result is an
// optional too, even though the table has no input for which it gives none.
std::optional<double> apply(Fn f, double x) {
  switch (f) {
    case Fn::Abs: return AbsOp::apply(x);
    case Fn::Sign: return SignOp::apply(x);
    case Fn::Sqrt: return SqrtOp::apply(x);
    case Fn::Tanh: return TanhOp::apply(x);
    case Fn::Sigmoid: return SigmoidOp::apply(x);
  }
  // Reached only for a value outside the enumerators. It also gives the function a return on every
  // path.
  return std::nullopt;
}

// An empty want means the function refuses the input, which differs from a present NaN: abs of NaN
// is NaN, while sign, sqrt, tanh and sigmoid of NaN are none. Sqrt refuses even -1e-300, yet
// accepts -0.0 and gives -0.0. In the sigmoid row for 1.0 the expected number is 1 / (e^-1 + 1),
// about 0.731. With the same formula -1000 makes the exponential overflow to infinity, so the
// quotient is 0.
TEST(Unary, OpTable) {
  struct Case {
    Fn f;
    double x;
    std::optional<double> want;
  };
  const std::optional<double> none;
  const Case cases[] = {
      {Fn::Sign, 2.5, 1.0},
      {Fn::Sign, -3.0, -1.0},
      {Fn::Sign, 0.0, 0.0},
      {Fn::Sign, -0.0, 0.0},
      {Fn::Sign, kInf, 1.0},
      {Fn::Sign, -kInf, -1.0},
      {Fn::Sign, kNaN, none},
      {Fn::Abs, -0.0, 0.0},
      {Fn::Abs, -kInf, kInf},
      {Fn::Abs, -2.5, 2.5},
      {Fn::Abs, kNaN, kNaN},
      {Fn::Abs, -kNaN, kNaN},
      {Fn::Sqrt, 4.0, 2.0},
      {Fn::Sqrt, -0.0, -0.0},
      {Fn::Sqrt, -1e-300, none},
      {Fn::Sqrt, -1.0, none},
      {Fn::Sqrt, kInf, kInf},
      {Fn::Sqrt, kNaN, none},
      {Fn::Tanh, kInf, 1.0},
      {Fn::Tanh, -kInf, -1.0},
      {Fn::Tanh, 0.0, 0.0},
      {Fn::Tanh, kNaN, none},
      {Fn::Sigmoid, 0.0, 0.5},
      {Fn::Sigmoid, -1000.0, 0.0},
      {Fn::Sigmoid, kInf, 1.0},
      {Fn::Sigmoid, -kInf, 0.0},
      {Fn::Sigmoid, kNaN, none},
      {Fn::Sigmoid, 1000.0, 1.0},
      {Fn::Sigmoid, 1.0, 1.0 / (std::exp(-1.0) + 1.0)},
  };
  // Rows are compared with same() rather than ==, because == would fail the rows that want NaN.
  // The failure text gives the enumerator's number, so "fn 2" is Sqrt.
  for (const auto& c : cases) {
    EXPECT_TRUE(same(apply(c.f, c.x), c.want)) << "fn " << static_cast<int>(c.f) << "(" << c.x << "): got "
                                               << show(apply(c.f, c.x)) << ", want " << show(c.want);
  }
  // The sign of a NaN's |x| is cleared too.
  EXPECT_FALSE(std::signbit(*AbsOp::apply(-kNaN)));
}

// The script decides each bar's source value, so the zeros passed to update have no effect on the
// expected results. Bar 2 is empty because the source is, bar 3 because sqrt refuses -1. Both must
// clear the 2.0 of bar 1, or is_ready would report a stale value.
TEST(Unary, AbsentSourceBarIsAbsentEvenAfterAValue) {
  Unary<Script, SqrtOp> n(Script({4.0, std::nullopt, -1.0, 9.0}));
  EXPECT_EQ(n.update(0), 2.0);
  EXPECT_EQ(n.update(0), std::nullopt);
  EXPECT_FALSE(n.is_ready());
  EXPECT_EQ(n.update(0), std::nullopt);
  EXPECT_FALSE(n.is_ready());
  // Sqrt(9) comes out at once after two empty bars: the node needs no second warm-up.
  EXPECT_EQ(n.update(0), 3.0);
}

TEST(Unary, NaNThroughAPassThroughSource) {
  // A present NaN: abs keeps it, the others refuse it.
  Unary<Identity<double>, AbsOp> abs{Identity<double>{}};
  // The optional holds a NaN, so it is dereferenced and tested with isnan. An equality check could
  // not pass, since NaN never equals itself.
  EXPECT_TRUE(std::isnan(*abs.update(kNaN)));
  // Readiness follows the presence of a value, not whether it is finite.
  EXPECT_TRUE(abs.is_ready());
  Unary<Identity<double>, SignOp> sign{Identity<double>{}};
  EXPECT_EQ(sign.update(kNaN), std::nullopt);
  Unary<Identity<double>, TanhOp> tanh{Identity<double>{}};
  EXPECT_EQ(tanh.update(kNaN), std::nullopt);
}

// The node adds no bars of its own: warm-up and unstable counts are those of the source, and the
// stable count is their sum, 14 + 10 = 24. The source's own 99 is set apart from that sum so that
// forwarding it would show.
TEST(Unary, Accounting) {
  Unary<RealChain<double>, AbsOp> boxed(real<double>({.warm = 14, .unstable = 10, .stable = 99}));
  EXPECT_EQ(boxed.warm_up_bars(), 14u);
  EXPECT_EQ(boxed.unstable_bars(), 10u);
  EXPECT_EQ(boxed.stable_bars(), 24u);  // its own sum, not the source's stable count
  Unary<RealChain<double>, AbsOp> zero(real<double>({.warm = 0}));
  // A source that needs no bars keeps its 0; the node does not raise it to 1.
  EXPECT_EQ(zero.warm_up_bars(), 0u);
  Unary<RealChain<double>, AbsOp> big(real<double>({.warm = 3, .unstable = kCountMax}));
  // The sum 3 + kCountMax is held at kCountMax instead of wrapping round to a small count.
  EXPECT_EQ(big.stable_bars(), kCountMax);
  Unary<Identity<double>, SqrtOp> leaf{Identity<double>{}};
  EXPECT_EQ(leaf.warm_up_bars(), 1u);
  EXPECT_EQ(leaf.unstable_bars(), 0u);
  EXPECT_EQ(leaf.stable_bars(), 1u);
}

// The saved state holds nothing but the source's state, because the output can be worked out again
// from the next source value. That is why a freshly loaded node has no value until it is updated.
TEST(Unary, State) {
  Unary<RealChain<double>, AbsOp> n(real<double>());
  n.update(-2.0);
  EXPECT_EQ(json::compact(n.save_state()), R"({"source":{"bars":1}})");

  auto fresh = Unary<RealChain<double>, AbsOp>(real<double>());
  ASSERT_TRUE(fresh.load_state(n.save_state()).ok());
  EXPECT_EQ(fresh.value(), std::nullopt);  // until the next bar
  EXPECT_EQ(fresh.update(-3.0), 3.0);

  struct Case {
    const char* state;
    const char* message;
  };
  // A missing "source" key reads as null, so "{}" fails one level down with the field prefix,
  // while "[1]" fails at the node itself and has no prefix.
  const Case cases[] = {
      {"[1]", "expected a state object, got [1]"},
      {"{}", "field `source` > expected a state object, got null"},
      {R"({"source": 3})", "field `source` > expected a state object, got 3"},
  };
  // Each row gets a new node, so nothing a failed load left behind can affect the next row.
  for (const auto& c : cases) {
    auto m = Unary<RealChain<double>, AbsOp>(real<double>());
    auto st = m.load_state(*json::parse(c.state));
    ASSERT_FALSE(st.ok()) << c.state;
    EXPECT_EQ(st.error(), c.message);
  }
  // One prefix per level.
  using Inner = Unary<RealChain<double>, AbsOp>;
  Unary<Inner, SignOp> nested(Inner(real<double>()));
  auto st = nested.load_state(*json::parse(R"({"source": {"source": 3}})"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "field `source` > field `source` > expected a state object, got 3");
  // Other keys are ignored; a pass-through source accepts any object.
  auto k = Unary<RealChain<double>, AbsOp>(real<double>());
  EXPECT_TRUE(k.load_state(*json::parse(R"({"source": {"bars": 0}, "x": 1})")).ok());
  Unary<Identity<double>, AbsOp> leaf{Identity<double>{}};
  EXPECT_EQ(json::compact(leaf.save_state()), R"({"source":null})");
  EXPECT_TRUE(leaf.load_state(*json::parse(R"({"source": [1, 2]})")).ok());
  // The node's own level must still be an object, even when its source ignores what it is given.
  EXPECT_FALSE(leaf.load_state(Json(1)).ok());
}

// The batch length is the smaller of the two spans. With five inputs and three slots, the source's
// count of 3 proves that -4 and -5 were not consumed, which comparing the outputs alone could not
// show.
TEST(Unary, BatchProcessesMinOfInputsAndSlots) {
  auto chain = runtime::erase(Unary<RealChain<double>, AbsOp>(real<double>()));
  const auto in = inputs<double>({-1, -2, -3, -4, -5});
  // Slots start at 7.0, a number none of these inputs can produce, so an untouched slot can be
  // told from a written one.
  std::vector<std::optional<double>> out(3, 7.0);
  chain.update_slice(std::span<const double>(in), std::span<std::optional<double>>(out));
  EXPECT_SAME_SEQ(out, Values({1.0, 2.0, 3.0}));
  EXPECT_EQ(chain.save_state()["source"]["bars"], 3);
  std::vector<std::optional<double>> wide(5, 7.0);
  chain.update_slice(std::span<const double>(in.data(), 3), std::span<std::optional<double>>(wide));
  EXPECT_SAME_SEQ(wide, Values({1.0, 2.0, 3.0, 7.0, 7.0}));
  // An empty input is no step at all: the value stays 3.0, from the last bar of the call before.
  chain.update_slice(std::span<const double>(), std::span<std::optional<double>>(wide));
  EXPECT_EQ(chain.value(), 3.0);
}

template <class I>
class UnaryHarness : public ::testing::Test {};
using Roots = ::testing::Types<Snapshot, Atom, Candle, double>;
TYPED_TEST_SUITE(UnaryHarness, Roots);

// Mixes ordinary values with absent bars, both zeros, NaN, both infinities and large magnitudes.
// Values follow each absent bar, so recovery is exercised as well as clearing.
const Values kUnarySeq = {4, -1, std::nullopt, 0, -0.0, kNaN, kInf, -kInf, 2.25, -1000, 1000, std::nullopt, 0.5};

// The harness takes a factory rather than a node, so it can build equal, unused nodes whenever it
// needs them.
template <class I, class Op>
void check_boxed() {
  // All five functions share one test body, so the trace is what tells which of them failed.
  SCOPED_TRACE(typeid(Op).name());
  kavora::testing::check_node([] { return Unary<RealChain<I>, Op>(real<I>({.warm = 1})); }, inputs<I>(kUnarySeq));
}

TYPED_TEST(UnaryHarness, EveryOp) {
  using I = TypeParam;
  check_boxed<I, AbsOp>();
  check_boxed<I, SignOp>();
  check_boxed<I, SqrtOp>();
  check_boxed<I, TanhOp>();
  check_boxed<I, SigmoidOp>();
}

TEST(UnaryHarnessLeaf, PassThrough) {
  // The numbers of kUnarySeq without its two absent bars: this source takes plain doubles, which
  // cannot be absent.
  const std::vector<double> in = {4, -1, 0, -0.0, kNaN, kInf, -kInf, 2.25, -1000, 1000, 0.5};
  kavora::testing::check_node([] { return Unary<Identity<double>, AbsOp>(Identity<double>{}); }, in);
  kavora::testing::check_node([] { return Unary<Identity<double>, SignOp>(Identity<double>{}); }, in);
  kavora::testing::check_node([] { return Unary<Identity<double>, SqrtOp>(Identity<double>{}); }, in);
  kavora::testing::check_node([] { return Unary<Identity<double>, TanhOp>(Identity<double>{}); }, in);
  kavora::testing::check_node([] { return Unary<Identity<double>, SigmoidOp>(Identity<double>{}); }, in);
}

// The leaf hands on whatever number the candle holds, so a NaN close reaches the function as a
// present value and each function decides for itself.
TEST(Unary, CandleFieldLeaf) {
  // A NaN close: abs gives a present NaN, the other four nothing.
  const Candle c{1, 2, 0, kNaN, 5};
  Unary<BarField<BarClose>, AbsOp> abs{BarField<BarClose>{}};
  EXPECT_TRUE(std::isnan(*abs.update(c)));
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma between the template arguments.
  EXPECT_EQ((Unary<BarField<BarClose>, SignOp>{BarField<BarClose>{}}.update(c)), std::nullopt);
  EXPECT_EQ((Unary<BarField<BarClose>, SqrtOp>{BarField<BarClose>{}}.update(c)), std::nullopt);
  EXPECT_EQ((Unary<BarField<BarClose>, TanhOp>{BarField<BarClose>{}}.update(c)), std::nullopt);
  EXPECT_EQ((Unary<BarField<BarClose>, SigmoidOp>{BarField<BarClose>{}}.update(c)), std::nullopt);
  // Typical and median prices in their fixed operation order.
  const Candle d{1, 0.7, 0.1, 0.2, 5};
  // The comparison is exact and floating-point rounding depends on grouping, so the expected
  // expression must add high and low first, then close. Regrouping the sum on either side can
  // change the last bit.
  EXPECT_EQ(*(Unary<BarField<BarTypical>, AbsOp>{BarField<BarTypical>{}}.update(d)), ((0.7 + 0.1) + 0.2) / 3.0);
  EXPECT_EQ(*(Unary<BarField<BarMedian>, AbsOp>{BarField<BarMedian>{}}.update(d)), (0.7 + 0.1) * 0.5);
  Unary<BarField<BarVolume>, SqrtOp> vol{BarField<BarVolume>{}};
  EXPECT_EQ(vol.warm_up_bars(), 1u);
  EXPECT_EQ(vol.stable_bars(), 1u);
  EXPECT_EQ(json::compact(vol.save_state()), R"({"source":null})");
  EXPECT_EQ(vol.update(d), std::sqrt(5.0));
}

// Seven fields are each paired with one function instead of running all 35 combinations. Each of
// the five functions still appears at least once.
TEST(UnaryHarnessLeaf, CandleFields) {
  const auto in = field_candles();
  kavora::testing::check_node([] { return Unary<BarField<BarClose>, SqrtOp>(BarField<BarClose>{}); }, in,
                              {.check_first_value = false});
  kavora::testing::check_node([] { return Unary<BarField<BarOpen>, SignOp>(BarField<BarOpen>{}); }, in);
  kavora::testing::check_node([] { return Unary<BarField<BarHigh>, TanhOp>(BarField<BarHigh>{}); }, in);
  kavora::testing::check_node([] { return Unary<BarField<BarLow>, AbsOp>(BarField<BarLow>{}); }, in);
  kavora::testing::check_node([] { return Unary<BarField<BarVolume>, SigmoidOp>(BarField<BarVolume>{}); }, in);
  kavora::testing::check_node([] { return Unary<BarField<BarTypical>, AbsOp>(BarField<BarTypical>{}); }, in);
  kavora::testing::check_node([] { return Unary<BarField<BarMedian>, SqrtOp>(BarField<BarMedian>{}); }, in);
}

}  // namespace
}  // namespace kavora::indicators
