#pragma once
// Floats in the shadow-account states: a non-finite value is written as null
// and its kind ("NaN", "inf", "-inf") is recorded under "non_finite" beside
// it, so every float loads back exactly. A null without a record reads as
// NaN in a required field and as absent in an optional one.
#include <optional>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::shadow {

// Writes the members of one record object.
class FloatWriter {
 public:
  explicit FloatWriter(Json& object) : obj_(object) {}
  void put(std::string_view key, double x);
  void put(std::string_view key, const std::optional<double>& x);
  // Adds the record of non-finite members, if any.
  void finish();

 private:
  Json& obj_;
  Json marker_ = Json::object();
};

// The kind recorded for `key` in the object `record` (nullptr for the array
// form), or nothing.
std::optional<double> recorded_non_finite(const Json* record, std::string_view key);

// A required float member: a number, or null (the recorded kind, else NaN).
Result<double> read_float(const Json& value, const Json* record, std::string_view key);
// An optional float member: a number, or null (the recorded kind, else absent).
Result<std::optional<double>> read_opt_float(const Json& value, const Json* record, std::string_view key);

}  // namespace kavora::shadow
