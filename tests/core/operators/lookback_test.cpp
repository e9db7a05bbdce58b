// Lag, difference, rate of change and ratio against the value `period` bars
// back: worked sequences, accounting, state and its load messages, sizes.
#include <gtest/gtest.h>

#include "runtime/state.hpp"
#include "indicators/operators/lookback.hpp"
#include "node_harness.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::ops;

// Runs one operator over a scripted child and returns one output per script entry. The script
// ignores its input, so the 0 fed on each bar has no effect on the result.
template <class Op>
std::vector<std::optional<double>> look(std::size_t period, Values script) {
  // Must be read before the script is moved into the child, because the moved-from vector no
  // longer has a reliable size.
  const std::size_t n = script.size();
  Lookback<Script, Op> l(Script(std::move(script)), period);
  std::vector<std::optional<double>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(l.update(0));
  return out;
}

TEST(Lookback, WorkedSequences) {
  EXPECT_SAME_SEQ(look<DiffOp>(1, {1, 2, 4}), Values({none, 1.0, 2.0}));
  // With period 2, bar 3 gives 4 - 1 = 3 and bar 4 gives 8 - 2 = 6.
  EXPECT_SAME_SEQ(look<DiffOp>(2, {1, 2, 4, 8}), Values({none, none, 3.0, 6.0}));
  EXPECT_SAME_SEQ(look<LagOp>(1, {10, 11, 12}), Values({none, 10.0, 11.0}));
  // A gap takes up a slot in the window like any other bar. Bar 3 is absent although 10 is
  // available two bars back, bar 4 returns 11, bar 5 looks back at the gap and is absent, and bar
  // 6 returns 13.
  EXPECT_SAME_SEQ(look<LagOp>(2, {10, 11, none, 13, 14, 15}), Values({none, none, none, 11.0, none, 13.0}));
  EXPECT_SAME_SEQ(look<RocOp>(1, {10, 11}), Values({none, 10.0}));
  EXPECT_SAME_SEQ(look<RocOp>(1, {7, 3}), Values({none, -57.142857142857146}));
  EXPECT_SAME_SEQ(look<RocOp>(1, {4, 5}), Values({none, 25.0}));
  // An old value of zero, of either sign, gives no output instead of a division by zero. Bar 3
  // divides by 5 and gives (-0.0 - 5) * 100 / 5 = -100.
  EXPECT_SAME_SEQ(look<RocOp>(1, {0.0, 5, -0.0, 5}), Values({none, none, -100.0, none}));
  // Non-finite numbers are values, not gaps, and go through the arithmetic: infinity over 5 stays
  // infinite, and on the last bar -infinity over infinity is NaN.
  EXPECT_SAME_SEQ(look<RocOp>(1, {kNaN, 5, kInf, 1}), Values({none, kNaN, kInf, kNaN}));
  EXPECT_SAME_SEQ(look<RatioOp>(1, {0, 5, 0}), Values({none, none, 0.0}));
  EXPECT_SAME_SEQ(look<RatioOp>(1, {2, 1, -0.0, 3}), Values({none, 0.5, -0.0, none}));
  // Only an exact zero counts as a missing divisor. The subnormal 1e-310 is divided by, and the
  // quotient is beyond the range of a double, so it becomes infinity.
  EXPECT_SAME_SEQ(look<RatioOp>(1, {1e-310, 1}), Values({none, kInf}));
  EXPECT_SAME_SEQ(look<DiffOp>(1, {kInf, kInf}), Values({none, kNaN}));
  // A gap at bar k leaves bars k and k + period without output.
  EXPECT_SAME_SEQ(look<DiffOp>(3, {1, 2, 3, none, 5, 6, 7, 8, 9}),
                  Values({none, none, none, none, 3.0, 3.0, none, 3.0, 3.0}));
}

TEST(Lookback, RocEvaluationOrderShowsInTheLastBit) {
  const double now = 3.0, old = 7.0;
  // Checks that the chosen pair really tells the two orders apart; without this the next assertion
  // could pass for either one.
  EXPECT_NE(((now - old) * 100.0) / old, (now - old) / old * 100.0);
  EXPECT_EQ(*RocOp::apply(now, old), ((now - old) * 100.0) / old);
}

TEST(Lookback, CandleCloseWithNaN) {
  Lookback<RealChain<Candle>, LagOp> l(real<Candle>(), 3);
  const auto in = inputs<Candle>({1, kNaN, 3, 4, 5, 6});
  // The NaN close at bar 2 comes out at bar 5 as a present NaN, unlike the first three bars, which
  // have no output at all.
  EXPECT_SAME_SEQ(feed(l, in), Values({none, none, none, 1.0, kNaN, 3.0}));
}

