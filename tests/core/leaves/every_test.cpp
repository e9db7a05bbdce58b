// The periodic trigger.
#include <gtest/gtest.h>

#include "indicators/leaves/every.hpp"
#include "node_harness.hpp"
#include "control/fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::control;

std::vector<OptB> run(Every<Snapshot>& n, int bars) {
  std::vector<OptB> out;
  for (int i = 0; i < bars; ++i) out.push_back(n.update(no_candle()));
  return out;
}

TEST(Every, Pulses) {
  struct Case {
    Count period;
    std::vector<OptB> want;
  };
  const Case cases[] = {
      {3, {F, F, T, F, F, T}},
      {1, {T, T, T, T}},
      {0, {F, F, F, F}},
      {2, {F, T, F, T}},
  };
  for (const auto& c : cases) {
    Every<Snapshot> n(c.period);
    EXPECT_FALSE(n.is_ready());
    EXPECT_EQ(n.value(), A);
    EXPECT_EQ(run(n, static_cast<int>(c.want.size())), c.want) << "period " << c.period;
    EXPECT_TRUE(n.is_ready());
    EXPECT_EQ(n.warm_up_bars() + n.unstable_bars() + n.stable_bars(), 0u);
  }
}

TEST(Every, ResetCountsAgain) {
  Every<Snapshot> n(3);
  run(n, 4);
  n.reset();
  EXPECT_FALSE(n.is_ready());
  EXPECT_EQ(run(n, 3), (std::vector<OptB>{F, F, T}));
}

TEST(Every, StateResumesTheCount) {
  Every<Snapshot> n(3);
  run(n, 4);
  const Json saved = n.save_state();
  EXPECT_EQ(json::compact(saved), R"({"last":false,"period":3,"seen":4})");
  Every<Snapshot> m(3);
  ASSERT_TRUE(m.load_state(saved).ok());
  EXPECT_EQ(run(m, 2), (std::vector<OptB>{F, T}));

  // A null period skips the comparison.
  Every<Snapshot> p(3);
  ASSERT_TRUE(p.load_state(Json{{"period", nullptr}, {"seen", 2}, {"last", nullptr}}).ok());
  EXPECT_EQ(run(p, 1), (std::vector<OptB>{T}));
}

TEST(Every, StateErrors) {
  const std::string mismatch =
      " but this run is configured with 3 — resuming continues the same strategy, so the document must not have "
      "changed";
  Every<Snapshot> n(3);
  EXPECT_EQ(load_error(n.load_state(Json(5))), "expected a state object, got 5");
  EXPECT_EQ(load_error(n.load_state(Json{{"period", 5}, {"seen", 0}})),
            "field `period`: state was saved with 5" + mismatch);
  EXPECT_EQ(load_error(n.load_state(Json{{"period", 3.0}, {"seen", 0}})),
            "field `period`: state was saved with 3.0" + mismatch);
  EXPECT_EQ(load_error(n.load_state(Json{{"period", -3}, {"seen", 0}})),
            "field `period`: state was saved with -3" + mismatch);
  EXPECT_EQ(load_error(n.load_state(Json{{"period", 3}})), "field `seen`: invalid type: null, expected u64");
  EXPECT_EQ(load_error(n.load_state(Json{{"seen", -1}})), "field `seen`: invalid value: integer `-1`, expected u64");
  // `seen` is stored before `last` fails.
  EXPECT_EQ(load_error(n.load_state(Json{{"seen", 2}, {"last", 1}})),
            "field `last`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(run(n, 1), (std::vector<OptB>{T}));
}

TEST(Every, SeenSaturates) {
  Every<market::Atom> n(2);
  ASSERT_TRUE(n.load_state(Json{{"seen", kCountMax}}).ok());
  n.update(market::Atom{});
  EXPECT_EQ(n.seen(), kCountMax);
  EXPECT_EQ(n.value(), F);  // 2^64 - 1 is odd
}

TEST(Every, Harness) {
  // Zero warm-up bars, yet no value before the first update.
  for (Count p : {0, 1, 3, 7})
    testing::check_node([p] { return Every<Snapshot>(p); }, walk(20), {.check_first_value = false});
}

}  // namespace
}  // namespace kavora::indicators
