#pragma once
// The costs document: per leg (commission, spread, slippage, carry) a
// default model with overrides by symbol, by interval and by (symbol,
// interval) pair; resolved per symbol into the account's cost models.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spec/costs/models.hpp"
#include "util/json.hpp"
#include "wallet/costs.hpp"

namespace kavora::spec::costs {

template <class S>
struct ScopedEntry {
  std::string symbol;
  std::string freq;
  S model;
};

template <class S>
struct LegConfig {
  std::optional<S> default_model;
  std::map<std::string, S, std::less<>> by_symbol;
  std::map<std::string, S, std::less<>> by_interval;
  std::vector<ScopedEntry<S>> scoped;

  // The entry that applies: with an interval the last matching scoped entry,
  // then by_symbol, then by_interval, then the default; without one only
  // by_symbol, then the default. Keys compare byte for byte.
  const S* choose(std::string_view symbol, std::optional<std::string_view> interval) const;
};

struct CostConfig {
  LegConfig<CommissionSpec> commission;
  LegConfig<SpreadSpec> spread;
  LegConfig<SlippageSpec> slippage;
  LegConfig<CarrySpec> carry;
  std::optional<Json> meta;  // stored, never interpreted

  // From a JSON value: the first failure ends the read with its message.
  static Result<CostConfig> from_json(const Json& j);
  // From JSON text: a record naming a key twice is refused, and a variant's
  // body may also be written as an array of its parameters.
  static Result<CostConfig> from_text(std::string_view text);

  // Four new models for the symbol; never fails.
  wallet::TradingCosts resolve(std::string_view symbol, std::optional<std::string_view> interval) const;
};

}  // namespace kavora::spec::costs