TEST(Lookback, Readiness) {
  Lookback<Script, DiffOp> l(Script({1, 2, 3, none, 5}), 1);
  l.update(0);
  EXPECT_FALSE(l.is_ready());
  l.update(0);
  EXPECT_TRUE(l.is_ready());
  l.update(0);
  l.update(0);
  // Readiness follows the latest output and is not latched: bar 4 of the script is a gap, so a
  // node that was ready stops being so.
  EXPECT_FALSE(l.is_ready());
  EXPECT_EQ(l.value(), none);
}

TEST(Lookback, Accounting) {
  // The warm-up is max(child warm-up, 1) + period. Child values of 0 and 1 therefore both give 1 +
  // 3 = 4, and 5 gives 8.
  EXPECT_EQ((Lookback<RealChain<double>, LagOp>(real<double>({.warm = 0}), 3).warm_up_bars()), 4u);
  EXPECT_EQ((Lookback<RealChain<double>, LagOp>(real<double>({.warm = 1}), 3).warm_up_bars()), 4u);
  EXPECT_EQ((Lookback<RealChain<double>, LagOp>(real<double>({.warm = 5}), 3).warm_up_bars()), 8u);
  Lookback<RealChain<double>, RocOp> u(real<double>({.warm = 2, .unstable = 3}), 2);
  EXPECT_EQ(u.unstable_bars(), 3u);
  // Warm-up 2 + 2 = 4 plus the 3 unstable bars passed on from the child. The next line has the
  // same sum stop at kCountMax.
  EXPECT_EQ(u.stable_bars(), 7u);
  EXPECT_EQ((Lookback<RealChain<double>, RocOp>(real<double>({.unstable = kCountMax}), 2).stable_bars()), kCountMax);
  Lookback<Identity<double>, RatioOp> leaf(Identity<double>{}, 4);
  EXPECT_EQ(leaf.warm_up_bars(), 5u);
  EXPECT_EQ(leaf.unstable_bars(), 0u);
  EXPECT_EQ(leaf.stable_bars(), 5u);
}

TEST(Lookback, ResetStartsFilling) {
  Lookback<Identity<double>, DiffOp> l(Identity<double>{}, 2);
  for (double x : {1.0, 2.0, 4.0}) l.update(x);
  EXPECT_EQ(l.value(), 3.0);
  l.reset();
  EXPECT_FALSE(l.is_ready());
  EXPECT_EQ(l.buffer().len(), 0u);
  // Before the reset the window held 2 and 4. Had they stayed, this update would return 10 - 2 =
  // 8; instead two bars refill the window and the third gives 30 - 10 = 20.
  EXPECT_EQ(l.update(10.0), none);
  EXPECT_EQ(l.update(20.0), none);
  EXPECT_EQ(l.update(30.0), 20.0);
}

TEST(Lookback, SavedFormAndResume) {
  auto make = [] { return Lookback<RealChain<double>, DiffOp>(real<double>(), 3); };
  const auto in = inputs<double>({1, 2, 4, 8, 16, 32});
  auto a = make();
  a.update(in[0]);
  a.update(in[1]);
  // The buffer is saved oldest first, and while it is filling it holds just the bars seen so far.
  EXPECT_EQ(json::compact(a.save_state()), R"({"buffer":[1.0,2.0],"period":3,"source":{"bars":2},"value":null})");
  auto b = make();
  ASSERT_TRUE(b.load_state(a.save_state()).ok());
  for (std::size_t i = 2; i < in.size(); ++i) EXPECT_TRUE(same(a.update(in[i]), b.update(in[i]))) << i;
  // The current bar is already in the window, and the entry it was compared with has left it: 28
  // is 32 - 4, and 4 is no longer listed. The next update will look back at 8.
  EXPECT_EQ(json::compact(a.save_state()), R"({"buffer":[8.0,16.0,32.0],"period":3,"source":{"bars":6},"value":28.0})");
}

