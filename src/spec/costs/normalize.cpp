#include "spec/costs/normalize.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace kavora::spec::costs {

namespace {

constexpr std::array<std::string_view, 4> kLegs{"commission", "spread", "slippage", "carry"};
constexpr std::array<std::string_view, 4> kFullFormKeys{"default", "by_symbol", "by_interval", "scoped"};
// The models a shorthand leg may name.
constexpr std::array<std::string_view, 9> kShorthandModels{"max",       "bps",        "none",
                                                           "fixed",     "per_unit",   "absolute",
                                                           "composite", "percentage", "volume_participation"};

template <std::size_t N>
bool one_of(std::string_view key, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names)
    if (n == key) return true;
  return false;
}

bool is_shorthand(const Json& leg) {
  if (!leg.is_object() || leg.size() != 1) return false;
  const std::string& key = leg.begin().key();
  return !one_of(key, kFullFormKeys) && one_of(key, kShorthandModels);
}

}  // namespace

Result<Json> normalize_cost_dict(Json tree) {
  if (!tree.is_object())
    return fail("TradingCostsConfig expects a dict mapping (e.g. {'commission': {'percentage': ...}})");
  Json out = Json::object();
  for (auto& [key, leg] : tree.items()) {
    if (!one_of(key, kLegs))
      return fail(fmt::format("TradingCostsConfig: unknown leg `{}` (expected commission/spread/slippage/carry)", key));
    if (is_shorthand(leg)) {
      Json wrapped = Json::object();
      wrapped["default"] = std::move(leg);
      out[key] = std::move(wrapped);
    } else {
      out[key] = std::move(leg);
    }
  }
  return out;
}

}  // namespace kavora::spec::costs
