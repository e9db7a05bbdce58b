/*
 * Decides what a plain YAML scalar means and turns number texts into values. resolve_plain tries
 * null, boolean, integer and float in that order and falls back to a string, so a text that fits
 * no form is not an error. Integers too large for 64 bits become floats, by way of
 * decimal_to_double or a hex text. decimal_i64 and read_float are separate, stricter or looser
 * readers that return nullopt instead of falling back.
 */
#include "spec/text/scalars.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace kavora::spec::scalars {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// An empty text fails, which is what keeps a lone "+" or "-" from counting as an integer in
// as_int.
bool all_of(std::string_view s, bool (*f)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!f(c)) return false;
  return true;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Nearest double of the hex digits of a non-negative integer.
double hex_to_double(std::string_view digits) {
  std::string t = "0x";
  t.append(digits);
  return std::strtod(t.c_str(), nullptr);  // hex parsing does not depend on the locale's point
}

// Expects digits already checked against the base. Values that fit 64 bits stay unsigned integers;
// larger ones become floats, so for such input the result is not empty.
std::optional<YamlValue> unsigned_digits(std::string_view digits, int base) {
  std::uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return YamlValue::uint(u);
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  if (base == 10) return YamlValue::number(decimal_to_double(digits));
  if (base == 16) return YamlValue::number(hex_to_double(digits));
  // Octal: regroup the bits as hex digits.
  std::string bits;
  // Each octal digit is exactly three bits. Zeros added on the left then fill up whole groups of
  // four without changing the value: 17 gives 001111, then 00001111, then hex 0f.
  for (char c : digits) {
    const int d = c - '0';
    bits.push_back(d & 4 ? '1' : '0');
    bits.push_back(d & 2 ? '1' : '0');
    bits.push_back(d & 1 ? '1' : '0');
  }
  while (bits.size() % 4) bits.insert(bits.begin(), '0');
  std::string hex;
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    int v = (bits[i] - '0') * 8 + (bits[i + 1] - '0') * 4 + (bits[i + 2] - '0') * 2 + (bits[i + 3] - '0');
    hex.push_back("0123456789abcdef"[v]);
  }
  return YamlValue::number(hex_to_double(hex));
}

// Only the first text is lowered, so the second must already be in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

// Nearest double of a decimal text in the float grammar (no leading '+').
double decimal_to_double(std::string_view s) {
  double x = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves x unchanged, so the
  // text itself has to show which one happened.
  if (r.ec == std::errc()) return x;
  // Out of range: overflow to infinity or underflow to zero. The magnitude
  // is the count of integer digits after leading zeros plus the exponent.
  bool neg = !s.empty() && s[0] == '-';
  std::size_t i = neg ? 1 : 0;
  long long mag = 0;
  bool seen_nonzero = false, in_fraction = false;
  long long leading_fraction_zeros = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (s[i] != '0') seen_nonzero = true;
    // Counts integer digits from the first nonzero one: 1e400 has magnitude 1 + 400 = 401 and
    // becomes infinity.
    if (!in_fraction && seen_nonzero) ++mag;
    if (in_fraction && !seen_nonzero) ++leading_fraction_zeros;
  }
  if (!seen_nonzero) return neg ? -0.0 : 0.0;
  // No nonzero integer digit was seen, so the zeros after the point count downwards: 0.001e-400
  // gives -2 - 400 = -402 and becomes zero.
  if (mag == 0) mag = -leading_fraction_zeros;
  if (i < s.size()) {
    long long e = 0;
    std::size_t j = i + 1;
    bool eneg = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) eneg = s[j++] == '-';
    // The exponent stops growing once it passes 100000000, so a very long run of exponent digits
    // cannot overflow it.
    for (; j < s.size(); ++j) e = e > 100000000 ? e : e * 10 + (s[j] - '0');
    mag += eneg ? -e : e;
  }
  // Only values far outside the range of a double get here, so the sign of the magnitude is enough
  // to choose.
  const double out = mag > 0 ? kInf : 0.0;
  return neg ? -out : out;
}

