/*
 * Builds the name lists and unknown-field messages for the costs readers, and reads single number
 * and text values through the shared JSON helpers. Failures come back as results with the helper's
 * own message, so callers can pass them on unchanged.
 */
#include "spec/costs/reader.hpp"

#include <fmt/format.h>

namespace kavora::spec::costs {

std::string names_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  return fmt::format("unknown field `{}`, expected {}", key, names_list(fields));
}

Result<double> read_f64(const Json& j) { return json::to_f64(j); }

Result<std::optional<double>> read_opt_f64(const Json& j) { return json::to_opt_f64(j); }

Result<std::string> read_text(const Json& j) { return json::to_string(j); }

Result<std::optional<std::string>> read_opt_text(const Json& j) {
  // Null has to be caught before the text conversion, so that an explicit null counts as absent
  // and only other values are held to being text.
  if (j.is_null()) return std::optional<std::string>{};
  auto s = json::to_string(j);
  if (!s) return fail(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

}  // namespace kavora::spec::costs
