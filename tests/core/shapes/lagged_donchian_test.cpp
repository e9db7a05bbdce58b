// The previous bar's line of a shared Donchian channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "indicators/shapes/lagged_donchian.hpp"
#include "indicators/shapes/spread_breakout.hpp"
#include "node_harness.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::shapes;
using testing::same_output;

// Checks a node that gives out the upper or lower line of a Donchian channel as it stood one bar
// earlier, while several such nodes may read one shared channel. On update a lag has the shared
// cell advance if no other reader has done so for that bar, stores the new line in a buffer of
// one, and returns the line it displaces. Some tests feed the same bars to a channel outside the
// cell and compare against its previous record. The count read here, under the cell's lock, shows
// how often the channel really moved.
Count advances(const LaggedDonchian& n) {
  return n.source().cell()->with([](SharedInner<Donchian<Snapshot>>& s) { return s.count; }, kSharedPoisoned);
}
// Built from leaves of its own, so updating it never advances the shared cell under test.
Donchian<Snapshot> private_channel(Count period) {
  return Donchian<Snapshot>(high(), indicators::field_chain(indicators::CandleFieldId::Low, pick()), period);
}

TEST(LaggedDonchian, PeriodTwentyFirstYieldsOnUpdate21) {
  SharedDonchian channel = donchian_breakout_channel(20);
  LaggedDonchian n = lagged_upper(channel);
  // The channel needs 20 bars for its first record and the lag one more to give it out.
  EXPECT_EQ(n.warm_up_bars(), 21u);
  EXPECT_EQ(n.unstable_bars(), 0u);
  EXPECT_EQ(n.stable_bars(), 21u);
  Donchian<Snapshot> ref = private_channel(20);
  const auto bars = walk(24);
  std::optional<DonchianValue> prev;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto y = n.update(bars[i]);
    const auto r = ref.update(bars[i]);
    if (i < 20) {
      EXPECT_EQ(y, std::nullopt) << "update " << i + 1;
    } else {
      ASSERT_TRUE(prev && y);
      EXPECT_EQ(*y, prev->upper) << "update " << i + 1;
    }
    // Stored after the comparison, so that on the next pass it still holds the record of the bar
    // before.
    prev = r;
  }
}

TEST(LaggedDonchian, AMissingSeriesBlanksThatBarAndTheNext) {
  SharedDonchian channel = donchian_breakout_channel(2);
  LaggedDonchian n = lagged_lower(channel);
  std::vector<OptD> got;
  for (const auto& b : {hlc(10, 8, 9), hlc(10, 7, 9), hlc(10, 9, 9), Snapshot(), hlc(10, 9, 9), hlc(10, 9, 9)})
    got.push_back(n.update(b));
  // Update 3 gives min(8, 7) = 7, the record of update 2. The empty snapshot drops the stored
  // line, so update 5 can only store a new one, and update 6 gives it out: min(9, 9) = 9, from the
  // lows on both sides of the gap.
  EXPECT_EQ(got, (std::vector<OptD>{std::nullopt, std::nullopt, 7.0, std::nullopt, std::nullopt, 9.0}));
}

TEST(LaggedDonchian, TwoLagsOfOneCellAdvanceItOnce) {
  SharedDonchian channel = donchian_breakout_channel(3);
  LaggedDonchian upper = lagged_upper(channel), lower = lagged_lower(channel);
  Donchian<Snapshot> ref = private_channel(3);
  // Every sixth bar has no candle, which puts gaps at indexes 5 and 11.
  const auto bars = walk(15, 6);
  std::optional<DonchianValue> prev;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // Either order: lower first on odd bars.
    OptD u, l;
    if (i % 2) {
      l = lower.update(bars[i]);
      u = upper.update(bars[i]);
    } else {
      u = upper.update(bars[i]);
      l = lower.update(bars[i]);
    }
    const auto r = ref.update(bars[i]);
    // A lag needs a record on this bar and on the one before, so a gap blanks two outputs.
    const bool both = prev && r;
    EXPECT_TRUE(same_output(u, both ? OptD(prev->upper) : std::nullopt)) << i;
    EXPECT_TRUE(same_output(l, both ? OptD(prev->lower) : std::nullopt)) << i;
    // Two readers update on each bar but the count rises by one, on bars without a candle as well.
    EXPECT_EQ(advances(upper), i + 1);
    prev = r;
  }
}

