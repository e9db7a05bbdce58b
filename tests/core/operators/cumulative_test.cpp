// Running sums, maxima and minima.
#include <gtest/gtest.h>

#include "runtime/state.hpp"
#include "indicators/operators/cumulative.hpp"
#include "node_harness.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::ops;

// The length is read before script is moved into the source, since the moved-from vector no longer
// has to hold its elements. Script ignores the number it is fed, so the 0 only marks the passing
// of a bar, and one update per entry plays the whole script.
template <class Op>
std::vector<std::optional<double>> running(Values script) {
  const std::size_t n = script.size();
  Cumulative<Script, Op> c{Script(std::move(script))};
  std::vector<std::optional<double>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(c.update(0));
  return out;
}

// A gap yields nothing but leaves the aggregate alone: 1, none, 2 sums to 1, none, 3. Equal
// extremes take the newer sample, which only shows with signed zeros, where 0.0 then -0.0 ends as
// -0.0.
TEST(Cumulative, WorkedSequences) {
  EXPECT_SAME_SEQ(running<AddOp>({1, none, 2}), Values({1.0, none, 3.0}));
  EXPECT_SAME_SEQ(running<AddOp>({-0.0}), Values({0.0}));
  EXPECT_SAME_SEQ(running<AddOp>({1, kNaN, 2}), Values({1.0, kNaN, kNaN}));
  EXPECT_SAME_SEQ(running<AddOp>({1, 2, none, 3}), Values({1.0, 3.0, none, 6.0}));
  // 1e308 + 1e308 overflows to infinity, and adding -inf to that gives NaN. Non-finite totals are
  // passed on as values, not turned into gaps.
  EXPECT_SAME_SEQ(running<AddOp>({1e308, 1e308, -kInf}), Values({1e308, kInf, kNaN}));
  EXPECT_SAME_SEQ(running<MaxOp>({3, 1, 4}), Values({3.0, 3.0, 4.0}));
  EXPECT_SAME_SEQ(running<MinOp>({3, 1, 4}), Values({3.0, 1.0, 1.0}));
  // For a sum NaN is permanent, but for an extreme it lasts one bar: NaN replaces the held 1, and
  // the next sample replaces NaN. The result is 0.5, because the earlier 1 is forgotten.
  EXPECT_SAME_SEQ(running<MaxOp>({1, kNaN, 0.5}), Values({1.0, kNaN, 0.5}));
  EXPECT_SAME_SEQ(running<MinOp>({1, kNaN, 2}), Values({1.0, kNaN, 2.0}));
  EXPECT_SAME_SEQ(running<MaxOp>({5, kNaN, 3}), Values({5.0, kNaN, 3.0}));
  EXPECT_SAME_SEQ(running<MinOp>({5, 7, 2}), Values({5.0, 5.0, 2.0}));
  EXPECT_SAME_SEQ(running<MaxOp>({0.0, -0.0}), Values({0.0, -0.0}));
  EXPECT_SAME_SEQ(running<MinOp>({-0.0, 0.0}), Values({-0.0, 0.0}));
  EXPECT_SAME_SEQ(running<MaxOp>({none, none, 7, 2}), Values({none, none, 7.0, 7.0}));
}

// The result of update and the held value differ on a gap. The third bar returns nothing, yet
// value() still gives 1.0 and the node stays ready, so the fourth bar adds 2 and reaches 3.0.
// Before the first sample both are absent.
TEST(Cumulative, ValueSurvivesABarWithoutASample) {
  Cumulative<Script, AddOp> c{Script({none, 1, none, 2})};
  EXPECT_EQ(c.update(0), none);
  EXPECT_FALSE(c.is_ready());
  EXPECT_EQ(c.value(), none);
  EXPECT_EQ(c.update(0), 1.0);
  EXPECT_EQ(c.update(0), none);
  EXPECT_EQ(c.value(), 1.0);
  EXPECT_TRUE(c.is_ready());
  EXPECT_EQ(c.update(0), 3.0);
  c.reset();
  EXPECT_FALSE(c.is_ready());
  EXPECT_EQ(c.value(), none);
  // Reset must reach the source as well, otherwise the script would go on from its fifth entry.
  EXPECT_EQ(c.source().bars(), 0u);
}

