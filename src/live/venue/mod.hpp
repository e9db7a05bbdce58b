#pragma once
// Request and reply helpers every venue adapter shares: queries, the digit
// count of a step text, numbers that arrive as JSON numbers or as text, the
// fixed-point text of sizes and prices, and client order ids.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace kavora::live {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The path alone without pairs; else path "?" k1=v1&k2=v2, each key and value
// percent-encoded (every byte but A-Z a-z 0-9 - . _ ~ as %XX).
std::string with_query(std::string_view path, const Pairs& pairs);

// Digits after the first "." once trailing zeros are dropped; 0 without a ".".
std::size_t decimals_of(std::string_view step);

// A JSON number, or a text that is wholly a float (sign, digits, fraction,
// exponent, or inf / infinity / nan in any case; no surrounding space);
// absent for anything else.
std::optional<double> parse_num(const Json& v);
// The text rule of parse_num alone.
std::optional<double> parse_num_text(std::string_view text);

// Fixed notation with exactly `digits` digits after the point (no point for
// 0), correctly rounded from the exact binary value, ties to even.
std::string decimal_text(double value, std::size_t digits);

// "kavora" + a 4-character base-36 tag drawn once per process from the OS
// random source + a process-wide counter in base 36: at most 18 letters and
// digits, unique within the process and unlikely to repeat across processes.
std::string next_client_id();

// A member of a JSON object (null when absent or not an object), and the
// same when it is a text.
const Json* json_member(const Json& obj, const char* key);
const std::string* json_text(const Json& obj, const char* key);
// No control byte (CR, LF, DEL, ...): a credential that can go in a header.
bool printable_credential(std::string_view s) noexcept;

// base_url with every trailing "/" removed, then path_and_query.
std::string join_url(std::string_view base_url, std::string_view path_and_query);

}  // namespace kavora::live