TEST(LaggedDonchian, SavedForm) {
  SharedDonchian channel = donchian_breakout_channel(20);
  LaggedDonchian n = lagged_upper(channel);
  Donchian<Snapshot> ref = private_channel(20);
  const auto bars = walk(21);
  std::vector<std::optional<DonchianValue>> records;
  for (const auto& b : bars) {
    n.update(b);
    records.push_back(ref.update(b));
  }
  // Indexes start at 0, so these are the records of updates 20 and 21.
  const auto& r20 = records[19];
  const auto& r21 = records[20];
  ASSERT_TRUE(r20 && r21);
  const Json s = n.save_state();
  EXPECT_EQ(s["period"], Json(1));
  // The buffer holds the newest line, from update 21, while the value is the line that update gave
  // out, from update 20. Swapping them would shift a resumed run by a bar.
  EXPECT_EQ(json::compact(s["buffer"]), json::compact(Json::array({json::from_f64(r21->upper)})));
  EXPECT_EQ(s["value"], json::from_f64(r20->upper));
  EXPECT_TRUE(s["source"].is_object());
  EXPECT_EQ(s["source"]["behind"], Json(0));
  // The channel's own state is saved inside the lag's source.
  EXPECT_TRUE(s["source"]["cell"]["inner"].contains("low"));
}

TEST(LaggedDonchian, LoadErrorsInOrder) {
  SharedDonchian channel = donchian_breakout_channel(3);
  LaggedDonchian n = lagged_upper(channel);
  for (const auto& b : walk(5)) n.update(b);
  const Json good = n.save_state();
  struct Case {
    const char* key;
    Json value;
    std::string prefix;
  };
  // Each row spoils one key of a good state. The saved period must match in number kind too: 1.0
  // is refused where 1 is expected.
  const Case cases[] = {
      {"source", Json(5), "field `source` > expected a state object, got 5"},
      {"period", Json(2), "field `period`: state was saved with 2 but this run is configured with 1" + kResumeTail},
      {"period", Json(1.0), "field `period`: state was saved with 1.0 but this run is configured with 1" + kResumeTail},
      {"buffer", Json(nullptr), "field `buffer`: "},
      {"buffer", Json::array({1.0, 2.0}), "field `buffer`: window holds 2 samples, more than its capacity of 1"},
      {"value", Json("x"), "field `value`: "},
  };
  for (const auto& c : cases) {
    Json bad = good;
    bad[c.key] = c.value;
    // A new lag on a new channel for each row keeps one refused load from affecting the next.
    LaggedDonchian fresh = lagged_upper(donchian_breakout_channel(3));
    const std::string e = error_of(fresh.load_state(bad));
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << c.key << ": " << e;
  }
  EXPECT_EQ(error_of(n.load_state(Json(true))), "expected a state object, got true");
  // An absent or null period is not compared, an absent value is missing.
  Json relaxed = good;
  relaxed.erase("period");
  relaxed.erase("value");
  ASSERT_TRUE(n.load_state(relaxed).ok());
  // Readiness follows the value, so the lag is not ready even though its buffer was restored.
  EXPECT_FALSE(n.is_ready());
}

TEST(LaggedDonchian, ResettingOneLagRestartsTheChannelForAll) {
  SharedDonchian channel = donchian_breakout_channel(2);
  // Moved in: a copy of a lag reads a cell of its own.
  std::vector<LaggedDonchian> lags;
  lags.push_back(lagged_upper(channel));
  lags.push_back(lagged_upper(channel));
  lags.push_back(lagged_lower(channel));
  lags.push_back(lagged_lower(channel));
  const auto bars = walk(10);
  for (int i = 0; i < 5; ++i)
    for (auto& l : lags) l.update(bars[i]);
  // Clears this lag's own buffer and restarts the shared channel; the other lags keep their stored
  // line and stay ready until their next update.
  lags[1].reset();
  EXPECT_EQ(lags[1].buffer().len(), 0u);
  EXPECT_FALSE(lags[1].is_ready());
  for (int k : {0, 2, 3}) {
    EXPECT_EQ(lags[k].buffer().len(), 1u);
    EXPECT_TRUE(lags[k].is_ready());
  }
  // The channel restarted: its first record comes two bars later.
  for (auto& l : lags) EXPECT_EQ(l.update(bars[5]), std::nullopt);
  // The count is not set back by the reset: five bars before it and one after make 6.
  EXPECT_EQ(advances(lags[0]), 6u);
  // With a period of 2 the restarted channel has its first record on this bar; the lags store it
  // and give it out on the next.
  for (auto& l : lags) EXPECT_EQ(l.update(bars[6]), std::nullopt);
  for (auto& l : lags) EXPECT_TRUE(l.update(bars[7]).has_value());
}

TEST(LaggedDonchian, ConstructionAndHarness) {
  // A lookback of 0 would leave no slot for the previous line, so construction stops.
  EXPECT_EQ(stop_of([] { (void)LaggedDonchian(donchian_breakout_channel(2).upper(), 0); }),
            "lookback period must be greater than zero");
  // The channel is created inside the factory, so each node the harness asks for gets one of its
  // own.
  testing::check_node([] { return lagged_upper(donchian_breakout_channel(4)); }, walk(40));
  // Every fifth bar has no candle, so this run also takes the lag through losing its value and
  // regaining it.
  testing::check_node([] { return lagged_lower(donchian_breakout_channel(3)); }, walk(40, 5),
                      {.check_first_value = false});
}

}  // namespace
}  // namespace kavora::indicators
