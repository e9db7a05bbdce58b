// On-balance volume, accumulation/distribution, money flow index and the
// rolling volume-weighted average price.
#include <gtest/gtest.h>

#include "runtime/state.hpp"
#include "oscillators/fixtures.hpp"
#include "indicators/bar/ad_line.hpp"
#include "indicators/bar/mfi.hpp"
#include "indicators/bar/obv.hpp"
#include "indicators/bar/vwap.hpp"
#include "node_harness.hpp"

namespace kavora::osc_test {
namespace {

using indicators::Ad;
using indicators::Mfi;
using indicators::Obv;
using indicators::Vwap;

// A candle of one price x (so its typical price is x for the values used
// here) and volume v.
Candle at(double x, double v) { return Candle{x, x, x, x, v}; }
Candle cv(double close, double v) { return Candle{close, close + 1.0, close - 1.0, close, v}; }

// Every candle node over both roots, with and without gaps in the boxed one.
template <class Make>
void harness_both_roots(Make make) {
  testing::check_node([&] { return make(candle_identity()); }, present(walk(60)));
  testing::check_node([&] { return make(candle_source<Snapshot>()); }, candle_bars<Snapshot>(walk(60)));
  testing::check_node([&] { return make(candle_source<Snapshot>()); }, candle_bars<Snapshot>(gappy_walk(60)),
                      {.check_first_value = false, .value_is_last_output = false});
}

struct Case {
  Count w, u;
  Accounting want;
};

// ---- On-balance volume ----

TEST(Obv, Harness) {
  harness_both_roots([](auto src) { return Obv<typename decltype(src)::Input>(std::move(src)); });
}

TEST(Obv, WorkedExamples) {
  Obv<Candle> o(candle_identity());
  EXPECT_TRUE(same(feed(o, std::vector<Candle>{cv(10, 500), cv(11, 200), cv(9, 100), cv(9, 300)}),
                   Outs{500.0, 700.0, 600.0, 600.0}));
  o.reset();
  EXPECT_EQ(o.update(cv(3, 40)), 40.0);

  // A NaN close holds the total on its candle and on the next one.
  Obv<Candle> n(candle_identity());
  EXPECT_TRUE(
      same(feed(n, std::vector<Candle>{cv(10, 5), cv(kNaN, 7), cv(12, 9), cv(13, 2)}), Outs{5.0, 5.0, 5.0, 7.0}));
}

TEST(Obv, ANaNVolumeIsSavedAsNullAndReSeedsAfterALoad) {
  Obv<Candle> o(candle_identity());
  const Outs out = feed(o, std::vector<Candle>{cv(10, 5), cv(11, kNaN), cv(12, 3)});
  EXPECT_TRUE(std::isnan(*out[1]) && std::isnan(*out[2]));
  const Json saved = ::kavora::runtime::state::sealed(o.save_state());
  EXPECT_EQ(json::compact(saved), R"({"non_finite":{"value":"NaN"},"prev_close":12.0,"source":null,"value":null})");
  Obv<Candle> p(candle_identity());
  ASSERT_TRUE(p.load_state(saved).ok());
  EXPECT_FALSE(p.is_ready());
  EXPECT_EQ(p.update(cv(13, 8)), 8.0);
}

TEST(Obv, ABarWithoutACandleKeepsTheTotal) {
  Obv<Snapshot> o(candle_source<Snapshot>());
  feed(o, candle_bars<Snapshot>({cv(10, 5), cv(11, 2)}));
  EXPECT_EQ(o.update(candle_bars<Snapshot>({std::nullopt})[0]), std::nullopt);
  EXPECT_TRUE(o.is_ready());
  EXPECT_EQ(o.value(), 7.0);
  EXPECT_EQ(o.update(candle_bars<Snapshot>({cv(10.5, 1)})[0]), 6.0);  // against the close 11
}

TEST(Obv, AccountingAndLoads) {
  for (const Case& c : {Case{1, 0, {1, 0, 1}}, Case{0, 0, {1, 0, 1}}, Case{6, 2, {6, 2, 8}}})
    EXPECT_EQ(accounting_of(Obv<Snapshot>(candle_source<Snapshot>(c.w, c.u))), c.want);
  EXPECT_EQ(accounting_of(Obv<Candle>(candle_identity())), (Accounting{1, 0, 1}));

  Obv<Candle> leaf(candle_identity());
  ASSERT_TRUE(leaf.load_state(Json::object()).ok());
  EXPECT_EQ(leaf.prev_close(), std::nullopt);
  EXPECT_EQ(leaf.value(), std::nullopt);
  Obv<Snapshot> boxed(candle_source<Snapshot>());
  EXPECT_EQ(boxed.load_state(Json::object()).error(), "field `source` > expected a state object, got null");
  EXPECT_EQ(boxed.load_state(js(R"({"source":{"seen":4},"prev_close":"x"})")).error(),
            "field `prev_close`: invalid type: string \"x\", expected f64");
  EXPECT_EQ(boxed.save_state()["source"], js(R"({"seen":4})"));
  EXPECT_EQ(boxed.load_state(js(R"({"source":{"seen":4},"value":{}})")).error(),
            "field `value`: invalid type: map, expected f64");
  EXPECT_EQ(boxed.load_state(js("7")).error(), "expected a state object, got 7");
}

// ---- Accumulation/distribution ----

TEST(Ad, Harness) {
  harness_both_roots([](auto src) { return Ad<typename decltype(src)::Input>(std::move(src)); });
}

TEST(Ad, WorkedExamples) {
  struct Example {
    const char* name;
    std::vector<Candle> candles;
    Outs want;
  };
  const Example cases[] = {
      {"12 / 10 / 11.5 x 1000", {Candle{11, 12, 10, 11.5, 1000}}, {500.0}},
      {"close at the high, the low, the middle",
       {Candle{0, 12, 10, 12, 10}, Candle{0, 12, 10, 10, 4}, Candle{0, 12, 10, 11, 99}},
       {10.0, 6.0, 6.0}},
      {"a flat first candle is a present 0", {at(5, 100), Candle{0, 12, 10, 12, 3}, at(7, 100)}, {0.0, 3.0, 3.0}},
  };
  for (const auto& c : cases) {
    Ad<Candle> a(candle_identity());
    const Outs out = feed(a, c.candles);
    EXPECT_TRUE(same(out, c.want)) << c.name << ": " << show(out);
  }
  Ad<Candle> a(candle_identity());
  feed(a, std::vector<Candle>{Candle{0, 12, 10, 12, 10}});
  a.reset();
  EXPECT_EQ(a.cumulative(), 0.0);
  EXPECT_EQ(a.update(at(3, 1)), 0.0);
}

TEST(Ad, ANaNTotalIsSavedAsNullAndLoadsBackAsNaN) {
  Ad<Candle> a(candle_identity());
  const Outs out = feed(a, std::vector<Candle>{Candle{0, 12, 10, 12, 10}, Candle{0, kNaN, 10, 11, 1}});
  EXPECT_TRUE(std::isnan(*out[1]));
  const Json saved = a.save_state();
  EXPECT_EQ(json::compact(saved), R"({"cumulative":null,"source":null,"value":null})");
  Ad<Candle> b(candle_identity());
  ASSERT_TRUE(b.load_state(saved).ok());
  EXPECT_TRUE(std::isnan(b.cumulative()));
  // Resumed, the line stays NaN just as the uninterrupted one does.
  EXPECT_TRUE(std::isnan(*b.update(Candle{0, 12, 10, 12, 10})));
  EXPECT_TRUE(std::isnan(*a.update(Candle{0, 12, 10, 12, 10})));
}

TEST(Ad, AccountingAndLoads) {
  for (const Case& c : {Case{1, 0, {1, 0, 1}}, Case{0, 0, {1, 0, 1}}, Case{6, 2, {6, 2, 8}}})
    EXPECT_EQ(accounting_of(Ad<Snapshot>(candle_source<Snapshot>(c.w, c.u))), c.want);
  EXPECT_EQ(accounting_of(Ad<Candle>(candle_identity())), (Accounting{1, 0, 1}));

  Ad<Snapshot> boxed(candle_source<Snapshot>());
  EXPECT_EQ(boxed.load_state(js(R"({"source":{"seen":2}})")).error(),
            "field `cumulative`: invalid type: null, expected f64");
  EXPECT_EQ(boxed.save_state()["source"], js(R"({"seen":2})"));
  EXPECT_EQ(boxed.load_state(js(R"({"source":{"seen":2},"cumulative":"1"})")).error(),
            "field `cumulative`: invalid type: string \"1\", expected f64");
  ASSERT_TRUE(boxed.load_state(js(R"({"source":{"seen":2},"cumulative":4})")).ok());
  EXPECT_EQ(boxed.cumulative(), 4.0);
  EXPECT_FALSE(boxed.is_ready());
  EXPECT_EQ(boxed.load_state(js(R"({"source":{"seen":2},"cumulative":4,"value":false})")).error(),
            "field `value`: invalid type: boolean `false`, expected f64");
  EXPECT_EQ(boxed.load_state(js("null")).error(), "expected a state object, got null");
}

// ---- Money flow index ----

TEST(Mfi, Harness) {
  for (Count n : {1, 3, 14})
    harness_both_roots([n](auto src) { return Mfi<typename decltype(src)::Input>(std::move(src), n); });
}

TEST(Mfi, WorkedExamples) {
  struct Example {
    const char* name;
    Count period;
    std::vector<Candle> candles;
    Outs want;
  };
  const Example cases[] = {
      {"first value on candle period + 1", 3, {at(1, 1), at(2, 1), at(3, 1), at(4, 1)}, {no, no, no, 100.0}},
      {"only falls", 2, {at(4, 1), at(3, 1), at(2, 1), at(1, 1)}, {no, no, 0.0, 0.0}},
      {"unchanged typical price, period 1", 1, {at(4, 1), at(4, 1)}, {no, 100.0}},
      {"10, 11, 10", 2, {at(10, 1), at(11, 1), at(10, 1)}, {no, no, 100.0 - 100.0 / (5.5 / 5.0 + 1.0)}},
      {"zero volume: no flow either way", 2, {at(10, 1), at(9, 1), at(8, 0), at(9, 1)}, {no, no, 0.0, 100.0}},
  };
  for (const auto& c : cases) {
    Mfi<Candle> m(candle_identity(), c.period);
    const Outs out = feed(m, c.candles);
    EXPECT_TRUE(same(out, c.want)) << c.name << ": " << show(out);
  }
  EXPECT_NEAR(100.0 - 100.0 / (5.5 / 5.0 + 1.0), 52.38, 0.005);

  // Once negative flows have entered, the running sum keeps their residue.
  Mfi<Candle> m(candle_identity(), 2);
  const Outs out = feed(m, std::vector<Candle>{at(4, 1), at(2, 500.05), at(1, 2000.3), at(1.5, 1), at(2, 1)});
  ASSERT_TRUE(out[4]);
  EXPECT_LT(*out[4], 100.0);
  EXPECT_GT(*out[4], 99.999);
}

TEST(Mfi, ABarWithoutACandleChangesNothing) {
  Mfi<Snapshot> m(candle_source<Snapshot>(), 2);
  feed(m, candle_bars<Snapshot>({at(10, 1), at(11, 1), at(12, 1)}));
  EXPECT_EQ(m.update(candle_bars<Snapshot>({std::nullopt})[0]), std::nullopt);
  EXPECT_EQ(m.value(), 100.0);
  // Compared with the typical price 12 of the last candle: a fall.
  EXPECT_EQ(m.update(candle_bars<Snapshot>({at(11.5, 1)})[0]), 100.0 - 100.0 / ((12.0 / 2.0) / (11.5 / 2.0) + 1.0));
  m.reset();
  EXPECT_TRUE(same(feed(m, candle_bars<Snapshot>({at(1, 1), at(2, 1), at(3, 1)})), Outs{no, no, 100.0}));
}

TEST(Mfi, AccountingAndLoads) {
  for (const Case& c : {Case{1, 0, {15, 0, 15}}, Case{0, 0, {15, 0, 15}}, Case{5, 3, {19, 3, 22}}})
    EXPECT_EQ(accounting_of(Mfi<Snapshot>(candle_source<Snapshot>(c.w, c.u), 14)), c.want);
  EXPECT_EQ(accounting_of(Mfi<Candle>(candle_identity(), 3)), (Accounting{4, 0, 4}));

  Mfi<Snapshot> three(candle_source<Snapshot>(), 3);
  feed(three, candle_bars<Snapshot>({at(1, 1), at(2, 1), at(1.5, 2)}));
  const Json saved = three.save_state();
  EXPECT_EQ(json::compact(saved["negative"]), R"({"period":3,"sum":3.0,"window":[0.0,3.0]})");

  Mfi<Snapshot> four(candle_source<Snapshot>(), 4);
  EXPECT_EQ(four.load_state(saved).error(), "field `positive`: " + period_mismatch(3, 4));
  EXPECT_EQ(four.save_state()["source"], saved["source"]);
  EXPECT_EQ(four.save_state()["prev_typical"], 1.5);

  Json bad = saved;
  bad["negative"]["window"] = js("[1, 2, 3, 4]");
  Mfi<Snapshot> m(candle_source<Snapshot>(), 3);
  EXPECT_EQ(m.load_state(bad).error(), "field `negative`: window holds 4 samples, more than its period of 3");
  EXPECT_EQ(m.save_state()["positive"], saved["positive"]);
  bad = saved;
  bad["prev_typical"] = "1";
  EXPECT_EQ(m.load_state(bad).error(), "field `prev_typical`: invalid type: string \"1\", expected f64");
  bad = saved;
  bad["value"] = js("[]");
  EXPECT_EQ(m.load_state(bad).error(), "field `value`: invalid type: sequence, expected f64");
  EXPECT_EQ(m.load_state(js("[]")).error(), "expected a state object, got []");
}

TEST(Mfi, PeriodZeroIsRefused) {
  EXPECT_EQ(indicators::mfi_check(0).error(), "window period must be greater than zero");
  EXPECT_TRUE(indicators::mfi_check(1).ok());
  EXPECT_EQ(Mfi<Candle>::create(candle_identity(), 0).error(), "window period must be greater than zero");
  EXPECT_EQ(stop_message([] { Mfi<Candle>(candle_identity(), 0); }), "window period must be greater than zero");
}

// ---- Rolling volume-weighted average price ----

TEST(Vwap, Harness) {
  for (Count n : {1, 3, 14})
    harness_both_roots([n](auto src) { return Vwap<typename decltype(src)::Input>(std::move(src), n); });
}

TEST(Vwap, WorkedExamples) {
  const Candle a{0, 12, 9, 10, 2}, b{0, 11, 10, 10.5, 1}, c{0, 13, 11, 12, 3};
  auto tp = [](const Candle& k) { return ((k.high + k.low) + k.close) / 3.0; };
  Vwap<Candle> v(candle_identity(), 3);
  EXPECT_EQ(v.update(a), std::nullopt);
  EXPECT_EQ(v.update(b), std::nullopt);
  EXPECT_FALSE(v.is_ready());
  const double pv = (tp(c) * 3.0 + (tp(b) * 1.0 + tp(a) * 2.0));
  EXPECT_EQ(v.update(c), pv / 6.0);

  Vwap<Candle> one(candle_identity(), 1);
  for (const Candle& k : {a, b, c}) EXPECT_EQ(one.update(k), tp(k));

  // A window without volume yields nothing, until volume comes back.
  Vwap<Candle> z(candle_identity(), 2);
  EXPECT_TRUE(
      same(feed(z, std::vector<Candle>{at(5, 0), at(6, 0), at(7, 0), at(8, 4), at(9, 0)}), Outs{no, no, no, 8.0, 8.0}));
  z.update(at(9, 0));
  EXPECT_FALSE(z.is_ready());

  // A NaN volume is a present NaN, saved as null.
  Vwap<Candle> n(candle_identity(), 2);
  const Outs out = feed(n, std::vector<Candle>{at(5, 1), at(6, kNaN)});
  EXPECT_TRUE(out[1] && std::isnan(*out[1]));
  EXPECT_EQ(
      json::compact(n.save_state()),
      R"({"period":2,"source":null,"sum_pv":null,"sum_volume":null,"value":null,"window":[[5.0,1.0],[null,null]]})");
  // The nulls read back as the NaNs they were.
  Vwap<Candle> m(candle_identity(), 2);
  ASSERT_TRUE(m.load_state(n.save_state()).ok());
  EXPECT_TRUE(std::isnan(*m.update(at(7, 1))));
}

TEST(Vwap, ABarWithoutACandleChangesNothing) {
  Vwap<Snapshot> v(candle_source<Snapshot>(), 2);
  feed(v, candle_bars<Snapshot>({at(4, 1), at(6, 1)}));
  EXPECT_EQ(v.update(candle_bars<Snapshot>({std::nullopt})[0]), std::nullopt);
  EXPECT_TRUE(v.is_ready());
  EXPECT_EQ(v.value(), 5.0);
  EXPECT_EQ(v.update(candle_bars<Snapshot>({at(8, 1)})[0]), 7.0);
  v.reset();
  EXPECT_EQ(v.update(candle_bars<Snapshot>({at(8, 1)})[0]), std::nullopt);
  EXPECT_EQ(v.sum_volume(), 1.0);
}

TEST(Vwap, AccountingAndLoads) {
  // The source's warm-up is added unchanged, a 0 included.
  for (const Case& c : {Case{1, 0, {14, 0, 14}}, Case{0, 0, {13, 0, 13}}, Case{5, 3, {18, 3, 21}}})
    EXPECT_EQ(accounting_of(Vwap<Snapshot>(candle_source<Snapshot>(c.w, c.u), 14)), c.want);
  EXPECT_EQ(accounting_of(Vwap<Candle>(candle_identity(), 14)), (Accounting{14, 0, 14}));

  Vwap<Snapshot> three(candle_source<Snapshot>(), 3);
  feed(three, candle_bars<Snapshot>({at(4, 1), at(6, 2)}));
  const Json saved = three.save_state();
  EXPECT_EQ(json::compact(saved), R"({"period":3,"source":{"seen":2},"sum_pv":16.0,"sum_volume":3.0,)"
                                  R"("value":null,"window":[[4.0,1.0],[12.0,2.0]]})");

  Vwap<Snapshot> v(candle_source<Snapshot>(), 3);
  Json bad = saved;
  bad["window"] = js("[[1,1],[2,2],[3,3],[4,4]]");
  EXPECT_EQ(v.load_state(bad).error(), "field `window`: window holds 4 samples, more than its capacity of 3");
  bad["window"] = js("[[1,1],[2]]");
  EXPECT_EQ(v.load_state(bad).error(), "field `window`: invalid length 1, expected a tuple of size 2");
  bad["window"] = js("{}");
  EXPECT_EQ(v.load_state(bad).error(), "field `window`: invalid type: map, expected a sequence");

  // The period is compared as saved; an absent one is not compared.
  Vwap<Snapshot> fourteen(candle_source<Snapshot>(), 14);
  bad = saved;
  bad["period"] = 20;
  EXPECT_EQ(fourteen.load_state(bad).error(),
            "field `period`: state was saved with 20 but this run is configured with 14 — resuming continues the "
            "same strategy, so the document must not have changed");
  bad["period"] = 3.0;
  EXPECT_EQ(v.load_state(bad).error(),
            "field `period`: state was saved with 3.0 but this run is configured with 3 — resuming continues the "
            "same strategy, so the document must not have changed");
  bad.erase("period");
  ASSERT_TRUE(v.load_state(bad).ok());

  // A missing sum fails after source, period and window were restored.
  Vwap<Snapshot> w(candle_source<Snapshot>(), 3);
  bad = saved;
  bad.erase("sum_pv");
  EXPECT_EQ(w.load_state(bad).error(), "field `sum_pv`: invalid type: null, expected f64");
  EXPECT_EQ(w.window().len(), 2u);
  EXPECT_EQ(w.save_state()["source"], saved["source"]);
  bad = saved;
  bad["sum_volume"] = "3";
  EXPECT_EQ(w.load_state(bad).error(), "field `sum_volume`: invalid type: string \"3\", expected f64");
  bad = saved;
  bad["value"] = true;
  EXPECT_EQ(w.load_state(bad).error(), "field `value`: invalid type: boolean `true`, expected f64");
  EXPECT_EQ(w.load_state(js("1.5")).error(), "expected a state object, got 1.5");

  // The sums are taken as saved, not recomputed.
  bad = saved;
  bad["sum_pv"] = 100.0;
  ASSERT_TRUE(w.load_state(bad).ok());
  EXPECT_EQ(w.update(candle_bars<Snapshot>({at(1, 1)})[0]), 101.0 / 4.0);
}

TEST(Vwap, PeriodZeroIsRefused) {
  EXPECT_EQ(indicators::vwap_check(0).error(), "ring capacity must be greater than zero");
  EXPECT_TRUE(indicators::vwap_check(1).ok());
  EXPECT_EQ(Vwap<Candle>::create(candle_identity(), 0).error(), "ring capacity must be greater than zero");
  EXPECT_EQ(stop_message([] { Vwap<Candle>(candle_identity(), 0); }), "ring capacity must be greater than zero");
}

}  // namespace
}  // namespace kavora::osc_test
