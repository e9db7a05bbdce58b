/*
 * Reads a parameter's declared type and converts values to it. parse_declaration yields an
 * optional ParamType, and coerce returns either the value in the form that type demands or an
 * error. Error texts such as "is declared `bool`, but ..." lack a subject, so the caller has to
 * put one in front.
 */
#include "spec/params/param_type.hpp"

#include <fmt/format.h>

#include <cmath>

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
  // A missing or null declaration is a success holding no type, distinct from the failures below.
  if (type == nullptr || type->is_null()) return std::optional<ParamType>();
  if (type->is_string()) {
    const auto& word = type->get_ref<const std::string&>();
    if (auto t = ParamType::from_name(word)) return std::optional<ParamType>(*t);
    return fail(fmt::format("has an unknown `type: {}` — expected one of {}, or null for the default heuristics", word,
                            names()));
  }
  return fail(fmt::format("declares `type: {}`, which has to be a name ({})", shown(*type), names()));
}

// Counts code points, not bytes, so the cut cannot split a UTF-8 sequence. With limit 3, "abcd"
// becomes "abc" plus an ellipsis, while "abc" is returned whole.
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
  // Clipped before quoting, so the closing quote survives and escapes do not use up the 40.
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

// A non-negative integer as the tree form holds it (unsigned), a negative
// one as signed.
Json integer_json(std::int64_t i) {
  if (i >= 0) return Json(static_cast<std::uint64_t>(i));
  return Json(i);
}

// The float rule of `integer`: whole and within [-2^63, 2^63).
std::optional<std::int64_t> whole_i64(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // The upper bound is exclusive because 2^63 does not fit in int64, and casting it would be
  // undefined. The largest int64 cannot be the bound, as it rounds up to 2^63 when made a double.
  if (!std::isfinite(x) || std::trunc(x) != x || x < -kTwo63 || x >= kTwo63) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

std::optional<std::int64_t> integer_of_text(std::string_view raw) {
  const std::string_view s = unicode::trim(raw);
  // The exact integer reading goes first: 9007199254740993 read through a double would come back
  // as 9007199254740992. The float fallback accepts whole values only, so 2.5 yields nothing.
  if (auto i = scalars::decimal_i64(s)) return i;
  if (auto x = scalars::read_float(s)) return whole_i64(*x);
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
      // True for unsigned values too, so integers pass unchanged, even those above the int64
      // range.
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
        auto x = scalars::read_float(unicode::trim(v.get_ref<const std::string&>()));
        // Infinities and NaN are refused because JSON has no number for them.
        if (x && std::isfinite(*x)) return Json(*x);
      }
      return fail(fmt::format("is declared `numeric`, but {} is not a number", shown(v)));
    }
    case String:
    case Symbol: return param_type::coerce_string(std::move(v));
    case Frequency: {
      auto s = param_type::coerce_string(std::move(v));
      if (!s) return s;
      // The parsed cadence serves only as a check; the result is the text as given.
      auto f = market::Frequency::from_str(s->get_ref<const std::string&>());
      if (!f)
        return fail(fmt::format("is declared `frequency`, but {} is not a bar cadence ({})", shown(*s), f.error()));
      return s;
    }
  }
  return fail("unknown parameter type");
}

}  // namespace kavora::spec
