// The binary node: the per-bar protocol, accounting, reset, state, batches,
// and the shared node checks for every instance over every root.
#include <gtest/gtest.h>

#include "indicators/operators/arithmetic.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/operators/logic.hpp"
#include "node_harness.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::ops;
using runtime::Chain;

using NumAdd = Combine<Src<double>, Src<double>, AddOp>;

// Both children receive the same input. With default settings each passes it on unchanged, so a
// bar v yields 2v; the expected numbers below rest on that.
NumAdd num_add(SrcConfig l = {}, SrcConfig r = {}) { return NumAdd(Src<double>(l), Src<double>(r)); }

// Reads a child's bar counter out of its saved state, the way these tests see whether a child was
// advanced. The counter includes gap bars.
Count bars_of(const Json& src_state) { return src_state.at("bars").get<Count>(); }

// The left child needs three bars and so yields nothing on both updates. A node that returned
// early on an empty left value would leave the right counter at 0, and the two children would then
// drift apart in time.
TEST(Combine, RightChildAdvancesWhenLeftYieldsNothing) {
  auto n = num_add({.warm = 3}, {.warm = 1});
  EXPECT_EQ(n.update(1.0), std::nullopt);
  EXPECT_EQ(n.update(kGap), std::nullopt);
  EXPECT_FALSE(n.is_ready());
  EXPECT_EQ(n.value(), std::nullopt);
  EXPECT_EQ(bars_of(n.save_state()["rhs"]), 2u);
  EXPECT_EQ(bars_of(n.save_state()["lhs"]), 2u);
}

// The node needs both operands, so its warm-up is max(3, 5) = 5. Bar 5 gives 5 + 5 = 10.
TEST(Combine, FirstValueAtTheLaterWarmUp) {
  auto n = num_add({.warm = 3}, {.warm = 5});
  EXPECT_EQ(n.warm_up_bars(), 5u);
  auto out = feed(n, inputs<double>({1, 2, 3, 4, 5, 6}));
  EXPECT_SAME_SEQ(out, Values({std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10.0, 12.0}));
}

// Warm-up and stable counts are each the larger of the two children's, and unstable is the
// difference between them. In the first row, warm-up is max(10, 20) = 20 and stable is max(30, 20)
// = 30, leaving 10 unstable, although the left child alone has 20. The rows with kCountMax check
// that the largest count comes through without wrapping.
TEST(Combine, AccountingTable) {
  struct Case {
    Count lw, ls, rw, rs;
    Count warm, unstable, stable;
  };
  const Case cases[] = {
      {10, 30, 20, 20, 20, 10, 30},
      {3, 3, 5, 5, 5, 0, 5},
      {0, 0, 0, 0, 0, 0, 0},
      {4, kCountMax, 7, 9, 7, kCountMax - 7, kCountMax},
      {kCountMax, kCountMax, 1, 1, kCountMax, 0, kCountMax},
  };
  for (const auto& c : cases) {
    auto n = num_add({.warm = c.lw, .stable = c.ls}, {.warm = c.rw, .stable = c.rs});
    EXPECT_EQ(n.warm_up_bars(), c.warm) << c.lw << "/" << c.rw;
    EXPECT_EQ(n.unstable_bars(), c.unstable) << c.lw << "/" << c.rw;
    EXPECT_EQ(n.stable_bars(), c.stable) << c.lw << "/" << c.rw;
  }
}

// The 2.0 from the first bar must not survive the gap: value() describes the latest bar, not the
// latest result.
TEST(Combine, AbsentBarClearsTheValue) {
  auto n = num_add();
  n.update(1.0);
  EXPECT_EQ(n.value(), 2.0);
  n.update(kGap);
  EXPECT_EQ(n.value(), std::nullopt);
  EXPECT_FALSE(n.is_ready());
}

