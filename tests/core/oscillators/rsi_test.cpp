/*
 * Exercises a node that differences each source value against the previous one, averages the gains
 * and the losses separately and turns the two averages into an index from 0 to 100. A period of n
 * needs n changes, hence n + 1 values, before the first index. The harness runs it over boxed
 * roots, plain leaves and one asset's close, and smaller tests trace the arithmetic by hand. The
 * rest cover what must survive an absent bar, a NaN or a load: the previous value and the two
 * averages, which are saved beside the last index.
 */
#include "runtime/state.hpp"
#include "indicators/oscillators/rsi.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "node_harness.hpp"

namespace kavora::osc_test {
namespace {

using indicators::Rsi;

template <class In>
class RsiRoots : public ::testing::Test {};
TYPED_TEST_SUITE(RsiRoots, RealRoots);

TYPED_TEST(RsiRoots, HarnessOverEveryBoxedRoot) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(walk(80)));
  for (Count n : {1, 2, 14}) testing::check_node([&] { return Rsi<In>(real_source<In>(), n); }, bars);
}

TEST(RsiLeafRoots, HarnessOverTheLeaves) {
  const auto candles = present(walk(80));
  for (Count n : {1, 3, 14}) {
    testing::check_node([&] { return Rsi<Candle>(bar_field<BarClose>(), n); }, candles);
    testing::check_node([&] { return Rsi<Candle>(bar_field<BarTypical>(), n); }, candles);
    std::vector<double> xs;
    for (const auto& c : candles) xs.push_back(c.close);
    testing::check_node([&] { return Rsi<double>(identity(), n); }, xs);
  }
}

TEST(RsiLeafRoots, HarnessOverTheCloseOfANamedAsset) {
  auto xs = closes(walk(60));
  // Bars 3, 10, 17 and so on lose the asset's entry but keep the other asset's, so the snapshot is
  // present while the source has no value.
  for (std::size_t i = 3; i < xs.size(); i += 7) xs[i].reset();  // the asset missing from some bars
  const auto bars = asset_bars(xs);
  testing::check_node([] { return Rsi<Snapshot>(asset_close(), 3); }, bars, {.check_first_value = false});
  Rsi<Snapshot> r(asset_close(), 3);
  // Period 3 on a source that needs one bar warms up in 1 + 3 = 4 bars, and 4 + 18 = 22.
  EXPECT_EQ(accounting_of(r), (Accounting{4, 18, 22}));
  EXPECT_EQ(r.save_state()["source"], js(R"({"source":null})"));
}

// The changes are +1, -1 and +2. The first two seed both averages at 0.5, so the index is 100 -
// 100 / (1 + 1) = 50. Then gain becomes (0.5 * 1 + 2) / 2 = 1.25 and loss (0.5 * 1 + 0) / 2 =
// 0.25. Their ratio is 5, and 100 - 100 / 6 is about 83.33.
TEST(Rsi, WorkedExampleAndSavedKernels) {
  Rsi<double> r(identity(), 2);
  const Outs out = feed(r, std::vector<double>{1, 2, 1, 3});
  EXPECT_TRUE(same(out, Outs{std::nullopt, std::nullopt, 50.0, 100.0 - 100.0 / 6.0})) << show(out);
  EXPECT_DOUBLE_EQ(*out[3], 83.333333333333333);
  const Json s = r.save_state();
  // Seen and sum stop at the seeding figures, 2 changes adding up to 1.0; the third change moves
  // only the value.
  EXPECT_EQ(json::compact(s["gain"]), R"({"period":2,"seen":2,"sum":1.0,"value":1.25})");
  EXPECT_EQ(json::compact(s["loss"]), R"({"period":2,"seen":2,"sum":1.0,"value":0.25})");
  EXPECT_EQ(json::compact(s), R"({"gain":{"period":2,"seen":2,"sum":1.0,"value":1.25},)"
                              R"("loss":{"period":2,"seen":2,"sum":1.0,"value":0.25},"prev":3.0,)"
                              R"("source":null,"value":83.33333333333333})");
}

