/*
 * Writes a candle bucket into its node's state object and reads it back without losing non-finite
 * values. Such a value is saved as null, with its name kept in a side object under the same key;
 * on loading, a null sends the reader to that side object through marked.
 */
#include "indicators/timeframe/candle_bucket.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace kavora::indicators {

namespace {

constexpr std::string_view kMarker = "non_finite";

const char* non_finite_name(double x) noexcept {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "inf" : "-inf";
}

// The value the marker gives `key`, absent when it names none.
Result<std::optional<double>> marked(const runtime::state::Loader& doc, std::string_view key) {
  const Json& m = doc.member(kMarker);
  // A missing or non-object marker counts as naming nothing, so the caller falls back to its own
  // default for a null.
  if (!m.is_object()) return std::optional<double>{};
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::optional<double>{};
  // A non-string or an unknown name falls through to the failure below.
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "NaN") return std::optional<double>(std::numeric_limits<double>::quiet_NaN());
    if (s == "inf") return std::optional<double>(std::numeric_limits<double>::infinity());
    if (s == "-inf") return std::optional<double>(-std::numeric_limits<double>::infinity());
  }
  return fail(fmt::format("field `{}`: {}", kMarker, json::invalid_value(*it, "\"NaN\", \"inf\" or \"-inf\"")));
}

}  // namespace

void CandleBucket::save(Json& j) const {
  Json marker = Json::object();
  const auto put = [&](const char* key, double x) {
    j[key] = json::from_f64(x);
    if (!std::isfinite(x)) marker[key] = non_finite_name(x);
  };
  // A closed bucket and an open one whose first open was NaN both write null here; only the latter
  // also gets an "open" name in the marker, which is how read_open tells them apart.
  if (open) {
    put("open", *open);
  } else {
    j["open"] = nullptr;
  }
  put("high", high);
  put("low", low);
  put("close", close);
  put("volume", volume);
  if (!marker.empty()) j[std::string(kMarker)] = std::move(marker);
}

Result<std::optional<double>> CandleBucket::read_open(const runtime::state::Loader& doc) {
  if (doc.member("open").is_null()) return marked(doc, "open");
  std::optional<double> open;
  KAVORA_TRY(doc.field("open", open));
  return open;
}

Status CandleBucket::load_prices(const runtime::state::Loader& doc) {
  for (auto [key, slot] :
       {std::pair<const char*, double*>{"high", &high}, {"low", &low}, {"close", &close}, {"volume", &volume}}) {
    // Null is tested first because it stands for a non-finite number here, which the plain field
    // read could not name.
    if (doc.member(key).is_null()) {
      auto m = marked(doc, key);
      if (!m) return fail(std::move(m).error());
      *slot = m->value_or(std::numeric_limits<double>::quiet_NaN());
    } else {
      KAVORA_TRY(doc.field(key, *slot));
    }
  }
  return {};
}

}  // namespace kavora::indicators