// Accepts "1.", ".5" and plain digits such as "12"; rejects "." and "1e". Because plain digits
// pass, callers that care about integers must test for them first.
bool float_syntax(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Exact spellings only: "nULL" stays a string.
std::optional<YamlValue> as_null(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return YamlValue();
  return std::nullopt;
}

std::optional<YamlValue> as_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return YamlValue::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return YamlValue::boolean(false);
  return std::nullopt;
}

// The 0o and 0x prefixes are lower case and take no sign, so "-0x1" and "0X1" are not integers. A
// leading zero alone does not mean octal: "010" is ten.
std::optional<YamlValue> as_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    auto d = s.substr(2);
    if (!all_of(d, [](char c) { return c >= '0' && c <= '7'; })) return std::nullopt;
    return unsigned_digits(d, 8);
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    auto d = s.substr(2);
    if (!all_of(d, is_hex)) return std::nullopt;
    return unsigned_digits(d, 16);
  }
  bool neg = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (!all_of(d, is_digit)) return std::nullopt;
  auto mag = unsigned_digits(d, 10);
  if (!neg) return mag;
  // The magnitude did not fit 64 unsigned bits and is already a float, so only the sign is left to
  // apply.
  if (mag->kind() == YamlValue::Kind::Float) return YamlValue::number(-mag->as_float());
  const std::uint64_t u = mag->as_uint();
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (u < kMinMagnitude) return YamlValue::integer(-static_cast<std::int64_t>(u));
  // Handled apart because positive 2^63 does not fit a signed 64-bit integer and so cannot be cast
  // and then negated.
  if (u == kMinMagnitude) return YamlValue::integer(std::numeric_limits<std::int64_t>::min());
  return YamlValue::number(-static_cast<double>(u));  // below -2^63: nearest float
}

std::optional<YamlValue> as_float(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return YamlValue::number(neg ? -kInf : kInf);
  // Compared with the whole text, not the body, so a signed ".nan" is not a number, while a signed
  // ".inf" is.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return YamlValue::number(std::numeric_limits<double>::quiet_NaN());
  if (!float_syntax(s)) return std::nullopt;
  // decimal_to_double takes no leading plus, so it gets the body without its sign, which is put
  // back afterwards.
  const double x = decimal_to_double(body);
  return YamlValue::number(neg ? -x : x);
}

// An empty text is null. The first-character test saves ordinary words the four attempts, so a new
// spelling in one of the readers must also have its first character listed here.
YamlValue resolve_plain(std::string_view s) {
  if (s.empty()) return YamlValue();
  const char c = s[0];
  // Only texts that start like a null, a boolean or a number can be one.
  const bool maybe_special = c == '~' || c == 'n' || c == 'N' || c == 't' || c == 'T' || c == 'f' || c == 'F' ||
                             c == '.' || c == '+' || c == '-' || is_digit(c);
  if (maybe_special) {
    if (auto v = as_null(s)) return std::move(*v);
    if (auto v = as_bool(s)) return std::move(*v);
    // Must come before as_float, which accepts plain digits too and would turn 12 into a float.
    if (auto v = as_int(s)) return std::move(*v);
    if (auto v = as_float(s)) return std::move(*v);
  }
  return YamlValue::string(std::string(s));
}

// Unlike as_int, takes decimal digits only and refuses what does not fit: 9223372036854775807 is
// read, 9223372036854775808 gives nullopt, and -9223372036854775808 is the lowest accepted.
std::optional<std::int64_t> decimal_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (neg) {
    if (mag > kMinMagnitude) return std::nullopt;
    if (mag == kMinMagnitude) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(mag);
  }
  if (mag >= kMinMagnitude) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

// Takes inf, infinity and nan in any letter case and without the leading dot that as_float
// requires.
std::optional<double> read_float(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // One sign is already gone, and float_syntax would allow another, so the body is checked for a
  // second sign to refuse texts like "+-1".
  double x;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    x = std::numeric_limits<double>::infinity();
  else if (equals_ignoring_case(body, "nan"))
    x = std::numeric_limits<double>::quiet_NaN();
  else if (!body.empty() && body[0] != '+' && body[0] != '-' && float_syntax(body))
    x = decimal_to_double(body);
  else
    return std::nullopt;
  return neg ? -x : x;
}

}  // namespace kavora::spec::scalars