TEST(Rsi, ShapesOfTheIndex) {
  struct Case {
    const char* name;
    Count period;
    std::vector<double> xs;
    Outs want;
  };
  const Opt no;
  // An average loss of 0 gives 100 whether or not there were gains, so a flat series is not
  // neutral. With period 1 only the latest change counts: +1 and 0 give 100, -1 gives 0 and +2
  // gives 100.
  const Case cases[] = {
      {"flat gives 100, not 50", 3, {5, 5, 5, 5, 5}, {no, no, no, 100.0, 100.0}},
      {"rising", 2, {1, 2, 4, 7, 11}, {no, no, 100.0, 100.0, 100.0}},
      {"falling", 2, {9, 8, 6, 3, 1}, {no, no, 0.0, 0.0, 0.0}},
      {"period 1", 1, {1, 2, 2, 1, 3}, {no, 100.0, 100.0, 0.0, 100.0}},
  };
  for (const auto& c : cases) {
    Rsi<double> r(identity(), c.period);
    const Outs out = feed(r, c.xs);
    EXPECT_TRUE(same(out, c.want)) << c.name << ": " << show(out);
  }
  // Period 14: the 15th value brings the first index.
  Rsi<double> r(identity(), 14);
  const auto xs = closes(walk(16));
  // Fourteen values make only thirteen changes, one short of the period.
  for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(r.update(*xs[i]), std::nullopt) << i;
  EXPECT_TRUE(r.update(*xs[14]).has_value());
}

template <class In>
class RsiGaps : public ::testing::Test {};
TYPED_TEST_SUITE(RsiGaps, GappyRoots);

// After 1, 2, 1 and an absent bar, the value 3 must be a change of +2 from the 1 before the gap.
// That leads to the same 83.33 as the worked example; a previous value lost in the gap would give
// no index at all.
TYPED_TEST(RsiGaps, ABarWithoutAValueLeavesPrevAndTheAveragesAlone) {
  using In = TypeParam;
  Rsi<In> r(real_source<In>(), 2);
  const Outs out = feed(r, real_bars<In>({1, 2, 1, std::nullopt}));
  EXPECT_EQ(out[3], std::nullopt);
  EXPECT_FALSE(r.is_ready());
  EXPECT_EQ(r.prev(), 1.0);
  EXPECT_EQ(r.gain().value(), 0.5);
  // Differenced against the last present value, and at once a value.
  EXPECT_EQ(r.update(real_bars<In>({3})[0]), 100.0 - 100.0 / 6.0);
}

TEST(Rsi, NonFiniteValues) {
  // A NaN gives a zero move on its bar and on the next, then the index goes on.
  Rsi<double> r(identity(), 2);
  // The seed is gain 0.5 and loss 0, giving 100. The second zero move halves the gain to 0.25,
  // still 100. The final -1 leaves gain 0.125 and loss 0.5, so the index is 100 - 100 / 1.25 = 20.
  const Outs out = feed(r, std::vector<double>{1, 2, kNaN, 4, 3});
  // Changes: +1, 0 (NaN), 0 (NaN), -1.
  EXPECT_TRUE(same(out, Outs{std::nullopt, std::nullopt, 100.0, 100.0, 100.0 - 100.0 / (0.125 / 0.5 + 1.0)}))
      << show(out);

  // A non-finite prev is saved as null; loaded back, the next value only re-seeds it.
  Rsi<double> a(identity(), 2);
  feed(a, std::vector<double>{1, 2, 3, kInf});
  const Json s = ::kavora::runtime::state::sealed(a.save_state());
  EXPECT_TRUE(s["prev"].is_null());
  Rsi<double> b(identity(), 2);
  ASSERT_TRUE(b.load_state(s).ok());
  EXPECT_EQ(b.update(5.0), std::nullopt);
  EXPECT_EQ(b.prev(), 5.0);
  EXPECT_TRUE(b.update(6.0).has_value());
}

TEST(Rsi, Accounting) {
  struct Case {
    Count w, u, period;
    Accounting want;
  };
  // Warm-up is the source's, raised to at least 1, plus the period. Unstable bars are the source's
  // plus an amount set by the period: 94 for 14, so a source with 5 and 3 gives 19 and 97, and 19
  // + 97 = 116. Period 1 adds none because it remembers nothing beyond the last change.
  const Case cases[] = {
      {1, 0, 14, {15, 94, 109}},
      {0, 0, 14, {15, 94, 109}},
      {5, 3, 14, {19, 97, 116}},
      {1, 0, 2, {3, 10, 13}},
      {1, 0, 20, {21, 135, 156}},
      {1, 0, 1, {2, 0, 2}},
      {1, kCountMax, 2, {3, kCountMax, kCountMax}},
  };
  for (const auto& c : cases) {
    Rsi<Snapshot> r(real_source<Snapshot>(c.w, c.u), c.period);
    EXPECT_EQ(accounting_of(r), c.want) << c.w << " " << c.u << " " << c.period;
  }
  EXPECT_EQ(accounting_of(Rsi<double>(identity(), 14)), (Accounting{15, 94, 109}));
  EXPECT_EQ(accounting_of(Rsi<Candle>(bar_field<BarMedian>(), 14)), (Accounting{15, 94, 109}));
}

