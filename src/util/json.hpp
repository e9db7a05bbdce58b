#pragma once
// The JSON layer: nlohmann's DOM (objects in byte order of their keys;
// integer, unsigned and float kept distinct) plus a reader that gives the
// serialisation-style messages ("missing field `x`", "invalid type: ...,
// expected ...", "invalid length ...") for both object and array forms.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace kavora {

using Json = nlohmann::json;

namespace json {

// Compact text (non-finite floats as null, floats round-trip exactly).
std::string compact(const Json& j);
// Parse text; the error is the parser's message.
Result<Json> parse(std::string_view text);

// Strict equality: 3 and 3.0 differ, unsigned 3 and signed 3 are equal.
bool strict_equal(const Json& a, const Json& b);

// What a value is, as the reader's messages describe it: "null",
// "boolean `true`", "integer `3`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const Json& j);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);

// Writers.
Json from_f64(double x);                     // null when NaN or infinite
Json from_opt_f64(const std::optional<double>& x);

// Value conversions.
Result<double> to_f64(const Json& j);                 // any number
Result<double> to_f64_or_nan(const Json& j);          // any number; null reads as NaN
Result<std::optional<double>> to_opt_f64(const Json& j);  // null is absent
Result<std::uint64_t> to_u64(const Json& j);
Result<std::int64_t> to_i64(const Json& j);
Result<bool> to_bool(const Json& j);
Result<std::string> to_string(const Json& j);
// An array (expected text "a sequence").
Result<const Json::array_t*> to_array(const Json& j);

// A record read in object or array form.
class Record {
 public:
  // name: the record's name ("WindowStatsRepr"); fields in field order.
  static Result<Record> open(const Json& j, std::string_view name,
                            std::vector<std::string_view> fields);
  // The member, or nullptr when absent (object form only).
  const Json* get(std::size_t i) const { return values_[i]; }
  // The member, or "missing field `x`".
  Result<const Json*> require(std::size_t i) const;
  bool is_array_form() const { return array_form_; }

 private:
  std::vector<std::string_view> fields_;
  std::vector<const Json*> values_;
  bool array_form_ = false;
};

}  // namespace json
}  // namespace kavora
