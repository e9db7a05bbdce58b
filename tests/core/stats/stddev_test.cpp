/*
 * Checks the rolling standard deviation and z-score, both fed by one source and built on a window
 * with a running sum. The deviation divides by the window's length, and the z-score measures the
 * newest value from the window's mean in those units. Worked values, gaps and NaN come first, then
 * accounting, construction, the state document and resuming at each possible cut. The window is a
 * ring whose slot order affects rounding, so its phase is part of the state. Loading goes through
 * source, window and value in that order and does not undo earlier steps on an error.
 */
#include "runtime/state.hpp"
#include "indicators/stats/stddev.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "indicators/leaves/constant.hpp"
#include "node_harness.hpp"

namespace kavora::stats_test {
namespace {

using indicators::StdDev;
using indicators::ZScore;

template <class In>
class StdDevRoots : public ::testing::Test {};
TYPED_TEST_SUITE(StdDevRoots, RealRoots);

TYPED_TEST(StdDevRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto plain = walk_bars<In>(60);
  const auto gappy = walk_bars<In>(60, 5);
  // A gap every fifth bar moves the first output of period 20 from bar 20 to bar 24, so the gappy
  // runs leave out the first-value check.
  for (Count period : {1, 3, 20}) {
    testing::check_node([&] { return StdDev<In>(real_source<In>(), period); }, plain);
    testing::check_node([&] { return ZScore<In>(real_source<In>(), period); }, plain);
    testing::check_node([&] { return StdDev<In>(real_source<In>(), period); }, gappy, {.check_first_value = false});
    testing::check_node([&] { return ZScore<In>(real_source<In>(), period); }, gappy, {.check_first_value = false});
  }
}

TEST(StdDev, HarnessOverTheBareIdentity) {
  // An identity leaf replaces the probe here, which checks the nodes over a child with different
  // state.
  const auto bars = walk_bars<double>(50);
  testing::check_node([] { return StdDev<double>(runtime::erase(indicators::Identity<double>()), 7); }, bars);
  testing::check_node([] { return ZScore<double>(runtime::erase(indicators::Identity<double>()), 7); }, bars);
}

TEST(StdDev, WorkedExamples) {
  struct Case {
    Count period;
    Outs in;
    Outs stddev;
    Outs zscore;
  };
  // For 2, 4, 4, 4, 5, 5, 7, 9 the mean is 5 and the squared deviations sum to 32, so the
  // deviation is sqrt(32 / 8) = 2 and the z-score (9 - 5) / 2 = 2. Dividing by n - 1 would give
  // about 2.14 instead. In the case of 3, 2, 1 the newest value lies below the mean, so the
  // z-score is negative while the deviation is unchanged.
  const Case cases[] = {
      {3, {1, 2, 3}, {kNone, kNone, 0.816496580927726}, {kNone, kNone, 1.224744871391589}},
      {3, {3, 2, 1}, {kNone, kNone, 0.816496580927726}, {kNone, kNone, -1.224744871391589}},
      {8,
       {2, 4, 4, 4, 5, 5, 7, 9},
       {kNone, kNone, kNone, kNone, kNone, kNone, kNone, 2.0},
       {kNone, kNone, kNone, kNone, kNone, kNone, kNone, 2.0}},
      {5,
       {1, 2, 3, 4, 5},
       {kNone, kNone, kNone, kNone, 1.4142135623730951},
       {kNone, kNone, kNone, kNone, 1.414213562373095}},
      {4,
       {1, 2, 3, 4, 5, 6},
       {kNone, kNone, kNone, 1.118033988749895, 1.118033988749895, 1.118033988749895},
       {kNone, kNone, kNone, 1.3416407864998738, 1.3416407864998738, 1.3416407864998738}},
      // Equal values: 0, not NaN, when sum / n gives the value back; 0.1
      // leaves a rounding residue that the z-score floors.
      {3, {4, 4, 4}, {kNone, kNone, 0.0}, {kNone, kNone, 0.0}},
      {3, {0.1, 0.1, 0.1}, {kNone, kNone, 1.3877787807814457e-17}, {kNone, kNone, 0.0}},
      {1, {5, -2, 1e300}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
      // The z-score floor is relative to the window's mean: a tiny spread is
      // a real one at any scale, one of a unit in the last place is none.
      {2, {0, 2.1e-6}, {kNone, 1.05e-6}, {kNone, 1.0}},
      {2, {0, 1.9e-6}, {kNone, 9.5e-7}, {kNone, 1.0}},
      {2, {1.9e6, 1.9e6 + 2.0}, {kNone, 1.0}, {kNone, 1.0}},
      {2, {0.3, 0.1 + 0.2}, {kNone, 3.9252311467094379e-17}, {kNone, 0.0}},
      // Bars without a value neither enter nor age the window.
      {3,
       {1, kNone, 2, 4, kNone, 10},
       {kNone, kNone, kNone, 1.247219128924647, kNone, 3.39934634239519},
       {kNone, kNone, kNone, 1.3363062095621219, kNone, 1.3728129459672882}},
  };
  for (const auto& c : cases) {
    StdDev<Atom> sd(real_source<Atom>(), c.period);
    ZScore<Atom> z(real_source<Atom>(), c.period);
    // Both nodes read the same bars through their own probes, so the two expected columns belong
    // to identical windows.
    const auto bars = real_bars<Atom>(c.in);
    EXPECT_TRUE(same_outs(feed(sd, bars), c.stddev)) << "stddev, period " << c.period;
    EXPECT_TRUE(same_outs(feed(z, bars), c.zscore)) << "zscore, period " << c.period;
  }
}

TEST(StdDev, ABarWithoutAValueIsNotReady) {
  StdDev<Snapshot> sd(real_source<Snapshot>(), 2);
  const auto bars = real_bars<Snapshot>({1, 2, kNone, 3});
  sd.update(bars[0]);
  EXPECT_TRUE(sd.update(bars[1]).has_value());
  EXPECT_TRUE(sd.is_ready());
  // Readiness follows the latest bar, not the fill of the window: a bar without a value clears the
  // output although the window still holds 1 and 2. The next value, 3, makes the window 2, 3 and
  // gives 0.5 at once, with no new warm-up.
  EXPECT_FALSE(sd.update(bars[2]).has_value());
  EXPECT_FALSE(sd.is_ready());
  EXPECT_EQ(sd.update(bars[3]), 0.5);
}

TEST(StdDev, ANonFiniteValueStaysInTheRunningSumUntilReset) {
  for (double bad : {kNaN, kInf, -kInf}) {
    StdDev<double> sd(real_source<double>(), 2);
    ZScore<double> z(real_source<double>(), 2);
    const auto bars = real_bars<double>({1, bad, 2, 3, 4, 5});
    const auto a = feed(sd, bars);
    const auto b = feed(z, bars);
    // The bad value is in the window at indices 1 and 2. From index 3 on the window is finite, but
    // the sum went through NaN or inf - inf and cannot recover without a reset.
    for (std::size_t i = 1; i < bars.size(); ++i) {
      EXPECT_TRUE(is_nan(a[i])) << bad << " bar " << i;
      EXPECT_TRUE(is_nan(b[i])) << bad << " bar " << i;
    }
    sd.reset();
    EXPECT_TRUE(same_outs(feed(sd, real_bars<double>({1, 2})), {kNone, 0.5}));
  }
}

TEST(StdDev, AStateSavedWithANaNSumLoadsAndStaysNaN) {
  StdDev<double> sd(real_source<double>(), 2);
  // The last update leaves the window at NaN, 2, so the NaN sits in the window, the sum and the
  // value at the moment of saving.
  feed(sd, real_bars<double>({1, kNaN, 2}));
  const Json saved = ::kavora::runtime::state::sealed(sd.save_state());
  EXPECT_TRUE(saved["value"].is_null());
  EXPECT_TRUE(saved["stats"]["sum"].is_null());
  EXPECT_EQ(json::compact(saved["stats"]["window"]), "[null,2.0]");
  StdDev<double> back(real_source<double>(), 2);
  ASSERT_TRUE(back.load_state(saved).ok());
  // This update pushes the saved NaN out and leaves 2 and 3. The result is still NaN because the
  // null sum was read back as NaN and not as 0.
  EXPECT_TRUE(is_nan(back.update(3.0)));
}

TEST(StdDev, Accounting) {
  struct Case {
    Count w, u, period;
    Accounting want;
  };
  // The warm-up is max(w, 1) + period - 1, the unstable count passes through, and the stable count
  // is their sum. For {5, 7, 3} that is 5 + 2 = 7, then 7 + 7 = 14. The last case would overflow
  // and is held at kCountMax.
  const Case cases[] = {
      {0, 0, 20, {20, 0, 20}},
      {1, 0, 20, {20, 0, 20}},
      {14, 0, 30, {43, 0, 43}},
      {5, 7, 3, {7, 7, 14}},
      {1, kCountMax, 3, {3, kCountMax, kCountMax}},
  };
  for (const auto& c : cases) {
    // The source's own stable count is not consulted.
    EXPECT_EQ(accounting_of(StdDev<Atom>(real_source<Atom>(c.w, c.u, 999), c.period)), c.want) << c.w;
    EXPECT_EQ(accounting_of(ZScore<Atom>(real_source<Atom>(c.w, c.u, 999), c.period)), c.want) << c.w;
  }
  EXPECT_EQ(accounting_of(StdDev<double>(runtime::erase(indicators::Identity<double>()), 20)), (Accounting{20, 0, 20}));
}

TEST(StdDev, ConstructionChecks) {
  EXPECT_EQ(indicators::stddev_check(0).error(), "window period must be greater than zero");
  EXPECT_TRUE(indicators::stddev_check(1).ok());
  // A bad period can surface in three ways: the check returns an error, the constructor throws
  // Stop, and create returns a failed result.
  try {
    StdDev<double> sd(real_source<double>(), 0);
    FAIL() << "period 0 constructed";
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), "window period must be greater than zero");
  }
  // A window that could never be held is refused before anything is allocated.
  const auto huge = indicators::stddev_check(Count{1} << 62);
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().find("is too large"), std::string::npos) << huge.error();
  EXPECT_THROW(ZScore<double>(real_source<double>(), Count{1} << 62), Stop);
  EXPECT_FALSE(ZScore<double>::create(real_source<double>(), 0).ok());
}