TEST(Cumulative, FlatBatchAndSlots) {
  auto chain = runtime::erase(Cumulative<Script, AddOp>(Script({2, none, 3, 4, 5})));
  const std::vector<double> in(5, 0.0);
  // The output span is shorter than the input, and the batch stops at the shorter one. Three bars
  // are consumed: 2, a gap written as NaN, then 2 + 3 = 5.
  std::vector<double> out(3);
  chain.update_slice_flat(std::span<const double>(in), std::span<double>(out));
  EXPECT_EQ(out[0], 2.0);
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_EQ(out[2], 5.0);
  EXPECT_EQ(chain.value(), 5.0);
  // The second batch picks up at the fourth script entry with the total still 5, giving 5 + 4 = 9
  // and 9 + 5 = 14.
  std::vector<std::optional<double>> rest(2);
  chain.update_slice(std::span<const double>(in.data(), 2), std::span<std::optional<double>>(rest));
  EXPECT_SAME_SEQ(rest, Values({9.0, 14.0}));
}

// The node adds no warm-up of its own, but reports at least one bar even over a source that claims
// zero. Stable bars are warm-up plus unstable, 7 + 2 = 9, and the sum saturates at kCountMax
// instead of wrapping.
TEST(Cumulative, Accounting) {
  Cumulative<RealChain<double>, AddOp> zero(real<double>({.warm = 0}));
  EXPECT_EQ(zero.warm_up_bars(), 1u);
  EXPECT_EQ(zero.stable_bars(), 1u);
  Cumulative<RealChain<double>, AddOp> seven(real<double>({.warm = 7, .unstable = 2}));
  EXPECT_EQ(seven.warm_up_bars(), 7u);
  EXPECT_EQ(seven.stable_bars(), 9u);
  Cumulative<RealChain<double>, MaxOp> big(real<double>({.warm = 1, .unstable = kCountMax}));
  EXPECT_EQ(big.stable_bars(), kCountMax);
  Cumulative<Identity<double>, MaxOp> leaf{Identity<double>{}};
  EXPECT_EQ(leaf.warm_up_bars(), 1u);
  EXPECT_EQ(leaf.unstable_bars(), 0u);
  EXPECT_EQ(leaf.stable_bars(), 1u);
}

TEST(Cumulative, State) {
  // Save after 1, 2 and resume: the next 3 gives 6.
  Cumulative<RealChain<double>, AddOp> a(real<double>());
  a.update(1.0);
  a.update(2.0);
  EXPECT_EQ(json::compact(a.save_state()), R"({"source":{"bars":2},"value":3.0})");
  Cumulative<RealChain<double>, AddOp> b(real<double>());
  ASSERT_TRUE(b.load_state(a.save_state()).ok());
  EXPECT_EQ(b.value(), 3.0);
  EXPECT_EQ(b.update(3.0), 6.0);

  // An infinite total saves null and loads back empty.
  Cumulative<Identity<double>, AddOp> inf{Identity<double>{}};
  inf.update(kInf);
  // JSON has no infinity, so sealing writes null in place of the value and records "inf" under
  // non_finite.
  EXPECT_EQ(json::compact(::kavora::runtime::state::sealed(inf.save_state())),
            R"({"non_finite":{"value":"inf"},"source":null,"value":null})");
  Cumulative<Identity<double>, AddOp> back{Identity<double>{}};
  ASSERT_TRUE(back.load_state(::kavora::runtime::state::sealed(inf.save_state())).ok());
  EXPECT_FALSE(back.is_ready());
  // With no total restored, the next sample starts a new sum, so the result is 4.0 and not
  // infinity.
  EXPECT_EQ(back.update(4.0), 4.0);

  // An integer value loads as a float; {} loads the source from null.
  Cumulative<Identity<double>, MinOp> five{Identity<double>{}};
  ASSERT_TRUE(five.load_state(*json::parse(R"({"source": null, "value": 5})")).ok());
  EXPECT_EQ(five.value(), 5.0);
  // Loading replaces what the node held: a missing value clears the 5.0 from the previous load.
  ASSERT_TRUE(five.load_state(Json::object()).ok());
  EXPECT_EQ(five.value(), none);

  struct Case {
    const char* state;
    const char* message;
  };
  // Anything but an object is refused before its fields are read. The third row has a usable value
  // but no source, and the message names the source: this chain's counter needs an object, while
  // the Identity leaf above accepts null.
  const Case cases[] = {
      {"[]", "expected a state object, got []"},
      {"7", "expected a state object, got 7"},
      {R"({"value": 1})", "field `source` > expected a state object, got null"},
      {R"({"source": {"bars": 1}, "value": true})", "field `value`: invalid type: boolean `true`, expected f64"},
      {R"({"source": {"bars": 1}, "value": "x"})", "field `value`: invalid type: string \"x\", expected f64"},
  };
  for (const auto& c : cases) {
    // Each case gets a new node, because a failed load can leave part of the state changed.
    Cumulative<RealChain<double>, AddOp> m(real<double>());
    auto st = m.load_state(*json::parse(c.state));
    ASSERT_FALSE(st.ok()) << c.state;
    EXPECT_EQ(st.error(), c.message);
  }
  // A failing value leaves the loaded source and the previous aggregate.
  Cumulative<RealChain<double>, AddOp> m(real<double>());
  m.update(2.0);
  // The source is loaded before the value is checked, so the bar count moves from 1 to 9 while the
  // total stays 2.0. A caller must not treat a failed load as having changed nothing.
  ASSERT_FALSE(m.load_state(*json::parse(R"({"source": {"bars": 9}, "value": true})")).ok());
  EXPECT_EQ(m.save_state()["source"]["bars"], 9);
  EXPECT_EQ(m.value(), 2.0);
}

