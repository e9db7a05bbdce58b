/*
 * Checks the weighted averages Wma and Hma against hand-computed values, their warm-up counts,
 * gaps, NaN input and saved state. Most tests build a node over a fixture source, push bars
 * through feed or update and compare the optional outputs exactly, nullopt meaning no value on
 * that bar. The typed suites repeat this for several root types, while the plain tests use
 * doubles. Hma's expectations follow from Wma's: twice the half-length average minus the
 * full-length one, smoothed by a third, shorter average.
 */
#include <gtest/gtest.h>

#include "runtime/state.hpp"
#include "trend/fixtures.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/averages/hma.hpp"
#include "indicators/averages/wma.hpp"
#include "node_harness.hpp"

namespace kavora::trend_test {
namespace {

using indicators::Hma;
using indicators::Wma;
using Opt = std::optional<double>;
using Outs = std::vector<Opt>;

// Holds no state; gtest needs a fixture template to instantiate the tests below for each type in
// RealRoots.
template <class In>
class WeightedRoots : public ::testing::Test {};
TYPED_TEST_SUITE(WeightedRoots, RealRoots);

TYPED_TEST(WeightedRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(walk(80)));
  // Hma derives a half and a smooth window from these: 1 and 1 for periods 1 and 2, 1 and 2 for 3,
  // 4 and 3 for 9, 8 and 4 for 16. Even the longest is warm after 16 + 4 - 1 = 19 of the 80 bars.
  for (Count period : {1, 2, 3, 9, 16}) {
    testing::check_node([&] { return Wma<In>(real_source<In>(), period); }, bars);
    testing::check_node([&] { return Hma<In>(real_source<In>(), period); }, bars);
  }
}

TYPED_TEST(WeightedRoots, WorkedExamples) {
  using In = TypeParam;
  Wma<In> w(real_source<In>(), 3);
  // Weights rise towards the newest bar, so the third output is (1*1 + 2*2 + 3*3) / 6 = 14/6.
  EXPECT_EQ(feed(w, real_bars<In>({1, 2, 3, 4, 5})),
            (Outs{std::nullopt, std::nullopt, 2.3333333333333335, 3.3333333333333335, 4.333333333333333}));

  const std::vector<Opt> ramp{1, 2, 3, 4, 5, 6, 7};
  // On this ramp the lags cancel. At x = 5 the window of 2 gives 4.667 and the window of 4 gives
  // 4, so the raw value is 2 * 4.667 - 4 = 5.333; smoothed with the previous 4.333 it is (4.333 +
  // 2 * 5.333) / 3 = 5.
  Hma<In> h4(real_source<In>(), 4);
  EXPECT_EQ(feed(h4, real_bars<In>(ramp)),
            (Outs{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5.0, 6.0, 7.0}));
  // Half and smooth are both 1, which leaves 2 * 2 - 5/3 = 7/3. The literal ends differently from
  // the 7/3 above because 5/3 is rounded before the subtraction, and the comparison is exact.
  Hma<In> h2(real_source<In>(), 2);
  EXPECT_EQ(feed(h2, real_bars<In>({1, 2})), (Outs{std::nullopt, 2.333333333333333}));
  // Here the lags do not cancel: the raw value is x + 2/3 and smoothing over 2 takes back 1/3, so
  // x = 4 gives 4.333.
  Hma<In> h3(real_source<In>(), 3);
  const auto o3 = feed(h3, real_bars<In>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ((Outs{o3[2], o3[3], o3[4], o3[5]}),
            (Outs{std::nullopt, 4.333333333333333, 5.333333333333333, 6.333333333333333}));
  Hma<In> g(real_source<In>(), 4);
  const auto og = feed(g, real_bars<In>({1, 2, 4, 8, 16}));
  // Bars four and five have raw values 2 * 20/3 - 4.9 = 8.433 and 2 * 40/3 - 9.8 = 16.867, which
  // smooth to (8.433 + 2 * 16.867) / 3 = 14.056.
  EXPECT_NEAR(*og[4], 253.0 / 18.0, 1e-12);

  // Period 1 yields every value; a constant comes back unchanged once warm.
  for (Count period : {1, 4}) {
    Wma<In> w1(real_source<In>(), period);
    Hma<In> c(real_source<In>(), period);
    const auto wo = feed(w1, real_bars<In>({10, 10, 10, 10, 10}));
    const auto co = feed(c, real_bars<In>({10, 10, 10, 10, 10}));
    EXPECT_EQ(wo[period - 1], 10.0);
    // A period of 4 needs 4 + 2 - 1 = 5 bars, hence index 4; at period 1 the first bar already
    // gives a value.
    EXPECT_EQ(co[period == 1 ? 0 : 4], 10.0);
  }
  Hma<In> one(real_source<In>(), 1);
  EXPECT_EQ(feed(one, real_bars<In>({3, -8.5, 2})), (Outs{3.0, -8.5, 2.0}));
}

template <class In>
class WeightedGaps : public ::testing::Test {};
TYPED_TEST_SUITE(WeightedGaps, GappyRoots);

TYPED_TEST(WeightedGaps, HarnessWithGaps) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(with_gaps(walk(60))));
  testing::check_node([] { return Wma<In>(real_source<In>(), 4); }, bars, gap_options(false));
  testing::check_node([] { return Hma<In>(real_source<In>(), 9); }, bars, gap_options(false));
}

