#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "time/timestamp.hpp"

using kavora::time::DateTime;
using kavora::time::Timestamp;

namespace {

struct Want {
  std::int64_t ms;
  std::int32_t year;
  std::uint32_t month, day, hour, minute, second, nanosecond, ordinal, weekday;
  std::int32_t iso_year;
  std::uint32_t iso_week;
};

TEST(Timestamp, ToDatetime) {
  const Want cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 0, 1, 4, 1970, 1},
      {-1, 1969, 12, 31, 23, 59, 59, 999000000, 365, 3, 1970, 1},
      {-1500, 1969, 12, 31, 23, 59, 58, 500000000, 365, 3, 1970, 1},
      {-1000, 1969, 12, 31, 23, 59, 59, 0, 365, 3, 1970, 1},
      {1234, 1970, 1, 1, 0, 0, 1, 234000000, 1, 4, 1970, 1},
      // The limits.
      {-377705116800000, -9999, 1, 1, 0, 0, 0, 0, 1, 1, -9999, 1},
      {253402300799999, 9999, 12, 31, 23, 59, 59, 999000000, 365, 5, 9999, 52},
      // Year ends: ordinals and ISO weeks.
      {1609372800000, 2020, 12, 31, 0, 0, 0, 0, 366, 4, 2020, 53},
      {1609459200000, 2021, 1, 1, 0, 0, 0, 0, 1, 5, 2020, 53},
      {1609632000000 + 86399999, 2021, 1, 3, 23, 59, 59, 999000000, 3, 7, 2020, 53},
      {1609718400000, 2021, 1, 4, 0, 0, 0, 0, 4, 1, 2021, 1},
      {1546214400000, 2018, 12, 31, 0, 0, 0, 0, 365, 1, 2019, 1},
      {1483142400000, 2016, 12, 31, 0, 0, 0, 0, 366, 6, 2016, 52},
      {1104537600000, 2005, 1, 1, 0, 0, 0, 0, 1, 6, 2004, 53},
      {1230508800000, 2008, 12, 29, 0, 0, 0, 0, 364, 1, 2009, 1},
      {978220800000, 2000, 12, 31, 0, 0, 0, 0, 366, 7, 2000, 52},
      {-2177539200000, 1900, 12, 31, 0, 0, 0, 0, 365, 1, 1901, 1},
      {-62135596800000, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
      // Year 0 exists and is a leap year.
      {-62135596800000 - 86400000, 0, 12, 31, 0, 0, 0, 0, 366, 7, 0, 52},
  };
  for (const auto& w : cases) {
    auto dt = Timestamp(w.ms).to_datetime();
    ASSERT_TRUE(dt.has_value()) << w.ms;
    EXPECT_EQ(dt->year, w.year) << w.ms;
    EXPECT_EQ(dt->month, w.month) << w.ms;
    EXPECT_EQ(dt->day, w.day) << w.ms;
    EXPECT_EQ(dt->hour, w.hour) << w.ms;
    EXPECT_EQ(dt->minute, w.minute) << w.ms;
    EXPECT_EQ(dt->second, w.second) << w.ms;
    EXPECT_EQ(dt->nanosecond, w.nanosecond) << w.ms;
    EXPECT_EQ(dt->ordinal, w.ordinal) << w.ms;
    EXPECT_EQ(dt->iso_weekday, w.weekday) << w.ms;
    EXPECT_EQ(dt->iso_year, w.iso_year) << w.ms;
    EXPECT_EQ(dt->iso_week, w.iso_week) << w.ms;
  }
}

TEST(Timestamp, OutsideTheRangeIsAbsent) {
  const std::int64_t absent[] = {
      -377705116800001,
      253402300800000,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min() + 999,
  };
  for (auto ms : absent) EXPECT_FALSE(Timestamp(ms).to_datetime().has_value()) << ms;
  EXPECT_TRUE(Timestamp(Timestamp::kMinMillis).to_datetime().has_value());
  EXPECT_TRUE(Timestamp(Timestamp::kMaxMillis).to_datetime().has_value());
}

TEST(Timestamp, DayByDayAcrossCenturiesIsContinuous) {
  // Walking one day at a time, the date advances by exactly one calendar
  // day, the weekday cycles and ISO weeks change only on Mondays.
  std::int64_t ms = -62135596800000 - 400LL * 366 * 86400000;  // some 400 years before year 1
  auto prev = Timestamp(ms).to_datetime();
  ASSERT_TRUE(prev);
  for (int i = 0; i < 2 * 146097; ++i) {
    ms += 86400000;
    auto cur = Timestamp(ms).to_datetime();
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->iso_weekday, prev->iso_weekday % 7 + 1);
    if (cur->year == prev->year) {
      ASSERT_EQ(cur->ordinal, prev->ordinal + 1) << ms;
    } else {
      ASSERT_EQ(cur->year, prev->year + 1);
      ASSERT_EQ(cur->ordinal, 1u);
      ASSERT_EQ(cur->month, 1u);
      ASSERT_EQ(cur->day, 1u);
      const bool leap = (prev->year % 4 == 0 && prev->year % 100 != 0) || prev->year % 400 == 0;
      ASSERT_EQ(prev->ordinal, leap ? 366u : 365u) << prev->year;
    }
    if (cur->iso_weekday != 1) {
      ASSERT_EQ(cur->iso_week, prev->iso_week);
      ASSERT_EQ(cur->iso_year, prev->iso_year);
    } else if (cur->iso_week != 1) {
      ASSERT_EQ(cur->iso_week, prev->iso_week + 1);
    } else {
      ASSERT_EQ(cur->iso_year, prev->iso_year + 1);
      ASSERT_TRUE(prev->iso_week == 52 || prev->iso_week == 53);
    }
    prev = cur;
  }
}

}  // namespace
