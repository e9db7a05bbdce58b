// Rolling maxima and minima: worked sequences, accounting, state and its
// load messages, sizes.
#include <gtest/gtest.h>

#include "indicators/operators/extreme.hpp"
#include "node_harness.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::ops;

// The length is taken before script is moved away. Each update(0) advances the script by one
// entry, and the 0 itself is ignored.
template <class Op>
std::vector<std::optional<double>> rolling(std::size_t period, Values script) {
  const std::size_t n = script.size();
  Extreme<Script, Op> e(Script(std::move(script)), period);
  std::vector<std::optional<double>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(e.update(0));
  return out;
}

// Outputs begin once the window holds a full period of samples. In the first row the windows are
// 5, 1, 3, then 1, 3, 2, then 3, 2, 0, giving 5, 3 and 3.
TEST(Extreme, WorkedSequences) {
  EXPECT_SAME_SEQ(rolling<MaxOp>(3, {5, 1, 3, 2, 0}), Values({none, none, 5.0, 3.0, 3.0}));
  EXPECT_SAME_SEQ(rolling<MaxOp>(1, {4, 7, 2}), Values({4.0, 7.0, 2.0}));
  EXPECT_SAME_SEQ(rolling<MaxOp>(2, {2, 2, 1}), Values({none, 2.0, 2.0}));
  EXPECT_SAME_SEQ(rolling<MaxOp>(2, {1, none, 3}), Values({none, none, 3.0}));
  // Comparisons with NaN are false, so NaN does not push out the 1 before it, nor is it pushed out
  // by the 5 after it. The front of the queue is 1, then NaN once 1 has expired, then 5 once NaN
  // has expired.
  EXPECT_SAME_SEQ(rolling<MaxOp>(3, {1, kNaN, 5, 2, 0}), Values({none, none, 1.0, kNaN, 5.0}));
  EXPECT_SAME_SEQ(rolling<MinOp>(3, {1, kNaN, 0, 2, 3}), Values({none, none, 1.0, kNaN, 0.0}));
  EXPECT_SAME_SEQ(rolling<MaxOp>(3, {1, 3, 2, 5, 4, 1, 0}), Values({none, none, 3.0, 5.0, 5.0, 5.0, 4.0}));
  EXPECT_SAME_SEQ(rolling<MinOp>(2, {4, 4, 5}), Values({none, 4.0, 4.0}));
  // Behind a NaN, a larger sample cannot displace the older entry in front of it.
  EXPECT_SAME_SEQ(rolling<MaxOp>(3, {2, kNaN, 9, 1}), Values({none, none, 2.0, kNaN}));
  // The 9 stays hidden for as long as an older entry is in front of the NaN, or the NaN itself is
  // in front.
  EXPECT_SAME_SEQ(rolling<MaxOp>(4, {2, kNaN, 9, 1, 0}), Values({none, none, none, 2.0, kNaN}));
}

// Only samples fill the window, so the gap on the second bar does not count and the third bar
// completes the pair 1, 3. A gap also clears the held value and readiness, though the window keeps
// its contents.
TEST(Extreme, AGapIsNotASample) {
  Extreme<Script, MaxOp> e(Script({1, none, 3, none, 2}), 2);
  EXPECT_EQ(e.update(0), none);
  EXPECT_EQ(e.update(0), none);
  EXPECT_FALSE(e.is_ready());
  EXPECT_EQ(e.update(0), 3.0);
  EXPECT_TRUE(e.is_ready());
  EXPECT_EQ(e.update(0), none);
  EXPECT_FALSE(e.is_ready());
  EXPECT_EQ(e.value(), none);
  EXPECT_EQ(e.update(0), 3.0);  // the window still spans the samples 3, 2
  // Five bars were fed but only 1, 3 and 2 were samples, and entry indices follow this sample
  // count.
  EXPECT_EQ(e.window().count(), 3u);
}

