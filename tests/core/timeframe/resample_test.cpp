// Count-based resampling, alone and behind the candle-over chain.
#include <gtest/gtest.h>

#include "indicators/timeframe/latch.hpp"
#include "indicators/timeframe/resample.hpp"
#include "node_harness.hpp"
#include "runtime/candle_over.hpp"
#include "control/fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::control;
using ScriptResample = Resample<Script<double, Candle>>;

std::vector<OptC> run(ScriptResample& r, std::size_t n) {
  std::vector<OptC> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(r.update(0.0));
  return out;
}

// The volumes 1 to 6 show by their sum which candles were merged, and the extremes need not come
// from a bucket's first candle: the first three give volume 6, high 15 from the second and low 7
// from the third.
const std::vector<OptC> kSix = {candle(10, 12, 9, 11, 1), candle(11, 15, 10, 14, 2), candle(14, 14, 7, 8, 3),
                                candle(8, 9, 6, 7, 4),    candle(7, 20, 5, 19, 5),   candle(19, 21, 18, 20, 6)};

TEST(Resample, BucketsOfEvery) {
  ScriptResample r(Script<double, Candle>(kSix), 3);
  EXPECT_EQ(run(r, 6), (std::vector<OptC>{std::nullopt, std::nullopt, candle(10, 15, 7, 8, 6), std::nullopt,
                                          std::nullopt, candle(8, 21, 5, 20, 15)}));
  // every 1: each candle unchanged, its volume as 0.0 + volume.
  ScriptResample one(Script<double, Candle>({candle(1, 2, 0, 1, -0.0)}), 1);
  const OptC c = one.update(0.0);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, candle(1, 2, 0, 1, 0.0));
  // -0.0 equals 0.0, so the comparison above would pass for either; the sign bit shows that the
  // volume was added to 0.0 rather than copied.
  EXPECT_FALSE(std::signbit(c->volume));
}

TEST(Resample, BarWithoutCandleDoesNotCount) {
  ScriptResample r(Script<double, Candle>({kSix[0], std::nullopt, kSix[1]}), 2);
  EXPECT_EQ(run(r, 3), (std::vector<OptC>{std::nullopt, std::nullopt, candle(10, 15, 9, 14, 3)}));
}

TEST(Resample, NaNHighsAndLows) {
  // A later NaN is skipped; a first NaN stays for the bucket.
  ScriptResample later(Script<double, Candle>({candle(1, 5, 1, 1, 1), candle(1, kNaN, kNaN, 1, 1)}), 2);
  EXPECT_EQ(run(later, 2)[1], candle(1, 5, 1, 1, 2));
  ScriptResample first(Script<double, Candle>({candle(1, kNaN, kNaN, 1, 1), candle(1, 500, -500, 1, 1)}), 2);
  // Merging depends on the order of the candles: std::fmax would give 500 here and std::fmin -500,
  // and the NaN would be lost.
  const OptC c = run(first, 2)[1];
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::isnan(c->high));
  EXPECT_TRUE(std::isnan(c->low));
}

TEST(Resample, AccountingAndReadiness) {
  Resample<> r(current_bar(), 4);
  EXPECT_EQ(r.warm_up_bars(), 4u);
  EXPECT_EQ(r.stable_bars(), 4u);
  ScriptResample s(Script<double, Candle>(kSix, {1, 6}), 4);
  EXPECT_EQ(s.unstable_bars(), 6u);
  // A bucket of four needs four candles, and the 6 unstable bars of the script come on top: 4 + 6
  // = 10.
  EXPECT_EQ(s.stable_bars(), 10u);
  std::vector<bool> ready;
  for (int i = 0; i < 6; ++i) {
    s.update(0.0);
    ready.push_back(s.is_ready());
  }
  // The node is ready only on the bar that closes a bucket, here the fourth, and falls back on the
  // next one; a Latch stays ready instead.
  EXPECT_EQ(ready, (std::vector<bool>{false, false, false, true, false, false}));
}

