// The strategy's shadow position: fills, extremes, state and the reading node.
#include <gtest/gtest.h>

#include "driven.hpp"
#include "shadow/position.hpp"

namespace kavora::shadow {
namespace {

using testing::js;
using wallet::Side;
using Opt = std::optional<double>;

// Drives a position through fills and bars and checks the state it reports after each step. A fill
// goes in through apply and a bar through update, while state() gives the size, the entry and two
// pairs of extremes: the running pair takes in the current bar, the other pair holds what the
// running pair was before it. Later tests save and restore that state, read it through nodes that
// share the position, and check that calls stop once a throw has poisoned its lock. The candle
// made here has its open and close midway, so tests need to choose just the high and low.
Candle hl(double high, double low) { return Candle{(high + low) / 2, high, low, (high + low) / 2, 1.0}; }

TEST(Position, EntryAndExtremesLagTheRunningOnesByOneUpdate) {
  Position p;
  p.apply(Side::Buy, 5.0, 100.0);
  PositionState s = p.state();
  EXPECT_EQ(s.size, 5.0);
  EXPECT_EQ(s.entry, Opt(100.0));
  EXPECT_EQ(s.peak, std::nullopt);
  EXPECT_EQ(s.trough, std::nullopt);
  EXPECT_EQ(s.peak_running, Opt(100.0));
  EXPECT_EQ(s.trough_running, Opt(100.0));
  p.update(hl(104, 98));
  s = p.state();
  // The lagging pair takes over the old running pair, 100 and 100, before the bar widens the
  // running one to max(100, 104) = 104 and min(100, 98) = 98.
  EXPECT_EQ(s.peak, Opt(100.0));
  EXPECT_EQ(s.trough, Opt(100.0));
  EXPECT_EQ(s.peak_running, Opt(104.0));
  EXPECT_EQ(s.trough_running, Opt(98.0));
  p.update(hl(107, 99));
  s = p.state();
  EXPECT_EQ(s.peak, Opt(104.0));
  EXPECT_EQ(s.trough, Opt(98.0));
  EXPECT_EQ(s.peak_running, Opt(107.0));
  // The low of 99 is above the running trough of 98, so the trough stays.
  EXPECT_EQ(s.trough_running, Opt(98.0));
  // An add at another price keeps the entry and the extremes.
  p.apply(Side::Buy, 2.0, 120.0);
  // The entry is the opening fill's price, not an average, which would be (5 * 100 + 2 * 120) / 7,
  // about 105.71.
  EXPECT_EQ(p.state().entry, Opt(100.0));
  EXPECT_EQ(p.state().peak, Opt(104.0));
  EXPECT_EQ(p.size(), 7.0);
}

TEST(Position, CloseReversalAndResidue) {
  struct Case {
    double sell;
    double size;
    bool open;
  };
  const Case cases[] = {
      {5.0, 0.0, false},         // exact close
      {5.0 + 5e-9, 0.0, false},  // residue within the flat band is exactly 0
      {8.0, -3.0, true},         // reversal: entry is the sell price
  };
  for (const auto& c : cases) {
    Position p;
    p.apply(Side::Buy, 5.0, 100.0);
    p.update(hl(110, 90));
    p.apply(Side::Sell, c.sell, 95.0);
    const PositionState s = p.state();
    // The size is compared exactly: in the second case 5 - (5 + 5e-9) leaves about -5e-9, which
    // must become 0 and not a tiny short.
    EXPECT_EQ(s.size, c.size);
    if (c.open) {
      EXPECT_EQ(s.entry, Opt(95.0));
      // A reversal starts a new position, so the 110 and 90 seen by the long are dropped and the
      // lagging pair is empty until the next update.
      EXPECT_EQ(s.peak, std::nullopt);
      EXPECT_EQ(s.peak_running, Opt(95.0));
      EXPECT_EQ(s.trough_running, Opt(95.0));
    } else {
      EXPECT_EQ(s, PositionState{});
    }
  }
}

TEST(Position, TinyReversalReentersAndNaNHighIsIgnored) {
  Position p;
  p.apply(Side::Buy, 0.00005, 10.0);
  // The fill leaves 0.00005 - 0.0001 = -0.00005, small but outside the flat band, so it counts as
  // a reversal and moves the entry to 11.
  p.apply(Side::Sell, 0.0001, 11.0);
  EXPECT_EQ(p.state().entry, Opt(11.0));
  EXPECT_LT(p.size(), 0.0);

  Position q;
  q.update(hl(5, 1));  // flat: nothing changes
  EXPECT_EQ(q.state(), PositionState{});
  q.apply(Side::Buy, 1.0, 100.0);
  // Each extreme is handled by itself: the NaN high leaves the peak at 100 while the low of 99
  // still lowers the trough.
  q.update(Candle{100, testing::kNaN, 99, 100, 1});
  EXPECT_EQ(q.state().peak_running, Opt(100.0));
  EXPECT_EQ(q.state().trough_running, Opt(99.0));
}

TEST(Position, StateRoundTripsAndRefusesWithItsPrefix) {
  Position p;
  p.apply(Side::Sell, 2.5, 100.0);
  p.update(hl(101, 97));
  // Makes the running extremes infinite, which a plain JSON number cannot express, so the round
  // trip needs a saved form that can carry them.
  p.update(Candle{100, testing::kInf, -testing::kInf, 100, 1});
  Json saved = p.snapshot();
  // The object form begins with the entry, whereas the array form below begins with the size.
  EXPECT_EQ(json::compact(saved).substr(0, 9), "{\"entry\":");
  Position q;
  ASSERT_TRUE(q.restore(*json::parse(json::compact(saved))).ok());
  EXPECT_EQ(q.state(), p.state());  // the infinite running extremes included

  // The array form, in declared order.
  ASSERT_TRUE(q.restore(js("[1.5, 3.0, null, null, 3.0, 3.0]")).ok());
  EXPECT_EQ(q.size(), 1.5);
  EXPECT_EQ(q.state().entry, Opt(3.0));

  // A NaN size is written as null and loads back as NaN.
  Position n;
  n.apply(Side::Buy, testing::kNaN, 5.0);
  ASSERT_TRUE(q.restore(*json::parse(json::compact(n.snapshot()))).ok());
  EXPECT_TRUE(std::isnan(q.size()));
  ASSERT_TRUE(q.restore(js("{\"size\": null}")).ok());
  EXPECT_TRUE(std::isnan(q.size()));

  // Size is the one field a document must have; the others may be absent and load as empty.
  ASSERT_TRUE(q.restore(js("{\"size\": 0}")).ok());
  EXPECT_EQ(q.state(), PositionState{});

  const std::pair<const char*, const char*> refused[] = {
      {"{\"entry\": 1.0}", "position: missing field `size`"},
      {"{\"size\": \"x\"}", "position: invalid type: string \"x\", expected f64"},
      {"7", "position: invalid type: integer `7`, expected struct PositionState"},
  };
  // Gives q an open position first, so a refused restore that cleared or partly overwrote it would
  // show up against the saved copy.
  q.apply(Side::Buy, 1.0, 2.0);
  const PositionState before = q.state();
  for (const auto& [doc, message] : refused) {
    auto r = q.restore(js(doc));
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_EQ(r.error().substr(0, 10), "position: ") << doc;
    // The message that mentions f64 is checked by its prefix alone, the other two in full.
    if (std::string_view(message).find("f64") == std::string_view::npos) {
      EXPECT_EQ(r.error(), message);
    }
    EXPECT_EQ(q.state(), before);
  }
}

TEST(Position, FieldReadsTheSharedStateAndPoisonStops) {
  Position p;
  auto peak = runtime::erase(p.peak());
  auto entry = runtime::erase(p.entry());
  const Snapshot bar;
  EXPECT_FALSE(peak.is_ready());
  p.apply(Side::Buy, 1.0, 50.0);
  EXPECT_EQ(entry.update(bar), Opt(50.0));
  EXPECT_FALSE(peak.is_ready());  // the entry bar, before its update
  p.update(hl(55, 45));
  EXPECT_EQ(peak.update(bar), Opt(50.0));
  auto copy = peak->dyn_clone();  // shares the position
  // Closing the position empties both nodes at once, without an update of their own, because they
  // read the position when asked.
  p.apply(Side::Sell, 1.0, 52.0);
  EXPECT_EQ(copy->value(), std::nullopt);
  EXPECT_EQ(entry.value(), std::nullopt);

  try {
    // A throw while the callback holds the lock poisons the cell, and the stop is caught here so
    // that the later calls can be tested.
    p.cell().with([](PositionState&) -> int { throw Stop("boom"); }, kPositionPoisoned);
  } catch (const Stop&) {
  }
  EXPECT_EQ(testing::stop_message([&] { p.size(); }), "Position lock poisoned");
  EXPECT_EQ(testing::stop_message([&] { entry.update(bar); }), "Position lock poisoned");
}

// The per-bar step and a fill on a position alone (its lock skipped) and on
// one shared with a field (locked): the same state, the same stop once poisoned.
TEST(Position, AloneOrSharedStepsAlikeAndStopsWhenPoisoned) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "alone");
    Position p;
    std::optional<PositionField<Snapshot>> peak;
    if (shared) peak.emplace(p.peak());
    p.update(hl(55, 45));  // flat: nothing
    p.apply(Side::Buy, 1.0, 50.0);
    p.update(hl(55, 45));
    // Running extremes go from 55 and 45 to 55 and 40 on this bar, then to 60 and 40 on the next,
    // so the lagging pair ends at 55 and 40.
    p.update(hl(testing::kNaN, 40));
    p.update(hl(60, testing::kNaN));
    const PositionState s = p.state();
    EXPECT_EQ(s.peak, Opt(55.0));
    EXPECT_EQ(s.trough, Opt(40.0));
    EXPECT_EQ(s.peak_running, Opt(60.0));
    EXPECT_EQ(s.trough_running, Opt(40.0));
    try {
      p.cell().with([](PositionState&) -> int { throw Stop("boom"); }, kPositionPoisoned);
    } catch (const Stop&) {
    }
    EXPECT_EQ(testing::stop_message([&] { p.update(hl(1, 1)); }), "Position lock poisoned");
    EXPECT_EQ(testing::stop_message([&] { p.apply(Side::Sell, 1.0, 1.0); }), "Position lock poisoned");
  }
}

TEST(Position, FieldsPassTheNodeHarness) {
  for (auto proj : {PositionProjection::Entry, PositionProjection::Peak, PositionProjection::Trough}) {
    // The fields have no value before the first fill at step index 1, and lose it again on a full
    // close, such as index 7, which sells the 2 units left.
    testing::check_node(
        [proj] {
          return testing::Driven<PositionField<Snapshot>>(
              [proj](const Book&, const Position& pos) { return PositionField<Snapshot>(pos, proj); });
        },
        testing::trading_steps(60), {.check_first_value = false});
  }
}

}  // namespace
}  // namespace kavora::shadow
