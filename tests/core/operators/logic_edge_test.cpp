// Not, the edge detectors, Change and ValueBool.
#include <gtest/gtest.h>

#include "runtime/state.hpp"
#include "indicators/operators/logic_edge.hpp"
#include "node_harness.hpp"
#include "control/fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::control;
using BoolSrc = kavora::testing::control::Script<double, bool>;
using RealSrc = kavora::testing::control::Script<double, double>;

// Takes the node by value and feeds it the same 0.0 on each bar, so differences between outputs
// come from the scripted child's position and the node's own memory, not from the input. The full
// sequence is returned, with absent outputs kept as entries, so that tests can compare it bar by
// bar.
template <class N>
std::vector<OptB> run(N n, std::size_t bars) {
  std::vector<OptB> out;
  for (std::size_t i = 0; i < bars; ++i) out.push_back(n.update(0.0));
  return out;
}

// Steps through a rise, a hold, a gap, a recovery and a fall. The gap at bar 4 costs an edge
// detector two answers: bar 4 has no current value and bar 5 has no previous one.
const std::vector<OptB> kChild = {F, T, T, A, T, F};

TEST(LogicEdge, EdgeSequences) {
  EXPECT_EQ(run(Not<BoolSrc>(BoolSrc(kChild)), 6), (std::vector<OptB>{T, F, F, A, F, T}));
  // Bar 2 is the one rise with a known predecessor (F to T). Bar 5 is true as well, but it follows
  // a gap, so it is absent rather than a rise.
  EXPECT_EQ(run(BecameTrue<BoolSrc>(BoolSrc(kChild)), 6), (std::vector<OptB>{A, T, F, A, A, F}));
  EXPECT_EQ(run(BecameFalse<BoolSrc>(BoolSrc(kChild)), 6), (std::vector<OptB>{A, F, F, A, A, T}));
  EXPECT_EQ(run(Change<BoolSrc>(BoolSrc(kChild)), 6), (std::vector<OptB>{A, T, F, A, A, T}));
  // The first update has nothing to compare, whatever the child says.
  EXPECT_EQ(run(Change<BoolSrc>(BoolSrc({T, T})), 2), (std::vector<OptB>{A, F}));
}

