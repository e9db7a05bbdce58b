#pragma once
// The short texts every download entry point takes: date tokens ("today",
// "3d ago", "2024-02-29", "29-2-2024"), the window they make, and interval
// tokens ("15m", "4h", "1M"). Pure functions: no I/O, no Python object; a
// refusal is the ValueError message the caller raises.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sources/mod.hpp"
#include "util/result.hpp"

namespace kavora::py::data {

inline constexpr std::int64_t kDayMs = 86'400'000;

// The caller's text in quoted form: in double quotes, with the escapes of
// the debug string form.
std::string quoted_form(std::string_view text);

// The day (days since 1970-01-01, UTC) a date token names, given today.
Result<std::int64_t, std::string> parse_date_token(std::string_view token, std::int64_t today);

struct Window {
  std::int64_t since_ms = 0;
  std::optional<std::int64_t> until_ms;
};

// Today's UTC day from the system clock.
std::int64_t today_from_clock();

// since and until (absent: no end) as Unix milliseconds of their 00:00 UTC;
// `today` is read once, before either token is parsed.
Result<Window, std::string> resolve_since_until(std::string_view since, std::optional<std::string_view> until,
                                                const std::function<std::int64_t()>& today = today_from_clock);

Result<sources::Interval, std::string> parse_interval_token(std::string_view token);

}  // namespace kavora::py::data