template <class I>
class CumulativeHarness : public ::testing::Test {};
using Roots = ::testing::Types<Snapshot, Atom, Candle, double>;
TYPED_TEST_SUITE(CumulativeHarness, Roots);

TYPED_TEST(CumulativeHarness, EveryOp) {
  using I = TypeParam;
  const auto in = inputs<I>({3, 1, std::nullopt, 4, -0.0, 0.0, 1, 5, std::nullopt, -9, 2, 6});
  // After a gap value() keeps the aggregate while update returns nothing, so the harness must not
  // expect the two to agree.
  const kavora::testing::HarnessOptions opts{.value_is_last_output = false};
  kavora::testing::check_node([] { return Cumulative<RealChain<I>, AddOp>(real<I>({.warm = 2})); }, in, opts);
  kavora::testing::check_node([] { return Cumulative<RealChain<I>, MaxOp>(real<I>({.warm = 2})); }, in, opts);
  kavora::testing::check_node([] { return Cumulative<RealChain<I>, MinOp>(real<I>({.warm = 2})); }, in, opts);
}

TEST(CumulativeHarnessLeaf, PassThrough) {
  // Every bar carries a number, so value() matches the last output and the default options hold.
  // The two 1e300 entries bring the sum to about 2e300, still finite.
  const std::vector<double> in = {3, 1, 4, -0.0, 0.0, 1, 5, -9, 2, 6, 1e300, 1e300};
  kavora::testing::check_node([] { return Cumulative<Identity<double>, AddOp>(Identity<double>{}); }, in);
  kavora::testing::check_node([] { return Cumulative<Identity<double>, MaxOp>(Identity<double>{}); }, in);
  kavora::testing::check_node([] { return Cumulative<Identity<double>, MinOp>(Identity<double>{}); }, in);
}

TEST(CumulativeHarnessLeaf, CandleFields) {
  // cum_max of the bare close: warm-up 1, unstable 0, stable 1, source saved as null.
  Cumulative<BarField<BarClose>, MaxOp> c{BarField<BarClose>{}};
  EXPECT_EQ(c.warm_up_bars(), 1u);
  EXPECT_EQ(c.unstable_bars(), 0u);
  EXPECT_EQ(c.stable_bars(), 1u);
  // The fourth member of Candle is the close, so 4 is the sample the maximum takes.
  c.update(Candle{0, 0, 0, 4, 0});
  EXPECT_EQ(json::compact(c.save_state()), R"({"source":null,"value":4.0})");

  // A NaN running value would not survive a save; that case has its own test.
  const auto in = field_candles(false);
  kavora::testing::check_node([] { return Cumulative<BarField<BarClose>, AddOp>(BarField<BarClose>{}); }, in);
  kavora::testing::check_node([] { return Cumulative<BarField<BarLow>, MinOp>(BarField<BarLow>{}); }, in);
  kavora::testing::check_node([] { return Cumulative<BarField<BarTypical>, MaxOp>(BarField<BarTypical>{}); }, in);
  kavora::testing::check_node([] { return Cumulative<BarField<BarVolume>, AddOp>(BarField<BarVolume>{}); }, in);
}

}  // namespace
}  // namespace kavora::indicators
