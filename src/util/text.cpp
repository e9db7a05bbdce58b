/*
 * Turns doubles, strings and lists into message text. shortest_decimal splits a finite double into
 * sign, digits and decimal point, and the debug, plain and JSON forms differ in when they write
 * those digits out plainly and when with an exponent. Each of them answers NaN and infinities
 * first, since the split expects digits followed by an exponent. debug_str instead walks its input
 * through the Unicode decoder.
 */
#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "util/unicode.hpp"

namespace kavora::text {

Decimal shortest_decimal(double x) {
  Decimal d;
  d.negative = std::signbit(x);
  double a = std::fabs(x);
  // Zero takes the shape of a one-digit integer. Its sign was read with signbit, so -0.0 keeps its
  // minus.
  if (a == 0.0) {
    d.digits.push_back('0');
    d.point = 1;
    return d;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  // s = D[.DDD]e[+-]XX
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::atoi(s.c_str() + e + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  d.digits = digits;
  // Scientific form has one digit before the dot, while point counts from before the first digit,
  // hence the one more: 123.25 is 1.2325e+02, giving digits 12325 and point 3.
  d.point = exp + 1;
  return d;
}

namespace {

std::string plain_from_decimal(const Decimal& d, bool force_fraction) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    // Digits 5 with point -1 become "0.", one zero and "5", which is 0.05.
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    // Digits 12 with point 4 get two zeros: 1200.
    out.append(static_cast<size_t>(d.point - n), '0');
    if (force_fraction) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out.push_back('.');
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

}  // namespace

std::string debug_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  double a = std::fabs(x);
  Decimal d = shortest_decimal(x);
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) return plain_from_decimal(d, true);
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out += d.digits.substr(1);
  }
  out += "e";
  // The exponent counts from after the first digit: 1.5e-5 has digits 15 and point -4, so -5 is
  // written.
  out += std::to_string(d.point - 1);
  return out;
}

std::string plain_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return plain_from_decimal(shortest_decimal(x), false);
}

std::string fixed_float(double x, int decimals) {
  // Handled before fmt, which would spell NaN in lower case.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", x, decimals);
}

std::string debug_str(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    // The start is kept so that a printable character is copied with its original bytes. decode
    // has already moved i, so the continue statements below go straight to the next character.
    const std::size_t at = i;
    bool valid = true;
    const char32_t c = unicode::decode(s, i, valid);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    // A genuine U+FFFD in the input is valid and printed as itself; the flag is what gets a
    // malformed byte escaped.
    if (!valid || unicode::is_grapheme_extend(c) || !unicode::is_printable(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  out.push_back('"');
  return out;
}

std::string json_float(double x) {
  if (!std::isfinite(x)) return "null";
  const Decimal d = shortest_decimal(x);
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;  // 10^(kk-1) <= |x| < 10^kk
  const int k = kk - n;    // exponent of the last digit
  std::string out;
  if (d.negative) out.push_back('-');
  // 1e15 has kk 16 and is written plainly; 1e16 has kk 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // The plain form reaches one decade lower than in debug_float: 1e-5 has kk -4 and gives
    // "0.00001" here, but "1e-5" there.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += d.digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string backticked(const std::vector<std::string>& items, std::string_view if_empty) {
  if (items.empty()) return std::string(if_empty);
  std::string out;
  // An empty item still adds its backticks, so out is empty before the first item only.
  for (const auto& s : items) out += (out.empty() ? "`" : ", `") + s + "`";
  return out;
}

}  // namespace kavora::text
