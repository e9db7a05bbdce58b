#pragma once
// The JSON layer: nlohmann's DOM (objects in byte order of their keys;
// integer, unsigned and float kept distinct) plus a reader that gives the
// serialisation-style messages ("missing field `x`", "invalid type: ...,
// expected ...", "invalid length ...") for both object and array forms.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace kavora {

using Json = nlohmann::json;

namespace json {

// Compact text: no white space, members in key order, floats in the JSON
// float form of util/text (round-trip exact; "1e16", "0.00001", "2.0"),
// non-finite floats as null, strings escaped as JSON requires (invalid
// UTF-8 replaced by U+FFFD).
std::string compact(const Json& j);
// Parse text; the error is the parser's message. An object that names a
// key twice keeps the last value.
Result<Json> parse(std::string_view text);
// Parse text, refusing any object that names a key twice with the reader's
// "duplicate field `x`" (the first repeated key met). The DOM cannot carry
// a repeated key to the typed readers, so the check can only happen here,
// for the whole text, without the reader's context.
Result<Json> parse_unique_keys(std::string_view text);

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
std::string duplicate_field(std::string_view name);
// "struct Name with N elements"
std::string record_length_expectation(std::string_view name, std::size_t fields);

// Writers.
Json from_f64(double x);  // null when NaN or infinite
Json from_opt_f64(const std::optional<double>& x);

// Value conversions.
Result<double> to_f64(const Json& j);                     // any number
Result<double> to_f64_or_nan(const Json& j);              // any number; null reads as NaN
Result<std::optional<double>> to_opt_f64(const Json& j);  // null is absent
Result<std::uint64_t> to_u64(const Json& j);
Result<std::int64_t> to_i64(const Json& j);
Result<bool> to_bool(const Json& j);
Result<std::string> to_string(const Json& j);
// An array (expected text "a sequence").
Result<const Json::array_t*> to_array(const Json& j);
// An array of exactly n elements (expected text "a tuple of size n"; a
// longer one fails with "invalid length {}, expected fewer elements in array").
Result<const Json::array_t*> to_tuple(const Json& j, std::size_t n);

// A record field: its name and whether an object without it fails.
struct FieldSpec {
  std::string_view name;
  bool required = true;
};

// Reads a record in object or array form, in the order a derived
// deserializer checks it, calling read(i, value) -> Status for each field i
// met:
// - object: members in key order, unknown members skipped, each field read
//   as it is met; then the first absent required field, in field order,
//   fails with "missing field `x`" (an absent optional field is not read);
// - array: elements in field order; a short array fails at its first missing
//   element with "invalid length n, expected struct Name with N elements",
//   and a long one, once every field was read, with "invalid length n,
//   expected fewer elements in array";
// - anything else: "invalid type: ..., expected struct Name".
template <class F>
Status read_record(const Json& j, std::string_view name, std::span<const FieldSpec> fields, F&& read);

// A record read in object or array form.
class Record {
 public:
  // name: the record's name ("WindowStatsRepr"); fields in field order.
  static Result<Record> open(const Json& j, std::string_view name, std::vector<std::string_view> fields);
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

// An enumeration in its external form: a string (the variant's name, no
// content) or an object with exactly one member (name and content).
// Anything else: "invalid type: ..., expected string or map"; an object of
// another size: "invalid value: map, expected map with a single key"; a
// name that is not one of `names` (compared exactly, before any content is
// looked at): "unknown variant `x`, expected `A` or `B`" (more names:
// "expected one of `A`, `B`, `C`").
struct Variant {
  std::size_t index = 0;
  const Json* content = nullptr;  // nullptr for a bare name
};
Result<Variant> read_variant(const Json& j, std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "invalid type: <found>, expected <expected>" with the found text given.
std::string invalid_type_text(std::string_view found, std::string_view expected);
// A variant without content: absent or null; other content fails with
// "invalid type: ..., expected unit".
Status unit_content(const Variant& v);
// A variant with one value: a bare name fails with "invalid type: unit
// variant, expected newtype variant".
Result<const Json*> newtype_content(const Variant& v);
// A variant with a fixed list of n elements named `path` ("Pending::Target"):
// the content must be an array; a bare name fails with "invalid type: unit
// variant, expected tuple variant", other content with "invalid type: ...,
// expected tuple variant", an empty array with "invalid type: null, expected
// tuple variant <path>"; elements are read in order by read(i, value), a
// short array then fails with "invalid length k, expected tuple variant
// <path> with n elements" and a long one with "invalid length k, expected
// fewer elements in array".
template <class F>
Status read_tuple_variant(const Variant& v, std::string_view path, std::size_t n, F&& read);

template <class F>
Status read_record(const Json& j, std::string_view name, std::span<const FieldSpec> fields, F&& read) {
  if (j.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : j.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) {
          seen[i] = true;
          KAVORA_TRY(read(i, value));
          break;
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required) return fail(missing_field(fields[i].name));
    return {};
  }
  if (j.is_array()) {
    const std::size_t n = j.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) return fail(invalid_length(n, record_length_expectation(name, fields.size())));
      KAVORA_TRY(read(i, j[i]));
    }
    if (n > fields.size()) return fail(invalid_length(n, "fewer elements in array"));
    return {};
  }
  return fail(invalid_type(j, std::string("struct ").append(name)));
}

template <class F>
Status read_tuple_variant(const Variant& v, std::string_view path, std::size_t n, F&& read) {
  if (v.content == nullptr) return fail(invalid_type_text("unit variant", "tuple variant"));
  const Json& c = *v.content;
  if (!c.is_array()) return fail(invalid_type(c, "tuple variant"));
  const std::string variant = std::string("tuple variant ").append(path);
  if (c.empty()) return fail(invalid_type_text("null", variant));
  const std::size_t k = c.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= k) return fail(invalid_length(k, variant + " with " + std::to_string(n) + " elements"));
    KAVORA_TRY(read(i, c[i]));
  }
  if (k > n) return fail(invalid_length(k, "fewer elements in array"));
  return {};
}

}  // namespace json
}  // namespace kavora
