#pragma once
// The portfolio document: several whole strategy documents (its children)
// composed into one strategy trading a single account, with an optional
// weights expression, rebalance gate and rebalance policy. Read on the three
// roads (the tree form, the check pass, a plain YAML value) and built
// afresh for every run into a DynPortfolio.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "market/overlay.hpp"
#include "spec/doc_roads/roads.hpp"
#include "spec/expr/node.hpp"
#include "spec/portfolio/dyn_portfolio.hpp"
#include "spec/shape/shape.hpp"
#include "spec/template/spec_template.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "wallet/costs.hpp"

namespace kavora::spec {

// How a child's ledger sheds positions when it must free cash.
enum class RebalancePolicySpec : std::uint8_t { Proportional, LargestFirst };

// A child's strategy: a whole document of any shape but portfolio (a
// preset or single-asset document, pairs, basket or multi-asset).
class PortfolioChildStrategy {
 public:
  explicit PortfolioChildStrategy(StrategySpec doc) : doc_(std::move(doc)) {}
  // The shape told from the value's own keys, then that shape's reader.
  static Result<PortfolioChildStrategy> try_from(YamlValue value);

  const StrategySpec& spec() const noexcept { return doc_; }
  // Single(..), Pairs(..), Basket(..) or Multi(..)
  std::string debug() const;

 private:
  StrategySpec doc_;
};

struct PortfolioChildSpec {
  std::optional<std::string> name;
  std::optional<std::string> group;
  PortfolioChildStrategy strategy;
  std::optional<Json> meta;

  // The declared name, else "child_{index}".
  std::string resolved_name(std::size_t index) const;
  // PortfolioChildSpec { name: .., group: .., strategy: .., meta: .. }
  std::string debug() const;
};

struct PortfolioSpec {
  std::vector<PortfolioChildSpec> children;
  std::optional<SpecTemplate> weights;
  std::optional<NodeSpec> rebalance_on;
  std::optional<RebalancePolicySpec> rebalance_policy;
  std::optional<Json> meta;

  // The document on `road`: a mapping by key (null an empty mapping on the
  // YAML roads), on the JSON road also an array by position.
  static Result<PortfolioSpec> read(YamlValue doc, roads::Road road);
  // The JSON road over the tree form.
  static Result<PortfolioSpec> from_json(const Json& tree);

  // The children built with their shares of `initial_equity`, the weight
  // shares and the gate built, assembled into one portfolio; the first
  // failing step's message otherwise. The costs are the account's and are
  // dropped here.
  Result<DynPortfolio> try_build(const market::SchemaPtr& schema, std::optional<wallet::TradingCosts> costs,
                                 double initial_equity) const;

  // The roots the children declare: each single-asset or preset child's
  // root, each pairs child's legs, in child order.
  std::vector<const RootSpec*> roots() const;

  // PortfolioSpec { children: [..], weights: .., rebalance_on: .., rebalance_policy: .., meta: .. }
  std::string debug() const;
};

// The children list on `road` (the check road takes a hole as no children).
Result<std::vector<PortfolioChildSpec>> read_children(YamlValue list, roads::Road road);
// One child on `road`.
Result<PortfolioChildSpec> read_child(YamlValue child, roads::Road road);
// The rebalance policy on `road`: null is none.
Result<std::optional<RebalancePolicySpec>> read_rebalance_policy(YamlValue value, roads::Road road);

}  // namespace kavora::spec
