/*
 * Checks the leaves that read a bar's time: the weekday and weekend answers and the raw timestamp.
 * An atom, or a snapshot from which a source picks an atom, goes in through update, and the leaf
 * gives an optional that is empty when there is no time. The two day answers are also empty
 * outside the years -9999 to 9999, while the timestamp passes through unchanged. Later tests cover
 * batches, saved state, reset and the bar counts taken from the source.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.hpp"
#include "indicators/leaves/bar_time.hpp"
#include "market/overlay.hpp"
#include "node_harness.hpp"

namespace kavora::testing {
namespace {

using indicators::CurrentTime;
using indicators::IsWeekday;
using indicators::IsWeekend;
using indicators::PickAny;

// Milliseconds in a day. Day 0 is Thursday 1970-01-01, so 2 * kDay is the first instant of a
// Saturday.
constexpr std::int64_t kDay = 86400000;
// Midnight UTC: 1709337600000 / 86400000 is day 19784, which leaves 2 when divided by 7, and two
// days after a Thursday is a Saturday.
constexpr std::int64_t kSaturday20240302 = 1709337600000LL;
constexpr std::int64_t kMonday20240304 = 1709510400000LL;

// The rows sit on both sides of day boundaries, before and after 1970. Times before the epoch must
// round down to their day: -4 * kDay - 1 belongs to day -5, five days before a Thursday, which is
// a Saturday.
TEST(BarTime, WeekdayTable) {
  struct Row {
    const char* what;
    std::int64_t ms;
    // Empty means the time lies outside the calendar, where neither day leaf may answer.
    std::optional<bool> weekday;
  };
  const std::vector<Row> rows = {
      {"1970-01-01, Thursday", 0, true},
      {"1970-01-03, Saturday", 2 * kDay, false},
      {"1970-01-04, Sunday", 3 * kDay, false},
      {"1969-12-31, Wednesday", -kDay, true},
      {"1969-12-27 23:59:59.999, Saturday", -4 * kDay - 1, false},
      {"last millisecond of Friday 2024-03-01", kSaturday20240302 - 1, true},
      {"first millisecond of Saturday 2024-03-02", kSaturday20240302, false},
      {"Monday 2024-03-04", kMonday20240304, true},
      {"-9999-01-01, a Monday", -377705116800000LL, true},
      {"last millisecond of 9999, a Friday", 253402300799999LL, true},
      {"past the calendar", 253402300800000LL, std::nullopt},
      {"before the calendar", -377705116800001LL, std::nullopt},
  };
  // The leaves live through the whole table, so a value left over from the row before would show
  // up as a wrong answer in the out-of-range rows.
  IsWeekday<> weekday;
  IsWeekend<> weekend;
  CurrentTime<indicators::AtomAtomChain> now(runtime::erase(indicators::Identity<market::Atom>{}));
  for (const auto& r : rows) {
    const auto a = time_atom(r.ms);
    const auto wd = weekday.update(a);
    const auto we = weekend.update(a);
    EXPECT_EQ(wd, r.weekday) << r.what;
    if (r.weekday) {
      // An empty optional never equals a bool, so this also proves that the weekend leaf answered.
      EXPECT_EQ(we, !*r.weekday) << r.what;
    } else {
      EXPECT_FALSE(we.has_value()) << r.what;
      // The row before the out-of-range ones gave a value, so readiness has to be withdrawn and
      // not just never granted.
      EXPECT_FALSE(weekday.is_ready());
    }
    // The time leaf passes every time on, in range or not.
    EXPECT_EQ(now.update(a), time::Timestamp(r.ms)) << r.what;
  }
}

TEST(BarTime, OnlyTheTimeIsRead) {
  IsWeekday<> weekday;
  IsWeekend<> weekend;
  CurrentTime<indicators::SnapAtomChain> now(any_chain());
  // No time: nothing from all three.
  EXPECT_FALSE(weekday.update(atom(flat_candle(1.0))).has_value());
  EXPECT_FALSE(weekend.update(atom(flat_candle(1.0))).has_value());
  EXPECT_FALSE(weekday.is_ready());
  EXPECT_FALSE(now.update(snapshot::Snapshot::of_atom(atom(flat_candle(1.0)))).has_value());
  // An overlay-only atom with a Saturday time.
  auto schema = [] {
    market::SchemaBuilder b;
    b.add_typed("funding", market::OverlayType::Real);
    return std::move(b).finish();
  }();
  // No candle at all, and a time 5 ms into Saturday: the overlay value must neither block the
  // answer nor change it.
  const market::Atom funding =
      atom(std::nullopt, kSaturday20240302 + 5, market::OverlayInfo(schema, std::vector<market::OverlayValue>{0.01}));
  EXPECT_EQ(weekend.update(funding), true);
  EXPECT_EQ(now.update(snapshot::Snapshot::of_atom(funding)), time::Timestamp(kSaturday20240302 + 5));
}

// The first entry is the first one listed, not the first by key: ETH is listed before BTC and its
// Saturday decides. When the first entry lacks a time, the leaf does not search on for one that
// has it.
TEST(BarTime, DocumentLeafReadsTheFirstEntry) {
  IsWeekday<PickAny> leaf{PickAny{}};
  EXPECT_EQ(leaf.warm_up_bars(), 1u);
  EXPECT_EQ(leaf.unstable_bars(), 0u);
  EXPECT_EQ(leaf.stable_bars(), 1u);
  // The first entry has a time (a Saturday), the second does not.
  EXPECT_EQ(leaf.update(bar({{{"ETH", "1h"}, time_atom(kSaturday20240302)}, {{"BTC", "1h"}, atom(flat_candle(1))}})),
            false);
  // The first entry has no time; a later one does: nothing.
  EXPECT_FALSE(leaf.update(bar({{{"BTC", "1h"}, atom(flat_candle(1))}, {{"ETH", "1h"}, time_atom(0)}})).has_value());
  // An empty bar: nothing.
  EXPECT_FALSE(leaf.update(snapshot::Snapshot()).has_value());
  EXPECT_FALSE(leaf.is_ready());

  auto chain = runtime::erase(IsWeekday<PickAny>(PickAny{}));
  const std::vector<snapshot::Snapshot> bars = {bar({{{"A", {}}, time_atom(kSaturday20240302)}}),
                                                bar({{{"A", {}}, time_atom(kMonday20240304)}}),
                                                bar({{{"A", {}}, atom(flat_candle(1))}})};
  // A flat batch writes plain doubles: false becomes 0, true becomes 1 and a missing answer
  // becomes NaN. The buffer has one slot per bar.
  std::vector<double> flat(3);
  chain.update_slice_flat(bars, flat);
  EXPECT_EQ(flat[0], 0.0);
  EXPECT_EQ(flat[1], 1.0);
  EXPECT_TRUE(std::isnan(flat[2]));
}

TEST(BarTime, State) {
  IsWeekend<PickAny> leaf{PickAny{}};
  leaf.update(bar({{{}, time_atom(0)}}));
  // PickAny has no state of its own, so the leaf saves null for it and accepts any source on
  // loading, even the number 1.
  EXPECT_EQ(json::compact(leaf.save_state()), R"({"source":null})");
  EXPECT_TRUE(leaf.load_state(parse_json(R"({"source":1})")).ok());
  // Still the answer from the update above, since time 0 is a Thursday. Loading state does not
  // touch the held value.
  EXPECT_EQ(leaf.value(), false);
  auto r = leaf.load_state(parse_json("7"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "expected a state object, got 7");

  // A boxed source does check its state. With the field missing it is handed null and refuses, and
  // the leaf puts the field name in front of the error.
  IsWeekday<indicators::AtomAtomChain> boxed(delayed_atom(2));
  auto b = boxed.load_state(parse_json("{}"));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "field `source` > expected a state object, got null");

  // The counts come from the source: 3 warm-up bars plus 2 unstable ones make 5 stable bars.
  CurrentTime<indicators::SnapAtomChain> now(delayed_snap(3, 2));
  EXPECT_EQ(now.warm_up_bars(), 3u);
  EXPECT_EQ(now.stable_bars(), 5u);
  auto t = now.load_state(parse_json(R"({"source":[]})"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "field `source` > expected a state object, got []");
}

TEST(BarTime, ResetClearsSourceAndValue) {
  IsWeekday<PickAny> leaf{PickAny{}};
  leaf.update(bar({{{}, time_atom(0)}}));
  ASSERT_TRUE(leaf.value().has_value());
  EXPECT_FALSE(leaf.source().last().has_value());  // the leaf read the atom in place
  // Reset has to clear the leaf's own value and also reach the source, which is why both are
  // looked at afterwards.
  leaf.reset();
  EXPECT_FALSE(leaf.value().has_value());
  EXPECT_FALSE(leaf.source().last().has_value());
  EXPECT_FALSE(leaf.source().value().has_value());
}

// Times step by 8 hours from Saturday midnight, three to a day. Steps 0 to 5 fall on the weekend
// and 6 to 19 run from Monday to Friday 08:00, so both answers occur.
TEST(BarTime, Harness) {
  std::vector<market::Atom> atoms;
  std::vector<snapshot::Snapshot> bars;
  for (int i = 0; i < 20; ++i) {
    const std::int64_t ms = kSaturday20240302 + i * (kDay / 3);
    atoms.push_back(time_atom(ms));
    bars.push_back(bar({{{"BTC", "1h"}, atom(flat_candle(i), ms)}}));
  }
  check_node([] { return IsWeekday<>(); }, atoms);
  check_node([] { return IsWeekend<>(); }, atoms);
  // With a source that needs 6 atoms, the first answer falls on step 5, still Sunday, and the next
  // step is already Monday.
  check_node([] { return IsWeekend<indicators::AtomAtomChain>(delayed_atom(6)); }, atoms);
  check_node([] { return IsWeekday<PickAny>(PickAny{}); }, bars);
  check_node([] { return IsWeekend<indicators::SnapAtomChain>(pick_chain(sel("BTC"))); }, bars);
  check_node([] { return CurrentTime<indicators::SnapAtomChain>(any_chain()); }, bars);
  check_node([] { return CurrentTime<indicators::SnapAtomChain>(delayed_snap(7)); }, bars);
}

}  // namespace
}  // namespace kavora::testing
