#pragma once
// Bar times: milliseconds since 1970-01-01T00:00:00Z, read in UTC.
#include <compare>
#include <cstdint>
#include <optional>

namespace kavora::time {

// A UTC civil date-time in the proleptic Gregorian calendar (astronomical
// year numbering: year 0 exists).
struct DateTime {
  std::int32_t year = 1970;
  std::uint32_t month = 1;  // 1..12
  std::uint32_t day = 1;    // 1..31
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  std::uint32_t nanosecond = 0;
  std::uint32_t ordinal = 1;      // day of the year, 1..366
  std::uint32_t iso_weekday = 4;  // Monday = 1 .. Sunday = 7
  std::int32_t iso_year = 1970;   // the ISO week-numbering year
  std::uint32_t iso_week = 1;     // 1..53

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept;

struct Timestamp {
  std::int64_t ms = 0;

  constexpr Timestamp() = default;
  constexpr explicit Timestamp(std::int64_t millis) : ms(millis) {}
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

  static constexpr std::int64_t kMinMillis = -377705116800000LL;  // -9999-01-01T00:00:00Z
  static constexpr std::int64_t kMaxMillis = 253402300799999LL;   // 9999-12-31T23:59:59.999Z

  // Absent outside -9999-01-01T00:00:00Z ..= 9999-12-31T23:59:59.999Z.
  std::optional<DateTime> to_datetime() const noexcept;
};

}  // namespace kavora::time
