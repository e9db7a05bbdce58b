#include "spec/basket/document.hpp"

#include <fmt/format.h>

#include "runtime/any_chain.hpp"
#include "spec/builder/context.hpp"
#include "spec/per_symbol/templates.hpp"
#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/single/document.hpp"
#include "spec/single/fields.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec {

namespace {

using roads::Road;

// Position carries the meaning: read_field in BasketStrategySpec::read switches on the index into
// this table, so 0 is the selection and 8, the default case, is meta. Reordering or inserting a
// key means renumbering that switch.
constexpr std::string_view kBasketKeys[] = {"selection",     "score", "sizing", "universe", "rebalance_on",
                                            "balance_sides", "long",  "short",  "meta"};
constexpr roads::Record kBasketRecord{kBasketKeys, "struct BasketStrategySpec", 3};
// In basket_side index 0 fills stop_loss and any other index take_profit.
constexpr std::string_view kBasketSideKeys[] = {"stop_loss", "take_profit"};
constexpr roads::Record kBasketSideRecord{kBasketSideKeys, "struct BasketSideSpec", 0};

}  // namespace

namespace {

// Null gives no side at all, while an undefined value on the check road is noted as a table and
// gives a present but empty side. try_build attaches no level for either.
Result<std::optional<BasketSideSpec>> basket_side(YamlValue v, Road road) {
  if (v.is_null()) return std::optional<BasketSideSpec>();
  if (road == Road::Check && undefined::undefined_parts(v)) {
    undefined::observe(v, undefined::RequiredType::Table);
    return std::optional<BasketSideSpec>(BasketSideSpec{});
  }
  // A check walks only a real mapping on its own road; whatever else is left by now, such as a
  // tagged value, is handed to the plain walk.
  if (road == Road::Check && !v.is_mapping()) road = Road::Plain;
  BasketSideSpec side;
  std::vector<bool> seen;
  const auto read_field = [&](std::size_t i, YamlValue x) -> Status {
    return single::store(i == 0 ? side.stop_loss : side.take_profit, per_symbol::read_opt_template(std::move(x)));
  };
  KAVORA_TRY(roads::walk_record(std::move(v), road, kBasketSideRecord, read_field, seen));
  return std::optional<BasketSideSpec>(std::move(side));
}

Result<bool> basket_flag(YamlValue v, Road road) {
  if (road == Road::Check && undefined::undefined_parts(v)) {
    undefined::observe(v, undefined::RequiredType::Bool);
    return false;
  }
  if (road != Road::Json) v = read::untag(std::move(v));
  if (v.kind() != YamlValue::Kind::Bool) return fail(roads::invalid_type(v, road, "a boolean"));
  return v.as_bool();
}

std::string basket_debug_side(const std::optional<BasketSideSpec>& s) {
  return s ? "Some(" + s->debug() + ")" : "None";
}

// Probes one present template with a basket role.
Status basket_probe(const std::optional<SpecTemplate>& t, std::string_view label, const shadow::Position& probe,
                    const shadow::Book& book, const market::SchemaPtr& schema) {
  if (!t) return {};
  return basket::probe_template(*t, label, probe, book, schema);
}

using BasketLevelStep = strategies::BasketStrategy (strategies::BasketStrategy::*)(strategies::LevelFactory) &&;

// Attaches one optional level and puts the strategy back into s. The steps are rvalue-qualified
// members, so s has to be moved into the call; s.book() is still read in time, since arguments are
// evaluated before the body of the step runs.
void basket_level(strategies::BasketStrategy& s, const std::optional<SpecTemplate>& t, std::string_view label,
                  BasketLevelStep step, const market::SchemaPtr& schema) {
  if (!t) return;
  s = (std::move(s).*step)(per_symbol::level_factory(*t, basket::role(label), s.book(), schema));
}

}  // namespace

std::string BasketSideSpec::debug() const {
  return fmt::format("BasketSideSpec {{ stop_loss: {}, take_profit: {} }}", per_symbol::debug_template(stop_loss),
                     per_symbol::debug_template(take_profit));
}

// The fields are gathered in locals first, mostly optionals, so a key that never came can be told
// from one that was read; balance_sides instead starts at its default, true. The spec is assembled
// only after the walk has succeeded, so an error never yields a half-filled one.
Result<BasketStrategySpec> BasketStrategySpec::read(YamlValue doc, Road road) {
  std::optional<SelectionRuleSpec> selection;
  std::optional<SpecTemplate> score, sizing;
  std::optional<UniverseSpec> universe;
  std::optional<NodeSpec> rebalance_on;
  bool balance_sides = true;
  std::optional<BasketSideSpec> long_side, short_side;
  std::optional<Json> meta;
  std::vector<bool> seen;
  const auto read_field = [&](std::size_t i, YamlValue v) -> Status {
    switch (i) {
      case 0: {
        auto r = SelectionRuleSpec::read(std::move(v), road);
        if (!r) return fail(std::move(r).error());
        selection.emplace(std::move(*r));
        return {};
      }
      // Score and sizing share one reader; the index picks the destination.
      case 1:
      case 2: {
        auto t = per_symbol::read_template(std::move(v));
        if (!t) return fail(std::move(t).error());
        (i == 1 ? score : sizing).emplace(std::move(*t));
        return {};
      }
      case 3: return single::store(universe, UniverseSpec::read(std::move(v), road));
      case 4: return single::store(rebalance_on, read::read_opt_node(std::move(v)));
      case 5: {
        auto b = basket_flag(std::move(v), road);
        if (!b) return fail(std::move(b).error());
        balance_sides = *b;
        return {};
      }
      case 6: return single::store(long_side, basket_side(std::move(v), road));
      case 7: return single::store(short_side, basket_side(std::move(v), road));
      default: return single::store(meta, single::read_meta(std::move(v)));
    }
  };
  KAVORA_TRY(roads::walk_record(std::move(doc), road, kBasketRecord, read_field, seen));
  // These three have no default, and the tests guard the dereferences below. They run in table
  // order, so with both score and sizing absent the message from here names score.
  if (!selection) return fail(texts::missing_field("selection"));
  if (!score) return fail(texts::missing_field("score"));
  if (!sizing) return fail(texts::missing_field("sizing"));
  return BasketStrategySpec{std::move(*selection), std::move(*score),       std::move(*sizing),
                            std::move(universe),   std::move(rebalance_on), balance_sides,
                            std::move(long_side),  std::move(short_side),   std::move(meta)};
}

