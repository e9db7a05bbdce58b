#pragma once
// The multi-asset document: one set of rules applied to every symbol of the
// universe on its own. Each side's signals and levels and the sizing are
// per-symbol templates; the rebalance gate is one expression for the whole
// strategy. It builds into a MultiAssetStrategy whose per-symbol chains come
// from template factories.
#include <optional>
#include <string>

#include "market/overlay.hpp"
#include "spec/doc_roads/roads.hpp"
#include "spec/expr/node.hpp"
#include "spec/template/spec_template.hpp"
#include "spec/universe/universe.hpp"
#include "strategies/multi_asset.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec {

struct MultiSideSpec {
  SpecTemplate enter;
  std::optional<SpecTemplate> exit;
  std::optional<SpecTemplate> stop_loss;
  std::optional<SpecTemplate> take_profit;

  // MultiSideSpec { enter: .., exit: .., stop_loss: .., take_profit: .. }
  std::string debug() const;
};

struct MultiAssetStrategySpec {
  std::optional<MultiSideSpec> long_side;
  std::optional<MultiSideSpec> short_side;
  std::optional<SpecTemplate> sizing;
  std::optional<UniverseSpec> universe;
  std::optional<NodeSpec> rebalance_on;
  std::optional<Json> meta;

  // The document on `road`: a mapping by key (null an empty mapping on the
  // YAML roads), on the JSON road also an array by position.
  static Result<MultiAssetStrategySpec> read(YamlValue doc, roads::Road road);
  // The JSON road over the tree form.
  static Result<MultiAssetStrategySpec> from_json(const Json& tree);

  // A new multi-asset strategy, every template probed first; the first
  // failing part's message otherwise.
  Result<strategies::MultiAssetStrategy> try_build(const market::SchemaPtr& schema, double initial_equity) const;

  // MultiAssetStrategySpec { long: .., short: .., ... }
  std::string debug() const;
};

}  // namespace kavora::spec