TYPED_TEST(WeightedGaps, ABarWithoutAValueMovesNoWindow) {
  using In = TypeParam;
  Wma<In> w(real_source<In>(), 2);
  const auto bars = real_bars<In>({1, 2, std::nullopt, 4});
  EXPECT_EQ(w.update(bars[0]), std::nullopt);
  EXPECT_EQ(w.update(bars[1]), 5.0 / 3.0);
  // The gap yields nothing and clears readiness, but the window is kept, so the next value pairs 2
  // with 4: (1*2 + 2*4) / 3 = 10/3.
  EXPECT_EQ(w.update(bars[2]), std::nullopt);
  EXPECT_FALSE(w.is_ready());
  EXPECT_EQ(w.update(bars[3]), 10.0 / 3.0);

  // The Hull average with a gap after warm-up gives what it gives without it.
  const std::vector<Opt> xs{3, 1, 4, 1, 5, 9, 2, 6};
  std::vector<Opt> gappy = xs;
  // The gap falls between 9 and 2, past the first output at index 4. The real values keep their
  // order, so dropping the gap's own slot must leave two equal runs.
  gappy.insert(gappy.begin() + 6, std::nullopt);
  Hma<In> plain(real_source<In>(), 4), holed(real_source<In>(), 4);
  auto po = feed(plain, real_bars<In>(xs));
  auto ho = feed(holed, real_bars<In>(gappy));
  EXPECT_EQ(ho[6], std::nullopt);
  ho.erase(ho.begin() + 6);
  EXPECT_EQ(po, ho);
  EXPECT_TRUE(holed.is_ready());
}

TEST(Hma, DerivedPeriodsAndFirstOutput) {
  struct Case {
    Count n, half, smooth;
  };
  // Half is n / 2 rounded down but at least 1. Smooth is the square root rounded to the nearest
  // whole number, so 20 (4.47) gives 4 and 21 (4.58) gives 5.
  const Case cases[] = {{1, 1, 1},   {2, 1, 1},   {3, 1, 2},   {4, 2, 2},     {5, 2, 2},
                        {7, 3, 3},   {9, 4, 3},   {10, 5, 3},  {14, 7, 4},    {16, 8, 4},
                        {20, 10, 4}, {21, 10, 5}, {50, 25, 7}, {100, 50, 10}, {200, 100, 14}};
  for (const auto& c : cases) {
    EXPECT_EQ(indicators::hma_half_period(c.n), c.half) << c.n;
    EXPECT_EQ(indicators::hma_smooth_period(c.n), c.smooth) << c.n;
    Hma<double> h(runtime::erase(indicators::Identity<double>()), c.n);
    EXPECT_EQ(h.half().period(), c.half);
    EXPECT_EQ(h.full().period(), c.n);
    // Over the value stream the first output comes on bar n + m - 1.
    const Count first = c.n + c.smooth - 1;
    EXPECT_EQ(accounting_of(h), (Accounting{first, 0, first})) << c.n;
    // The loop tests whether a value is present, not what it is. bar ends as a zero-based index,
    // hence the + 1 below.
    std::size_t bar = 0;
    while (!h.update(static_cast<double>(bar))) ++bar;
    EXPECT_EQ(bar + 1, first) << c.n;
  }
}