TEST(StdDev, StateDocument) {
  StdDev<Atom> sd(real_source<Atom>(), 3);
  // Three values fill the ring exactly, so the oldest is in slot 0 and the document leaves "head"
  // out.
  feed(sd, real_bars<Atom>({1, 2, 3}));
  EXPECT_EQ(json::compact(sd.save_state()),
            "{\"source\":{\"seen\":3},\"stats\":{\"period\":3,\"sum\":6.0,\"window\":[1.0,2.0,3.0]},"
            "\"value\":0.816496580927726}");
  // Two more values move the oldest sample to slot 2.
  feed(sd, real_bars<Atom>({4, 5}));
  // The value 4 overwrote slot 0 and 5 overwrote slot 1, which leaves the oldest sample, 3, in
  // slot 2. The saved list still runs oldest first, so "head" is needed to put the samples back in
  // their slots.
  EXPECT_EQ(sd.save_state()["stats"]["head"], 2);
  EXPECT_EQ(json::compact(sd.save_state()["stats"]["window"]), "[3.0,4.0,5.0]");
}

TEST(StdDev, ARestoredWindowSumsItsSquaresInTheSavedSlotOrder) {
  // Values whose squared deviations round differently when added in another
  // order: the resumed node must still match bit for bit.
  const Outs xs = {0.1, 1e8, 0.3, 7.7, 1e-3, 12345.678, 0.2, 3.3, 9.9, 1e7, 0.7, 5.5, 2.2, 8.8, 4.4, 6.6};
  const auto bars = real_bars<double>(xs);
  // The node "whole" runs without a break, while "second" takes over from "first" at the cut. The
  // range includes 0, where a fresh state is loaded, and the full length, where just the load is
  // checked. Cuts in between cover partly filled windows and each phase of the ring.
  for (std::size_t cut = 0; cut <= bars.size(); ++cut) {
    ZScore<double> whole(real_source<double>(), 5);
    ZScore<double> first(real_source<double>(), 5);
    for (std::size_t i = 0; i < cut; ++i) {
      whole.update(bars[i]);
      first.update(bars[i]);
    }
    ZScore<double> second(real_source<double>(), 5);
    ASSERT_TRUE(second.load_state(first.save_state()).ok());
    for (std::size_t i = cut; i < bars.size(); ++i) ASSERT_TRUE(same(whole.update(bars[i]), second.update(bars[i])));
  }
  // A state without "head" loads as a window starting at slot 0; one outside
  // the window is refused.
  StdDev<double> sd(real_source<double>(), 3);
  // Slots run from 0 to 2 for a period of 3, so a head of 3 is the first one out of range.
  const char* doc = R"({"source":{"seen":3},"stats":{"period":3,"window":[1,2,3],"sum":6,"head":3}})";
  EXPECT_EQ(sd.load_state(js(doc)).error(), "field `stats`: window head 3 lies outside its period of 3");
  ASSERT_TRUE(sd.load_state(js(R"({"source":{"seen":3},"stats":{"period":3,"window":[1,2,3],"sum":6}})")).ok());
  // The value 4 replaces the oldest sample, 1, and the window 2, 3, 4 has the deviation sqrt(2/3).
  EXPECT_EQ(sd.update(4.0), 0.816496580927726);
}