// The second run can match the first only if both children count their warm-up from zero again:
// two empty bars, then 6 and 8. A child left warm would give values too early.
TEST(Combine, ResetRestartsBothChildren) {
  auto n = num_add({.warm = 2}, {.warm = 3});
  const auto in = inputs<double>({1, 2, 3, 4});
  const auto first = feed(n, in);
  n.reset();
  EXPECT_FALSE(n.is_ready());
  EXPECT_EQ(n.value(), std::nullopt);
  EXPECT_EQ(bars_of(n.save_state()["lhs"]), 0u);
  EXPECT_EQ(bars_of(n.save_state()["rhs"]), 0u);
  EXPECT_SAME_SEQ(feed(n, in), first);
}

// The node's own last value and its operator are not in the saved state, so the object has just
// the two child keys.
TEST(Combine, SavesExactlyTheChildren) {
  auto n = num_add();
  n.update(1.0);
  const Json s = n.save_state();
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s["lhs"], Json({{"bars", 1}}));
  EXPECT_EQ(s["rhs"], Json({{"bars", 1}}));
  // Leaves without state save null.
  Combine<Identity<double>, Value<double>, MulOp> leaves(Identity<double>{}, Value<double>(2.0));
  EXPECT_EQ(json::compact(leaves.save_state()), R"({"lhs":null,"rhs":null})");
}

// Loading goes left, then right, and stops at the first failure, so an empty object reports only
// `lhs`. A missing key reads as null, which a child with state rejects. Each level puts its field
// name before the child's message.
TEST(Combine, LoadMessages) {
  struct Case {
    const char* state;
    const char* message;
  };
  const Case cases[] = {
      {"3", "expected a state object, got 3"},
      {"[1, 2]", "expected a state object, got [1,2]"},
      {"null", "expected a state object, got null"},
      {"{}", "field `lhs` > expected a state object, got null"},
      {R"({"lhs": {"bars": 4}})", "field `rhs` > expected a state object, got null"},
      {R"({"lhs": {"bars": true}, "rhs": {"bars": 1}})",
       "field `lhs` > field `bars`: invalid type: boolean `true`, expected u64"},
  };
  for (const auto& c : cases) {
    // A new node for each row, since a failed load can leave part of the state changed.
    auto n = num_add();
    auto st = n.load_state(*json::parse(c.state));
    ASSERT_FALSE(st.ok()) << c.state;
    EXPECT_EQ(st.error(), c.message) << c.state;
  }
  // A failing right child leaves the left one loaded.
  auto n = num_add();
  // There is no rollback here: after the error the node holds a left child from the new state and
  // a right child from before.
  ASSERT_FALSE(n.load_state(*json::parse(R"({"lhs": {"bars": 4}, "rhs": 5})")).ok());
  EXPECT_EQ(bars_of(n.save_state()["lhs"]), 4u);
  // Other keys are ignored.
  auto m = num_add();
  EXPECT_TRUE(m.load_state(*json::parse(R"({"lhs": {"bars": 1}, "rhs": {"bars": 2}, "x": 1})")).ok());
  // Stateless leaves accept a missing key.
  Combine<Identity<double>, Value<double>, MulOp> leaves(Identity<double>{}, Value<double>(2.0));
  EXPECT_TRUE(leaves.load_state(Json::object()).ok());
}