TEST(Extreme, FlatBatch) {
  auto chain = runtime::erase(Extreme<Script, MaxOp>(Script({1, 3, 2}), 2));
  const std::vector<double> in(3, 0.0);
  std::vector<double> out(3);
  chain.update_slice_flat(std::span<const double>(in), std::span<double>(out));
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[1], 3.0);
  EXPECT_EQ(out[2], 3.0);
}

// Warm-up is the source's, taken as at least 1, plus period - 1: a source warm-up of 3 with period
// 5 gives 3 + 4 = 7, and 0 gives 1 + 4 = 5. Unstable bars come straight from the source, so u is
// stable after 2 + 2 + 4 = 8.
TEST(Extreme, Accounting) {
  EXPECT_EQ((Extreme<RealChain<double>, MaxOp>(real<double>({.warm = 0}), 5).warm_up_bars()), 5u);
  EXPECT_EQ((Extreme<RealChain<double>, MaxOp>(real<double>({.warm = 3}), 5).warm_up_bars()), 7u);
  EXPECT_EQ((Extreme<RealChain<double>, MinOp>(real<double>({.warm = 5}), 3).warm_up_bars()), 7u);
  Extreme<RealChain<double>, MinOp> u(real<double>({.warm = 2, .unstable = 4}), 3);
  EXPECT_EQ(u.unstable_bars(), 4u);
  EXPECT_EQ(u.stable_bars(), 8u);
  EXPECT_EQ((Extreme<RealChain<double>, MinOp>(real<double>({.unstable = kCountMax}), 3).stable_bars()), kCountMax);
  Extreme<Identity<double>, MaxOp> leaf(Identity<double>{}, 5);
  EXPECT_EQ(leaf.warm_up_bars(), 5u);
  EXPECT_EQ(leaf.unstable_bars(), 0u);
  EXPECT_EQ(leaf.stable_bars(), 5u);
}

TEST(Extreme, ResetEmptiesTheWindow) {
  Extreme<Identity<double>, MaxOp> e(Identity<double>{}, 3);
  for (double x : {1.0, 2.0, 3.0, 4.0}) e.update(x);
  EXPECT_EQ(e.value(), 4.0);
  e.reset();
  EXPECT_FALSE(e.is_ready());
  // Had the old samples survived the reset, this bar would already give a result; it takes three
  // new ones, 9, 1, 1, to produce 9.
  EXPECT_EQ(e.update(9.0), none);
  EXPECT_EQ(e.update(1.0), none);
  EXPECT_EQ(e.update(1.0), 9.0);
}

TEST(Extreme, SavedFormAndResume) {
  Extreme<Identity<double>, MaxOp> a(Identity<double>{}, 3);
  for (double x : {5.0, 1.0, 3.0}) a.update(x);
  // The queue holds only entries that can still become the maximum. When 3 arrives it drops the
  // smaller, older 1, leaving 5 at index 0 and 3 at index 2, while count still records all three
  // samples.
  EXPECT_EQ(json::compact(a.save_state()),
            R"({"inner":{"count":3,"deque":[[0,5.0],[2,3.0]],"period":3},"source":null,"value":5.0})");
  Extreme<Identity<double>, MaxOp> b(Identity<double>{}, 3);
  ASSERT_TRUE(b.load_state(a.save_state()).ok());
  EXPECT_EQ(b.value(), 5.0);
  // This sample has index 3, so the window covers indices 1 to 3 and the 5 expires, leaving 3. The
  // original node is then fed the same samples to show that both continue alike.
  EXPECT_EQ(b.update(2.0), 3.0);
  EXPECT_EQ(b.update(0.0), 3.0);
  EXPECT_EQ(a.update(2.0), 3.0);
  EXPECT_EQ(a.update(0.0), 3.0);
}