// Converts the tree to the YAML value form first, so both kinds of input go through the one
// reader.
Result<BasketStrategySpec> BasketStrategySpec::from_json(const Json& tree) {
  auto y = roads::from_tree(tree);
  if (!y) return fail(std::move(y).error());
  return read(std::move(*y), Road::Json);
}

// Errors surface in a fixed order: equity, score, sizing, long levels, short levels, gate. The
// spec itself is not changed, so it can be built repeatedly, each call making its own strategy.
Result<strategies::BasketStrategy> BasketStrategySpec::try_build(const market::SchemaPtr& schema,
                                                                 double initial_equity) const {
  KAVORA_TRY(check_initial_equity(initial_equity));
  auto s = strategies::BasketStrategy::with_initial_equity(initial_equity);
  const shadow::Book book = s.book();
  const shadow::Position probe;
  // Probing comes up front because the factories attached further down return no error to this
  // function; a template that fails its probe has to be caught while a message can still be
  // returned.
  KAVORA_TRY(basket::probe_template(score, "score", probe, book, schema));
  KAVORA_TRY(basket::probe_template(sizing, "sizing", probe, book, schema));
  if (long_side) {
    KAVORA_TRY(basket_probe(long_side->stop_loss, "long.stop_loss", probe, book, schema));
    KAVORA_TRY(basket_probe(long_side->take_profit, "long.take_profit", probe, book, schema));
  }
  if (short_side) {
    KAVORA_TRY(basket_probe(short_side->stop_loss, "short.stop_loss", probe, book, schema));
    KAVORA_TRY(basket_probe(short_side->take_profit, "short.take_profit", probe, book, schema));
  }
  // Each step consumes the strategy and returns it, hence the move out of s and straight back in.
  s = std::move(s).scored_by(per_symbol::source_factory(score, basket::role("score"), book, schema));
  s = std::move(s).sized_by(per_symbol::source_factory(sizing, basket::role("sizing"), book, schema));
  s.set_selection(selection.build());
  if (universe) {
    const std::vector<std::string> names = universe->texts();
    s = universe->kind == UniverseSpec::Kind::AllOf ? std::move(s).all_of(names) : std::move(s).any_of(names);
  }
  if (rebalance_on) {
    // Unlike the templates, the gate is built here once instead of being wrapped in a factory. It
    // is the last step that can return an error, and the partly assembled strategy is then
    // dropped.
    auto gate = per_symbol::build_gate(*rebalance_on, book, schema, "basket");
    if (!gate) return fail(std::move(gate).error());
    s = std::move(s).rebalance_on(std::move(*gate));
  }
  if (long_side) {
    basket_level(s, long_side->stop_loss, "long.stop_loss", &strategies::BasketStrategy::long_stop_loss, schema);
    basket_level(s, long_side->take_profit, "long.take_profit", &strategies::BasketStrategy::long_take_profit, schema);
  }
  if (short_side) {
    basket_level(s, short_side->stop_loss, "short.stop_loss", &strategies::BasketStrategy::short_stop_loss, schema);
    basket_level(s, short_side->take_profit, "short.take_profit", &strategies::BasketStrategy::short_take_profit,
                 schema);
  }
  // Applied whether or not the document has long or short blocks, since those hold only levels.
  s.set_balance_sides(balance_sides);
  return s;
}

// Optional parts print as Some(...) or None, and the two sides appear under their document keys,
// not their member names.
std::string BasketStrategySpec::debug() const {
  return fmt::format(
      "BasketStrategySpec {{ selection: {}, score: {}, sizing: {}, universe: {}, rebalance_on: {}, balance_sides: {}, "
      "long: {}, short: {}, meta: {} }}",
      selection.debug(), score.debug(), sizing.debug(), universe ? "Some(" + universe->debug() + ")" : "None",
      rebalance_on ? "Some(" + rebalance_on->debug() + ")" : "None", balance_sides ? "true" : "false",
      basket_debug_side(long_side), basket_debug_side(short_side),
      meta ? "Some(" + json::compact(*meta) + ")" : "None");
}

}  // namespace kavora::spec
