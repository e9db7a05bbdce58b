/*
 * Exercises a node that feeds each source value to a fast and a slow exponential average, takes
 * their difference as the macd line, smooths that line with a third average and reports the gap
 * between the two as the histogram. The shared harness runs it over several root types first.
 * Narrower tests then pin exact numbers, absent bars, reset, saved state and refused periods. Two
 * rules run through them: an absent source value clears the output but not the averages, and a
 * load restores fields in order and stops at the first bad one.
 */
#include "indicators/oscillators/macd.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.hpp"
#include "node_harness.hpp"

namespace kavora::osc_test {
namespace {

using indicators::Macd;
using indicators::MacdValue;
using Recs = std::vector<std::optional<MacdValue>>;

template <class In>
class MacdRoots : public ::testing::Test {};
using MacdRootTypes = ::testing::Types<Snapshot, Atom, double>;
TYPED_TEST_SUITE(MacdRoots, MacdRootTypes);

// The second set of periods has a fast period longer than the slow one and a signal period of 1. A
// period n smooths by 2 / (n + 1), so here the factor is 1 and the signal simply follows the macd
// line.
TYPED_TEST(MacdRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(walk(60)));
  testing::check_node([&] { return Macd<In>(real_source<In>(), 12, 26, 9); }, bars);
  testing::check_node([&] { return Macd<In>(real_source<In>(), 3, 2, 1); }, bars);
}

TEST(MacdLeafRoot, HarnessOverTheValueStream) {
  std::vector<double> xs;
  for (const auto& c : present(walk(60))) xs.push_back(c.close);
  testing::check_node([] { return Macd<double>(identity(), 5, 8, 3); }, xs);
}

TEST(MacdValue, LinesByNameAndIndex) {
  EXPECT_EQ(MacdValue::kLines.size(), 3u);
  EXPECT_STREQ(MacdValue::kLines[0], "macd");
  EXPECT_STREQ(MacdValue::kLines[1], "signal");
  EXPECT_STREQ(MacdValue::kLines[2], "histogram");
  const MacdValue v{1.5, -2.0, 3.5};
  EXPECT_EQ(v.line(0), 1.5);
  EXPECT_EQ(v.line(1), -2.0);
  EXPECT_EQ(v.line(2), 3.5);
  // An index past the last line gives NaN instead of failing, so a caller can't rely on an error
  // to catch a wrong index.
  EXPECT_TRUE(std::isnan(v.line(3)));
}

TEST(Macd, FirstRecordsAndTheDefaultAccounting) {
  Macd<double> m(identity(), 12, 26, 9);
  // The first value seeds both averages with 100, so their difference is 0, and that 0 in turn
  // seeds the signal. All three lines are present from the first bar.
  const auto first = m.update(100.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (MacdValue{0.0, 0.0, 0.0}));
  const auto second = m.update(110.0);
  ASSERT_TRUE(second);
  // In the kernels' order of operations, and near the closed forms.
  const double af = 2.0 / 13.0, as = 2.0 / 27.0;
  // Fast moves to about 101.538 and slow to about 100.741, so the line is about 0.798. The
  // expression repeats the order of operations because the record is compared exactly; the closed
  // forms below round differently and need a tolerance.
  const double m_exact = ((110.0 * af) + ((1.0 - af) * 100.0)) - ((110.0 * as) + ((1.0 - as) * 100.0));
  // The signal factor is 2 / (9 + 1) = 0.2 and the previous signal is the seed 0, so about 0.16 is
  // expected, leaving about 0.638 for the histogram.
  const double s_exact = (m_exact * 0.2) + ((1.0 - 0.2) * 0.0);
  EXPECT_EQ(*second, (MacdValue{m_exact, s_exact, m_exact - s_exact}));
  const double line = 10.0 * (2.0 / 13.0 - 2.0 / 27.0);
  EXPECT_NEAR(second->macd, line, 1e-12);
  EXPECT_NEAR(second->signal, 0.2 * line, 1e-12);
  EXPECT_NEAR(second->histogram, 0.8 * line, 1e-12);
  EXPECT_EQ(m.value(), second);

  struct Case {
    Count w, u, fast, slow, signal;
    Accounting want;
  };
  // Each expected triple is warm-up, unstable and stable bars. Warm-up is the source's, raised to
  // at least 1. Periods 12, 26 and 9 add 121 unstable bars, so a source with 4 and 5 gives 126,
  // and 4 + 126 = 130. Swapping fast and slow changes nothing, periods of 1 add none, and sums are
  // held at kCountMax.
  const Case cases[] = {
      {1, 0, 12, 26, 9, {1, 121, 122}}, {0, 0, 12, 26, 9, {1, 121, 122}},
      {4, 5, 12, 26, 9, {4, 126, 130}}, {1, 0, 26, 12, 9, {1, 121, 122}},
      {1, 7, 1, 1, 1, {1, 7, 8}},       {1, kCountMax, 12, 26, 9, {1, kCountMax, kCountMax}},
  };
  for (const auto& c : cases) {
    Macd<Atom> n(real_source<Atom>(c.w, c.u), c.fast, c.slow, c.signal);
    EXPECT_EQ(accounting_of(n), c.want) << c.fast << " " << c.slow << " " << c.signal;
  }
}

TEST(Macd, LinesOfSpecialPeriods) {
  const auto xs = closes(walk(30));
  Macd<double> ones(identity(), 1, 1, 1);
  Macd<double> equal(identity(), 7, 7, 3);
  Macd<double> normal(identity(), 5, 9, 3);
  Macd<double> swapped(identity(), 9, 5, 3);
  for (const auto& x : xs) {
    EXPECT_EQ(ones.update(*x), (MacdValue{0.0, 0.0, 0.0}));
    EXPECT_EQ(equal.update(*x)->macd, 0.0);
    const double a = normal.update(*x)->macd;
    const double b = swapped.update(*x)->macd;
    // Swapping the periods only reverses a subtraction, which negates the result exactly, so no
    // tolerance is needed. The first bar passes too, as 0.0 equals -0.0.
    EXPECT_EQ(a, -b);
  }
}

template <class In>
class MacdGaps : public ::testing::Test {};
TYPED_TEST_SUITE(MacdGaps, GappyRoots);

// Both nodes must agree after the gap. Following 1 and 4, the value 2 gives a line of about 0.35,
// whereas averages seeded afresh would give three zeros.
TYPED_TEST(MacdGaps, ABarWithoutAValueClearsTheLinesButNotTheAverages) {
  using In = TypeParam;
  Macd<In> gappy(real_source<In>(), 3, 6, 2);
  Macd<In> plain(real_source<In>(), 3, 6, 2);
  const auto with_gap = real_bars<In>({1, 4, std::nullopt, 2, 8});
  const auto without = real_bars<In>({1, 4, 2, 8});
  const Recs a = feed(gappy, std::vector<In>(with_gap.begin(), with_gap.begin() + 3));
  EXPECT_EQ(a[2], std::nullopt);
  EXPECT_FALSE(gappy.is_ready());
  EXPECT_EQ(gappy.value(), std::nullopt);
  feed(plain, std::vector<In>(without.begin(), without.begin() + 2));
  // No re-seeding: the next values continue the averages.
  EXPECT_EQ(gappy.update(with_gap[3]), plain.update(without[2]));
  EXPECT_EQ(gappy.update(with_gap[4]), plain.update(without[3]));
}

// Averages that survived the reset would still be pulled towards the earlier prices, and the line
// for 50 would not be 0.
TEST(Macd, ResetReSeeds) {
  Macd<double> m(identity(), 12, 26, 9);
  feed(m, std::vector<double>{100, 120, 90});
  m.reset();
  EXPECT_FALSE(m.is_ready());
  EXPECT_EQ(m.update(50.0), (MacdValue{0.0, 0.0, 0.0}));
}

TEST(Macd, StateAndLoadFailures) {
  Macd<double> a(real_source<double>(), 12, 26, 9);
  feed(a, std::vector<double>{100, 110});
  const Json saved = a.save_state();
  EXPECT_EQ(json::compact(saved["signal_ema"]), json::compact(a.signal_ema().save_state()));
  for (const char* k : {"fast", "histogram", "macd", "signal", "signal_ema", "slow", "source"})
    EXPECT_TRUE(saved.contains(k)) << k;

  // Another slow factor fails at "slow" after "source" and "fast" were restored.
  Macd<double> b(real_source<double>(), 12, 20, 9);
  const auto st = b.load_state(saved);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix, which leaves the printed factor out of the
  // comparison. The factors differ because period 26 gives 2/27 and period 20 gives 2/21.
  EXPECT_EQ(st.error().rfind("field `slow`: state was saved with a smoothing factor of ", 0), 0u) << st.error();
  EXPECT_EQ(b.save_state()["source"], saved["source"]);
  EXPECT_EQ(b.save_state()["fast"], saved["fast"]);

  // Without the lines the node is not ready until its next sample.
  Json no_lines = saved;
  for (const char* k : {"macd", "signal", "histogram"}) no_lines.erase(k);
  Macd<double> c(real_source<double>(), 12, 26, 9);
  ASSERT_TRUE(c.load_state(no_lines).ok());
  EXPECT_FALSE(c.is_ready());
  EXPECT_EQ(c.value(), std::nullopt);
  // The averages came back even though the lines did not, so the next record equals that of the
  // node that was never saved.
  EXPECT_EQ(c.update(105.0), a.update(105.0));

  Json bad = saved;
  // A line may be missing but not have the wrong type.
  bad["signal"] = "x";
  Macd<double> d(real_source<double>(), 12, 26, 9);
  EXPECT_EQ(d.load_state(bad).error(), "field `signal`: invalid type: string \"x\", expected f64");
  EXPECT_EQ(d.load_state(Json(true)).error(), "expected a state object, got true");
  Json bad_source = saved;
  bad_source["source"] = Json::array();
  EXPECT_EQ(d.load_state(bad_source).error(), "field `source` > expected a state object, got []");
}

// A period of 0 would give a factor of 2 / (0 + 1) = 2, outside the allowed range. The message
// names the factor, not the period, and is the same for each of the three.
TEST(Macd, PeriodZeroStopsAtTheFirstBadFactor) {
  EXPECT_EQ(indicators::macd_check(0, 26, 9).error(), "alpha must be in (0, 1]");
  EXPECT_EQ(indicators::macd_check(12, 0, 9).error(), "alpha must be in (0, 1]");
  EXPECT_EQ(indicators::macd_check(12, 26, 0).error(), "alpha must be in (0, 1]");
  EXPECT_TRUE(indicators::macd_check(1, 1, 1).ok());
  EXPECT_TRUE(indicators::macd_check(kCountMax, kCountMax, kCountMax).ok());
  EXPECT_EQ(Macd<double>::create(identity(), 12, 0, 9).error(), "alpha must be in (0, 1]");
  // A constructor has no status to return, so it stops with the message that create hands back as
  // an error.
  EXPECT_EQ(stop_message([] { Macd<double>(identity(), 12, 26, 0); }), "alpha must be in (0, 1]");
  EXPECT_TRUE(Macd<double>::create(identity(), 12, 26, 9).ok());
}

}  // namespace
}  // namespace kavora::osc_test
