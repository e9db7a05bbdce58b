/*
 * Checks the stochastic oscillator, which places the newest value between the lowest and highest
 * of its last n values on a scale from 0 to 1, and the stochastic RSI, which is the same node fed
 * by an RSI. A node takes one value per bar from its source; a bar without a value gives no output
 * and leaves the windows alone. State loads in the order source, min, max, value and stops at the
 * first failure, keeping the parts already restored, so several expectations below depend on that
 * order.
 */
#include "runtime/state.hpp"
#include "indicators/oscillators/stochastic.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "node_harness.hpp"

namespace kavora::osc_test {
namespace {

using indicators::make_stoch_rsi;
using indicators::Stochastic;
using indicators::StochRsi;

template <class In>
class StochasticRoots : public ::testing::Test {};
TYPED_TEST_SUITE(StochasticRoots, RealRoots);

TYPED_TEST(StochasticRoots, HarnessOverEveryBoxedRoot) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(walk(70)));
  // The harness gets a factory instead of a node, so it can build its own instances. Period 1 is
  // the edge where lowest and highest are always the same value.
  for (Count n : {1, 3, 14}) testing::check_node([&] { return Stochastic<In>(real_source<In>(), n); }, bars);
  for (Count n : {1, 2, 5}) testing::check_node([&] { return make_stoch_rsi<In>(real_source<In>(), n, 3); }, bars);
}

TEST(StochasticLeafRoots, HarnessOverTheLeaves) {
  const auto candles = present(walk(70));
  std::vector<double> xs;
  for (const auto& c : candles) xs.push_back(c.close);
  // In the two stochastic RSI lines n is first the RSI period and then the stochastic period, so
  // each of the two is run at 1 while the other stays at 3.
  for (Count n : {1, 4}) {
    testing::check_node([&] { return Stochastic<Candle>(bar_field<BarHigh>(), n); }, candles);
    testing::check_node([&] { return Stochastic<double>(identity(), n); }, xs);
    testing::check_node([&] { return make_stoch_rsi<Candle>(bar_field<BarTypical>(), n, 3); }, candles);
    testing::check_node([&] { return make_stoch_rsi<double>(identity(), 3, n); }, xs);
  }
}

