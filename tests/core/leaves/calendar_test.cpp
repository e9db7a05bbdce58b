/*
 * Checks the leaves that turn a bar's time into a calendar number such as year, ISO week or Unix
 * seconds. One table of instants with all twelve expected numbers drives both the value test and
 * the harness run, and its columns must stay in the order of kCalendarFields. Leaves are built
 * over plain atoms, erased atom chains and snapshot chains, and have to agree. A missing time, a
 * missing asset or a time outside the years -9999 to 9999 gives nothing and drops the value held
 * before.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "indicators/leaves/calendar.hpp"
#include "indicators/leaves/pick.hpp"
#include "node_harness.hpp"

namespace kavora::testing {
namespace {

using indicators::Calendar;
using indicators::calendar_chain;
using indicators::calendar_field_by_name;
using indicators::calendar_field_name;
using indicators::CalendarFieldId;
using indicators::kCalendarFields;

// Values in the order of kCalendarFields: year, month, day, hour, minute,
// second, day_of_week, day_of_year, week_of_year, quarter, unix_seconds,
// unix_millis.
struct CalendarCase {
  const char* what;
  std::int64_t ms;
  // Doubles, because that is what the leaves output. The largest magnitude here, about 3.8e14, is
  // far below 2^53, so even the millisecond column can be compared exactly.
  std::array<double, 12> want;
};

// Built on first use and shared by reference. Days of the week run from Monday 1 to Sunday 7 and
// weeks follow ISO, while the year column stays the calendar year: 2024-12-30 is year 2024, week
// 1. Negative times round down: -1500 ms is second -2, shown on the clock as 23:59:58. Leap years
// show in day_of_year: 1 March 1900 is day 31 + 28 + 1 = 60, and 31 December 2000 is day 366.
const std::vector<CalendarCase>& calendar_cases() {
  static const std::vector<CalendarCase> cases = {
      {"epoch", 0LL, {1970, 1, 1, 0, 0, 0, 4, 1, 1, 1, 0, 0}},
      {"one ms before the epoch", -1LL, {1969, 12, 31, 23, 59, 59, 3, 365, 1, 4, -1, -1}},
      {"1.5 s before the epoch (seconds floor)", -1500LL, {1969, 12, 31, 23, 59, 58, 3, 365, 1, 4, -2, -1500}},
      {"leap day", 1709214307000LL, {2024, 2, 29, 13, 45, 7, 4, 60, 9, 1, 1709214307, 1709214307000}},
      {"last day of a leap year", 1735603200000LL, {2024, 12, 31, 0, 0, 0, 2, 366, 1, 4, 1735603200, 1735603200000}},
      {"Monday in week 1 of the next year",
       1735516800000LL,
       {2024, 12, 30, 0, 0, 0, 1, 365, 1, 4, 1735516800, 1735516800000}},
      {"Sunday in week 53 of the year before",
       1609675200000LL,
       {2021, 1, 3, 12, 0, 0, 7, 3, 53, 1, 1609675200, 1609675200000}},
      {"Thursday in week 53", 1609459199999LL, {2020, 12, 31, 23, 59, 59, 4, 366, 53, 4, 1609459199, 1609459199999}},
      {"1 January in week 1", 1767225600000LL, {2026, 1, 1, 0, 0, 0, 4, 1, 1, 1, 1767225600, 1767225600000}},
      {"2 January in week 52", 1641081600000LL, {2022, 1, 2, 0, 0, 0, 7, 2, 52, 1, 1641081600, 1641081600000}},
      {"1 January in week 53", 1798783200000LL, {2027, 1, 1, 6, 0, 0, 5, 1, 53, 1, 1798783200, 1798783200000}},
      {"century that is not a leap year",
       -2203891200000LL,
       {1900, 3, 1, 0, 0, 0, 4, 60, 9, 1, -2203891200, -2203891200000}},
      {"century that is a leap year", 978220800000LL, {2000, 12, 31, 0, 0, 0, 7, 366, 52, 4, 978220800, 978220800000}},
      {"end of the third quarter", 1696114800000LL, {2023, 9, 30, 23, 0, 0, 6, 273, 39, 3, 1696114800, 1696114800000}},
      {"start of the fourth quarter",
       1696118400000LL,
       {2023, 10, 1, 0, 0, 0, 7, 274, 39, 4, 1696118400, 1696118400000}},
      {"year 0 is a leap year", -62135640000000LL, {0, 12, 31, 12, 0, 0, 7, 366, 52, 4, -62135640000, -62135640000000}},
      {"1 January of year -1", -62198755200000LL, {-1, 1, 1, 0, 0, 0, 5, 1, 53, 1, -62198755200, -62198755200000}},
      {"earliest instant", -377705116800000LL, {-9999, 1, 1, 0, 0, 0, 1, 1, 1, 1, -377705116800, -377705116800000}},
      {"latest instant", 253402300799999LL, {9999, 12, 31, 23, 59, 59, 5, 365, 52, 4, 253402300799, 253402300799999}},
  };
  return cases;
}

TEST(Calendar, FieldTableOverEverySourceKind) {
  const auto& cases = calendar_cases();
  // f picks both the field and its column in want, so reordering kCalendarFields without the table
  // breaks every comparison.
  for (std::size_t f = 0; f < kCalendarFields.size(); ++f) {
    const CalendarFieldId id = kCalendarFields[f];
    // One leaf per source kind serves all the instants. These jump back and forth in time, so an
    // answer may depend on nothing but the current atom.
    auto over_atom = calendar_chain(id);
    auto over_atom_chain = calendar_chain(id, runtime::erase(indicators::Identity<market::Atom>{}));
    auto over_snapshot = calendar_chain(id, any_chain());
    // The parity test below also works before the epoch: -1 % 2 is -1 in C++, not 0, so that bar
    // goes without a candle.
    for (const auto& c : cases) {
      // The candle plays no part: some bars carry one, some do not.
      const market::Atom a = atom(c.ms % 2 == 0 ? std::optional(flat_candle(1.0)) : std::nullopt, c.ms);
      const auto got_a = over_atom.update(a);
      const auto got_c = over_atom_chain.update(a);
      const auto got_s = over_snapshot.update(snapshot::Snapshot::of_atom(a));
      ASSERT_TRUE(got_a.has_value()) << c.what << " " << calendar_field_name(id);
      EXPECT_EQ(*got_a, c.want[f]) << c.what << ": " << calendar_field_name(id);
      // The plain leaf has just been checked against the table, so agreeing with it is enough for
      // the two chains.
      EXPECT_TRUE(same_output(got_a, got_c)) << c.what << ": " << calendar_field_name(id);
      EXPECT_TRUE(same_output(got_a, got_s)) << c.what << ": " << calendar_field_name(id);
    }
  }
}

// The first two times lie one millisecond beyond either end of the range, the others are the
// extremes of the integer type. All fields must refuse them, even unix_millis, which needs no
// calendar to compute.
TEST(Calendar, NothingOutsideTheConvertibleRange) {
  for (std::int64_t ms :
       std::vector<std::int64_t>{-377705116800001LL, 253402300800000LL, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()}) {
    for (CalendarFieldId id : kCalendarFields) {
      auto leaf = calendar_chain(id);
      // Makes the leaf hold a value first, so that the checks below prove it is dropped.
      leaf.update(time_atom(0));
      EXPECT_FALSE(leaf.update(time_atom(ms)).has_value()) << ms << " " << calendar_field_name(id);
      EXPECT_FALSE(leaf.is_ready());
    }
  }
}

TEST(Calendar, FieldNamesInDocumentOrder) {
  const std::vector<std::string> names = {"year",         "month",   "day",          "hour",
                                          "minute",       "second",  "day_of_week",  "day_of_year",
                                          "week_of_year", "quarter", "unix_seconds", "unix_millis"};
  // Asserted, not just expected, because the loop below indexes both lists with the same i.
  ASSERT_EQ(names.size(), kCalendarFields.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(calendar_field_name(kCalendarFields[i]), names[i]);
    EXPECT_EQ(calendar_field_by_name(names[i]), kCalendarFields[i]);
  }
  // Lookup is case-sensitive, and an unknown name gives an empty result.
  EXPECT_FALSE(calendar_field_by_name("Year").has_value());
  EXPECT_FALSE(calendar_field_by_name("weekday").has_value());
}

TEST(Calendar, AtomWithoutTimeGivesNothing) {
  Calendar<indicators::YearField> leaf;
  // The valid update comes first so that the atom without a time has something to clear.
  EXPECT_EQ(leaf.update(time_atom(0)), 1970.0);
  EXPECT_TRUE(leaf.is_ready());
  EXPECT_FALSE(leaf.update(atom(flat_candle(1.0))).has_value());
  EXPECT_FALSE(leaf.is_ready());

  // One and two hours after midnight give 1 and 2. The gap between them becomes NaN in the flat
  // output and does not disturb the bar after it.
  auto chain = calendar_chain(CalendarFieldId::Hour);
  const std::vector<market::Atom> in = {time_atom(3600000), atom(flat_candle(1.0)), time_atom(7200000)};
  std::vector<double> flat(3);
  chain.update_slice_flat(in, flat);
  EXPECT_EQ(flat[0], 1.0);
  EXPECT_TRUE(std::isnan(flat[1]));
  EXPECT_EQ(flat[2], 2.0);
}

// The second bar would give 2 if the leaf read ETH, and 1 if it kept the earlier answer. Neither
// may happen: with BTC missing, the value and the readiness both go.
TEST(Calendar, ValueIsNotKeptWhenThePickedAssetIsMissing) {
  Calendar<indicators::DayOfMonthField, indicators::SnapAtomChain> leaf(pick_chain(sel("BTC")));
  EXPECT_EQ(leaf.update(bar({{{"BTC", "1h"}, time_atom(0)}})), 1.0);
  EXPECT_FALSE(leaf.update(bar({{{"ETH", "1h"}, time_atom(86400000)}})).has_value());
  EXPECT_FALSE(leaf.value().has_value());
  EXPECT_FALSE(leaf.is_ready());
}

TEST(Calendar, Counts) {
  Calendar<indicators::YearField> dflt;
  EXPECT_EQ(dflt.warm_up_bars(), 1u);
  EXPECT_EQ(dflt.unstable_bars(), 0u);
  EXPECT_EQ(dflt.stable_bars(), 1u);

  // A source that asks for no bars still leaves the leaf needing one, since it takes an update to
  // get a value.
  auto zero = calendar_chain(CalendarFieldId::Month, delayed_snap(0));
  EXPECT_EQ(zero.warm_up_bars(), 1u);
  auto five = calendar_chain(CalendarFieldId::Month, delayed_snap(5, 3));
  EXPECT_EQ(five.warm_up_bars(), 5u);
  EXPECT_EQ(five.unstable_bars(), 3u);
  EXPECT_EQ(five.stable_bars(), 8u);
  // One warm-up bar on top of kCountMax unstable ones would pass the limit, so the sum has to stop
  // at kCountMax.
  auto huge = calendar_chain(CalendarFieldId::Month, delayed_atom(0, kCountMax));
  EXPECT_EQ(huge.stable_bars(), kCountMax);
}

TEST(Calendar, State) {
  Calendar<indicators::QuarterField> dflt;
  dflt.update(time_atom(0));
  EXPECT_EQ(json::compact(dflt.save_state()), R"({"source":null})");
  // The default source is stateless, so unknown content under its field is accepted and ignored.
  EXPECT_TRUE(dflt.load_state(parse_json(R"({"source":{"x":1}})")).ok());
  EXPECT_EQ(dflt.value(), 1.0);  // loading leaves the stored value alone

  // The leaf itself rejects anything but an object before the source is asked, so the message has
  // no field prefix and is the same for both kinds of source.
  for (auto* text : {"[]", "3", "null"}) {
    auto r = calendar_chain(CalendarFieldId::Year).load_state(parse_json(text));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("expected a state object, got ") + text);
    auto b = calendar_chain(CalendarFieldId::Year, delayed_snap(2)).load_state(parse_json(text));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), std::string("expected a state object, got ") + text);
  }

  // An empty object hands null to a boxed source.
  auto boxed = calendar_chain(CalendarFieldId::Year, delayed_snap(2));
  auto r = boxed.load_state(Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "field `source` > expected a state object, got null");
  // The same leaf can still load after a refused attempt. The extra key is ignored on the way in
  // and absent from what is saved next.
  EXPECT_TRUE(boxed.load_state(parse_json(R"({"source":{"seen":4},"other":1})")).ok());
  EXPECT_EQ(json::compact(boxed.save_state()), R"({"source":{"seen":4}})");
}

TEST(Calendar, ResetForgetsTheKeptAtom) {
  Calendar<indicators::MinuteField> leaf;
  leaf.update(time_atom(60000));
  // Over plain atoms the source keeps the atom it was fed, so reset has two things to clear.
  ASSERT_TRUE(leaf.source().value().has_value());
  leaf.reset();
  EXPECT_FALSE(leaf.value().has_value());
  EXPECT_FALSE(leaf.source().value().has_value());

  Calendar<indicators::MinuteField, indicators::SnapAtomChain> boxed(delayed_snap(1));
  boxed.update(bar({{{}, time_atom(60000)}}));
  boxed.reset();
  // The boxed source shows its reset through its saved state: its count is back to 0.
  EXPECT_EQ(json::compact(boxed.save_state()), R"({"source":{"seen":0}})");
}

// Reuses the table's instants. In the bars the second entry has a candle but no time, so a leaf
// that read ETH in place of BTC would give nothing.
TEST(Calendar, Harness) {
  std::vector<market::Atom> atoms;
  std::vector<snapshot::Snapshot> bars;
  for (const auto& c : calendar_cases()) {
    atoms.push_back(time_atom(c.ms));
    bars.push_back(bar({{{"BTC", "1h"}, time_atom(c.ms)}, {{"ETH", "1h"}, atom(flat_candle(2.0))}}));
  }
  check_node([] { return Calendar<indicators::WeekOfYearField>(); }, atoms);
  check_node([] { return Calendar<indicators::UnixSecondsField, indicators::AtomAtomChain>(delayed_atom(3)); }, atoms);
  check_node([] { return Calendar<indicators::DayOfYearField, indicators::SnapAtomChain>(any_chain()); }, bars);
  check_node([] { return Calendar<indicators::YearField, indicators::PickAny>(indicators::PickAny{}); }, bars);
  // A source that warms up for 4 bars: the first value comes at bar 4.
  check_node([] { return Calendar<indicators::MonthField, indicators::SnapAtomChain>(delayed_snap(4)); }, bars);
}

}  // namespace
}  // namespace kavora::testing
