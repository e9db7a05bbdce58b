/*
 * Turns a found value or a list of names into the phrases of reader errors: describe names what
 * was found, the invalid_ functions join that phrase to an expected text, and the unknown_
 * functions embed the list made by expected_names. Each function only returns a new string and
 * keeps no state, so calls may come in any order.
 */
#include "spec/read/texts.hpp"

#include <fmt/format.h>

#include <cmath>

#include "util/text.hpp"

namespace kavora::spec::texts {

std::string struct_variant_of(std::string_view variant) {
  return fmt::format("struct variant NodeSpecRaw::{}", variant);
}

std::string float_text(double x) {
  std::string s = text::plain_float(x);
  // A whole number printed without a dot gains one, so 2.0 stays distinct from the integer 2; the
  // finiteness test keeps NaN and the infinities from turning into texts such as inf.0.
  if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string describe(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null: return "unit value";
    case YamlValue::Kind::Bool: return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
    case YamlValue::Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
    case YamlValue::Kind::Int: return fmt::format("integer `{}`", v.as_int());
    case YamlValue::Kind::Float: return fmt::format("floating point `{}`", float_text(v.as_float()));
    case YamlValue::Kind::String: return "string " + text::debug_str(v.as_string());
    case YamlValue::Kind::Sequence: return "sequence";
    case YamlValue::Kind::Mapping: return "map";
    case YamlValue::Kind::Tagged: return "enum";
  }
  return "";
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "unit value";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    // Unsigned and signed integers are separate kinds in the JSON library, and each is read in its
    // own type, so a value above the signed 64-bit maximum does not come out negative.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + text::debug_str(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // The remaining value_t kinds, binary and discarded, share the wording of null.
    default: return "unit value";
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    // An empty list has no phrase, which is why unknown_field and unknown_variant test for it
    // first; otherwise their messages would end in a bare "expected".
    case 0: return "";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_names(names));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, expected_names(names));
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

}  // namespace kavora::spec::texts
