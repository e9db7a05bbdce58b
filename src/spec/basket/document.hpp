#pragma once
// The basket document: a cross-sectional strategy over many symbols. Every
// symbol gets a score and a target size from two per-symbol templates, a
// selection rule picks the long and the short set from the scores, and
// optional per-symbol levels guard each side. It builds into a
// BasketStrategy whose per-symbol chains come from template factories.
#include <optional>
#include <string>

#include "market/overlay.hpp"
#include "spec/basket/selection_rule.hpp"
#include "spec/doc_roads/roads.hpp"
#include "spec/expr/node.hpp"
#include "spec/template/spec_template.hpp"
#include "spec/universe/universe.hpp"
#include "strategies/basket.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec {

struct BasketSideSpec {
  std::optional<SpecTemplate> stop_loss;
  std::optional<SpecTemplate> take_profit;

  // BasketSideSpec { stop_loss: .., take_profit: .. }
  std::string debug() const;
};

struct BasketStrategySpec {
  SelectionRuleSpec selection;
  SpecTemplate score;
  SpecTemplate sizing;
  std::optional<UniverseSpec> universe;
  std::optional<NodeSpec> rebalance_on;
  bool balance_sides = true;
  std::optional<BasketSideSpec> long_side;
  std::optional<BasketSideSpec> short_side;
  std::optional<Json> meta;

  // The document on `road`: a mapping by key (null an empty mapping on the
  // YAML roads), on the JSON road also an array by position.
  static Result<BasketStrategySpec> read(YamlValue doc, roads::Road road);
  // The JSON road over the tree form.
  static Result<BasketStrategySpec> from_json(const Json& tree);

  // A new basket strategy, every template probed first; the first failing
  // part's message otherwise.
  Result<strategies::BasketStrategy> try_build(const market::SchemaPtr& schema, double initial_equity) const;

  // BasketStrategySpec { selection: .., score: .., ... }
  std::string debug() const;
};

}  // namespace kavora::spec
