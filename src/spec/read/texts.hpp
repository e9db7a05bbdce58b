#pragma once
// The texts of the expression readers: how a found value is described, what
// each reader expects, and the messages built from the two. Every reader
// message of the tag reader, the check-mode reader and the tagged-body
// reader is made here, so the wording lives in one place.
#include <span>
#include <string>
#include <string_view>

#include "spec/text/yaml_value.hpp"
#include "util/json.hpp"

namespace kavora::spec::texts {

// Expected texts.
inline constexpr std::string_view kStructVariant = "struct variant";
inline constexpr std::string_view kFieldIdentifier = "field identifier";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kStructMatchCase = "struct MatchCase";
inline constexpr std::string_view kUnit = "unit";
inline constexpr std::string_view kCount = "a nonzero usize";        // a non-zero machine-word count
inline constexpr std::string_view kNumber = "f64";                   // a 64-bit float
inline constexpr std::string_view kTagged = "a Value::Tagged enum";  // the reader's tagged value

// "struct variant NodeSpecRaw::{variant}", the check-mode body text.
std::string struct_variant_of(std::string_view variant);

// How a found value is described: "unit value", "boolean `true`",
// "integer `-3`", "floating point `2.0`" (shortest digits, never an
// exponent, ".0" added to a whole number; "NaN", "inf", "-inf"), "string "
// and the string in debug quotes, "sequence", "map", and "enum" for a tagged
// value.
std::string describe(const YamlValue& v);
// The same for a tree-form value (which has no tagged values).
std::string describe(const Json& v);
// The float inside "floating point `{}`".
std::string float_text(double x);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "unknown field `{key}`, expected {names}" ("..., there are no fields")
std::string unknown_field(std::string_view key, std::span<const std::string_view> names);
// "unknown variant `{name}`, expected {names}" ("..., there are no variants")
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "missing field `{name}`"
std::string missing_field(std::string_view name);
// "duplicate field `{name}`"
std::string duplicate_field(std::string_view name);
// The names a message expects: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

}  // namespace kavora::spec::texts