TEST(LogicEdge, RealChangeIsExactInequality) {
  struct Case {
    std::vector<OptD> child;
    std::vector<OptB> want;
  };
  // Equality follows IEEE rules with no tolerance: NaN differs from itself, so a repeated NaN
  // counts as a change, while 0.0 and -0.0 compare equal. The neighbouring double just above 1.0
  // already counts. In the last case the value returns at bar 3, but the answer waits until bar 4
  // because a gap is remembered as the previous value.
  const Case cases[] = {
      {{1.0, 1.0, 2.0}, {A, F, T}},
      {{kNaN, kNaN}, {A, T}},
      {{0.0, -0.0}, {A, F}},
      {{1.0, 1.0000000000000002}, {A, T}},
      {{1.0, std::nullopt, 1.0, 1.0}, {A, A, A, F}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(Change<RealSrc>(RealSrc(c.child)), c.want.size()), c.want);
}

TEST(LogicEdge, SignalBoxChildReadsMissingAsFalse) {
  using Box = SignalBox<double>;
  // Not answers from its first update; a missing chain output is false, so Not is true.
  EXPECT_EQ(run(Not<Box>(Box(script<double, bool>({A, T, A}))), 3), (std::vector<OptB>{T, F, T}));
  // Change answers from its second update on, never absent after that.
  EXPECT_EQ(run(Change<Box>(Box(script<double, bool>({A, F, T, A, A}))), 5), (std::vector<OptB>{A, F, T, T, F}));
}

TEST(LogicEdge, Accounting) {
  const auto counts = [](const auto& n) {
    return std::vector<Count>{n.warm_up_bars(), n.unstable_bars(), n.stable_bars()};
  };
  // A child that reports a warm-up of 0 still needs one bar to speak, so Not reports 1. The edge
  // nodes need a further bar for the previous value, giving 2.
  EXPECT_EQ(counts(Not<BoolSrc>(BoolSrc({}, {0, 0}))), (std::vector<Count>{1, 0, 1}));
  EXPECT_EQ(counts(BecameTrue<BoolSrc>(BoolSrc({}, {0, 0}))), (std::vector<Count>{2, 0, 2}));
  EXPECT_EQ(counts(Change<RealSrc>(RealSrc({}, {0, 0}))), (std::vector<Count>{2, 0, 2}));
  EXPECT_EQ(counts(Not<BoolSrc>(BoolSrc({}, {5, 3}))), (std::vector<Count>{5, 3, 8}));
  // The extra bar goes into the warm-up alone: 5 + 1 = 6, the unstable count stays 3, and the
  // stable count is 6 + 3 = 9.
  EXPECT_EQ(counts(BecameTrue<BoolSrc>(BoolSrc({}, {5, 3}))), (std::vector<Count>{6, 3, 9}));
  // Sums stick at kCountMax instead of wrapping round to a small count.
  EXPECT_EQ(BecameFalse<BoolSrc>(BoolSrc({}, {5, kCountMax})).stable_bars(), kCountMax);
  EXPECT_EQ(Not<BoolSrc>(BoolSrc({}, {kCountMax, 0})).warm_up_bars(), kCountMax);
  EXPECT_EQ(Change<BoolSrc>(BoolSrc({}, {kCountMax, 0})).warm_up_bars(), kCountMax);
}

TEST(LogicEdge, ResetStartsOver) {
  BecameTrue<BoolSrc> n(BoolSrc({F, T, F, T}));
  n.update(0.0);
  n.update(0.0);
  // The remembered value is true at this point. If it survived the reset, the next F would be
  // compared with it and answer false instead of absent.
  n.reset();
  EXPECT_FALSE(n.is_ready());
  EXPECT_EQ(n.update(0.0), A);
  EXPECT_EQ(n.update(0.0), T);
}

TEST(LogicEdge, StateRoundTripAndErrors) {
  Change<RealSrc> n(RealSrc({1.0, kNaN, kNaN, 3.0}));
  n.update(0.0);
  n.update(0.0);
  // A NaN prev is written as null and reads back as absent.
  const Json saved = ::kavora::runtime::state::sealed(n.save_state());
  EXPECT_EQ(json::compact(saved), R"({"inner":{"bars":2},"non_finite":{"prev":"NaN"},"prev":null,"value":true})");
  Change<RealSrc> m(RealSrc({1.0, kNaN, kNaN, 3.0}));
  ASSERT_TRUE(m.load_state(saved).ok());
  // The third child value is NaN, but the restored previous value is absent, so there is nothing
  // to compare. That update stores NaN as the new previous value, and 3.0 then differs from it.
  EXPECT_EQ(m.update(0.0), A);  // the uninterrupted node says true here
  EXPECT_EQ(m.update(0.0), T);

  BecameTrue<BoolSrc> b(BoolSrc({T}));
  EXPECT_EQ(load_error(b.load_state(Json::array())), "expected a state object, got []");
  EXPECT_EQ(load_error(b.load_state(Json::object())), "field `inner` > expected a state object, got null");
  // A number where a boolean prev belongs: the child is loaded already.
  const Status st = b.load_state(Json{{"inner", {{"bars", 1}}}, {"prev", 1}});
  EXPECT_EQ(load_error(st), "field `prev`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(b.inner().bars(), 1u);
  EXPECT_EQ(load_error(b.load_state(Json{{"inner", {{"bars", 1}}}, {"prev", true}, {"value", "x"}})),
            "field `value`: invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(load_error(Change<RealSrc>(RealSrc({})).load_state(Json{{"inner", {{"bars", 0}}}, {"prev", "1"}})),
            "field `prev`: invalid type: string \"1\", expected f64");

  Not<BoolSrc> nn(BoolSrc({T}));
  // Not loads here without a prev field. The value comes straight from the saved state, as no
  // update has run.
  ASSERT_TRUE(nn.load_state(Json{{"inner", {{"bars", 0}}}, {"value", false}}).ok());
  EXPECT_EQ(nn.value(), F);
}

TEST(LogicEdge, ValueBool) {
  ValueBool<Snapshot> v(true);
  EXPECT_TRUE(v.is_ready());
  EXPECT_EQ(v.value(), T);
  EXPECT_EQ(v.update(no_candle()), T);
  EXPECT_TRUE(v.save_state().is_null());
  EXPECT_TRUE(v.load_state(Json("anything")).ok());
  EXPECT_EQ(v.warm_up_bars() + v.unstable_bars() + v.stable_bars(), 0u);
  auto chain = runtime::erase(ValueBool<Snapshot>(false));
  const std::vector<Snapshot> in = {no_candle(), no_candle()};
  // The 9.0 filler shows that both slots are really written: a constant false becomes 0.0, not
  // NaN.
  std::vector<double> flat(2, 9.0);
  chain.update_slice_flat(std::span<const Snapshot>(in), std::span<double>(flat));
  EXPECT_EQ(flat, (std::vector<double>{0.0, 0.0}));
}

TEST(LogicEdge, Harness) {
  // Contains all four transitions between true and false, plus a single gap and a double gap.
  const std::vector<OptB> s = {F, T, T, F, A, T, F, F, T, A, A, T};
  const auto in = zeros(s.size());
  testing::HarnessOptions loose;
  loose.check_first_value = false;  // the scripts yield nothing in the middle
  testing::check_node([&] { return Not<BoolSrc>(BoolSrc(s)); }, in, loose);
  testing::check_node([&] { return BecameTrue<BoolSrc>(BoolSrc(s)); }, in, loose);
  testing::check_node([&] { return BecameFalse<BoolSrc>(BoolSrc(s)); }, in, loose);
  testing::check_node([&] { return Change<BoolSrc>(BoolSrc(s)); }, in, loose);
  // This child has a value on every bar, so Change answers from bar 2 onwards without a hole and
  // the default options apply. The SignalBox children below also leave no holes, because they read
  // a gap as false.
  testing::check_node([&] { return Change<RealSrc>(RealSrc({1.0, 1.0, 2.0, 2.5, 3.0, 3.0})); }, zeros(6));
  testing::check_node([&] { return Change<SignalBox<double>>(SignalBox<double>(script<double, bool>(s))); }, in);
  testing::check_node([&] { return Not<SignalBox<double>>(SignalBox<double>(script<double, bool>(s))); }, in);
  testing::check_node([] { return ValueBool<Snapshot>(true); }, walk(5));
  // Over the document leaves: the close changed since the last bar.
  testing::check_node([] { return Change<runtime::Chain<Snapshot, double>>(close()); }, walk(30));
}

}  // namespace
}  // namespace kavora::indicators
