#pragma once
// Reading rules shared by the costs document and its model entries: records
// that refuse unknown keys, struct-variant bodies, the number and text
// fields, and the "one of `a`, `b`" lists of names in messages.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec::costs {

// How the document reaches the reader. From JSON text a variant's body may
// also be written as an array of its parameters, and messages about a body
// name the variant ("struct variant SpreadSpec::Bps").
enum class Source { Value, Text };

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string names_list(std::span<const std::string_view> names);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);

// A record: `fields` in field order, `required` marks those without a default.
struct RecordShape {
  std::string_view expected;  // "struct LegConfig", "struct variant", ...
  std::span<const std::string_view> fields;
  std::span<const bool> required;
  bool array_form = true;        // accept the positional form
  std::string_view length_name;  // positional too short: "<length_name> with N elements"
};

// Object form: members in key order, an unknown key refused, then the first
// absent required field in field order is missing. Array form (when
// allowed): elements in field order, a short array leaves defaults (or fails
// at its first missing required element), a long one fails. read(i, value)
// reads field i.
template <class F>
Status read_record(const Json& j, const RecordShape& shape, F&& read);

// The body of a variant with parameters (the content of read_variant): a
// bare name is a "unit variant", a null body a "unit value", any other
// non-object an invalid type; from text an array is the positional form,
// failing at its first missing required parameter.
struct Body {
  std::string_view variant_path;  // "SpreadSpec::Bps", named in text-mode messages
  std::span<const std::string_view> fields;
  std::span<const bool> required;
};
template <class F>
Status read_body(const json::Variant& v, const Body& body, Source src, F&& read);

// A number (integers converted); anything else, null included, refused.
Result<double> read_f64(const Json& j);
// Null is absent, else a number.
Result<std::optional<double>> read_opt_f64(const Json& j);
Result<std::string> read_text(const Json& j);
Result<std::optional<std::string>> read_opt_text(const Json& j);

// ---------------------------------------------------------------------------

template <class F>
Status read_record(const Json& j, const RecordShape& shape, F&& read) {
  const std::size_t n = shape.fields.size();
  if (j.is_object()) {
    std::vector<char> seen(n, 0);
    for (const auto& [key, value] : j.items()) {
      std::size_t i = 0;
      while (i < n && shape.fields[i] != key) ++i;
      if (i == n) return fail(unknown_field(key, shape.fields));
      seen[i] = true;
      KAVORA_TRY(read(i, value));
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!seen[i] && shape.required[i]) return fail(json::missing_field(shape.fields[i]));
    return {};
  }
  if (j.is_array() && shape.array_form) {
    const std::size_t k = j.size();
    for (std::size_t i = 0; i < n && i < k; ++i) KAVORA_TRY(read(i, j[i]));
    for (std::size_t i = k; i < n; ++i)
      if (shape.required[i])
        return fail(json::invalid_length(k, std::string(shape.length_name) + " with " + std::to_string(n) +
                                                (n == 1 ? " element" : " elements")));
    if (k > n) return fail(json::invalid_length(k, "fewer elements in array"));
    return {};
  }
  return fail(json::invalid_type(j, shape.expected));
}

template <class F>
Status read_body(const json::Variant& v, const Body& body, Source src, F&& read) {
  const bool text = src == Source::Text;
  const std::string expected =
      text ? std::string("struct variant ").append(body.variant_path) : std::string("struct variant");
  if (v.content == nullptr) return fail(json::invalid_type_text("unit variant", expected));
  const Json& c = *v.content;
  if (c.is_null()) return fail(json::invalid_type_text("unit value", expected));
  if (!c.is_object() && !(text && c.is_array())) return fail(json::invalid_type(c, expected));
  const RecordShape shape{expected, body.fields, body.required, text, expected};
  return read_record(c, shape, read);
}

}  // namespace kavora::spec::costs
