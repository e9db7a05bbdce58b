/*
 * Carries doubles through JSON, which has no numbers for NaN or the infinities. The put calls
 * write the members and collect the kinds of the non-finite ones in a side object, which finish
 * moves into the record, so finish comes after the last put. The readers look up a null's key
 * there and turn the kind back into a double.
 */
#include "shadow/float_fields.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace kavora::shadow {

namespace {
constexpr const char* kMarker = "non_finite";

const char* kind_of(double x) noexcept {
  if (std::isnan(x)) return "NaN";
  // NaN is ruled out above and put passes no finite value, so the sign alone tells the infinities
  // apart.
  return x > 0 ? "inf" : "-inf";
}
}  // namespace

void FloatWriter::put(std::string_view key, double x) {
  obj_[std::string(key)] = json::from_f64(x);
  if (!std::isfinite(x)) marker_[std::string(key)] = kind_of(x);
}

void FloatWriter::put(std::string_view key, const std::optional<double>& x) {
  if (x) {
    put(key, *x);
  } else {
    obj_[std::string(key)] = nullptr;
  }
}

void FloatWriter::finish() {
  if (!marker_.empty()) obj_[kMarker] = std::move(marker_);
}

std::optional<double> recorded_non_finite(const Json* record, std::string_view key) {
  if (record == nullptr || !record->is_object()) return std::nullopt;
  auto m = record->find(kMarker);
  if (m == record->end() || !m->is_object()) return std::nullopt;
  auto it = m->find(std::string(key));
  if (it == m->end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  // An unknown kind counts as no record.
  return std::nullopt;
}

Result<double> read_float(const Json& value, const Json* record, std::string_view key) {
  if (value.is_null()) {
    if (auto k = recorded_non_finite(record, key)) return *k;
    return std::numeric_limits<double>::quiet_NaN();
  }
  return json::to_f64(value);
}

Result<std::optional<double>> read_opt_float(const Json& value, const Json* record, std::string_view key) {
  // An empty optional is a successful result, so absent stays distinct from failed.
  if (value.is_null()) return recorded_non_finite(record, key);
  auto r = json::to_f64(value);
  if (!r) return fail(std::move(r).error());
  return std::optional<double>(*r);
}

}  // namespace kavora::shadow
