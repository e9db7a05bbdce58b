#include "spec/params/param_type.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "market/frequency.hpp"
#include "spec/text/scalars.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace kavora::spec {

namespace param_type {

const std::string& names() {
  static const std::string kWords = [] {
    std::string out;
    for (std::string_view w : {"string", "numeric", "bool", "integer", "symbol", "frequency"}) {
      if (!out.empty()) out += ", ";
      out += fmt::format("`{}`", w);
    }
    return out;
  }();
  return kWords;
}

Result<std::optional<ParamType>, std::string> parse_declaration(const Json* type) {
  if (type == nullptr || type->is_null()) return std::optional<ParamType>();
  if (type->is_string()) {
    const auto& word = type->get_ref<const std::string&>();
    if (auto t = ParamType::from_name(word)) return std::optional<ParamType>(*t);
    return fail(fmt::format("has an unknown `type: {}` — expected one of {}, or null for the default heuristics", word,
                            names()));
  }
  return fail(fmt::format("declares `type: {}`, which has to be a name ({})", shown(*type), names()));
}

std::string clipped(std::string_view s, std::size_t limit) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < limit) {
    unicode::decode(s, i);
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out += "\u2026";
  return out;
}

std::string shown(const Json& v) {
  if (v.is_string()) return text::debug_str(clipped(v.get_ref<const std::string&>(), 40));
  return clipped(json::compact(v), 44);
}

Result<Json, std::string> coerce_string(Json v) {
  switch (v.type()) {
    case Json::value_t::string: return v;
    case Json::value_t::boolean: return Json(v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return Json(std::to_string(v.get<std::uint64_t>()));
    case Json::value_t::number_integer: return Json(std::to_string(v.get<std::int64_t>()));
    case Json::value_t::number_float: return Json(text::json_float(v.get<double>()));
    default: return fail(fmt::format("is declared `string`, but {} is not one", shown(v)));
  }
}

}  // namespace param_type

namespace {

// A decimal signed 64-bit integer: an optional sign, then digits only.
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

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The float reading of a text, independent of the locale: decimal and
// exponent forms with an optional sign ("+7", ".5", "5.", "1e3") and the
// words inf, infinity and nan in any case. None for anything else.
std::optional<double> read_float(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  double x;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    x = std::numeric_limits<double>::infinity();
  else if (equals_ignoring_case(body, "nan"))
    x = std::numeric_limits<double>::quiet_NaN();
  else if (!body.empty() && body[0] != '+' && body[0] != '-' && scalars::float_syntax(body))
    x = scalars::decimal_to_double(body);
  else
    return std::nullopt;
  return neg ? -x : x;
}

// A non-negative integer as the tree form holds it (unsigned), a negative
// one as signed.
Json integer_json(std::int64_t i) {
  if (i >= 0) return Json(static_cast<std::uint64_t>(i));
  return Json(i);
}

// The float rule of `integer`: whole and within [-2^63, 2^63).
std::optional<std::int64_t> whole_i64(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!std::isfinite(x) || std::trunc(x) != x || x < -kTwo63 || x >= kTwo63) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

std::optional<std::int64_t> integer_of_text(std::string_view raw) {
  const std::string_view s = unicode::trim(raw);
  if (auto i = decimal_i64(s)) return i;
  if (auto x = read_float(s)) return whole_i64(*x);
  return std::nullopt;
}

}  // namespace

Result<Json, std::string> ParamType::coerce(Json v) const {
  using param_type::shown;
  switch (v_) {
    case Bool:
      if (v.is_boolean()) return v;
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "true") return Json(true);
        if (s == "false") return Json(false);
      }
      return fail(fmt::format("is declared `bool`, but {} is not one (write `true` or `false`)", shown(v)));
    case Integer: {
      if (v.is_number_integer()) return v;
      std::optional<std::int64_t> i;
      if (v.is_number_float()) i = whole_i64(v.get<double>());
      if (v.is_string()) i = integer_of_text(v.get_ref<const std::string&>());
      if (i) return integer_json(*i);
      return fail(fmt::format("is declared `integer`, but {} is not a whole number", shown(v)));
    }
    case Numeric: {
      if (v.is_number()) return v;
      if (v.is_string()) {
        auto x = read_float(unicode::trim(v.get_ref<const std::string&>()));
        if (x && std::isfinite(*x)) return Json(*x);
      }
      return fail(fmt::format("is declared `numeric`, but {} is not a number", shown(v)));
    }
    case String:
    case Symbol: return param_type::coerce_string(std::move(v));
    case Frequency: {
      auto s = param_type::coerce_string(std::move(v));
      if (!s) return s;
      auto f = market::Frequency::from_str(s->get_ref<const std::string&>());
      if (!f)
        return fail(fmt::format("is declared `frequency`, but {} is not a bar cadence ({})", shown(*s), f.error()));
      return s;
    }
  }
  return fail("unknown parameter type");
}

}  // namespace kavora::spec
