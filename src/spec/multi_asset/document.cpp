/*
 * Turns a parsed document into a multi-asset strategy in two stages. Reading walks the keys of a
 * record and stores each part as a template, node or plain value, stopping at the first error.
 * Building first probes the templates against the strategy's own book and the schema, and then
 * installs factories made from the same templates. The long and short sides share one set of
 * helpers, told apart by a word for messages and by member pointers. The debug functions render
 * the stored parts as text.
 */
#include "spec/multi_asset/document.hpp"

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

// The order is part of the contract: the position of a key here is the index that read_field
// switches on, so a new or moved key needs a matching change in read.
constexpr std::string_view kMultiKeys[] = {"long", "short", "sizing", "universe", "rebalance_on", "meta"};
constexpr roads::Record kMultiRecord{kMultiKeys, "struct MultiAssetStrategySpec", 0};
// The positions match the slots in multi_side: 0 is enter, 1 exit, 2 stop_loss and 3 take_profit.
constexpr std::string_view kMultiSideKeys[] = {"enter", "exit", "stop_loss", "take_profit"};
constexpr roads::Record kMultiSideRecord{kMultiSideKeys, "struct MultiSideSpec", 1};

// A null side is an absent side, not an error; any other value has to supply an enter.
Result<std::optional<MultiSideSpec>> multi_side(YamlValue v, Road road) {
  if (v.is_null()) return std::optional<MultiSideSpec>();
  // On the checking road, a side with undefined parts is noted as having to be a table, and an
  // empty mapping takes its place so that the walk can go on. This comes before the mapping test
  // below, which the replacement then passes.
  if (road == Road::Check && undefined::undefined_parts(v)) {
    undefined::observe(v, undefined::RequiredType::Table);
    v = YamlValue::mapping();
  }
  // A value that is not a mapping is walked on the plain road instead, so the outcome for a wrong
  // type is decided there.
  if (road == Road::Check && !v.is_mapping()) road = Road::Plain;
  std::optional<SpecTemplate> enter, exit, stop_loss, take_profit;
  std::vector<bool> seen;
  const auto read_field = [&](std::size_t i, YamlValue x) -> Status {
    if (i == 0) {  // a null `enter` goes to the check
      auto t = per_symbol::read_template(std::move(x));
      if (!t) return fail(std::move(t).error());
      enter.emplace(std::move(*t));
      return {};
    }
    // The three optional parts differ only in where they are stored, so one reader serves them
    // all; here a null is accepted.
    std::optional<SpecTemplate>& slot = i == 1 ? exit : i == 2 ? stop_loss : take_profit;
    return single::store(slot, per_symbol::read_opt_template(std::move(x)));
  };
  KAVORA_TRY(roads::walk_record(std::move(v), road, kMultiSideRecord, read_field, seen));
  // enter has no default, so it is held as an optional during the walk, and a side that never
  // received one is refused here.
  if (!enter) return fail(texts::missing_field("enter"));
  return std::optional<MultiSideSpec>(
      MultiSideSpec{std::move(*enter), std::move(exit), std::move(stop_loss), std::move(take_profit)});
}

// An absent side prints as None and a present one as Some(...), the form the other optional parts
// use too.
std::string multi_debug_side(const std::optional<MultiSideSpec>& s) { return s ? "Some(" + s->debug() + ")" : "None"; }

// The probes of one side, in the order enter, exit, stop_loss, take_profit.
Status multi_probe_side(const std::optional<MultiSideSpec>& side, std::string_view word, const shadow::Position& probe,
                        const shadow::Book& book, const market::SchemaPtr& schema) {
  if (!side) return {};
  // The word goes in front of each part's name, so a message can say "long stop_loss" and not just
  // "stop_loss".
  const std::string w(word);
  KAVORA_TRY(multi_asset::probe_signal(side->enter, w + " enter", probe, book, schema));
  // An absent part is skipped. Entries and exits are probed as signals, the two levels as
  // expressions, matching the kind of factory each one gets when installed.
  if (side->exit) KAVORA_TRY(multi_asset::probe_signal(*side->exit, w + " exit", probe, book, schema));
  if (side->stop_loss) KAVORA_TRY(multi_asset::probe_expr(*side->stop_loss, w + " stop_loss", probe, book, schema));
  if (side->take_profit)
    KAVORA_TRY(multi_asset::probe_expr(*side->take_profit, w + " take_profit", probe, book, schema));
  return {};
}

using MultiOnStep = strategies::MultiAssetStrategy (strategies::MultiAssetStrategy::*)(strategies::SignalFactory,
                                                                                       strategies::SignalFactory) &&;
using MultiLevelSet = void (strategies::MultiAssetStrategy::*)(strategies::LevelFactory);