TEST(Lookback, NonFiniteEntriesComeBackMissing) {
  auto make = [] { return Lookback<Identity<double>, LagOp>(Identity<double>{}, 2); };
  auto a = make();
  a.update(kNaN);
  a.update(kInf);
  EXPECT_EQ(
      json::compact(::kavora::runtime::state::sealed(a.save_state())),
      R"({"buffer":[null,null],"non_finite":{"buffer/0":"NaN","buffer/1":"inf"},"period":2,"source":null,"value":null})");
  auto b = make();
  ASSERT_TRUE(b.load_state(::kavora::runtime::state::sealed(a.save_state())).ok());
  // The running node still has the real NaN in its window and returns it. The restored node read
  // null for that slot, so the same update gives no output.
  EXPECT_TRUE(std::isnan(*a.update(1.0)));
  EXPECT_EQ(b.update(1.0), none);
}

TEST(Lookback, ShortBufferLoadsAndFills) {
  Lookback<Identity<double>, LagOp> l(Identity<double>{}, 3);
  // The state has no period, so the length of the window is not questioned, and one entry is
  // accepted for a capacity of 3.
  ASSERT_TRUE(l.load_state(*json::parse(R"({"buffer": [7], "value": 2})")).ok());
  EXPECT_EQ(l.value(), 2.0);  // restored as saved, not checked against the buffer
  // One saved entry: the node yields again on the (3 - 1 + 1)-th update.
  EXPECT_EQ(l.update(1.0), none);
  EXPECT_EQ(l.update(2.0), none);
  EXPECT_EQ(l.update(3.0), 7.0);
  EXPECT_EQ(l.update(4.0), 1.0);
  // An integer entry and a null entry.
  ASSERT_TRUE(l.load_state(*json::parse(R"({"buffer": [1, null, 3]})")).ok());
  // Three entries fill the window, so the node answers on the first update after the load. The
  // null entry acts as a gap when its turn comes.
  EXPECT_EQ(l.update(0.0), 1.0);
  EXPECT_EQ(l.update(0.0), none);
  EXPECT_EQ(l.update(0.0), 3.0);
}

TEST(Lookback, LoadMessages) {
  const char* const p53 =
      "field `period`: state was saved with 5 but this run is configured with 3 — resuming continues the same "
      "strategy, so the document must not have changed";
  const char* const p55 =
      "field `period`: state was saved with 5.0 but this run is configured with 5 — resuming continues the same "
      "strategy, so the document must not have changed";
  struct Case {
    std::size_t period;
    const char* state;
    const char* message;
  };
  // The order of checks shows in the messages: the shape of the state, then period, buffer and
  // value. A period saved as 5.0 is refused against 5 although the numbers are equal, and a
  // missing buffer is read as null and refused, so an empty window has to be saved as [].
  const Case cases[] = {
      {3, "[1,2,3]", "expected a state object, got [1,2,3]"},
      {3, "null", "expected a state object, got null"},
      {3, R"({"period": 5, "buffer": []})", p53},
      {5, R"({"period": 5.0, "buffer": []})", p55},
      {3, R"({"buffer": [1, 2, 3, 4]})", "field `buffer`: window holds 4 samples, more than its capacity of 3"},
      {3, R"({"period": 3})", "field `buffer`: invalid type: null, expected a sequence"},
      {3, R"({"buffer": {"a": 1}})", "field `buffer`: invalid type: map, expected a sequence"},
      {3, R"({"buffer": [1, "x"]})", "field `buffer`: invalid type: string \"x\", expected f64"},
      {3, R"({"buffer": [1], "value": [2]})", "field `value`: invalid type: sequence, expected f64"},
  };
  for (const auto& c : cases) {
    // A fresh node for each case, since a failed load can leave part of the state changed.
    Lookback<Identity<double>, DiffOp> l(Identity<double>{}, c.period);
    auto st = l.load_state(*json::parse(c.state));
    ASSERT_FALSE(st.ok()) << c.state;
    EXPECT_EQ(st.error(), c.message) << c.state;
  }
  // null or no period skips the comparison.
  Lookback<Identity<double>, DiffOp> ok(Identity<double>{}, 3);
  EXPECT_TRUE(ok.load_state(*json::parse(R"({"period": null, "buffer": []})")).ok());
  // Unknown keys such as x are ignored.
  EXPECT_TRUE(ok.load_state(*json::parse(R"({"period": 3, "buffer": [], "x": 0})")).ok());

  // The boxed source's message comes first; later failures keep what loaded before them.
  Lookback<RealChain<double>, DiffOp> boxed(real<double>(), 3);
  // This state has no buffer either, but the source is loaded first, so its error is the one
  // reported.
  auto src = boxed.load_state(*json::parse(R"({"source": 2})"));
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error(), "field `source` > expected a state object, got 2");
  // The source takes its count of 4 before the period mismatch is found, and keeps it.
  ASSERT_FALSE(boxed.load_state(*json::parse(R"({"source": {"bars": 4}, "period": 9})")).ok());
  EXPECT_EQ(boxed.save_state()["source"]["bars"], 4);
  boxed.update(5.0);
  // The window held one entry, 5.0. The saved array replaces it before value is refused, so the
  // next update gives 10 - 1 = 9. After a failed load the node is a mixture of old and new state.
  ASSERT_FALSE(boxed.load_state(*json::parse(R"({"source": {"bars": 1}, "buffer": [1, 2, 3], "value": true})")).ok());
  EXPECT_EQ(boxed.buffer().len(), 3u);
  EXPECT_EQ(boxed.update(10.0), 9.0);
}