TEST(Combine, NestedLoadMessagesCarryOnePrefixPerLevel) {
  using Inner = Combine<Src<double>, Src<double>, SubOp>;
  // The inner node is the left child of the outer one, so the outer adds `lhs` in front of the
  // prefix that the inner has already written. The fault is found before the outer `rhs`, which is
  // missing as well, is looked at.
  Combine<Inner, Src<double>, AddOp> n(Inner(Src<double>{}, Src<double>{}), Src<double>{});
  auto st = n.load_state(*json::parse(R"({"lhs": {"lhs": {"bars": 1}, "rhs": []}})"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "field `lhs` > field `rhs` > expected a state object, got []");
}

// Only the children's counters travel, so b has no value right after the load even though a is at
// 6.0. On bar 4 both give 8; had the right counter not been restored, b would still be warming up
// and return nothing.
TEST(Combine, LoadedNodeWaitsForTheNextBar) {
  const auto in = inputs<double>({1, 2, 3, 4, 5, 6});
  auto a = num_add({.warm = 2}, {.warm = 3});
  for (int i = 0; i < 3; ++i) a.update(in[i]);
  auto b = num_add({.warm = 2}, {.warm = 3});
  ASSERT_TRUE(b.load_state(a.save_state()).ok());
  EXPECT_FALSE(b.is_ready());
  EXPECT_EQ(b.value(), std::nullopt);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(a.update(in[i]), b.update(in[i]));
}

// Five inputs and three slots: three bars are processed, and the children must not see the other
// two.
TEST(Combine, BatchProcessesMinOfInputsAndSlots) {
  auto chain = runtime::erase(num_add());
  const auto in = inputs<double>({1, 2, 3, 4, 5});
  std::vector<std::optional<double>> out(3, 99.0);
  chain.update_slice(std::span<const double>(in), std::span<std::optional<double>>(out));
  EXPECT_SAME_SEQ(out, Values({2.0, 4.0, 6.0}));
  EXPECT_EQ(bars_of(chain.save_state()["lhs"]), 3u);
  EXPECT_EQ(chain.value(), 6.0);

  std::vector<std::optional<double>> more(5, 99.0);
  // Two inputs and five slots: the slots past the second keep their 99.0. The children continue
  // from the first batch, so their counters reach 3 + 2 = 5.
  chain.update_slice(std::span<const double>(in.data(), 2), std::span<std::optional<double>>(more));
  EXPECT_SAME_SEQ(more, Values({2.0, 4.0, 99.0, 99.0, 99.0}));

  // An empty batch is no bar at all: it advances no counter and, unlike a gap, does not clear the
  // value.
  chain.update_slice(std::span<const double>(), std::span<std::optional<double>>(more));
  EXPECT_EQ(bars_of(chain.save_state()["lhs"]), 5u);
  EXPECT_EQ(chain.value(), 4.0);
}

// In the flat form true becomes 1.0 and false 0.0, while an absent result is NaN. False and absent
// thus stay distinct, which the LtOp chain shows: 0.0 on the first bar, NaN on the gap.
TEST(Combine, FlatBatchOfABooleanNode) {
  auto chain =
      runtime::erase(Combine<Src<double>, Src<double>, GtOp>(Src<double>{}, Src<double>({.offset = -1.0}), GtOp{}));
  // l = v, r = v - 1 on every bar: true; the rhs source is absent on a gap bar.
  auto lt =
      runtime::erase(Combine<Src<double>, Src<double>, LtOp>(Src<double>{}, Src<double>({.offset = -1.0}), LtOp{}));
  const auto in = inputs<double>({1, std::nullopt, 2});
  std::vector<double> gt(3), lo(3);
  chain.update_slice_flat(std::span<const double>(in), std::span<double>(gt));
  lt.update_slice_flat(std::span<const double>(in), std::span<double>(lo));
  EXPECT_EQ(gt[0], 1.0);
  EXPECT_TRUE(std::isnan(gt[1]));
  EXPECT_EQ(gt[2], 1.0);
  EXPECT_EQ(lo[0], 0.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(lo[1]), 0x7FF8000000000000ull);
}

// The right source throws partway through the second batch, after some of its bars have been
// processed. State and value must go back to where they stood before that batch (two bars, 2 + 2 =
// 4), not to the last good bar; otherwise a caller who repeats the batch would count bars twice.
TEST(Combine, StopInsideABatchLeavesTheNodeAsItWas) {
  auto chain = runtime::erase(Combine<Src<double>, Src<double>, AddOp>(Src<double>{}, Src<double>({.stop_at = 4})));
  const auto in = inputs<double>({1, 2, 3, 4, 5});
  std::vector<std::optional<double>> out(5);
  chain.update_slice(std::span<const double>(in.data(), 2), std::span<std::optional<double>>(out));
  const Json before = chain.save_state();
  ASSERT_EQ(chain.value(), 4.0);
  EXPECT_THROW(chain.update_slice(std::span<const double>(in), std::span<std::optional<double>>(out)), Stop);
  EXPECT_EQ(chain.save_state(), before);
  EXPECT_EQ(chain.value(), 4.0);
  // The flat batch as well.
  std::vector<double> flat(5);
  // Runs on the same chain, so it also depends on the first throw having restored the state.
  EXPECT_THROW(chain.update_slice_flat(std::span<const double>(in), std::span<double>(flat)), Stop);
  EXPECT_EQ(chain.save_state(), before);
}

TEST(Combine, CloneIsIndependent) {
  auto chain = runtime::erase(num_add());
  chain.update(1.0);
  auto copy = chain;  // dyn_clone
  EXPECT_EQ(copy.value(), 2.0);
  copy.update(5.0);
  EXPECT_EQ(chain.value(), 2.0);
  EXPECT_EQ(bars_of(chain.save_state()["lhs"]), 1u);
  EXPECT_EQ(bars_of(copy.save_state()["lhs"]), 2u);
}

// The shared node checks, for every instance over every root.
template <class I>
class CombineHarness : public ::testing::Test {};
using Roots = ::testing::Types<Snapshot, Atom, Candle, double>;
// Each TYPED_TEST below is instantiated once per root type, so the helpers it uses must compile
// for all four.
TYPED_TEST_SUITE(CombineHarness, Roots);

// Chosen to reach the operators' edge cases together with the right operand 1 - v / 2. At v = 2
// the divisor is 0; at v = -1 the power is (-1)^1.5, which has no real value; at v = 1e308 the
// product overflows to minus infinity.
const Values kSeq = {1,     3,      4, std::nullopt, 0, -0.0, 2, kNaN, 5, kInf, -kInf, -2, 4, std::nullopt, 7,
                     1e308, -1e308, 2, 0.5,          6, 1,    -1};

template <class I>
Chain<I, double> lhs_real() {
  // The warm-up of 2 differs from the right side's 3, so one child is ready while the other is
  // not, and the node's first value is due on bar 3.
  return real<I>({.warm = 2});
}
// r = 1 - v / 2: zero at v = 2 (a refused division), negative or fractional elsewhere.
template <class I>
Chain<I, double> rhs_real() {
  return real<I>({.warm = 3, .scale = -0.5, .offset = 1.0});
}

// Hands over a factory instead of a finished node, so the harness can build fresh nodes of the
// same configuration. The operator is captured by value and carries its tolerance into each one.
// The trace names the operator, because several of them share one test body.
template <class I, class Op>
void check_real_pair(Op op = Op{}) {
  SCOPED_TRACE(typeid(Op).name());
  kavora::testing::check_node(
      [op] { return Combine<Chain<I, double>, Chain<I, double>, Op>(lhs_real<I>(), rhs_real<I>(), op); },
      inputs<I>(kSeq));
}

TYPED_TEST(CombineHarness, Arithmetic) {
  using I = TypeParam;
  check_real_pair<I, AddOp>();
  check_real_pair<I, SubOp>();
  check_real_pair<I, MulOp>();
  check_real_pair<I, DivOp>();
  check_real_pair<I, PowOp>();
  check_real_pair<I, MaxOp>();
  check_real_pair<I, MinOp>();
}

TYPED_TEST(CombineHarness, Comparisons) {
  using I = TypeParam;
  check_real_pair<I, GtOp>();
  check_real_pair<I, LtOp>();
  check_real_pair<I, GeOp>();
  check_real_pair<I, LeOp>();
  // The wide band makes equality occur in the sequence: at v = 0.5 the right side is 0.75, and a
  // difference equal to the band counts as equal.
  check_real_pair<I, EqOp>({Tolerance::epsilon(0.25)});
  check_real_pair<I, NeOp>();
  kavora::testing::check_node([] { return LevelCompareNode<I, GtOp>(lhs_real<I>(), Value<I>(3.0), GtOp{}); },
                              inputs<I>(kSeq));
  kavora::testing::check_node([] { return LevelCompareNode<I, LtOp>(lhs_real<I>(), Value<I>(3.0), LtOp{}); },
                              inputs<I>(kSeq));
}

TYPED_TEST(CombineHarness, SignalLogic) {
  using I = TypeParam;
  const auto in = inputs<I>({1, -1, 2, std::nullopt, 3, 0, -4, 5, 6, std::nullopt, -7, 8});
  // Two steps: the outer lambda picks the operator, and the inner one takes no arguments, as the
  // harness expects of a factory.
  auto make = [](auto op) {
    return [op] {
      // The second flag works on 3 - v. At v = 1 the two sides are 1 and 2, with the same sign; at
      // v = 5 they are 5 and -2, with opposite signs.
      return Combine<SignalBox<I>, SignalBox<I>, decltype(op)>(
          SignalBox<I>(flag<I>({.warm = 2})), SignalBox<I>(flag<I>({.warm = 4, .scale = -1.0, .offset = 3.0})), op);
    };
  };
  // Present from the first bar, whatever the chains' warm-up.
  kavora::testing::HarnessOptions opts{.check_first_value = false};
  kavora::testing::check_node(make(AndOp{}), in, opts);
  kavora::testing::check_node(make(OrOp{}), in, opts);
  kavora::testing::check_node(make(XorOp{}), in, opts);
}

// For Candle and double the body is discarded at compile time, so those two instances pass without
// checking anything.
TYPED_TEST(CombineHarness, StringComparisons) {
  using I = TypeParam;
  if constexpr (std::is_same_v<I, Snapshot> || std::is_same_v<I, Atom>) {
    // Each number picks the same position in both tables: 0 compares equal texts, 1 texts that
    // differ in the last letter, 2 a text with a longer one that it begins, and 4 texts that
    // differ only in case.
    const auto in = inputs<I>({0, 1, 2, std::nullopt, 3, 4, 0, 2, 4, 1});
    const std::vector<std::string> left = {"abc", "abd", "ab", "", "BTC"};
    const std::vector<std::string> right = {"abc", "abc", "abc", "", "btc"};
    // The inputs index the string tables: no non-finite ones.
    const kavora::testing::HarnessOptions opts{.inject_non_finite = false};
    // The left side warms up later here and the right side in the next check, so either child gets
    // to be the one that delays the first value.
    kavora::testing::check_node(
        [&] { return StrCompareNode<I, StrEqOp>(text<I>(left, {.warm = 2}), text<I>(right, {.warm = 1}), StrEqOp{}); },
        in, opts);
    kavora::testing::check_node(
        [&] { return StrCompareNode<I, StrNeOp>(text<I>(left, {.warm = 1}), text<I>(right, {.warm = 3}), StrNeOp{}); },
        in, opts);
  }
}

// The flags go in without a SignalBox, so an operand can be absent and the first-value check stays
// on, unlike in SignalLogic. LogicNode takes only the operator as its parameter, hence a plain
// test on one root.
TEST(CombineHarnessSnapshot, BoxedLogic) {
  const auto in = inputs<Snapshot>({1, -1, 2, std::nullopt, 3, 0, -4, 5, 6, std::nullopt, -7, 8});
  auto make = [](auto op) {
    return [op] {
      return LogicNode<decltype(op)>(flag<Snapshot>({.warm = 2}),
                                     flag<Snapshot>({.warm = 3, .scale = -1.0, .offset = 3.0}), op);
    };
  };
  kavora::testing::check_node(make(AndOp{}), in);
  kavora::testing::check_node(make(OrOp{}), in);
  kavora::testing::check_node(make(XorOp{}), in);
}

}  // namespace
}  // namespace kavora::indicators