// Installs one side; the caller picks long or short through the three member pointers. It has no
// way to report an error, so the templates have to be probed beforehand.
void multi_install_side(strategies::MultiAssetStrategy& s, const std::optional<MultiSideSpec>& side,
                        std::string_view word, MultiOnStep on, MultiLevelSet stop_set, MultiLevelSet target_set,
                        const market::SchemaPtr& schema) {
  if (!side) return;
  const std::string w(word);
  // Fetched before s is moved from below, and used by each factory of this side.
  const shadow::Book book = s.book();
  auto enter = per_symbol::signal_factory(side->enter, multi_asset::signal_role(w + " enter"), book, schema);
  // The entry and exit are installed in one call that needs both, so a side without an exit gets
  // one that never fires.
  auto exit = side->exit ? per_symbol::signal_factory(*side->exit, multi_asset::signal_role(w + " exit"), book, schema)
                         : strategies::never_firing_exit();
  // The member function is rvalue-qualified, so s is moved into the call and assigned back from
  // the result. The level setters below work on s in place and therefore run on the returned
  // strategy.
  s = (std::move(s).*on)(std::move(enter), std::move(exit));
  if (side->stop_loss)
    (s.*stop_set)(per_symbol::level_factory(*side->stop_loss, multi_asset::expr_role(w + " stop_loss", "stop_loss"),
                                            book, schema));
  if (side->take_profit)
    (s.*target_set)(per_symbol::level_factory(*side->take_profit,
                                              multi_asset::expr_role(w + " take_profit", "take_profit"), book, schema));
}

}  // namespace

std::string MultiSideSpec::debug() const {
  // Doubled braces are how fmt prints a single literal brace.
  return fmt::format("MultiSideSpec {{ enter: {}, exit: {}, stop_loss: {}, take_profit: {} }}", enter.debug(),
                     per_symbol::debug_template(exit), per_symbol::debug_template(stop_loss),
                     per_symbol::debug_template(take_profit));
}

Result<MultiAssetStrategySpec> MultiAssetStrategySpec::read(YamlValue doc, Road road) {
  MultiAssetStrategySpec d;
  std::vector<bool> seen;
  // The indices follow kMultiKeys, with meta as the default case for the last one. Both sides and
  // the universe are told the road because they are read differently on each; the other parts do
  // not depend on it here.
  const auto read_field = [&](std::size_t i, YamlValue v) -> Status {
    switch (i) {
      case 0: return single::store(d.long_side, multi_side(std::move(v), road));
      case 1: return single::store(d.short_side, multi_side(std::move(v), road));
      case 2: return single::store(d.sizing, per_symbol::read_opt_template(std::move(v)));
      case 3: return single::store(d.universe, UniverseSpec::read(std::move(v), road));
      case 4: return single::store(d.rebalance_on, read::read_opt_node(std::move(v)));
      default: return single::store(d.meta, single::read_meta(std::move(v)));
    }
  };
  // A failure in any part leaves through this line, and the partly filled d is dropped.
  KAVORA_TRY(roads::walk_record(std::move(doc), road, kMultiRecord, read_field, seen));
  return d;
}

Result<MultiAssetStrategySpec> MultiAssetStrategySpec::from_json(const Json& tree) {
  // The tree is first converted to the value type that read takes, so both entry points share the
  // same field handling.
  auto y = roads::from_tree(tree);
  if (!y) return fail(std::move(y).error());
  return read(std::move(*y), Road::Json);
}

Result<strategies::MultiAssetStrategy> MultiAssetStrategySpec::try_build(const market::SchemaPtr& schema,
                                                                         double initial_equity) const {
  // Checked first, before a strategy is created with the amount.
  KAVORA_TRY(check_initial_equity(initial_equity));
  auto s = strategies::MultiAssetStrategy::with_initial_equity(initial_equity);
  // The probes and the factories are given the book of the strategy being built, so a template is
  // tried against the same book it will later use.
  const shadow::Book book = s.book();
  const shadow::Position probe;
  // All template probes run before the first install: long side, short side, then sizing. With
  // several bad templates, this order decides which message the caller sees.
  KAVORA_TRY(multi_probe_side(long_side, "long", probe, book, schema));
  KAVORA_TRY(multi_probe_side(short_side, "short", probe, book, schema));
  if (sizing) KAVORA_TRY(multi_asset::probe_expr(*sizing, "sizing", probe, book, schema));
  multi_install_side(s, long_side, "long", &strategies::MultiAssetStrategy::long_on,
                     &strategies::MultiAssetStrategy::set_long_stop_factory,
                     &strategies::MultiAssetStrategy::set_long_target_factory, schema);
  multi_install_side(s, short_side, "short", &strategies::MultiAssetStrategy::short_on,
                     &strategies::MultiAssetStrategy::set_short_stop_factory,
                     &strategies::MultiAssetStrategy::set_short_target_factory, schema);
  if (sizing)
    s = std::move(s).position_sizing(
        per_symbol::source_factory(*sizing, multi_asset::expr_role("sizing", "sizing"), book, schema));
  if (universe) s.set_universe(universe->build());
  if (rebalance_on) {
    // The gate is not probed; building it can fail by itself, after the templates are installed.
    // That leaves nothing half-built behind, as s is local and is discarded on the error return.
    auto gate = per_symbol::build_gate(*rebalance_on, book, schema, "multi");
    if (!gate) return fail(std::move(gate).error());
    s = std::move(s).rebalance_on(std::move(*gate));
  }
  return s;
}

std::string MultiAssetStrategySpec::debug() const {
  // Keys appear in document order under their document names, so long_side prints as long; meta is
  // shown as compact JSON.
  return fmt::format(
      "MultiAssetStrategySpec {{ long: {}, short: {}, sizing: {}, universe: {}, rebalance_on: {}, meta: {} }}",
      multi_debug_side(long_side), multi_debug_side(short_side), per_symbol::debug_template(sizing),
      universe ? "Some(" + universe->debug() + ")" : "None",
      rebalance_on ? "Some(" + rebalance_on->debug() + ")" : "None",
      meta ? "Some(" + json::compact(*meta) + ")" : "None");
}

}  // namespace kavora::spec
