/*
 * Checks two bar counters against hand-written sequences: the distance to the last true signal,
 * and the distance to the maximum or minimum of a sliding window. Optional numbers are turned into
 * bars of a root type, fed through a source into the node, and the outputs compared bar by bar.
 * Both counters also go through the general node harness for each root in RealRoots. Their state
 * is compared as JSON text or loaded from hand-written JSON, so key names and error texts are
 * pinned too.
 */
#include "indicators/control/bars_since.hpp"

#include <gtest/gtest.h>

#include "stats/fixtures.hpp"
#include "indicators/node/signal_box.hpp"
#include "node_harness.hpp"

namespace kavora::stats_test {
namespace {

using indicators::BarsSince;
using indicators::BarsSinceExtreme;
using indicators::MaxOp;
using indicators::MinOp;

// Bars carrying a signal: 1 true, 0 false, none missing.
template <class In>
std::vector<In> signal_bars(const Outs& xs) {
  return real_bars<In>(xs);
}
// The bindings' form: a boxed signal read through a SignalBox.
template <class In>
runtime::Chain<In, bool> boxed_signal() {
  return runtime::erase(indicators::SignalBox<In>(signal_source<In>()));
}

template <class In>
class BarsSinceRoots : public ::testing::Test {};
TYPED_TEST_SUITE(BarsSinceRoots, RealRoots);

TYPED_TEST(BarsSinceRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  Outs signal;
  // The pattern repeats every 11 bars and is true where i mod 11 is 0 or 8: bars 0, 8, 11, 19 and
  // so on. The distance between trues alternates between 8 and 3, so the count restarts from
  // different heights.
  for (std::size_t i = 0; i < 50; ++i) signal.push_back((i * 7) % 11 < 2 ? 1.0 : 0.0);
  // Bars 5 and 17 were both false, so making them missing hides no true signal. Plain double bars
  // keep the full pattern.
  if constexpr (!std::is_same_v<In, double>) signal[5] = signal[17] = kNone;
  const auto bars = signal_bars<In>(signal);
  testing::check_node([] { return BarsSince<In>(signal_source<In>()); }, bars, {.check_first_value = false});
  testing::check_node([] { return BarsSince<In>(boxed_signal<In>()); }, bars, {.check_first_value = false});
  const auto plain = walk_bars<In>(60);
  const auto gappy = walk_bars<In>(60, 4);
  for (Count period : {1, 3, 20}) {
    testing::check_node([&] { return BarsSinceExtreme<In, MaxOp>(real_source<In>(), period); }, plain);
    testing::check_node([&] { return BarsSinceExtreme<In, MinOp>(real_source<In>(), period); }, plain);
    // A missing number does not fill the window, so the first output can come later than the
    // warm-up count says; hence no first-value check on the gappy walk.
    testing::check_node([&] { return BarsSinceExtreme<In, MaxOp>(real_source<In>(), period); }, gappy,
                        {.check_first_value = false});
  }
}

TEST(BarsSince, Counting) {
  struct Case {
    Outs signal;
    Outs want;      // over the document's boxed signal
    Outs want_box;  // over a SignalBox (a missing signal reads false)
  };
  // The second row separates the two forms. After a true bar the count is 0; a missing signal
  // leaves the plain form at 0, and the next false gives 1. The SignalBox turns the missing bar
  // into false, so it counts 1 and then 2. Before the first true signal both forms yield nothing,
  // whatever the bars hold.
  const Case cases[] = {
      {{0, 0, 1, 0, 0, 1, 1, 0}, {kNone, kNone, 0, 1, 2, 0, 0, 1}, {kNone, kNone, 0, 1, 2, 0, 0, 1}},
      {{1, kNone, 0}, {0, 0, 1}, {0, 1, 2}},
      {{kNone, 0, kNone, 0}, {kNone, kNone, kNone, kNone}, {kNone, kNone, kNone, kNone}},
  };
  for (const auto& c : cases) {
    BarsSince<Atom> doc(signal_source<Atom>());
    BarsSince<Atom> box(boxed_signal<Atom>());
    const auto bars = signal_bars<Atom>(c.signal);
    EXPECT_TRUE(same_outs(feed(doc, bars), c.want));
    EXPECT_TRUE(same_outs(feed(box, bars), c.want_box));
  }
  BarsSince<Atom> never(signal_source<Atom>());
  feed(never, signal_bars<Atom>({0, 0, 0}));
  EXPECT_FALSE(never.is_ready());
}

TEST(BarsSince, CountStateAndSaturation) {
  BarsSince<Atom> b(signal_source<Atom>());
  ASSERT_TRUE(b.load_state(js(R"({"source":{"seen":0},"count":18446744073709551615,"value":null})")).ok());
  // The count is already at the largest 64-bit value, so a false bar must leave it there instead
  // of wrapping to 0. The output is a double, and 2^64 - 1 rounds to 2^64, the number expected
  // here.
  EXPECT_EQ(b.update(signal_bars<Atom>({0})[0]), 1.8446744073709552e19);
  EXPECT_EQ(b.count(), kCountMax);
  EXPECT_EQ(b.save_state()["count"], Json(kCountMax));
  // "count" and "value" load independently; the next bar counts from "count".
  ASSERT_TRUE(b.load_state(js(R"({"source":{"seen":0},"count":3,"value":null})")).ok());
  // Readiness follows the loaded "value", not "count", so a null value means not ready even with a
  // count of 3.
  EXPECT_FALSE(b.is_ready());
  EXPECT_EQ(b.update(signal_bars<Atom>({0})[0]), 4.0);
  const auto neg = b.load_state(js(R"({"source":{"seen":0},"count":-1})"));
  EXPECT_EQ(neg.error(), "field `count`: invalid value: integer `-1`, expected u64");
  const auto flt = b.load_state(js(R"({"source":{"seen":0},"count":2.0})"));
  EXPECT_EQ(flt.error().rfind("field `count`: invalid type: floating point `2", 0), 0u) << flt.error();
  ASSERT_TRUE(b.load_state(js(R"({"source":{"seen":0},"count":null})")).ok());
  EXPECT_EQ(b.count(), std::nullopt);
  EXPECT_EQ(b.load_state(js("[1]")).error(), "expected a state object, got [1]");
  EXPECT_EQ(b.load_state(js("{}")).error(), "field `source` > expected a state object, got null");
  // Over a SignalBox a null source entry starts the signal fresh.
  BarsSince<Atom> box(boxed_signal<Atom>());
  EXPECT_TRUE(box.load_state(js(R"({"count":1})")).ok());
}

TEST(BarsSinceExtreme, Counting) {
  struct Case {
    bool max;
    Count period;
    Outs in;
    Outs want;
  };
  // Among equal extremes the latest one counts: for the minimum of {2, 2, 5} the answer is 1, not
  // 2. A missing input takes no place in the window, so {3, none, 2} with period 2 fills only on
  // the third bar and puts the 3 one step back.
  const Case cases[] = {
      {true, 3, {1, 3, 2, 1, 0}, {kNone, kNone, 1, 2, 2}},
      {false, 3, {3, 1, 2, 2, 5}, {kNone, kNone, 1, 2, 1}},
      {true, 3, {5, 5, 5, 5}, {kNone, kNone, 0, 0}},
      {true, 3, {1, 2, 3, 2, 1, 0}, {kNone, kNone, 0, 1, 2, 2}},
      {false, 3, {3, 2, 1, 2, 3}, {kNone, kNone, 0, 1, 2}},
      {true, 1, {4, 2, 9}, {0, 0, 0}},
      {true, 2, {3, kNone, 2}, {kNone, kNone, 1}},
      // A NaN is never dropped and never drops an earlier entry.
      {true, 3, {5, kNaN, 7}, {kNone, kNone, 2}},
      // While the NaN stands at the front the count is measured from it.
      {true, 3, {5, kNaN, 7, 8, 9}, {kNone, kNone, 2, 2, 0}},
  };
  for (const auto& c : cases) {
    const auto bars = real_bars<Snapshot>(c.in);
    if (c.max) {
      BarsSinceExtreme<Snapshot, MaxOp> n(real_source<Snapshot>(), c.period);
      EXPECT_TRUE(same_outs(feed(n, bars), c.want)) << "max, period " << c.period;
    } else {
      BarsSinceExtreme<Snapshot, MinOp> n(real_source<Snapshot>(), c.period);
      EXPECT_TRUE(same_outs(feed(n, bars), c.want)) << "min, period " << c.period;
    }
  }
}

TEST(BarsSinceExtreme, AccountingAndState) {
  using High = BarsSinceExtreme<Atom, MaxOp>;
  // The window adds period - 1 to the source's warm-up: 14 + 9 = 23, and with 3 unstable bars 26
  // are needed in all. A source warm-up of 0 gives the same 20 as a warm-up of 1 would. Sums that
  // pass kCountMax stay at it.
  EXPECT_EQ(accounting_of(High(real_source<Atom>(0), 20)), (Accounting{20, 0, 20}));
  EXPECT_EQ(accounting_of(High(real_source<Atom>(14, 3, 1), 10)), (Accounting{23, 3, 26}));
  EXPECT_EQ(accounting_of(High(real_source<Atom>(1, kCountMax), 10)), (Accounting{10, kCountMax, kCountMax}));
  EXPECT_EQ(accounting_of(BarsSince<Atom>(signal_source<Atom>(4, 5))), (Accounting{4, 5, 9}));
  EXPECT_EQ(accounting_of(BarsSince<Atom>(signal_source<Atom>(1, kCountMax))), (Accounting{1, kCountMax, kCountMax}));

  High h(real_source<Atom>(), 10);
  feed(h, real_bars<Atom>({1, 2}));
  // Only one deque entry remains after {1, 2}: the 2 at index 1 pushed out the smaller 1, which
  // could no longer become the maximum.
  EXPECT_EQ(json::compact(h.save_state()),
            "{\"extreme\":{\"count\":2,\"deque\":[[1,2.0]],\"period\":10},\"source\":{\"seen\":2},\"value\":null}");
  High h20(real_source<Atom>(), 20);
  EXPECT_EQ(h20.load_state(h.save_state()).error(), "field `extreme`: " + period_mismatch(10, 20));
  EXPECT_EQ(h20.load_state(js(R"({"source":{"seen":1}})")).error().rfind("field `extreme`: ", 0), 0u);
  EXPECT_EQ(indicators::bars_since_extreme_check(0).error(), "window period must be greater than zero");
}

}  // namespace
}  // namespace kavora::stats_test