TEST(StdDev, LoadErrorsAndPartialRestore) {
  // The window need not be full to be refused: three values saved under period 30 do not fit a
  // node of period 20.
  StdDev<Atom> saved30(real_source<Atom>(), 30);
  feed(saved30, real_bars<Atom>({1, 2, 3}));

  StdDev<Atom> sd(real_source<Atom>(), 20);
  EXPECT_EQ(sd.load_state(js("[1,2]")).error(), "expected a state object, got [1,2]");
  // The window refuses another period; the source is restored by then.
  auto st = sd.load_state(saved30.save_state());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "field `stats`: " + period_mismatch(30, 20));
  EXPECT_EQ(sd.save_state()["source"]["seen"], 3);
  // With a usable source but no "stats", the error names the window. With no source, the next
  // document fails on the source even though its window is valid, which shows the order of
  // loading.
  EXPECT_EQ(sd.load_state(js("{\"source\":{\"seen\":0}}")).error().rfind("field `stats`: ", 0), 0u);
  EXPECT_EQ(sd.load_state(js("{\"stats\":{\"period\":20,\"window\":[],\"sum\":0}}")).error(),
            "field `source` > expected a state object, got null");

  // The text stops before the value so that each check can add its own ending. The window holds
  // one of 20 samples.
  const char* base = R"({"source":{"seen":1},"stats":{"period":20,"window":[2.0],"sum":2.0},"value":)";
  auto bad = sd.load_state(js((std::string(base) + "true}").c_str()));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("field `value`: invalid type: boolean `true`", 0), 0u) << bad.error();
  // A saved value is taken over as it is, without a check that the window is full, and an integer
  // is read as a double.
  ASSERT_TRUE(sd.load_state(js((std::string(base) + "2}").c_str())).ok());
  EXPECT_EQ(sd.value(), 2.0);
  // A document without "value" clears the 2.0 left by the previous load, so the node is no longer
  // ready.
  ASSERT_TRUE(sd.load_state(js(R"({"source":{"seen":1},"stats":{"period":20,"window":[2.0],"sum":2.0}})")).ok());
  EXPECT_FALSE(sd.is_ready());
  EXPECT_EQ(sd.value(), std::nullopt);
}

}  // namespace
}  // namespace kavora::stats_test
