#pragma once
// Scalar resolution of the YAML 1.2 core schema. An integer too wide for 64
// bits becomes the nearest float.
#include <cstdint>
#include <optional>
#include <string_view>

#include "spec/text/yaml_value.hpp"

namespace kavora::spec::scalars {

// A plain (unquoted, untagged) scalar: null (empty, ~, null, Null, NULL),
// boolean (true, True, TRUE, false, ...), integer (decimal with an optional
// sign, 0o octal, 0x hex), float (decimal with a point or an exponent,
// .inf, -.inf, .nan in their three spellings) or else the string itself.
YamlValue resolve_plain(std::string_view s);

// The readings behind the core tags; nullopt when the text is not one.
std::optional<YamlValue> as_null(std::string_view s);
std::optional<YamlValue> as_bool(std::string_view s);
std::optional<YamlValue> as_int(std::string_view s);
std::optional<YamlValue> as_float(std::string_view s);  // integers read as floats too

// The decimal float grammar, locale-free: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool float_syntax(std::string_view s);
// The nearest double of a text in that grammar without a leading '+';
// overflow gives an infinity and underflow a zero of the text's sign.
double decimal_to_double(std::string_view s);

// A decimal signed 64-bit integer: an optional sign, then digits only; none
// for anything else or a value outside 64 bits.
std::optional<std::int64_t> decimal_i64(std::string_view s);
// The float reading of a text, independent of the locale: decimal and
// exponent forms with an optional sign ("+7", ".5", "5.", "1e3") and the
// words inf, infinity and nan in any case. None for anything else.
std::optional<double> read_float(std::string_view s);

}  // namespace kavora::spec::scalars
