/*
 * Checks the Aroon node against hand-worked records, over several root input types and through the
 * shared node harness. The node takes candles from its source and keeps two windows of period + 1
 * candles, one for the highest high and one for the lowest low. A line is 100 * (period - age) /
 * period, where age counts the candles since that extreme, and the oscillator is up minus down.
 * Further tests pin what a bar without a candle does, what the node reports as warm-up, and that a
 * loaded state has its period compared before its windows.
 */
#include "indicators/trend/aroon.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "indicators/leaves/constant.hpp"
#include "node_harness.hpp"

namespace kavora::trend_test {
namespace {

using indicators::Aroon;
using indicators::AroonValue;
using Rec = std::optional<AroonValue>;

template <class In>
class AroonRoots : public ::testing::Test {};
TYPED_TEST_SUITE(AroonRoots, CandleRoots);

TYPED_TEST(AroonRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto bars = candle_bars<In>(walk(60));
  // The harness gets a factory rather than a node, so it can build fresh ones; 60 bars go well
  // past the 15 candles that period 14 needs.
  for (Count period : {1, 2, 14}) testing::check_node([&] { return Aroon<In>(candle_source<In>(), period); }, bars);
}

TYPED_TEST(AroonRoots, WorkedExamples) {
  using In = TypeParam;
  Aroon<In> a(candle_source<In>(), 2);
  // Period 2 looks at three candles. At the third, the high 12 is one candle old, so up is 100 *
  // (2 - 1) / 2 = 50, and the low 4 is new, so down is 100. At the fourth, the high 12 occurs at
  // ages 2 and 0; the newer one counts, which gives 100 rather than 0.
  EXPECT_EQ(feed(a, candle_bars<In>({hl(10, 5), hl(12, 6), hl(11, 4), hl(12, 7)})),
            (std::vector<Rec>{std::nullopt, std::nullopt, AroonValue{50, 100, -50}, AroonValue{100, 50, 50}}));

  // Period 1: 100 when the high is at least the previous high (the low at
  // most the previous low), else 0.
  Aroon<In> one(candle_source<In>(), 1);
  EXPECT_EQ(feed(one, candle_bars<In>({hl(10, 5), hl(10, 6), hl(9, 6), hl(11, 4)})),
            (std::vector<Rec>{std::nullopt, AroonValue{100, 0, 100}, AroonValue{0, 100, -100},
                              AroonValue{100, 100, 0}}));

  // An extreme exactly `period` bars old gives 0; a bar later the next one takes over.
  Aroon<In> four(candle_source<In>(), 4);
  // At index 4 the extremes 20 and 1 are four candles old. At index 5 they have left the
  // five-candle window, and 15 and 3 from index 2 take over at age 3: 100 * (4 - 3) / 4 = 25.
  const auto out = feed(four, candle_bars<In>({hl(20, 1), hl(11, 7), hl(15, 3), hl(13, 6), hl(12, 5), hl(14, 4)}));
  EXPECT_EQ(out[4], (AroonValue{0, 0, 0}));
  EXPECT_EQ(out[5], (AroonValue{25, 25, 0}));

  // Rising highs and lows: up 100, down 0.
  Aroon<In> rising(candle_source<In>(), 3);
  const auto r = feed(rising, candle_bars<In>({hl(1, 0), hl(2, 1), hl(3, 2), hl(4, 3), hl(5, 4)}));
  EXPECT_EQ(r[3], (AroonValue{100, 0, 100}));
  EXPECT_EQ(r[4], (AroonValue{100, 0, 100}));
}

TYPED_TEST(AroonRoots, ACopyRunsApart) {
  using In = TypeParam;
  Aroon<In> a(candle_source<In>(), 3);
  const auto bars = candle_bars<In>(walk(20));
  for (std::size_t i = 0; i < 10; ++i) a.update(bars[i]);
  Aroon<In> copy = a;
  // The copy must own its windows and source state: running it on leaves the original's state as
  // it was, and the same ten bars then bring both to equal states.
  const Json before = a.save_state();
  for (std::size_t i = 10; i < 20; ++i) {
    const auto x = copy.update(bars[i]);
    EXPECT_TRUE(x.has_value());
  }
  EXPECT_EQ(a.save_state(), before);
  for (std::size_t i = 10; i < 20; ++i) a.update(bars[i]);
  EXPECT_EQ(a.save_state(), copy.save_state());
}

template <class In>
class AroonGaps : public ::testing::Test {};
TYPED_TEST_SUITE(AroonGaps, GappyRoots);

TYPED_TEST(AroonGaps, HarnessWithGaps) {
  using In = TypeParam;
  const auto bars = candle_bars<In>(with_gaps(walk(60)));
  testing::check_node([] { return Aroon<In>(candle_source<In>(), 5); }, bars, gap_options(true));
}

TYPED_TEST(AroonGaps, ABarWithoutACandleNeitherAgesNorMovesTheWindows) {
  using In = TypeParam;
  Aroon<In> a(candle_source<In>(), 2);
  const auto bars = candle_bars<In>({hl(10, 5), hl(12, 6), hl(11, 4), std::nullopt, hl(12, 7)});
  feed(a, std::vector<In>(bars.begin(), bars.begin() + 3));
  // On a gap update() returns nothing while value() still holds the last record. If the gap aged
  // the windows, the low 4 would be two candles old at the next bar and down would be 0, not 50.
  EXPECT_EQ(a.update(bars[3]), std::nullopt);
  EXPECT_EQ(a.value(), (AroonValue{50, 100, -50}));
  EXPECT_TRUE(a.is_ready());
  EXPECT_EQ(a.update(bars[4]), (AroonValue{100, 50, 50}));
}

TEST(Aroon, Accounting) {
  EXPECT_EQ(accounting_of(Aroon<Candle>(candle_source<Candle>(), 14)), (Accounting{15, 0, 15}));
  EXPECT_EQ(accounting_of(Aroon<Candle>(runtime::erase(indicators::Identity<Candle>()), 14)), (Accounting{15, 0, 15}));
  EXPECT_EQ(accounting_of(Aroon<Snapshot>(candle_source<Snapshot>(0, 0), 1)), (Accounting{2, 0, 2}));
  // A source ready at bar 4 delivers the sixth candle at bar 4 + 5 = 9; its own 7 is passed on,
  // and 16 is the sum.
  EXPECT_EQ(accounting_of(Aroon<Snapshot>(candle_source<Snapshot>(4, 7), 5)), (Accounting{9, 7, 16}));
}

TEST(Aroon, SaveAndLoad) {
  Aroon<Candle> a(candle_source<Candle>(), 14);
  feed(a, candle_bars<Candle>({hl(10, 5), hl(12, 6)}));
  const Json saved = a.save_state();
  // A window stores pairs of candle index and price and drops those that can no longer become the
  // extreme: 10 went when 12 arrived, but 6 stays behind 5 because it is the lowest once 5 leaves.
  EXPECT_EQ(json::compact(saved),
            R"({"down":null,"highest":{"count":2,"deque":[[1,12.0]],"period":15},)"
            R"("lowest":{"count":2,"deque":[[0,5.0],[1,6.0]],"period":15},"oscillator":null,"period":14,)"
            R"("source":{"seen":2},"up":null})");

  Aroon<Candle> twenty(candle_source<Candle>(), 20);
  EXPECT_EQ(twenty.load_state(saved).error(),
            "field `period`: state was saved with 14 but this run is configured with 20 — resuming continues "
            "the same strategy, so the document must not have changed");
  // The period is compared as a JSON value, so 14.0 does not match 14.
  Json as_float = saved;
  as_float["period"] = 14.0;
  EXPECT_EQ(Aroon<Candle>(candle_source<Candle>(), 14).load_state(as_float).error(),
            "field `period`: state was saved with 14.0 but this run is configured with 14 — resuming continues "
            "the same strategy, so the document must not have changed");
  // With the period absent or null that comparison is skipped, and the windows catch the mismatch
  // by their own sizes, 14 + 1 against 20 + 1.
  Json no_period = saved;
  no_period.erase("period");
  EXPECT_EQ(twenty.load_state(no_period).error(), "field `highest`: " + period_mismatch(15, 21));
  no_period["period"] = nullptr;
  EXPECT_EQ(twenty.load_state(no_period).error(), "field `highest`: " + period_mismatch(15, 21));

  Json bad_low = saved;
  bad_low["lowest"]["deque"] = js("[[1, 6.0], [0, 5.0]]");
  EXPECT_EQ(Aroon<Candle>(candle_source<Candle>(), 14).load_state(bad_low).error(),
            "field `lowest`: window entries are not in increasing index order");
  Json bad_up = saved;
  bad_up["up"] = "100";
  EXPECT_EQ(Aroon<Candle>(candle_source<Candle>(), 14).load_state(bad_up).error(),
            "field `up`: invalid type: string \"100\", expected f64");
  // This rejected load must leave the node unchanged, because it is fed again below.
  EXPECT_EQ(a.load_state(js("7")).error(), "expected a state object, got 7");

  Aroon<Candle> back(candle_source<Candle>(), 14);
  ASSERT_TRUE(back.load_state(saved).ok());
  const auto more = candle_bars<Candle>(walk(20, 11));
  EXPECT_EQ(feed(back, more), feed(a, more));
}

TEST(Aroon, ValidatingConstructor) {
  EXPECT_TRUE(indicators::aroon_check(14).ok());
  // The windows need period + 1, which wraps to zero for the largest count; hence the message
  // about a zero window.
  EXPECT_EQ(indicators::aroon_check(kCountMax).error(), "window period must be greater than zero");
  EXPECT_EQ(Aroon<Candle>::create(candle_source<Candle>(), kCountMax).error(),
            "window period must be greater than zero");
  EXPECT_THROW(Aroon<Candle>(candle_source<Candle>(), kCountMax), Stop);
}

}  // namespace
}  // namespace kavora::trend_test