TEST(Extreme, LoadMessages) {
  const char* const mismatch =
      "field `inner`: state was saved at period 3 but this run is configured with period 5 — resuming continues the "
      "same strategy, so the document must not have changed";
  struct Case {
    std::size_t period;
    const char* state;
    const char* message;
  };
  // A saved entry index must be below count and no lower than count - period. With count 2, index
  // 2 is too high; with count 5 and period 3 the oldest allowed index is 2, so 0 has expired.
  // Indices must strictly increase, so a repeated 1 is refused. A saved period of 0 has its own
  // message and is not reported as a mismatch with 3.
  const Case cases[] = {
      {3, "[1,2,3]", "expected a state object, got [1,2,3]"},
      {3, "4", "expected a state object, got 4"},
      {5, R"({"inner": {"period": 3, "deque": [[0, 5.0], [2, 3.0]], "count": 3}})", mismatch},
      {3, R"({"inner": {"period": 3, "deque": [[2, 1.0]], "count": 2}})",
       "field `inner`: window entry index 2 is not behind the sample count 2"},
      {3, R"({"inner": {"period": 3, "deque": [[0, 1.0]], "count": 5}})",
       "field `inner`: window entry index 0 fell out of the 3-sample window ending at 5"},
      {3, R"({"inner": {"period": 3, "deque": [[1, 1.0], [1, 2.0]], "count": 2}})",
       "field `inner`: window entries are not in increasing index order"},
      {3, R"({"inner": {"period": 0, "deque": [], "count": 0}})",
       "field `inner`: window period must be greater than zero"},
      {3, R"({"inner": {"period": 3, "deque": [], "count": 0}, "value": "x"})",
       "field `value`: invalid type: string \"x\", expected f64"},
  };
  for (const auto& c : cases) {
    Extreme<Identity<double>, MaxOp> e(Identity<double>{}, c.period);
    auto st = e.load_state(*json::parse(c.state));
    ASSERT_FALSE(st.ok()) << c.state;
    EXPECT_EQ(st.error(), c.message) << c.state;
  }
  // A missing window is the reader's message for null, after the source has loaded.
  Extreme<RealChain<double>, MaxOp> boxed(real<double>(), 3);
  auto st = boxed.load_state(*json::parse(R"({"source": {"bars": 6}})"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("field `inner`: ", 0), 0u) << st.error();
  // The source is restored before the window is read, so its count stays at 6 even though the load
  // failed.
  EXPECT_EQ(boxed.save_state()["source"]["bars"], 6);
  auto src = boxed.load_state(*json::parse(R"({"source": 1})"));
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error(), "field `source` > expected a state object, got 1");
  // A window restored before a failing value stays installed.
  Extreme<Identity<double>, MaxOp> w(Identity<double>{}, 2);
  // The window is valid but the value is an array, so the load fails after the window has been
  // replaced. The next sample is then the second of the period, and the maximum of 7 and 1 is 7.
  ASSERT_FALSE(
      w.load_state(*json::parse(R"({"inner": {"period": 2, "deque": [[0, 7.0]], "count": 1}, "value": []})")).ok());
  EXPECT_EQ(w.window().count(), 1u);
  EXPECT_EQ(w.update(1.0), 7.0);
}

TEST(Extreme, NaNSampleSurvivesASaveAndLoad) {
  // The window writes a NaN sample as null and reads null back as NaN.
  auto make = [] { return Extreme<Identity<double>, MaxOp>(Identity<double>{}, 3); };
  auto a = make();
  for (double x : {1.0, kNaN}) a.update(x);
  auto b = make();
  ASSERT_TRUE(b.load_state(*json::parse(json::compact(a.save_state()))).ok());
  // The outputs run 1, NaN, 5, 2. If the NaN entry were lost in the round trip, the second would
  // be 5.
  for (double x : {5.0, 2.0, 0.0, 0.0}) EXPECT_TRUE(same(a.update(x), b.update(x))) << x;
}

