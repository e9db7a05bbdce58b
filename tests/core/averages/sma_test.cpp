/*
 * Pins the simple moving average: a window of the last `period` values with a running sum, and no
 * output until the window is full. Typed suites check the numbers and the gaps over several input
 * types, and the plain tests cover counts, non-finite samples, saved state, flat batches and
 * construction. Because the sum is updated and not recomputed, some expectations depend on what
 * the window held earlier, and the window and sum are saved together.
 */
#include "indicators/averages/sma.hpp"

#include <gtest/gtest.h>

#include "trend/fixtures.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/leaves/pick.hpp"
#include "node_harness.hpp"

namespace kavora::trend_test {
namespace {

using indicators::Sma;
using Opt = std::optional<double>;
using Outs = std::vector<Opt>;

template <class In>
class SmaRoots : public ::testing::Test {};
TYPED_TEST_SUITE(SmaRoots, RealRoots);

TYPED_TEST(SmaRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(walk(60)));
  for (Count period : {1, 3, 20}) {
    testing::check_node([&] { return Sma<In>(real_source<In>(), period); }, bars);
  }
}

TYPED_TEST(SmaRoots, MeanOfTheLastPeriodValues) {
  using In = TypeParam;
  Sma<In> s(real_source<In>(), 3);
  // The first full window gives (1 + 2 + 3)/3 = 2; each later bar drops the oldest value, as in (2
  // + 3 + 4)/3 = 3.
  EXPECT_EQ(feed(s, real_bars<In>({1, 2, 3, 4, 5})), (Outs{std::nullopt, std::nullopt, 2.0, 3.0, 4.0}));
  Sma<In> one(real_source<In>(), 1);
  // At period 1 each input must come back unchanged, even when the magnitude jumps from -2 to
  // 1e300.
  EXPECT_EQ(feed(one, real_bars<In>({7.5, -2, 1e300})), (Outs{7.5, -2.0, 1e300}));
}

template <class In>
class SmaGaps : public ::testing::Test {};
TYPED_TEST_SUITE(SmaGaps, GappyRoots);

TYPED_TEST(SmaGaps, HarnessWithGaps) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(with_gaps(walk(60))));
  testing::check_node([] { return Sma<In>(real_source<In>(), 4); }, bars, gap_options(false));
}

// The samples 1 and 2 survive the gap, so 3 completes the window with mean 2, and 4 then pushes
// out the 1: (2 + 3 + 4)/3 = 3. Had the gap taken a slot, the bar with 3 could not have produced a
// mean of three values.
TYPED_TEST(SmaGaps, ABarWithoutAValueNeitherEntersNorMovesTheWindow) {
  using In = TypeParam;
  Sma<In> s(real_source<In>(), 3);
  const auto bars = real_bars<In>({1, 2, std::nullopt, 3, 4});
  s.update(bars[0]);
  s.update(bars[1]);
  EXPECT_EQ(s.update(bars[2]), std::nullopt);
  EXPECT_FALSE(s.is_ready());
  EXPECT_EQ(s.value(), std::nullopt);
  EXPECT_EQ(s.update(bars[3]), 2.0);
  EXPECT_EQ(s.update(bars[4]), 3.0);
}

TEST(Sma, Accounting) {
  struct Case {
    Count w, u, period;
    Accounting want;
  };
  // The first count is raised to at least 1 and grows by period - 1, while the second passes
  // through unchanged because a window forgets old values completely: {5, 4} at period 3 becomes 7
  // and 4, in total 11. The last row shows the total held at kCountMax.
  const Case cases[] = {
      {0, 0, 20, {20, 0, 20}}, {1, 0, 20, {20, 0, 20}}, {1, 35, 20, {20, 35, 55}},
      {5, 4, 3, {7, 4, 11}},   {5, 0, 1, {5, 0, 5}},    {1, kCountMax, 3, {3, kCountMax, kCountMax}},
  };
  for (const auto& c : cases) {
    Sma<double> s(real_source<double>(c.w, c.u), c.period);
    EXPECT_EQ(accounting_of(s), c.want) << c.w << " " << c.u << " " << c.period;
  }
  // Over the bare value stream.
  Sma<double> leaf(runtime::erase(indicators::Identity<double>()), 20);
  EXPECT_EQ(accounting_of(leaf), (Accounting{20, 0, 20}));
}

TEST(Sma, ANonFiniteSampleStaysInTheRunningSumUntilReset) {
  Sma<double> s(real_source<double>(), 2);
  const auto out = feed(s, real_bars<double>({1, kNaN, 2, 3, 4, 5}));
  // From the fourth bar on the NaN is no longer in the window of two, yet the output stays NaN,
  // because subtracting NaN from the running sum cannot restore it.
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_TRUE(out[i] && std::isnan(*out[i])) << i;
  s.reset();
  EXPECT_EQ(feed(s, real_bars<double>({1, 2})), (Outs{std::nullopt, 1.5}));

  // An infinite sample: infinite while in the window, NaN once it leaves.
  Sma<double> t(real_source<double>(), 2);
  const auto o = feed(t, real_bars<double>({1, kInf, 2, 3}));
  EXPECT_EQ(o[1], kInf);
  EXPECT_EQ(o[2], kInf);
  // The window is now 2 and 3, but removing the infinite sample computed infinity - infinity, so
  // the result is NaN and not 2.5.
  EXPECT_TRUE(std::isnan(*o[3]));
}

