/*
 * Converts between day counts from 1970-01-01 and civil dates, and splits a millisecond timestamp
 * into UTC calendar fields. to_datetime floors to seconds, then to days, and runs civil_from_days
 * twice: once for the date and once for the Thursday that decides the ISO week.
 */
#include "time/timestamp.hpp"

namespace kavora::time {

// Howard Hinnant's civil-date algorithms, exact over the whole int64 range we use.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Counting the year from March puts a leap day last, where it shifts no other month: 1 March
  // gets day 0 of the year, and January and February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero, so an inexact negative quotient is stepped down: -1 ms falls
  // in second -1, which leaves a remainder of 999 ms.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// ISO weekday (Mon = 1) of a day count since the epoch (1970-01-01 was a Thursday).
unsigned weekday_of(std::int64_t days) {
  std::int64_t w = (days + 3) % 7;  // Monday = 0
  if (w < 0) w += 7;
  return static_cast<unsigned>(w) + 1;
}

}  // namespace

std::optional<DateTime> Timestamp::to_datetime() const noexcept {
  const std::int64_t s = floor_div(ms, 1000);
  // Range first: 1000 * s overflows for times near the ends of int64.
  if (s < -377705116800LL || s > 253402300799LL) return std::nullopt;
  const std::int64_t sub = ms - 1000 * s;
  const std::int64_t days = floor_div(s, 86400);
  const std::int64_t secs = s - days * 86400;
  DateTime dt;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  dt.year = static_cast<std::int32_t>(y);
  dt.month = m;
  dt.day = d;
  dt.hour = static_cast<std::uint32_t>(secs / 3600);
  dt.minute = static_cast<std::uint32_t>((secs % 3600) / 60);
  dt.second = static_cast<std::uint32_t>(secs % 60);
  dt.nanosecond = static_cast<std::uint32_t>(sub) * 1000000u;
  dt.ordinal = static_cast<std::uint32_t>(days - days_from_civil(y, 1, 1) + 1);
  dt.iso_weekday = weekday_of(days);
  // ISO week: the week containing this day's Thursday.
  const std::int64_t thursday = days - static_cast<std::int64_t>(dt.iso_weekday) + 4;
  std::int64_t ty;
  unsigned tm, td;
  civil_from_days(thursday, ty, tm, td);
  dt.iso_year = static_cast<std::int32_t>(ty);
  // 2021-01-01 is a Friday, so its Thursday is 2020-12-31, 365 days after 1 January 2020: 365 / 7
  // + 1 gives week 53 of ISO year 2020.
  dt.iso_week = static_cast<std::uint32_t>((thursday - days_from_civil(ty, 1, 1)) / 7 + 1);
  return dt;
}

}  // namespace kavora::time