TEST(Lookback, Batches) {
  auto make = [] { return runtime::erase(Lookback<RealChain<double>, DiffOp>(real<double>(), 2)); };
  const auto in = inputs<double>({1, 2, 4, 8, 16, 32});
  // 5 inputs, 3 slots: 3 bars, as 3 updates would leave it.
  auto c = make();
  std::vector<std::optional<double>> three(3);
  // The shorter span sets the number of bars. The two surplus inputs must not reach the node, or
  // its saved state would differ from that of three single updates.
  c.update_slice(std::span<const double>(in.data(), 5), std::span<std::optional<double>>(three));
  EXPECT_SAME_SEQ(three, Values({none, none, 3.0}));
  auto ref = Lookback<RealChain<double>, DiffOp>(real<double>(), 2);
  for (int i = 0; i < 3; ++i) ref.update(in[i]);
  EXPECT_EQ(c.save_state(), ref.save_state());
  // One batch equals two consecutive halves.
  auto whole = make();
  auto halves = make();
  std::vector<std::optional<double>> w(6), h(6);
  whole.update_slice(std::span<const double>(in), std::span<std::optional<double>>(w));
  halves.update_slice(std::span<const double>(in.data(), 3), std::span<std::optional<double>>(h.data(), 3));
  // The second half depends on the window left by the first: its first output, at bar 4, is 8 - 2
  // = 6.
  halves.update_slice(std::span<const double>(in.data() + 3, 3), std::span<std::optional<double>>(h.data() + 3, 3));
  EXPECT_SAME_SEQ(h, w);
  EXPECT_EQ(whole.save_state(), halves.save_state());
  // Flat: NaN for every missing result; a batch shorter than period + 1 writes only NaN.
  auto f = make();
  std::vector<double> flat(2, 1.0);
  f.update_slice_flat(std::span<const double>(in.data(), 2), std::span<double>(flat));
  EXPECT_TRUE(std::isnan(flat[0]) && std::isnan(flat[1]));
  std::vector<double> none_out;
  // An empty batch writes nothing and leaves the window as it was, which the saved buffer
  // confirms.
  f.update_slice_flat(std::span<const double>(), std::span<double>(none_out));
  EXPECT_EQ(f.save_state()["buffer"], Json::array({1.0, 2.0}));
}

TEST(Lookback, PeriodsRefusedBeforeAnythingIsBuilt) {
  try {
    Lookback<RealChain<double>, LagOp> l(real<double>(), 0);
    // FAIL records the failure and returns from the test; it does not throw by default, so the
    // handler below does not swallow it.
    FAIL() << "period 0 was accepted";
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), "lookback period must be greater than zero");
  }
  // The larger sizes also test the arithmetic of the limit. At eight bytes an entry, 2^61 entries
  // come to 2^64 bytes, which wraps to 0 in a 64-bit size, and SIZE_MAX + 1 wraps as well.
  for (std::size_t p : {std::size_t{1} << 40, std::size_t{1} << 61, SIZE_MAX}) {
    try {
      Lookback<Identity<double>, RocOp> l(Identity<double>{}, p);
      FAIL() << "period " << p << " was accepted";
    } catch (const Stop& s) {
      EXPECT_EQ(s.message(), fmt::format("lookback period {} is too large: its window would need more memory than "
                                         "this machine has",
                                         p));
    }
  }
}

// The fixture is empty and only carries the root input type, so each test body is instantiated
// once for every type in the list.
template <class I>
class LookbackHarness : public ::testing::Test {};
using Roots = ::testing::Types<Snapshot, Atom, Candle, double>;
TYPED_TEST_SUITE(LookbackHarness, Roots);

