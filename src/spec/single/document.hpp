#pragma once
// SingleStrategySpec: the single-asset strategy document, read from a YAML
// value (plainly, or hole-tolerantly during a check pass) and built into a
// SingleAssetStrategy whose chains are the document's expressions.
#include <optional>
#include <string>

#include "market/overlay.hpp"
#include "spec/root/root.hpp"
#include "spec/single/side.hpp"
#include "strategies/single_asset.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec {

// "initial equity must be strictly positive, but the account reports {}"
// when the equity is not greater than zero (NaN included).
Status check_initial_equity(double initial_equity);

struct SingleStrategySpec {
  RootSpec root = RootSpec::sole();
  std::optional<SideSpec> long_side;
  std::optional<SideSpec> short_side;
  std::optional<RealNode> sizing;
  std::optional<BoolNode> rebalance_on;
  std::optional<Json> meta;

  // The plain reader (keys `root`, `long`, `short`, `sizing`,
  // `rebalance_on`, `meta`; tags peeled, null read as an empty mapping).
  static Result<SingleStrategySpec> from_yaml(YamlValue value);
  // The check-mode reader over a mapping's entries: the root and the sides
  // through their hole-tolerant readers.
  static Result<SingleStrategySpec> from_check(YamlMapping entries);

  // A new strategy over the root's one symbol, its book opened at
  // `initial_equity`; the first failing slot's message otherwise.
  Result<strategies::SingleAssetStrategy> try_build(const market::SchemaPtr& schema, double initial_equity) const;

  // SingleStrategySpec { root: .., long: .., short: .., sizing: .., rebalance_on: .., meta: .. }
  std::string debug() const;
};

}  // namespace kavora::spec
