// Volume and dollar bars.
#include <gtest/gtest.h>

#include "indicators/timeframe/accumulate.hpp"
#include "node_harness.hpp"
#include "control/fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::control;
// The candles come from the script, one per update, so the double handed to update() only moves it
// on by a bar.
template <class M>
using ScriptBars = Accumulate<M, Script<double, Candle>>;

template <class M>
std::vector<OptC> run(ScriptBars<M>& n, std::size_t bars) {
  std::vector<OptC> out;
  for (std::size_t i = 0; i < bars; ++i) out.push_back(n.update(0.0));
  return out;
}

// Candle i runs from i + 1 to i + 1.5 with its high at i + 2 and its low at i + 0.5, so each price
// climbs by one per candle. A merged bar thus shows which candles it holds: the first three give
// open 1, high 4, low 0.5 and close 3.5.
std::vector<OptC> volumes(std::vector<double> v) {
  std::vector<OptC> out;
  for (std::size_t i = 0; i < v.size(); ++i) out.push_back(candle(i + 1.0, i + 2.0, i + 0.5, i + 1.5, v[i]));
  return out;
}

TEST(Accumulate, VolumeBarsDropTheOvershoot) {
  ScriptBars<VolumeMeasure> n(Script<double, Candle>(volumes({4, 4, 4, 4, 4, 4})), 10.0);
  // Twelve units close the first bar; the two past the threshold are not
  // carried, so the second bar again needs three candles.
  EXPECT_EQ(run(n, 6), (std::vector<OptC>{std::nullopt, std::nullopt, candle(1, 4, 0.5, 3.5, 12), std::nullopt,
                                          std::nullopt, candle(4, 7, 3.5, 6.5, 12)}));
  EXPECT_EQ(n.accumulated(), 0.0);
}

TEST(Accumulate, OneCandleCanCloseABarAlone) {
  ScriptBars<VolumeMeasure> n(Script<double, Candle>(volumes({25, 4, 4, 4})), 10.0);
  // 25 passes the threshold twice over yet closes a single bar, and its excess of 15 does not
  // close another. The next bar needs 4 + 4 + 4 again.
  EXPECT_EQ(run(n, 4),
            (std::vector<OptC>{candle(1, 2, 0.5, 1.5, 25), std::nullopt, std::nullopt, candle(2, 5, 1.5, 4.5, 12)}));
}

TEST(Accumulate, SkippedContributionsStillJoinTheBar) {
  // Zero, negative and NaN volumes join the bar without moving it on.
  ScriptBars<VolumeMeasure> n(Script<double, Candle>(volumes({0, -3, 6, 5})), 10.0);
  // The total towards the threshold runs 0, 0, 6, 11, but the bar's own volume is the plain sum 0
  // - 3 + 6 + 5 = 8. If the -3 were counted towards it, the total would stop at 8 and no bar would
  // close here.
  EXPECT_EQ(run(n, 4)[3], candle(1, 5, 0.5, 4.5, 8));
  ScriptBars<VolumeMeasure> m(Script<double, Candle>(volumes({kNaN, 11})), 10.0);
  // The NaN is kept out of the running total, or 11 could not close the bar, since no ordered
  // comparison with NaN is true. It still reaches the summed volume, and the candle that carried
  // it still sets the open.
  const OptC c = run(m, 2)[1];
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::isnan(c->volume));
  EXPECT_EQ(c->open, 1.0);
}

TEST(Accumulate, DollarBars) {
  // ((12 + 8) + 10) / 3 * 2 = 20 per candle: the third reaches 50.
  const Candle c = candle(9, 12, 8, 10, 2);
  ScriptBars<DollarMeasure> n(Script<double, Candle>({c, c, c, c}), 50.0);
  EXPECT_EQ(run(n, 4), (std::vector<OptC>{std::nullopt, std::nullopt, candle(9, 12, 8, 10, 6), std::nullopt}));
  EXPECT_EQ(DollarMeasure::of(c), 20.0);
}

TEST(Accumulate, BarWithoutCandleAddsNothing) {
  ScriptBars<VolumeMeasure> n(Script<double, Candle>({candle(1, 1, 1, 1, 6), std::nullopt, candle(2, 2, 2, 2, 6)}),
                              10.0);
  n.update(0.0);
  EXPECT_EQ(n.update(0.0), std::nullopt);
  // The gap leaves the open bar at 6, so the next candle brings it to 12 and closes it.
  EXPECT_EQ(n.accumulated(), 6.0);
  EXPECT_TRUE(n.update(0.0).has_value());
}

TEST(Accumulate, AccountingAndReadiness) {
  VolumeBars<> v(current_bar(), 1e9);
  // A single large candle can close a bar, so the warm-up is one bar even with a threshold of 1e9.
  EXPECT_EQ(v.warm_up_bars(), 1u);
  EXPECT_EQ(v.stable_bars(), 1u);
  ScriptBars<VolumeMeasure> n(Script<double, Candle>(volumes({6, 6}), {3, 4}), 10.0);
  EXPECT_EQ(n.warm_up_bars(), 3u);
  EXPECT_EQ(n.unstable_bars(), 4u);
  EXPECT_EQ(n.stable_bars(), 7u);
  n.update(0.0);
  EXPECT_FALSE(n.is_ready());
  n.update(0.0);
  EXPECT_TRUE(n.is_ready());
}

