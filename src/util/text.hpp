#pragma once
// The text forms every user-visible message uses. Never format a float ad hoc.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavora::text {

// Debug float: shortest round-trip digits; plain decimal with at least one
// fractional digit for 0 and 1e-4 <= |x| < 1e16 ("1.0", "-0.0", "123.25"),
// exponent form otherwise ("1e16", "1.5e-5"); "NaN", "inf", "-inf".
std::string debug_float(double x);

// Plain float: shortest round-trip digits, never an exponent, no fractional
// part for integral values ("1", "0.2", "10000000000000000").
std::string plain_float(double x);

// JSON float (finite values only; the writer puts null for the others):
// shortest round-trip digits, plain decimal with ".0" for integral values
// when 1e-5 <= |x| < 1e16 ("2.0", "0.00001", "1000000000000000.0"),
// exponent form otherwise ("1e16", "1e-6", "1.5e300", "-2.5e-7").
std::string json_float(double x);

// Fixed number of decimals (round half to even as printf does).
std::string fixed_float(double x, int decimals);

// A string in double quotes with the usual escapes: \" \\ \n \r \t \0, and
// \u{..} (lowercase hex) for every other character that is not printable
// (controls, format characters, separators other than the space, private
// use, unassigned, surrogates) or that extends a grapheme (combining marks).
// Bytes that are not valid UTF-8 are shown as \u{fffd}.
std::string debug_str(std::string_view s);

// The items in backticks, joined by ", " (`X`, `Y`); `if_empty` for none.
std::string backticked(const std::vector<std::string>& items, std::string_view if_empty);

// Some(..) / None around a debug form.
inline std::string some(const std::string& inner) { return "Some(" + inner + ")"; }
inline const char* none() { return "None"; }

template <class T, class F>
std::string opt(const std::optional<T>& v, F&& form) {
  return v ? some(form(*v)) : std::string(none());
}

// Shortest round-trip decimal digits and exponent: x = 0.d1d2... * 10^exp10.
// Returns digits (no dot, no leading zeros) and the position of the decimal
// point relative to the digits' start (point). Used by the float forms.
struct Decimal {
  bool negative = false;
  std::string digits;  // at least one digit
  int point = 0;       // value = 0.<digits> * 10^point
};
Decimal shortest_decimal(double x);

}  // namespace kavora::text