// Checks one operator at periods 1, 2 and 5 over a source that first yields on bar 2. With period
// 5 the first output can therefore come on bar 7. The trace adds the operator's type name to a
// failure, since all four share this code.
template <class I, class Op>
void check_boxed(const std::vector<I>& in) {
  SCOPED_TRACE(typeid(Op).name());
  for (std::size_t p : {1, 2, 5}) {
    kavora::testing::check_node([p] { return Lookback<RealChain<I>, Op>(real<I>({.warm = 2}), p); }, in);
  }
}

TYPED_TEST(LookbackHarness, EveryOp) {
  using I = TypeParam;
  // Includes two bars without a value and a zero of each sign, so RocOp and RatioOp meet both
  // reasons for a missing output: a gap and a zero divisor.
  const auto in = inputs<I>({3, 1, 4, 1, 5, 9, 2, 6, std::nullopt, 0, -0.0, 8, 9, 7, 9, std::nullopt, 3, 2, 3, 8, 4});
  check_boxed<I, LagOp>(in);
  check_boxed<I, DiffOp>(in);
  check_boxed<I, RocOp>(in);
  check_boxed<I, RatioOp>(in);
}

TEST(LookbackHarnessLeaf, PassThrough) {
  // Plain doubles cannot mark a bar as missing, so the two gaps of the list above are left out
  // here. The zeros remain and still produce missing results in RocOp and RatioOp.
  const std::vector<double> in = {3, 1, 4, 1, 5, 9, 2, 6, 0, -0.0, 8, 9, 7, 9, 3, 2, 3, 8, 4};
  for (std::size_t p : {1, 3}) {
    kavora::testing::check_node([p] { return Lookback<Identity<double>, LagOp>(Identity<double>{}, p); }, in);
    kavora::testing::check_node([p] { return Lookback<Identity<double>, DiffOp>(Identity<double>{}, p); }, in);
    kavora::testing::check_node([p] { return Lookback<Identity<double>, RocOp>(Identity<double>{}, p); }, in);
    kavora::testing::check_node([p] { return Lookback<Identity<double>, RatioOp>(Identity<double>{}, p); }, in);
  }
}

TEST(Lookback, CloseLeaf) {
  // The first three outputs are absent; then the closes of candles 1 and 2.
  const auto in = field_candles();
  Lookback<BarField<BarClose>, LagOp> l(BarField<BarClose>{}, 3);
  EXPECT_EQ(l.warm_up_bars(), 4u);
  EXPECT_EQ(l.stable_bars(), 4u);
  // Seven candles with period 3 give four answers, the closes of candles 1 to 4. The fourth close
  // is NaN and comes through as a value.
  EXPECT_SAME_SEQ(feed(l, std::vector<Candle>(in.begin(), in.begin() + 7)),
                  Values({none, none, none, 10.0, 12.0, 11.0, kNaN}));
  // A state saved with another period is refused by the leaf forms too.
  auto st = l.load_state(*json::parse(R"({"period": 5, "buffer": []})"));
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning of the message and leaves the rest open.
  EXPECT_EQ(st.error().rfind("field `period`: state was saved with 5 but this run is configured with 3", 0), 0u);
  // A leaf has no state of its own and saves null as its source, while the window is an empty
  // array from the start, which is the form that loading requires.
  EXPECT_EQ(json::compact(Lookback<BarField<BarOpen>, DiffOp>(BarField<BarOpen>{}, 1).save_state()),
            R"({"buffer":[],"period":1,"source":null,"value":null})");
}

TEST(LookbackHarnessLeaf, CandleFields) {
  // A NaN entry comes back missing after a save; that case has its own test.
  const auto in = field_candles(false);
  // Each operator is paired with a different candle field, so four fields and four operators are
  // covered without running every combination.
  for (std::size_t p : {1, 2}) {
    kavora::testing::check_node([p] { return Lookback<BarField<BarClose>, RocOp>(BarField<BarClose>{}, p); }, in);
    kavora::testing::check_node([p] { return Lookback<BarField<BarTypical>, LagOp>(BarField<BarTypical>{}, p); }, in);
    kavora::testing::check_node([p] { return Lookback<BarField<BarVolume>, RatioOp>(BarField<BarVolume>{}, p); }, in);
    kavora::testing::check_node([p] { return Lookback<BarField<BarMedian>, DiffOp>(BarField<BarMedian>{}, p); }, in);
  }
}

}  // namespace
}  // namespace kavora::indicators