TEST(WmaHma, Accounting) {
  EXPECT_EQ(accounting_of(Wma<double>(real_source<double>(0, 0), 10)), (Accounting{10, 0, 10}));
  EXPECT_EQ(accounting_of(Wma<double>(real_source<double>(1, 0), 10)), (Accounting{10, 0, 10}));
  // The source's first figure grows by period - 1, here 5 + 10 - 1 = 14; its second passes through
  // as 3, and the last is their sum, 17. A source of 0 counts like one of 1, as the two lines
  // above show.
  EXPECT_EQ(accounting_of(Wma<double>(real_source<double>(5, 3), 10)), (Accounting{14, 3, 17}));
  EXPECT_EQ(accounting_of(Hma<double>(real_source<double>(1, 0), 4)), (Accounting{5, 0, 5}));
  EXPECT_EQ(accounting_of(Hma<double>(real_source<double>(1, 0), 9)), (Accounting{11, 0, 11}));
  EXPECT_EQ(accounting_of(Hma<double>(real_source<double>(1, 0), 16)), (Accounting{19, 0, 19}));
  EXPECT_EQ(accounting_of(Hma<double>(real_source<double>(3, 2), 9)), (Accounting{13, 2, 15}));
  EXPECT_EQ(accounting_of(Hma<double>(real_source<double>(1, 0), 20)), (Accounting{23, 0, 23}));
}

