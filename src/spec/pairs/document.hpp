#pragma once
// The pairs document: two legs, `left` and `right`, traded on their spread
// (the left close minus the right close). The long-spread side is written
// either as the flat keys `enter`, `exit`, `stop_loss`, `take_profit` or as
// a `long_spread:` block; the short-spread side as `short_spread:`.
// PairsStrategySpecRaw is the document as read; PairsStrategySpec the
// validated document, which builds into a PairsStrategy.
#include <optional>
#include <string>

#include "market/overlay.hpp"
#include "runtime/any_chain.hpp"
#include "shadow/book.hpp"
#include "shadow/position.hpp"
#include "spec/doc_roads/roads.hpp"
#include "spec/expr/node.hpp"
#include "spec/root/root.hpp"
#include "spec/single/side.hpp"
#include "strategies/pairs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec {

struct PairsStrategySpecRaw {
  RootSpec left = RootSpec::sole();
  RootSpec right = RootSpec::sole();
  std::optional<BoolNode> enter;
  std::optional<BoolNode> exit;
  std::optional<RealNode> stop_loss;
  std::optional<RealNode> take_profit;
  std::optional<SideSpec> long_spread;
  std::optional<SideSpec> short_spread;
  std::optional<RealNode> sizing;
  std::optional<BoolNode> rebalance_on;
  std::optional<Json> meta;

  // The document on `road`: a mapping by key (null an empty mapping on the
  // YAML roads), on the JSON road also an array by position.
  static Result<PairsStrategySpecRaw> read(YamlValue doc, roads::Road road);
  // The JSON road over the tree form.
  static Result<PairsStrategySpecRaw> from_json(const Json& tree);

  // PairsStrategySpecRaw { left: .., right: .., ... }
  std::string debug() const;
};

struct PairsStrategySpec : PairsStrategySpecRaw {
  // Refuses a document that writes the long side twice or wires no side.
  static Result<PairsStrategySpec> try_from(PairsStrategySpecRaw raw);
  // The JSON reader followed by the validation.
  static Result<PairsStrategySpec> from_json(const Json& tree);

  // The long side: the `long_spread` block, else the flat keys when `enter`
  // is among them, else none.
  std::optional<SideSpec> long_side() const;

  // A new strategy over the legs' symbols, its book opened at
  // `initial_equity`; the first failing part's message otherwise.
  Result<strategies::PairsStrategy> try_build(const market::SchemaPtr& schema, double initial_equity) const;

  // A side's entry (exit) signal built in the pairs scope; the constant-false
  // signal without a side (without an exit).
  static Result<runtime::AnyChain> enter_of(const std::optional<SideSpec>& side, const shadow::Position& position,
                                            const shadow::Book& book, const market::SchemaPtr& schema);
  static Result<runtime::AnyChain> exit_of(const std::optional<SideSpec>& side, const shadow::Position& position,
                                           const shadow::Book& book, const market::SchemaPtr& schema);
};

}  // namespace kavora::spec
