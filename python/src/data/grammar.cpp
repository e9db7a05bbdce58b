/*
 * Parses the date and interval texts that callers pass. parse_date_token tries the fixed words,
 * then relative_day, then numeric_day; a helper that does not recognise the text answers nullopt,
 * and the refusal is worded once at the end. Dates stay whole day numbers until
 * resolve_since_until multiplies them by kDayMs. Refusals come back as Result errors for the
 * caller to raise.
 */
#include "data/grammar.hpp"

#include <chrono>

#include <fmt/format.h>

#include "time/timestamp.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace kavora::py::data {

namespace grammar_detail {

using sources::Interval;
using sources::Unit;

// -9999-01-01, the first day of the calendar range.
const std::int64_t kFirstDay = time::days_from_civil(-9999, 1, 1);

std::string_view trim_end(std::string_view s) {
  // Trimming the whole text of a suffix-trimmed view keeps its start.
  const std::string_view t = unicode::trim(s);
  // An all-blank text is answered first; otherwise the position of t inside s plus its length cuts
  // the tail alone, so " 3d " becomes " 3d".
  if (t.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

bool all_digits(std::string_view s) {
  // Refusing the empty text is what turns away a lone "+" and a date with an empty piece such as
  // "2024--29".
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ASCII digits as a number, saturating at the u64 maximum.
std::uint64_t digits_value(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps around. The saturated value is too large for
    // count_u32 and civil_day, which both refuse it.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

// An optional "+", then one or more ASCII digits fitting u32.
std::optional<std::uint32_t> count_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  const std::uint64_t v = digits_value(s);
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

bool leap(std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<std::int64_t> civil_day(std::uint64_t y, std::uint64_t m, std::uint64_t d) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. Year 0 is let through.
  if (y > 9999 || m < 1 || m > 12 || d < 1) return std::nullopt;
  // For "2023-02-29" last is 28 and the date is refused; in 2024 it is 29 and the date stands.
  const unsigned last = kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
  if (d > last) return std::nullopt;
  return time::days_from_civil(static_cast<std::int64_t>(y), static_cast<unsigned>(m), static_cast<unsigned>(d));
}

std::optional<std::int64_t> relative_day(std::string_view lower, std::int64_t today) {
  if (lower.size() < 3 || lower.substr(lower.size() - 3) != "ago") return std::nullopt;
  const std::string_view before = trim_end(lower.substr(0, lower.size() - 3));
  // The first d or w must be the last thing before "ago": "2w ago" gives 14 days, while "3 days
  // ago" is refused because "ays" follows the letter.
  const auto letter = before.find_first_of("dw");
  if (letter == std::string_view::npos) return std::nullopt;
  if (!unicode::trim(before.substr(letter + 1)).empty()) return std::nullopt;
  const auto n = count_u32(unicode::trim(before.substr(0, letter)));
  if (!n || *n == 0) return std::nullopt;
  // Widened to 64 bits before the multiplication, as the largest count times 7 does not fit in 32.
  const std::int64_t days = static_cast<std::int64_t>(*n) * (before[letter] == 'w' ? 7 : 1);
  if (today - days < kFirstDay) return std::nullopt;  // before the calendar's first day
  return today - days;
}

std::optional<std::int64_t> numeric_day(std::string_view s) {
  std::string_view piece[3];
  std::size_t count = 0, start = 0;
  // The loop runs one step past the end so that the last piece is closed like the others.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '-') {
      // A fourth piece is refused here, before it could be written past the array.
      if (count == 3) return std::nullopt;
      piece[count++] = s.substr(start, i - start);
      start = i + 1;
    }
  }
  if (count != 3) return std::nullopt;
  for (const auto& p : piece)
    if (!all_digits(p)) return std::nullopt;
  // The four-digit piece tells the order: "2024-02-29" is year first, "29-2-2024" day first.
  if (piece[0].size() == 4) return civil_day(digits_value(piece[0]), digits_value(piece[1]), digits_value(piece[2]));
  if (piece[0].size() <= 2 && piece[2].size() == 4)
    return civil_day(digits_value(piece[2]), digits_value(piece[1]), digits_value(piece[0]));
  return std::nullopt;
}

// How many code points s holds, counting no further than limit.
std::size_t code_points(std::string_view s, std::size_t limit) {
  std::size_t n = 0;
  // decode moves i forward by one code point, so the loop header counts n alone.
  for (std::size_t i = 0; i < s.size() && n < limit; ++n) unicode::decode(s, i);
  return n;
}

}  // namespace grammar_detail

std::string quoted_form(std::string_view text) { return text::debug_str(text); }

Result<std::int64_t, std::string> parse_date_token(std::string_view token, std::int64_t today) {
  using namespace grammar_detail;
  const std::string_view t = unicode::trim(token);
  if (!t.empty()) {
    std::string lower(t);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "today") return today;
    if (lower == "yesterday") return today - 1;
    if (auto d = relative_day(lower, today)) return *d;
    if (auto d = numeric_day(t)) return *d;
  }
  return fail(fmt::format("invalid date {}", quoted_form(token)));
}

std::int64_t today_from_clock() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Rounds down, also before 1970: -1 ms gives day -1, where plain division would give 0.
  return ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs);
}

Result<Window, std::string> resolve_since_until(std::string_view since, std::optional<std::string_view> until,
                                                const std::function<std::int64_t()>& today_fn) {
  // One reading serves both tokens, so "yesterday" to "today" stays one day long even if midnight
  // passes meanwhile.
  const std::int64_t today = today_fn();
  auto s = parse_date_token(since, today);
  if (!s) return fail(std::move(s).error());
  Window w{*s * kDayMs, std::nullopt};
  if (until) {
    auto u = parse_date_token(*until, today);
    if (!u) return fail(std::move(u).error());
    // until is exclusive, so equal days would make an empty window.
    if (*u <= *s) return fail(fmt::format("until ({}) must be strictly after since ({})", *until, since));
    w.until_ms = *u * kDayMs;
  }
  return w;
}

Result<sources::Interval, std::string> parse_interval_token(std::string_view token) {
  using namespace grammar_detail;
  const std::string_view t = unicode::trim(token);
  if (t.empty()) return fail("interval token is empty");
  // The unit is the last code point; a single one is the unit with multiplier 1.
  std::size_t unit_at = 0;
  for (std::size_t i = 0; i < t.size();) {
    unit_at = i;
    unicode::decode(t, i);
  }
  const std::string_view unit = t.substr(unit_at);
  std::uint32_t n = 1;
  // For "15m" unit_at is 2 and the count is "15"; for "m" alone n keeps its 1. A bad count is
  // reported before an unknown unit.
  if (code_points(t, 2) > 1) {
    const auto m = count_u32(t.substr(0, unit_at));
    if (!m) return fail(fmt::format("invalid interval {}", quoted_form(t)));
    n = *m;
  }
  if (n == 0) return fail(fmt::format("interval {}: multiplier must be positive", quoted_form(t)));
  if (unit.size() == 1) {
    // Letter case matters here: 'm' is a minute and 'M' a month, so the token must not be lowered
    // first.
    switch (unit[0]) {
      case 'm': return Interval{Unit::Minute, n};
      case 'h': return Interval{Unit::Hour, n};
      case 'd': return Interval{Unit::Day, n};
      case 'w': return Interval{Unit::Week, n};
      case 'M': return Interval{Unit::Month, n};
      default: break;
    }
  }
  return fail(fmt::format("interval {}: unknown unit {}", quoted_form(t), quoted_form(unit)));
}

}  // namespace kavora::py::data
