// Conditional selection.
#include <gtest/gtest.h>

#include "indicators/control/if_else.hpp"
#include "node_harness.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::control;
using Cond = Script<double, bool>;
using Val = Script<double, double>;
using ScriptIfElse = IfElse<Cond, Val, Val>;

template <class N>
std::vector<OptD> run(N& n, std::size_t bars) {
  std::vector<OptD> out;
  for (std::size_t i = 0; i < bars; ++i) out.push_back(n.update(0.0));
  return out;
}

TEST(IfElse, Selection) {
  // true, false, missing, true while `then` warms up, false once more.
  ScriptIfElse n(Cond({T, F, A, T, F}), Val({1, 2, 3, std::nullopt, 5}), Val({10, 20, 30, 40, 50}));
  EXPECT_EQ(run(n, 5), (std::vector<OptD>{1.0, 20.0, std::nullopt, std::nullopt, 50.0}));

  // The signal form reads a missing condition as false.
  using Box = SignalBox<double>;
  IfElse<Box, Val, Val> s(Box(script<double, bool>({A, T})), Val({1, 2}), Val({10, 20}));
  EXPECT_EQ(run(s, 2), (std::vector<OptD>{10.0, 2.0}));
}

TEST(IfElse, ReadyFollowsTheLastOutput) {
  ScriptIfElse n(Cond({T, T}), Val({1, std::nullopt}), Val({10, 20}));
  n.update(0.0);
  EXPECT_TRUE(n.is_ready());
  n.update(0.0);
  EXPECT_FALSE(n.is_ready());
}

TEST(IfElse, BranchNotTakenKeepsAdvancing) {
  // An EMA-like branch selected only from bar 4 shows the value it would
  // have had all along.
  ScriptIfElse n(Cond({F, F, F, T}), Val({1, 2, 3, 4}), Val({0, 0, 0, 0}));
  run(n, 3);
  EXPECT_EQ(n.then().bars(), 3u);
  EXPECT_EQ(n.update(0.0), 4.0);
}

TEST(IfElse, Accounting) {
  ScriptIfElse n(Cond({}, {3, 0}), Val({}, {20, 10}), Val({}, {1, 0}));
  EXPECT_EQ(n.warm_up_bars(), 20u);
  EXPECT_EQ(n.unstable_bars(), 10u);
  EXPECT_EQ(n.stable_bars(), 30u);
  // A SignalBox condition counts its chain's warm-up plus unstable bars.
  using Box = SignalBox<double>;
  IfElse<Box, Val, Val> s(Box(script<double, bool>({}, {4, 40})), Val({}, {20, 0}), Val({}, {1, 0}));
  EXPECT_EQ(s.warm_up_bars(), 20u);
  EXPECT_EQ(s.stable_bars(), 44u);
}

TEST(IfElse, ResetClearsEverything) {
  ScriptIfElse n(Cond({T, T}), Val({1, 2}), Val({10, 20}));
  n.update(0.0);
  n.reset();
  EXPECT_FALSE(n.is_ready());
  EXPECT_EQ(json::compact(n.save_state()),
            R"({"cond":{"bars":0},"otherwise":{"bars":0},"then":{"bars":0},"value":null})");
}

TEST(IfElse, StateErrors) {
  ScriptIfElse n(Cond({T}), Val({1}), Val({2}));
  EXPECT_EQ(load_error(n.load_state(Json("s"))), "expected a state object, got \"s\"");
  const Status st = n.load_state(Json{{"cond", {{"bars", 4}}}, {"then", 1}});
  EXPECT_EQ(load_error(st), "field `then` > expected a state object, got 1");
  EXPECT_EQ(n.cond().bars(), 4u);
  EXPECT_EQ(load_error(n.load_state(Json{{"cond", {{"bars", 0}}}, {"then", {{"bars", 0}}}})),
            "field `otherwise` > expected a state object, got null");
  const Json ok = {{"cond", {{"bars", 0}}}, {"then", {{"bars", 0}}}, {"otherwise", {{"bars", 0}}}};
  ASSERT_TRUE(n.load_state(ok).ok());
  EXPECT_FALSE(n.is_ready());
  Json bad = ok;
  bad["value"] = "x";
  EXPECT_EQ(load_error(n.load_state(bad)), "field `value`: invalid type: string \"x\", expected f64");
  bad["value"] = 3;
  ASSERT_TRUE(n.load_state(bad).ok());
  EXPECT_EQ(n.value(), 3.0);
}

TEST(IfElse, SignalStateRoundTrip) {
  using Box = SignalBox<double>;
  const auto make = [] {
    return SignalIfElse<double>(Box(script<double, bool>({T, A, F, T})), script<double, double>({1, 2, 3, 4}),
                                script<double, double>({10, 20, 30, 40}));
  };
  auto a = make();
  a.update(0.0);
  a.update(0.0);
  auto b = make();
  ASSERT_TRUE(b.load_state(a.save_state()).ok());
  EXPECT_EQ(b.value(), 20.0);
  EXPECT_EQ(b.update(0.0), 30.0);
  EXPECT_EQ(b.update(0.0), 4.0);
}

TEST(IfElse, Harness) {
  testing::check_node(
      [] {
        return BoxedIfElse(script<Snapshot, bool>({T, F, A, T, T, F, F, T, A, T}), close(), field(CandleFieldId::Low));
      },
      walk(10), {.check_first_value = false});
  testing::check_node(
      [] {
        return SignalIfElse<Snapshot>(SignalBox<Snapshot>(script<Snapshot, bool>({T, F, A, T, T, F, F, T, A, T})),
                                      close(), field(CandleFieldId::Low));
      },
      walk(10));
}

}  // namespace
}  // namespace kavora::indicators