TEST(Sma, SavedMidFillContinuesFromTheSavedSamples) {
  Sma<double> s(real_source<double>(), 3);
  s.update(1.0);
  s.update(2.0);
  const Json saved = s.save_state();
  // The saved window is partly filled and its sum is 1 + 2 = 3.0. After loading, 6 completes it:
  // (3 + 6)/3 = 3.
  EXPECT_EQ(json::compact(saved),
            R"({"source":{"seen":2},"stats":{"period":3,"sum":3.0,"window":[1.0,2.0]},"value":null})");
  Sma<double> t(real_source<double>(), 3);
  ASSERT_TRUE(t.load_state(saved).ok());
  EXPECT_EQ(t.update(6.0), 3.0);
}

TEST(Sma, LoadFailures) {
  Sma<double> three(real_source<double>(), 3);
  three.update(1.0);
  three.update(2.0);
  const Json saved = three.save_state();

  Sma<double> five(real_source<double>(), 5);
  auto st = five.load_state(saved);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "field `stats`: " + period_mismatch(3, 5));
  // The source was installed before the failing field.
  EXPECT_EQ(five.save_state()["source"], js(R"({"seen":2})"));

  Sma<double> fresh(real_source<double>(), 3);
  const Json before = fresh.save_state();
  st = fresh.load_state(Json(5));
  EXPECT_EQ(st.error(), "expected a state object, got 5");
  // A value that is no object fails before any part is installed, unlike the failures on single
  // fields around it.
  EXPECT_EQ(fresh.save_state(), before);

  Json bad = saved;
  // `value` is read last, so a wrong type there is noticed only after source and stats have been
  // replaced.
  bad["value"] = "x";
  st = fresh.load_state(bad);
  EXPECT_EQ(st.error(), "field `value`: invalid type: string \"x\", expected f64");
  EXPECT_EQ(fresh.save_state()["stats"], saved["stats"]);  // installed before the failure

  Json many = saved;
  // A window may hold fewer samples than the period while it fills, but never more; four against a
  // period of 3 is refused.
  many["stats"]["window"] = js("[1.0, 2.0, 3.0, 4.0]");
  EXPECT_EQ(fresh.load_state(many).error(), "field `stats`: window holds 4 samples, more than its period of 3");

  // A boxed source that needs an object gets null for an absent key.
  EXPECT_EQ(fresh.load_state(Json::object()).error(), "field `source` > expected a state object, got null");
}

TEST(Sma, FlatBatchAsThreeUpdates) {
  auto chain = runtime::erase(Sma<double>(real_source<double>(), 2));
  const std::vector<double> rows{1, 2, 3};
  std::vector<double> out(3);
  chain.update_slice_flat(rows, out);
  // No optional fits in a flat batch, so the unfilled first row is NaN; the next two are (1 + 2)/2
  // and (2 + 3)/2.
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[1], 1.5);
  EXPECT_EQ(out[2], 2.5);
  EXPECT_EQ(chain.value(), 2.5);
}

TEST(Sma, OverTheCloseOfAPickedSymbol) {
  using indicators::CloseField;
  using indicators::Field;
  using indicators::Pick;
  const Symbol btc("BTCUSDT");
  auto make = [&] {
    return Sma<Snapshot>(runtime::erase(Field<CloseField, Pick>(Pick::matching(Selector::by_symbol(btc)))), 2);
  };
  // The other symbol is present in every bar at 50, so picking the wrong entry would show in the
  // means. Without x the snapshot is not empty, but the picked symbol is missing, which must act
  // as a gap.
  auto bar = [&](std::optional<double> x) {
    Snapshot s;
    s.push(Symbol("ETHUSDT"), std::nullopt, Atom::of_candle(flat(50)));
    if (x) s.push(btc, std::nullopt, Atom::of_candle(flat(*x)));
    return s;
  };
  auto s = make();
  // The second bar adds nothing to the window, so the third gives (1 + 3)/2 = 2 and the fourth (3
  // + 5)/2 = 4.
  EXPECT_EQ(feed(s, std::vector<Snapshot>{bar(1), bar(std::nullopt), bar(3), bar(5)}),
            (Outs{std::nullopt, std::nullopt, 2.0, 4.0}));
  EXPECT_EQ(s.save_state()["source"], js(R"({"source":null})"));
  EXPECT_EQ(accounting_of(s), (Accounting{2, 0, 2}));
  // The error path names the outer `source` key, because the bad value 3 is refused by the nested
  // node that receives it.
  EXPECT_EQ(make().load_state(js(R"({"source":3})")).error(), "field `source` > expected a state object, got 3");
}

TEST(Sma, ValidatingConstructor) {
  EXPECT_EQ(indicators::sma_check(0).error(), "window period must be greater than zero");
  EXPECT_TRUE(indicators::sma_check(1).ok());
  auto r = Sma<double>::create(real_source<double>(), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "window period must be greater than zero");
  // The constructor reports by throwing Stop where create returns an error; both must carry the
  // text of sma_check.
  try {
    Sma<double>(real_source<double>(), 0);
    FAIL() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), "window period must be greater than zero");
  }
  EXPECT_TRUE(Sma<double>::create(real_source<double>(), 4).ok());
}

}  // namespace
}  // namespace kavora::trend_test