TEST(Extreme, PeriodsRefusedBeforeAnythingIsBuilt) {
  // The constructor has no status to return, so a bad period is reported by throwing Stop.
  // Reaching FAIL means the period was accepted.
  try {
    Extreme<RealChain<double>, MaxOp> e(real<double>(), 0);
    FAIL() << "period 0 was accepted";
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), "window period must be greater than zero");
  }
  // Even at eight bytes a sample, 2^40 needs 8 TiB, and for the two larger periods the byte count
  // itself no longer fits in 64 bits. All three must be refused with the same message, not with an
  // allocation error.
  for (std::size_t p : {std::size_t{1} << 40, std::size_t{1} << 62, SIZE_MAX}) {
    try {
      Extreme<Identity<double>, MinOp> e(Identity<double>{}, p);
      FAIL() << "period " << p << " was accepted";
    } catch (const Stop& s) {
      EXPECT_EQ(s.message(), fmt::format("window period {} is too large: its window would need more memory than this "
                                         "machine has",
                                         p));
    }
  }
}

template <class I>
class ExtremeHarness : public ::testing::Test {};
using Roots = ::testing::Types<Snapshot, Atom, Candle, double>;
TYPED_TEST_SUITE(ExtremeHarness, Roots);

TYPED_TEST(ExtremeHarness, BothOps) {
  using I = TypeParam;
  // Gaps, a NaN and repeated values are mixed in. The default harness options fit here because a
  // gap clears value() together with the output.
  const auto in = inputs<I>({5, 1, 3, 2, 0, 7, std::nullopt, 7, -1, kNaN, 4, 8, 2, std::nullopt, 1, 1, 0, 3});
  // Period 1 is the smallest legal window, where each sample expires as soon as the next arrives.
  for (std::size_t p : {1, 3, 4}) {
    kavora::testing::check_node([p] { return Extreme<RealChain<I>, MaxOp>(real<I>({.warm = 2}), p); }, in);
    kavora::testing::check_node([p] { return Extreme<RealChain<I>, MinOp>(real<I>({.warm = 2}), p); }, in);
  }
}

TEST(ExtremeHarnessLeaf, PassThrough) {
  const std::vector<double> in = {5, 1, 3, 2, 0, 7, 7, -1, 4, 8, 2, 1, 1, 0, 3};
  for (std::size_t p : {1, 2, 5}) {
    kavora::testing::check_node([p] { return Extreme<Identity<double>, MaxOp>(Identity<double>{}, p); }, in);
    kavora::testing::check_node([p] { return Extreme<Identity<double>, MinOp>(Identity<double>{}, p); }, in);
  }
}

TEST(ExtremeHarnessLeaf, CandleFields) {
  const auto in = field_candles();
  Extreme<BarField<BarHigh>, MaxOp> e(BarField<BarHigh>{}, 4);
  // The leaf needs one bar, so a period of 4 gives a warm-up of 1 + 3 = 4, and with no unstable
  // bars the stable count is the same.
  EXPECT_EQ(e.warm_up_bars(), 4u);
  EXPECT_EQ(e.stable_bars(), 4u);
  // field_candles() makes its fourth candle all NaN: at period 1 the NaN is the output itself,
  // while at period 3 it shares the window with numbers.
  for (std::size_t p : {1, 3}) {
    kavora::testing::check_node([p] { return Extreme<BarField<BarHigh>, MaxOp>(BarField<BarHigh>{}, p); }, in);
    kavora::testing::check_node([p] { return Extreme<BarField<BarLow>, MinOp>(BarField<BarLow>{}, p); }, in);
    kavora::testing::check_node([p] { return Extreme<BarField<BarClose>, MaxOp>(BarField<BarClose>{}, p); }, in);
    kavora::testing::check_node([p] { return Extreme<BarField<BarMedian>, MinOp>(BarField<BarMedian>{}, p); }, in);
  }
}

}  // namespace
}  // namespace kavora::indicators