TEST(Resample, ResetMidBucket) {
  ScriptResample r(Script<double, Candle>(kSix), 3);
  run(r, 2);
  r.reset();
  EXPECT_EQ(r.count(), 0u);
  // The script starts over together with the bucket, so the first three candles are read again.
  EXPECT_EQ(run(r, 3)[2], candle(10, 15, 7, 8, 6));
}

TEST(Resample, StateContinuesTheBucket) {
  ScriptResample a(Script<double, Candle>(kSix), 4);
  run(a, 2);
  const Json saved = a.save_state();
  EXPECT_EQ(json::compact(saved),
            R"({"close":14.0,"count":2,"every":4,"high":15.0,"inner":{"bars":2},"low":9.0,"open":10.0,"volume":3.0})");
  ScriptResample b(Script<double, Candle>(kSix), 4);
  ASSERT_TRUE(b.load_state(saved).ok());
  // b reads the third and fourth candles and merges them into the saved high 15 and volume 3: the
  // low falls to 6, and the volume reaches 3 + 3 + 4 = 10.
  EXPECT_EQ(run(b, 2)[1], candle(10, 15, 6, 7, 10));

  ScriptResample other(Script<double, Candle>(kSix), 3);
  EXPECT_EQ(load_error(other.load_state(saved)),
            "field `every`: state was saved with 4 but this run is configured with 3 — resuming continues the same "
            "strategy, so the document must not have changed");
  Json no_every = saved;
  no_every["every"] = nullptr;
  ScriptResample c(Script<double, Candle>(kSix), 4);
  // A null every skips the comparison with the configured count, so the state loads.
  EXPECT_TRUE(c.load_state(no_every).ok());
}

TEST(Resample, StateErrors) {
  ScriptResample r(Script<double, Candle>(kSix), 4);
  const Json good = {{"inner", {{"bars", 1}}}, {"every", 4}, {"count", 1}, {"open", 1.0}, {"high", 2.0}, {"low", 0.5},
                     {"close", 1.5},           {"volume", 3}};
  EXPECT_EQ(load_error(r.load_state(Json::array())), "expected a state object, got []");
  Json bad = good;
  bad.erase("inner");
  EXPECT_EQ(load_error(r.load_state(bad)), "field `inner` > expected a state object, got null");
  bad = good;
  bad.erase("count");
  EXPECT_EQ(load_error(r.load_state(bad)), "field `count`: invalid type: null, expected u64");
  bad = good;
  bad["open"] = "x";
  EXPECT_EQ(load_error(r.load_state(bad)), "field `open`: invalid type: string \"x\", expected f64");
  bad = good;
  bad["low"] = true;
  EXPECT_EQ(load_error(r.load_state(bad)), "field `low`: invalid type: boolean `true`, expected f64");
  // A bucket that could not be rebuilt is refused.
  bad = good;
  bad["open"] = nullptr;
  // The open price and the count must agree: a null open stands for no bucket, which belongs with
  // a count of 0.
  EXPECT_EQ(load_error(r.load_state(bad)),
            "field `open`: the state counts 1 candles in the open bucket but saves no open bucket");
  bad = good;
  bad["count"] = 0;
  EXPECT_EQ(load_error(r.load_state(bad)), "field `open`: the state saves an open bucket but counts no candles in it");
  bad = good;
  // A saved count stays below every, since the candle that would make it 4 closes the bucket.
  bad["count"] = 4;
  EXPECT_EQ(load_error(r.load_state(bad)), "field `count`: the open bucket holds 4 candles, but a bucket closes at 4");
  bad = good;
  bad["non_finite"] = {{"high", "big"}};
  bad["high"] = nullptr;
  EXPECT_EQ(load_error(r.load_state(bad)),
            "field `non_finite`: invalid value: string \"big\", expected \"NaN\", \"inf\" or \"-inf\"");
  // A null price reads as NaN.
  bad = good;
  // A null open means no bucket, but a null high beside a valid open is taken as a price.
  bad["high"] = nullptr;
  ASSERT_TRUE(r.load_state(bad).ok());
  EXPECT_TRUE(std::isnan(r.bucket().high));
  EXPECT_EQ(r.count(), 1u);
}

