/*
 * Parses and prints bar cadences, and gives each unit its letter and length. The parser splits the
 * trimmed text at its first alphabetic character and checks the multiplier before the unit, so
 * "0x" reports the zero, not the unit.
 */
#include "market/frequency.hpp"

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace kavora::market {

char unit_letter(FreqUnit u) noexcept {
  switch (u) {
    case FreqUnit::Minute: return 'm';
    case FreqUnit::Hour: return 'h';
    case FreqUnit::Day: return 'd';
    case FreqUnit::Week: return 'w';
    case FreqUnit::Month: return 'M';
  }
  return '?';
}

std::uint64_t unit_seconds(FreqUnit u) noexcept {
  switch (u) {
    case FreqUnit::Minute: return 60;
    case FreqUnit::Hour: return 3600;
    case FreqUnit::Day: return 86400;
    case FreqUnit::Week: return 604800;
    case FreqUnit::Month: return 2592000;
  }
  return 0;
}

std::string Frequency::as_token() const { return fmt::format("{}{}", mult_, unit_letter(unit_)); }

Result<Frequency> Frequency::from_str(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  const auto expected = [&] { return fail(fmt::format("`{}`: expected `N<unit>` (unit m/h/d/w/M)", t)); };
  if (t.empty()) return expected();
  std::size_t split = std::string_view::npos;
  for (std::size_t i = 0; i < t.size();) {
    // decode moves i past a whole character, so its start is kept first; "15m" splits at 2 into
    // "15" and "m".
    std::size_t at = i;
    char32_t c = unicode::decode(t, i);
    if (unicode::is_alphabetic(c)) {
      split = at;
      break;
    }
  }
  if (split == std::string_view::npos) return expected();
  const std::string_view num = t.substr(0, split);
  const std::string_view unit = t.substr(split);

  const auto not_multiplier = [&] {
    return fail(fmt::format("`{}`: `{}` is not a positive integer multiplier", t, num));
  };
  std::string_view digits = num;
  // One plus sign is allowed: "+5m" reads as 5 minutes, while "-5m" fails at the digit loop.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return not_multiplier();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return not_multiplier();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value * 10 + 9 cannot wrap 64 bits and the later cast to 32 bits
    // loses nothing.
    if (value > 0xFFFFFFFFULL) return not_multiplier();
  }
  if (value == 0) return fail(fmt::format("`{}`: multiplier must be > 0", t));
  FreqUnit u;
  // Size is in bytes, so "min" and a non-ASCII letter are both unknown units.
  if (unit.size() != 1) goto unknown;
  switch (unit[0]) {
    case 'm': u = FreqUnit::Minute; break;
    case 'h': u = FreqUnit::Hour; break;
    case 'd': u = FreqUnit::Day; break;
    case 'w': u = FreqUnit::Week; break;
    case 'M': u = FreqUnit::Month; break;
    default: goto unknown;
  }
  return Frequency(u, static_cast<std::uint32_t>(value));
unknown:
  return fail(fmt::format("`{}`: unknown unit `{}`, expected one of m/h/d/w/M", t, unit));
}

}  // namespace kavora::market