// A load is not undone when it fails. Here the source and the previous value are already replaced
// when the gain average is refused for its period, so a node whose load failed holds a mix of old
// and new state.
TEST(Rsi, LoadFailuresKeepWhatWasRestored) {
  Rsi<double> twenty(real_source<double>(), 20);
  feed(twenty, std::vector<double>{1, 2, 3});
  const Json saved = twenty.save_state();

  Rsi<double> r(real_source<double>(), 14);
  auto st = r.load_state(saved);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "field `gain`: " + period_mismatch(20, 14));
  EXPECT_EQ(r.save_state()["source"], js(R"({"seen":3})"));
  EXPECT_EQ(r.prev(), 3.0);

  Json no_gain = saved;
  no_gain.erase("gain");
  EXPECT_EQ(Rsi<double>(real_source<double>(), 20).load_state(no_gain).error(),
            "field `gain`: invalid type: null, expected struct WilderState");

  Json bad_prev = saved;
  bad_prev["prev"] = true;
  EXPECT_EQ(Rsi<double>(real_source<double>(), 20).load_state(bad_prev).error(),
            "field `prev`: invalid type: boolean `true`, expected f64");
  Json bad_value = saved;
  bad_value["value"] = "x";
  EXPECT_EQ(Rsi<double>(real_source<double>(), 20).load_state(bad_value).error(),
            "field `value`: invalid type: string \"x\", expected f64");
  EXPECT_EQ(r.load_state(js("[1]")).error(), "expected a state object, got [1]");
  // The other fields are missing as well, but the source is loaded first, so its error is the one
  // reported.
  EXPECT_EQ(Rsi<double>(real_source<double>(), 20).load_state(js(R"({"source":4})")).error(),
            "field `source` > expected a state object, got 4");

  // Without "source": refused on the close of an asset, fine on the leaves.
  Json no_source = saved;
  no_source.erase("source");
  EXPECT_EQ(Rsi<Snapshot>(asset_close(), 20).load_state(no_source).error(),
            "field `source` > expected a state object, got null");
  EXPECT_TRUE(Rsi<double>(identity(), 20).load_state(no_source).ok());
  EXPECT_TRUE(Rsi<Candle>(bar_field<BarClose>(), 20).load_state(no_source).ok());
}

TEST(Rsi, KernelsLoadedApartBothMustYieldOnTheSameBar) {
  // Builds a state whose gain average has seen its full three changes while the loss average has
  // seen only the given number. Feeding values can't lead to this, since both averages take every
  // change together.
  auto state = [](Count loss_seen) {
    Json s = js(R"({"prev":1.0,"value":null,
                    "gain":{"period":3,"seen":3,"sum":3.0,"value":1.0}})");
    s["loss"] = Json::object({{"period", 3}, {"seen", loss_seen}, {"sum", 0.0}, {"value", nullptr}});
    return s;
  };
  Rsi<double> two_short(identity(), 3);
  ASSERT_TRUE(two_short.load_state(state(1)).ok());
  // This change is only the second for the loss average, so there is no index although the gain
  // average could already yield.
  EXPECT_EQ(two_short.update(2.0), std::nullopt);
  EXPECT_TRUE(two_short.update(3.0).has_value());

  Rsi<double> one_short(identity(), 3);
  ASSERT_TRUE(one_short.load_state(state(2)).ok());
  // With two losses seen, a single change completes the third and the index appears at once.
  EXPECT_TRUE(one_short.update(2.0).has_value());

  // A state saved while ready is ready at once.
  Rsi<double> a(identity(), 2);
  feed(a, std::vector<double>{1, 2, 1});
  Rsi<double> b(identity(), 2);
  ASSERT_TRUE(b.load_state(a.save_state()).ok());
  // The last index is part of the state, so the loaded node can report it without waiting for
  // another value.
  EXPECT_TRUE(b.is_ready());
  EXPECT_EQ(b.value(), 50.0);
}

// The same refusal comes through three routes: the bare check, create, which returns it, and the
// constructor, which stops with it. Period 1 is the smallest accepted.
TEST(Rsi, PeriodZeroIsRefused) {
  EXPECT_EQ(indicators::rsi_check(0).error(), "period must be greater than zero");
  EXPECT_TRUE(indicators::rsi_check(1).ok());
  EXPECT_EQ(Rsi<double>::create(identity(), 0).error(), "period must be greater than zero");
  EXPECT_EQ(stop_message([] { Rsi<double>(identity(), 0); }), "period must be greater than zero");
  EXPECT_TRUE(Rsi<double>::create(identity(), 14).ok());
}

}  // namespace
}  // namespace kavora::osc_test
