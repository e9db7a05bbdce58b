/*
 * Turns a costs tree into the form where each shorthand leg sits under `default`. Each entry of
 * the tree is first checked as a leg name, then screened by `unknown_model`, and only then either
 * wrapped or moved across as it stands. The bodies of the models are not looked at here, so a bad
 * parameter passes through untouched. The first refusal ends the walk and no partial tree is
 * returned.
 */
#include "spec/costs/normalize.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "spec/costs/models.hpp"

namespace kavora::spec::costs {

namespace {

constexpr std::array<std::string_view, 4> kLegs{"commission", "spread", "slippage", "carry"};
constexpr std::array<std::string_view, 4> kFullFormKeys{"default", "by_symbol", "by_interval", "scoped"};

bool one_of(std::string_view key, std::span<const std::string_view> names) {
  for (std::string_view n : names)
    if (n == key) return true;
  return false;
}

std::string listed(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view n : names) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", n);
  return out;
}

// The models a shorthand leg may name.
constexpr std::array<std::string_view, 9> kShorthandModels{"max",       "bps",        "none",
                                                           "fixed",     "per_unit",   "absolute",
                                                           "composite", "percentage", "volume_participation"};

// A leg written as one key that is no key of the full form, no model of the
// leg and no shorthand model: the refusal naming what the leg takes.
std::optional<std::string> unknown_model(std::string_view leg_name, const Json& leg) {
  // Only a leg with exactly one key can be a bare model, so an empty leg, a leg of several keys or
  // a non-object is left for a later reader to judge.
  if (!leg.is_object() || leg.size() != 1) return std::nullopt;
  const std::string& key = leg.begin().key();
  if (one_of(key, kFullFormKeys) || one_of(key, model_names(leg_name)) || one_of(key, kShorthandModels))
    return std::nullopt;
  return fmt::format("unknown {} model `{}` — a {} leg is one model ({}) or written in full ({})", leg_name, key,
                     leg_name, listed(model_names(leg_name)), listed(kFullFormKeys));
}

// Full-form keys are tested first: `{"default": ...}` also has a single key and must not be
// wrapped a second time.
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
    if (auto e = unknown_model(key, leg)) return fail(std::move(*e));
    // For example `{"spread": {"bps": 5}}` becomes `{"spread": {"default": {"bps": 5}}}`, while
    // `{"spread": {"default": {"bps": 5}}}` comes out unchanged.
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