TEST(WmaHma, NonFiniteValuesStayUntilReset) {
  Wma<double> w(real_source<double>(), 3);
  Hma<double> h(real_source<double>(), 4);
  const auto bars = real_bars<double>({1, 2, kNaN, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const auto wo = feed(w, bars);
  const auto ho = feed(h, bars);
  // By index 5 the NaN has left the window of 3, yet the output stays NaN: the running sums
  // absorbed it, and no later arithmetic can bring them back. Only reset does.
  for (std::size_t i = 2; i < bars.size(); ++i) EXPECT_TRUE(std::isnan(*wo[i])) << i;
  for (std::size_t i = 4; i < bars.size(); ++i) EXPECT_TRUE(std::isnan(*ho[i])) << i;
  EXPECT_EQ(::kavora::runtime::state::sealed(w.save_state())["value"], Json(nullptr));
  w.reset();
  h.reset();
  EXPECT_EQ(feed(w, real_bars<double>({1, 2, 3})), (Outs{std::nullopt, std::nullopt, 2.3333333333333335}));
  EXPECT_EQ(feed(h, real_bars<double>({1, 2, 3, 4, 5})).back(), 5.0);

  // A NaN stored value is saved as null and comes back as missing; the
  // kernel's non-finite sums load back as NaN, so the run goes on as it was.
  Wma<double> n(real_source<double>(), 1);
  n.update(kNaN);
  Wma<double> m(real_source<double>(), 1);
  ASSERT_TRUE(m.load_state(json::parse(json::compact(n.save_state())).value()).ok());
  EXPECT_EQ(m.value(), std::nullopt);
  EXPECT_TRUE(std::isnan(*m.update(1.0)));
}

TEST(Wma, SaveAndLoad) {
  Wma<double> w(real_source<double>(), 3);
  w.update(1.0);
  w.update(2.0);
  const Json saved = w.save_state();
  // With two samples, sum is 1 + 2 = 3 and weighted is 1*1 + 2*2 = 5. The text is compared whole,
  // so key order and number format are part of the saved form.
  EXPECT_EQ(json::compact(saved),
            R"({"source":{"seen":2},"state":{"period":3,"sum":3.0,"weighted":5.0,"window":[1.0,2.0]},"value":null})");
  Wma<double> fresh(real_source<double>(), 3);
  ASSERT_TRUE(fresh.load_state(saved).ok());
  EXPECT_EQ(fresh.update(3.0), 14.0 / 6.0);
  w.update(3.0);
  EXPECT_EQ(fresh.update(4.0), w.update(4.0));

  Wma<double> four(real_source<double>(), 4);
  EXPECT_EQ(four.load_state(saved).error(), "field `state`: " + period_mismatch(3, 4));
  // A failed load is not rolled back: the source is restored before the period check stops the
  // load, so it already holds the saved count.
  EXPECT_EQ(four.save_state()["source"], js(R"({"seen":2})"));

  Json long_window = saved;
  long_window["state"]["window"] = js("[1.0, 2.0, 3.0, 4.0]");
  EXPECT_EQ(fresh.load_state(long_window).error(), "field `state`: window holds 4 samples, more than its period of 3");
  Json text_value = saved;
  text_value["value"] = "7";
  EXPECT_EQ(fresh.load_state(text_value).error(), "field `value`: invalid type: string \"7\", expected f64");
  Json int_value = saved;
  int_value["value"] = 7;
  ASSERT_TRUE(fresh.load_state(int_value).ok());
  EXPECT_EQ(fresh.value(), 7.0);
  EXPECT_EQ(fresh.load_state(Json("s")).error(), "expected a state object, got \"s\"");
}

TEST(Hma, LoadFailuresStopAtTheFirstDerivedPeriodThatDiffers) {
  Hma<double> nine(real_source<double>(), 9);
  for (double x : {1, 2, 3, 4, 5}) nine.update(x);
  const Json saved = nine.save_state();
  // Keys: both branches carry the source.
  EXPECT_EQ(saved["full"]["source"], js(R"({"seen":5})"));
  EXPECT_EQ(saved["half"]["source"], js(R"({"seen":5})"));
  EXPECT_EQ(saved["smooth"]["period"], Json(3));

  Hma<double> eight(real_source<double>(), 8);  // half 4, smooth 3, full 8
  // Periods 9 and 8 share half 4 and smooth 3, so only the full window can differ.
  EXPECT_EQ(eight.load_state(saved).error(), "field `full` > field `state`: " + period_mismatch(9, 8));
  EXPECT_EQ(eight.half().save_state(), nine.half().save_state());  // restored before the failure

  Hma<double> sixteen(real_source<double>(), 16);
  // Both half (4 against 8) and smooth (3 against 4) differ here; the half window is the one
  // reported.
  EXPECT_EQ(sixteen.load_state(saved).error(), "field `half` > field `state`: " + period_mismatch(4, 8));

  Hma<double> ten(real_source<double>(), 10);
  Hma<double> sixteen2(real_source<double>(), 16);
  EXPECT_EQ(sixteen2.load_state(ten.save_state()).error(), "field `half` > field `state`: " + period_mismatch(5, 8));

  Json no_half = saved;
  no_half.erase("half");
  EXPECT_EQ(Hma<double>(real_source<double>(), 9).load_state(no_half).error(),
            "field `half` > expected a state object, got null");

  Json long_smooth = saved;
  // The smooth window is saved without a source or state level around it, so its error path is one
  // field deep.
  long_smooth["smooth"]["window"] = js("[1.0, 2.0, 3.0, 4.0]");
  EXPECT_EQ(Hma<double>(real_source<double>(), 9).load_state(long_smooth).error(),
            "field `smooth`: window holds 4 samples, more than its period of 3");

  Json bad_value = saved;
  bad_value["value"] = Json::array();
  EXPECT_EQ(Hma<double>(real_source<double>(), 9).load_state(bad_value).error(),
            "field `value`: invalid type: sequence, expected f64");
  EXPECT_EQ(Hma<double>(real_source<double>(), 9).load_state(Json(1.5)).error(), "expected a state object, got 1.5");
}

TEST(WmaHma, ValidatingConstructors) {
  EXPECT_EQ(indicators::wma_check(0).error(), "WMA period must be greater than zero");
  EXPECT_EQ(Wma<double>::create(real_source<double>(), 0).error(), "WMA period must be greater than zero");
  // Hma refuses zero with the WMA text. create returns the error, where the constructors below
  // throw Stop.
  EXPECT_EQ(Hma<double>::create(real_source<double>(), 0).error(), "WMA period must be greater than zero");
  EXPECT_THROW(Hma<double>(real_source<double>(), 0), Stop);
  EXPECT_THROW(Wma<double>(real_source<double>(), 0), Stop);
  EXPECT_TRUE(Hma<double>::create(real_source<double>(), 1).ok());
}

}  // namespace
}  // namespace kavora::trend_test
