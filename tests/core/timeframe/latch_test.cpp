// The value latch over real and signal children.
#include <gtest/gtest.h>

#include "runtime/state.hpp"
#include "indicators/timeframe/latch.hpp"
#include "node_harness.hpp"
#include "control/fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::control;
using RealScript = Latch<Script<double, double>>;

TEST(Latch, HoldsTheLastValue) {
  RealScript n(Script<double, double>({std::nullopt, std::nullopt, 5.0, std::nullopt, 7.0, std::nullopt}));
  std::vector<OptD> out;
  std::vector<bool> ready;
  for (int i = 0; i < 6; ++i) {
    out.push_back(n.update(0.0));
    ready.push_back(n.is_ready());
  }
  EXPECT_EQ(out, (std::vector<OptD>{std::nullopt, std::nullopt, 5.0, 5.0, 7.0, 7.0}));
  EXPECT_EQ(ready, (std::vector<bool>{false, false, true, true, true, true}));
  n.reset();
  EXPECT_FALSE(n.is_ready());
  EXPECT_EQ(n.update(0.0), std::nullopt);
}

TEST(Latch, HoldsNaNAndSavesItAsNull) {
  RealScript n(Script<double, double>({kNaN, std::nullopt}));
  n.update(0.0);
  // A NaN counts as a value, unlike nullopt, so the latch returns it on the bar where the child
  // yields nothing.
  const OptD held = n.update(0.0);
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::isnan(*held));
  // JSON has no NaN, so the value is written as null and non_finite names what it was.
  EXPECT_EQ(json::compact(::kavora::runtime::state::sealed(n.save_state())),
            R"({"inner":{"bars":2},"non_finite":{"value":"NaN"},"value":null})");
  RealScript m(Script<double, double>({kNaN, std::nullopt}));
  ASSERT_TRUE(m.load_state(::kavora::runtime::state::sealed(n.save_state())).ok());
  // The latch that loads this state is not ready, although n held a NaN when it was saved.
  EXPECT_FALSE(m.is_ready());
}

TEST(Latch, Accounting) {
  // A child that reports no warm-up still makes the latch report one bar.
  EXPECT_EQ(RealScript(Script<double, double>({}, {0, 0})).warm_up_bars(), 1u);
  RealScript n(Script<double, double>({}, {20, 6}));
  EXPECT_EQ(n.warm_up_bars(), 20u);
  EXPECT_EQ(n.unstable_bars(), 6u);
  EXPECT_EQ(n.stable_bars(), 26u);
}

TEST(Latch, SignalPassesThrough) {
  SignalLatch<double> n(SignalBox<double>(script<double, bool>({T, A, F})));
  EXPECT_EQ(n.update(0.0), T);
  // The second bar gives F rather than the T before it, so T is not held over A the way the real
  // latch holds 5.0 over a gap.
  EXPECT_EQ(n.update(0.0), F);
  EXPECT_EQ(n.update(0.0), F);
  EXPECT_TRUE(n.is_ready());
  // The box carries its chain's state.
  EXPECT_EQ(json::compact(n.save_state()), R"({"inner":{"bars":3},"value":false})");
  SignalLatch<double> m(SignalBox<double>(script<double, bool>({T, A, F})));
  // A null inner state is accepted for the boxed signal, while the real latch in StateErrors
  // refuses one that is absent.
  ASSERT_TRUE(m.load_state(Json{{"inner", nullptr}, {"value", false}}).ok());
  EXPECT_EQ(m.value(), F);
  EXPECT_EQ(load_error(m.load_state(Json{{"value", 1.0}})),
            "field `value`: invalid type: floating point `1.0`, expected a boolean");
}

TEST(Latch, StateErrors) {
  RealScript n(Script<double, double>({}));
  EXPECT_EQ(load_error(n.load_state(Json::array())), "expected a state object, got []");
  EXPECT_EQ(load_error(n.load_state(Json{{"inner", {{"bars", 2}}}, {"value", "x"}})),
            "field `value`: invalid type: string \"x\", expected f64");
  // The inner state is loaded before the value is read, so a load that fails on the value has
  // already moved the child to bar 2.
  EXPECT_EQ(n.inner().bars(), 2u);
  EXPECT_EQ(load_error(n.load_state(Json{{"value", 1}})), "field `inner` > expected a state object, got null");
  ASSERT_TRUE(n.load_state(Json{{"inner", {{"bars", 2}}}, {"value", 4}}).ok());
  EXPECT_EQ(n.value(), 4.0);
}

TEST(Latch, Harness) {
  // The zeros only drive the script, one per scripted value. The values cover a leading gap, a gap
  // of two bars and a NaN that replaces a held 1.0.
  const std::vector<OptD> s = {std::nullopt, 1.0, std::nullopt, std::nullopt, kNaN, 3.0, std::nullopt, 4.0};
  testing::check_node([&] { return RealLatch<double>(script<double, double>(s)); }, zeros(s.size()),
                      {.check_first_value = false});
  testing::check_node(
      [] {
        return SignalLatch<double>(SignalBox<double>(script<double, bool>({T, A, F, T})));
      },
      zeros(4));
  testing::check_node([] { return RealLatch<Snapshot>(close()); }, walk(20, 4));
}

}  // namespace
}  // namespace kavora::indicators