TEST(Stochastic, WorkedExamples) {
  struct Case {
    const char* name;
    Count period;
    std::vector<double> xs;
    Outs want;
  };
  // The output is (x - min) / (max - min) over the window, newest value included. For 2.5 the
  // window is 3, 2, 2.5, which gives (2.5 - 2) / (3 - 2) = 0.5. A window with no range would
  // divide by zero and is defined as 0, which is why period 1 gives 0 on every bar, from the first
  // one on.
  const Case cases[] = {
      {"within the range", 3, {1, 2, 3, 2, 2.5}, {no, no, 1.0, 0.0, 0.5}},
      {"flat window gives 0", 3, {5, 5, 5}, {no, no, 0.0}},
      {"period 1", 1, {4, -1, 7}, {0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    Stochastic<double> s(identity(), c.period);
    const Outs out = feed(s, c.xs);
    EXPECT_TRUE(same(out, c.want)) << c.name << ": " << show(out);
  }
}

template <class In>
class StochasticGaps : public ::testing::Test {};
TYPED_TEST_SUITE(StochasticGaps, GappyRoots);

TYPED_TEST(StochasticGaps, ABarWithoutAValueIsSkippedByTheWindows) {
  using In = TypeParam;
  Stochastic<In> s(real_source<In>(), 3);
  // The window spans the gap: it holds 1, 2, 3 on the last bar, so 3 is the highest and gives 1.
  // Had the gap taken a slot, there would be only two values and no output yet.
  EXPECT_TRUE(same(feed(s, real_bars<In>({1, 2, std::nullopt, 3})), Outs{no, no, no, 1.0}));
  // Once warm: none on the gap, a value at once after it.
  EXPECT_EQ(s.update(real_bars<In>({std::nullopt})[0]), std::nullopt);
  // Readiness follows the latest bar, not the fill of the windows: they are still full here, and
  // the next value gives an output straight away. That value, 2, is the lowest of 2, 3, 2 and
  // gives 0.
  EXPECT_FALSE(s.is_ready());
  EXPECT_EQ(s.value(), std::nullopt);
  EXPECT_EQ(s.update(real_bars<In>({2})[0]), 0.0);
}

TEST(Stochastic, ANaNValueIsAPresentNaNAndSavesAsNull) {
  Stochastic<double> s(identity(), 3);
  const Outs out = feed(s, std::vector<double>{1, 2, kNaN});
  // A NaN input still counts as a value: it fills the third slot and yields an output that is NaN,
  // which is different from no output.
  ASSERT_TRUE(out[2].has_value());
  EXPECT_TRUE(std::isnan(*out[2]));
  const Json saved = ::kavora::runtime::state::sealed(s.save_state());
  EXPECT_TRUE(saved["value"].is_null());
  // Each deque entry pairs a running index with a value. JSON has no NaN, so the value is written
  // as null and `non_finite` names its place: entry 2, element 1.
  EXPECT_EQ(json::compact(saved["min"]),
            R"({"count":3,"deque":[[0,1.0],[1,2.0],[2,null]],"non_finite":{"deque/2/1":"NaN"},"period":3})");
  // The window's null reads back as the NaN it was.
  Stochastic<double> t(identity(), 3);
  ASSERT_TRUE(t.load_state(saved).ok());
  // Three more values push the NaN out of a window of 3, so this compares the restored node with
  // the saved one both while the NaN is inside and after it has left.
  EXPECT_TRUE(same(feed(t, std::vector<double>{3, 4, 5}), feed(s, std::vector<double>{3, 4, 5})));
}

TEST(Stochastic, Accounting) {
  struct Case {
    Count w, u, period;
    Accounting want;
  };
  // The first number is max(w, 1) + period - 1, the second is the source's u passed through, and
  // the third is their sum. For w 5, u 10 and period 14 that is 18, 10 and 28. The sum stops at
  // kCountMax instead of wrapping, as the last case shows.
  const Case cases[] = {
      {1, 0, 14, {14, 0, 14}},
      {5, 10, 14, {18, 10, 28}},
      {0, 0, 14, {14, 0, 14}},
      {1, 0, 1, {1, 0, 1}},
      {1, kCountMax, 3, {3, kCountMax, kCountMax}},
  };
  for (const auto& c : cases) {
    Stochastic<Atom> s(real_source<Atom>(c.w, c.u), c.period);
    EXPECT_EQ(accounting_of(s), c.want) << c.w << " " << c.u << " " << c.period;
  }
  // The leaf sources count like a source with w 1 and u 0.
  EXPECT_EQ(accounting_of(Stochastic<double>(identity(), 14)), (Accounting{14, 0, 14}));
  EXPECT_EQ(accounting_of(Stochastic<Candle>(bar_field<BarClose>(), 14)), (Accounting{14, 0, 14}));
}

TEST(Stochastic, LoadFailuresKeepWhatWasRestored) {
  // A counting source is used because its saved `seen` shows whether the source was restored; the
  // identity leaf saves null and could not show it.
  Stochastic<double> twenty(real_source<double>(), 20);
  feed(twenty, std::vector<double>{1, 2, 3});
  const Json saved = twenty.save_state();

  Stochastic<double> s(real_source<double>(), 14);
  EXPECT_EQ(s.load_state(saved).error(), "field `min`: " + period_mismatch(20, 14));
  // The source is loaded before `min`, so its count of 3 stays although the load failed on the
  // period.
  EXPECT_EQ(s.save_state()["source"], js(R"({"seen":3})"));

  Stochastic<double> t(real_source<double>(), 20);
  Json bad_max = saved;
  bad_max["max"] = js("[20]");
  EXPECT_EQ(t.load_state(bad_max).error(),
            "field `max`: invalid length 1, expected struct WindowExtremeRepr with 3 elements");
  // `min` comes before `max` and is kept. A failed load can thus leave a node partly restored, and
  // a caller must not go on feeding it as if nothing had happened.
  EXPECT_EQ(t.save_state()["min"], saved["min"]);
  EXPECT_EQ(t.load_state(js("[1,2]")).error(), "expected a state object, got [1,2]");

  // The leaves save null and ignore what they are given.
  Stochastic<double> leaf(identity(), 20);
  Json other_source = saved;
  other_source["source"] = js(R"({"anything":1})");
  EXPECT_TRUE(leaf.load_state(other_source).ok());
  EXPECT_TRUE(leaf.save_state()["source"].is_null());
}

TEST(StochRsi, WorkedExamples) {
  // RSI(2) of 1, 2, 3, 2, 4, 3 is none, none, 100, 50, 83.33.., 50.
  const std::vector<double> xs{1, 2, 3, 2, 4, 3};
  // The averages are smoothed: after 1, 2, 3 gain is 1 and loss 0, and the fall to 2 makes both
  // 0.5, hence 50. The stochastic then sees the pairs (100, 50), (50, 83.33) and (83.33, 50),
  // which give 0, 1, 0.
  auto s = make_stoch_rsi<double>(identity(), 2, 2);
  EXPECT_TRUE(same(feed(s, xs), Outs{no, no, no, 0.0, 1.0, 0.0}));
  EXPECT_EQ(s.source().value(), 50.0);

  // A gap in the middle: the same outputs one bar later.
  auto g = make_stoch_rsi<Atom>(real_source<Atom>(), 2, 2);
  feed(g, real_bars<Atom>({1, 2}));
  EXPECT_EQ(g.update(real_bars<Atom>({std::nullopt})[0]), std::nullopt);
  EXPECT_FALSE(g.is_ready());
  EXPECT_TRUE(same(feed(g, real_bars<Atom>({3, 2, 4, 3})), Outs{no, 0.0, 1.0, 0.0}));

  struct Case {
    const char* name;
    Count rsi, stoch;
    std::vector<double> xs;
    Outs want;
  };
  // Constant, rising and falling inputs each give an RSI that does not move, so the stochastic
  // window is flat and yields 0, even when the RSI stands at 100. With RSI period 1 nothing is
  // smoothed: the RSI goes 100, 0, 100 and the outputs start 0, 1.
  const Case cases[] = {
      {"constant", 2, 2, {5, 5, 5, 5, 5}, {no, no, no, 0.0, 0.0}},
      {"rising", 2, 2, {1, 2, 3, 4, 5}, {no, no, no, 0.0, 0.0}},
      {"falling", 2, 2, {5, 4, 3, 2, 1}, {no, no, no, 0.0, 0.0}},
      {"stoch period 1", 2, 1, {1, 2, 3, 2, 4}, {no, no, 0.0, 0.0, 0.0}},
      {"rsi period 1", 1, 2, {1, 2, 1, 3, 3}, {no, no, 0.0, 1.0, 0.0}},
  };
  for (const auto& c : cases) {
    auto n = make_stoch_rsi<double>(identity(), c.rsi, c.stoch);
    const Outs out = feed(n, c.xs);
    EXPECT_TRUE(same(out, c.want)) << c.name << ": " << show(out);
  }

  // Periods 14 and 14: the 28th bar brings the first output.
  auto w = make_stoch_rsi<double>(identity(), 14, 14);
  // An RSI of 14 needs 14 changes and so 15 bars; the stochastic window needs 13 more RSI values,
  // which makes 28.
  const auto walk_xs = closes(walk(28));
  for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(w.update(*walk_xs[i]), std::nullopt) << i;
  EXPECT_TRUE(w.update(*walk_xs[27]).has_value());
}

TEST(StochRsi, Accounting) {
  struct Case {
    Count w, u, rsi, stoch;
    Accounting want;
  };
  // The first number is max(w, 1) + rsi + stoch - 1, so w 5 with 14 and 14 gives 32. The second is
  // u plus a share that depends on the RSI period alone: 94 for 14, 18 for 3 and none for 1.
  const Case cases[] = {
      {1, 0, 14, 14, {28, 94, 122}}, {5, 3, 14, 14, {32, 97, 129}}, {0, 0, 14, 14, {28, 94, 122}},
      {1, 0, 1, 3, {4, 0, 4}},       {1, 0, 3, 1, {4, 18, 22}},
  };
  for (const auto& c : cases) {
    auto s = make_stoch_rsi<Snapshot>(real_source<Snapshot>(c.w, c.u), c.rsi, c.stoch);
    EXPECT_EQ(accounting_of(s), c.want) << c.w << " " << c.u << " " << c.rsi << " " << c.stoch;
  }
  EXPECT_EQ(accounting_of(make_stoch_rsi<double>(identity(), 14, 14)), (Accounting{28, 94, 122}));
}

TEST(StochRsi, NestedStateAndItsFailures) {
  auto a = make_stoch_rsi<double>(real_source<double>(), 2, 2);
  feed(a, std::vector<double>{1, 2, 3, 2});
  const Json saved = a.save_state();
  // The states nest as the nodes do: the outer `source` is the RSI, and the `source` inside it is
  // the root that counted four bars.
  EXPECT_EQ(json::compact(saved["source"]["source"]), R"({"seen":4})");
  EXPECT_TRUE(saved["source"].contains("gain"));

  // A different RSI period fails inside the RSI; the windows are not touched.
  auto other = make_stoch_rsi<double>(real_source<double>(), 3, 2);
  const Json before = other.save_state();
  EXPECT_EQ(other.load_state(saved).error(), "field `source` > field `gain`: " + period_mismatch(2, 3));
  EXPECT_EQ(other.save_state()["min"], before["min"]);
  // A different stochastic period fails at "min" after the RSI was restored.
  auto wider = make_stoch_rsi<double>(real_source<double>(), 2, 3);
  EXPECT_EQ(wider.load_state(saved).error(), "field `min`: " + period_mismatch(2, 3));
  EXPECT_EQ(wider.save_state()["source"], saved["source"]);
  // The root's own failure reads as a path.
  Json bad_root = saved;
  bad_root["source"]["source"] = 5;
  EXPECT_EQ(make_stoch_rsi<double>(real_source<double>(), 2, 2).load_state(bad_root).error(),
            "field `source` > field `source` > expected a state object, got 5");
  // This load must be refused before anything in `a` changes, because `a` is the reference run at
  // the end of the test.
  EXPECT_EQ(a.load_state(Json(3)).error(), "expected a state object, got 3");
  Json bad_value = saved;
  bad_value["value"] = true;
  auto c = make_stoch_rsi<double>(real_source<double>(), 2, 2);
  EXPECT_EQ(c.load_state(bad_value).error(), "field `value`: invalid type: boolean `true`, expected f64");
  // `value` is read last, so both windows are already restored when it fails.
  EXPECT_EQ(c.save_state()["max"], saved["max"]);

  // Saved and loaded, the composite continues as the one it was saved from.
  auto d = make_stoch_rsi<double>(real_source<double>(), 2, 2);
  ASSERT_TRUE(d.load_state(saved).ok());
  const std::vector<double> more{4, 3, 5, 1};
  EXPECT_TRUE(same(feed(d, more), feed(a, more)));
}

TEST(Stochastic, ConstructorChecks) {
  EXPECT_EQ(indicators::stochastic_check(0).error(), "window period must be greater than zero");
  EXPECT_TRUE(indicators::stochastic_check(1).ok());
  EXPECT_EQ(Stochastic<double>::create(identity(), 0).error(), "window period must be greater than zero");
  EXPECT_EQ(stop_message([] { Stochastic<double>(identity(), 0); }), "window period must be greater than zero");
  // With both periods zero the RSI's message wins, so its period is checked first. The two
  // messages differ only in the word "window".
  EXPECT_EQ(indicators::stoch_rsi_check(0, 0).error(), "period must be greater than zero");
  EXPECT_EQ(indicators::stoch_rsi_check(3, 0).error(), "window period must be greater than zero");
  EXPECT_TRUE(indicators::stoch_rsi_check(3, 3).ok());
  EXPECT_EQ(stop_message([] { make_stoch_rsi<double>(identity(), 0, 3); }), "period must be greater than zero");
  EXPECT_EQ(stop_message([] { make_stoch_rsi<double>(identity(), 3, 0); }), "window period must be greater than zero");
}

}  // namespace
}  // namespace kavora::osc_test