TEST(Resample, NonFiniteBucketResumesExactly) {
  const std::vector<OptC> cs = {candle(kNaN, kInf, -kInf, 1, kNaN), candle(2, 3, 1, kInf, 1), candle(1, 1, 1, 1, 1)};
  ScriptResample a(Script<double, Candle>(cs), 3);
  run(a, 2);
  const Json saved = a.save_state();
  // After two candles every field is non-finite: the close is the second candle's infinity, and
  // the volume NaN + 1 stays NaN.
  EXPECT_EQ(json::compact(saved["non_finite"]),
            R"({"close":"inf","high":"inf","low":"-inf","open":"NaN","volume":"NaN"})");
  ScriptResample b(Script<double, Candle>(cs), 3);
  // The state goes through text, where these values can only be null. Without the names in
  // non_finite the high would come back as NaN instead of infinity, and the null open would look
  // like a missing bucket.
  ASSERT_TRUE(b.load_state(*json::parse(json::compact(saved))).ok());
  const OptC x = a.update(0.0), y = b.update(0.0);
  ASSERT_TRUE(x && y);
  EXPECT_TRUE(std::isnan(y->open));
  EXPECT_EQ(y->high, kInf);
  EXPECT_EQ(y->low, -kInf);
  EXPECT_TRUE(std::isnan(y->volume));
}

TEST(Resample, EveryFourthBarThroughCandleOverAndEveryBarBehindALatch) {
  const auto over = [] { return runtime::CandleOver<double>(runtime::erase(Resample<>(current_bar(), 4)), close()); };
  const auto in = walk(12);
  auto o = over();
  Latch<runtime::Chain<Snapshot, double>> latched(runtime::erase(over()));
  std::vector<int> emitted;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const OptD x = o.update(in[i]);
    const OptD y = latched.update(in[i]);
    if (x) emitted.push_back(static_cast<int>(i));
    if (i < 3) {
      EXPECT_FALSE(y);
    } else {
      // The close of the last candle of the latest bucket, on every bar.
      const std::size_t last = (i + 1) / 4 * 4 - 1;
      // The integer division drops the bars of the open bucket: for i = 6, 7 / 4 * 4 - 1 = 3, and
      // for i = 7 it is 7. Below i = 3 it would wrap around, which the branch avoids.
      ASSERT_TRUE(y);
      EXPECT_EQ(*y, in[last].entries().front().atom.candle->close);
    }
  }
  EXPECT_EQ(emitted, (std::vector<int>{3, 7, 11}));
  EXPECT_EQ(latched.warm_up_bars(), 4u);
}

TEST(Resample, Harness) {
  for (Count every : {1, 3, 5}) testing::check_node([every] { return Resample<>(current_bar(), every); }, walk(26, 6));
  // With one atom lacking a candle, the bucket of three closes on the fourth atom, one later than
  // in a run without gaps.
  testing::check_node([] { return Resample<CurrentBar<>>(CurrentBar<>{}, 3); },
                      std::vector<market::Atom>{market::Atom::of_candle(around(1)), market::Atom{},
                                                market::Atom::of_candle(around(2)), market::Atom::of_candle(around(3)),
                                                market::Atom::of_candle(around(4))},
                      {.check_first_value = false});
  // Over the candle-over chain, as the document builds it.
  testing::check_node([] { return runtime::CandleOver<double>(runtime::erase(Resample<>(current_bar(), 4)), close()); },
                      walk(30, 7), {.check_first_value = false});
}

}  // namespace
}  // namespace kavora::indicators