TEST(Accumulate, InvalidThresholds) {
  const std::pair<double, const char*> cases[] = {{0.0, "0.0"}, {-1.0, "-1.0"}, {kInf, "inf"}, {kNaN, "NaN"}};
  for (const auto& [t, shown] : cases) {
    // The same threshold rule is checked three ways: accumulate_check() returns the error, the
    // constructor raises Stop with the same text, and create() returns a result that is not ok.
    EXPECT_EQ(load_error(accumulate_check(t)),
              std::string("accumulate threshold must be finite and > 0, got ") + shown);
    try {
      VolumeBars<> v(current_bar(), t);
      ADD_FAILURE() << "no stop for " << shown;
    } catch (const Stop& s) {
      EXPECT_EQ(s.message(), std::string("accumulate threshold must be finite and > 0, got ") + shown);
    }
    EXPECT_FALSE(DollarBars<>::create(current_bar(), t).ok());
  }
}

TEST(Accumulate, StateCarriesTheOpenBar) {
  const auto cs = volumes({4, 4, 4, 4, 4, 4});
  ScriptBars<VolumeMeasure> a(Script<double, Candle>(cs), 10.0);
  run(a, 4);
  const Json saved = a.save_state();
  EXPECT_EQ(
      json::compact(saved),
      R"({"accumulated":4.0,"close":4.5,"high":5.0,"low":3.5,"open":4.0,"source":{"bars":4},"threshold":10.0,"volume":4.0})");
  ScriptBars<VolumeMeasure> b(Script<double, Candle>(cs), 10.0);
  ASSERT_TRUE(b.load_state(saved).ok());
  // The restored source stands at bar 4, so b reads the fifth and sixth candles, and 4 + 4 + 4
  // closes the bar over candles four to six.
  EXPECT_EQ(run(b, 2), (std::vector<OptC>{std::nullopt, candle(4, 7, 3.5, 6.5, 12)}));

  // Null starts fresh, source included.
  ASSERT_TRUE(b.load_state(Json(nullptr)).ok());
  EXPECT_EQ(b.source().bars(), 0u);
  EXPECT_FALSE(b.bucket().is_open());

  ScriptBars<VolumeMeasure> other(Script<double, Candle>(cs), 20.0);
  EXPECT_EQ(load_error(other.load_state(saved)),
            "field `threshold`: state was saved with 10.0 but this run is configured with 20.0 — resuming continues "
            "the same strategy, so the document must not have changed");
}

TEST(Accumulate, StateErrors) {
  ScriptBars<VolumeMeasure> n(Script<double, Candle>({}), 10.0);
  const Json good = {{"source", {{"bars", 1}}},
                     {"threshold", 10.0},
                     {"accumulated", 4.0},
                     {"open", 1.0},
                     {"high", 2.0},
                     {"low", 0.5},
                     {"close", 1.5},
                     {"volume", 4}};
  EXPECT_EQ(load_error(n.load_state(Json(1))), "expected a state object, got 1");
  Json bad = good;
  bad["source"] = 3;
  EXPECT_EQ(load_error(n.load_state(bad)), "field `source` > expected a state object, got 3");
  bad = good;
  bad.erase("accumulated");
  EXPECT_EQ(load_error(n.load_state(bad)), "field `accumulated`: invalid type: null, expected f64");
  // The range excludes the threshold itself: a bar that reached 10 would have closed and left
  // nothing to save.
  for (double acc : {10.0, -1.0, 12.5}) {
    bad = good;
    bad["accumulated"] = acc;
    EXPECT_EQ(load_error(n.load_state(bad))
                  .rfind("field `accumulated`: an open bar holds from 0 up to its threshold "
                         "of 10.0, got ",
                         0),
              0u);
  }
  bad = good;
  bad["open"] = nullptr;
  EXPECT_EQ(load_error(n.load_state(bad)),
            "field `open`: the state has accumulated 4.0 towards a bar but saves no open bar");
  // An open bar that has accumulated nothing yet is fine, and so is no bar at all.
  bad = good;
  // Such a bar arises when its candles so far had zero, negative or NaN volume.
  bad["accumulated"] = 0;
  EXPECT_TRUE(n.load_state(bad).ok());
  bad["open"] = nullptr;
  EXPECT_TRUE(n.load_state(bad).ok());
}

TEST(Accumulate, Harness) {
  // The bar on which the first value comes depends on the volumes, while warm_up_bars() reports
  // one.
  testing::check_node([] { return VolumeBars<>(current_bar(), 33.0); }, walk(40, 9), {.check_first_value = false});
  testing::check_node([] { return DollarBars<>(current_bar(), 2500.0); }, walk(40, 9), {.check_first_value = false});
  testing::check_node([] { return VolumeBars<CurrentBar<>>(CurrentBar<>{}, 2.5); },
                      std::vector<market::Atom>{market::Atom::of_candle(around(1)), market::Atom{},
                                                market::Atom::of_candle(around(2, 3)),
                                                market::Atom::of_candle(around(3, -2.0)),
                                                market::Atom::of_candle(around(4, 5))},
                      {.check_first_value = false});
}

}  // namespace
}  // namespace kavora::indicators
