/*
 * Reads a pairs document, validates it and builds a strategy from it. The reader fills raw fields
 * by key index, try_from refuses documents whose sides are written twice or not at all, and
 * try_build assembles the strategy. Entries, exits, levels and sizing are built against the
 * position and book of the strategy under construction, so that object has to exist before any
 * expression is built. The two spellings of the long side meet in long_side, and from there both
 * sides share the same helpers.
 */
#include "spec/pairs/document.hpp"

#include <fmt/format.h>

#include "spec/builder/context.hpp"
#include "spec/read/tag_reader.hpp"
#include "spec/single/document.hpp"
#include "spec/single/fields.hpp"
#include "spec/text/convert.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec {

namespace {

using roads::Road;

// The order matters: a key's index here is the case number in PairsStrategySpecRaw::read and its
// position in the array form. `enter` is index 2 and `meta` index 10, so moving or inserting a key
// means renumbering the switch.
constexpr std::string_view kPairsKeys[] = {"left",      "right",        "enter",       "exit",
                                           "stop_loss", "take_profit",  "long_spread", "short_spread",
                                           "sizing",    "rebalance_on", "meta"};
constexpr roads::Record kPairsRecord{kPairsKeys, "struct PairsStrategySpecRaw", 0};
constexpr std::string_view kPairsKind = "pairs";

Status pairs_root(RootSpec& slot, YamlValue v) {
  auto root = RootSpec::deserialize(std::move(v));
  if (!root) return fail(std::move(root).error());
  // The slot is written only on success, and a key that is left out keeps the default
  // RootSpec::sole() from the struct.
  slot = std::move(*root);
  return {};
}

// A side on its road. On the check road a hole demands a table and the side
// is then read from an empty mapping (which lacks `enter`).
Result<std::optional<SideSpec>> pairs_side(YamlValue v, Road road) {
  // The JSON road hands the whole value, null included, to the side's own JSON reader, so the null
  // and hole handling below serves the other roads only.
  if (road == Road::Json) {
    auto tree = convert::yaml_to_json(std::move(v));
    if (!tree) return fail(tree.error().render());
    return SideSpec::opt_from_json(*tree);
  }
  if (v.is_null()) return std::optional<SideSpec>();
  if (road == Road::Check && undefined::undefined_parts(v)) {
    // The observation has to be recorded before `v` is overwritten, because the hole is gone
    // afterwards. The empty mapping then goes through from_check like a written one.
    undefined::observe(v, undefined::RequiredType::Table);
    v = YamlValue::mapping();
  }
  auto side =
      road == Road::Check && v.is_mapping() ? SideSpec::from_check(std::move(v)) : SideSpec::from_yaml(std::move(v));
  if (!side) return fail(std::move(side).error());
  return std::optional<SideSpec>(std::move(*side));
}

template <class N>
std::string pairs_debug_node(const std::optional<N>& n) {
  return n ? "Some(" + n->node.debug() + ")" : "None";
}
std::string pairs_debug_side(const std::optional<SideSpec>& s) { return s ? "Some(" + s->debug() + ")" : "None"; }

// The pairs build scope: the left leg's position, the strategy's book, the
// kind word "pairs" and no default root.
BuildContext pairs_scope(const shadow::Position& position, const shadow::Book& book, const market::SchemaPtr& schema) {
  // The root pointer is null because a pairs document has two legs. Only the left leg's position
  // is in scope, for the short side's expressions too.
  return BuildContext{position, book, std::nullopt, schema, BlessedSeries{std::string(kPairsKind), nullptr}};
}

// Takes the Result itself so that a failed build passes straight through, leaving callers one
// check for both a build failure and a chain that is not boolean.
Result<strategies::BoolChain> pairs_bool(Result<runtime::AnyChain> chain) {
  if (!chain) return fail(std::move(chain).error());
  return std::move(*chain).into_bool();
}
Result<strategies::RealChain> pairs_real(const NodeSpec& node, const BuildContext& ctx) {
  auto chain = node.try_build(ctx);
  if (!chain) return fail(std::move(chain).error());
  return std::move(*chain).into_real();
}

using PairsLevelStep = strategies::PairsStrategy (strategies::PairsStrategy::*)(strategies::RealChain) &&;

// The step pointers choose the side, so one body serves long and short. A step consumes the
// strategy and returns a new one, hence the assignment back to `s`; a level that is not given
// leaves its step uncalled. After a failure `s` may already hold the stop, so the caller must drop
// it, as try_build does.
Status pairs_levels(strategies::PairsStrategy& s, const std::optional<SideSpec>& side, const BuildContext& ctx,
                    PairsLevelStep stop_step, PairsLevelStep target_step) {
  if (!side) return {};
  if (side->stop_loss) {
    auto r = pairs_real(side->stop_loss->node, ctx);
    if (!r) return fail(std::move(r).error());
    s = (std::move(s).*stop_step)(std::move(*r));
  }
  if (side->take_profit) {
    auto r = pairs_real(side->take_profit->node, ctx);
    if (!r) return fail(std::move(r).error());
    s = (std::move(s).*target_step)(std::move(*r));
  }
  return {};
}

}  // namespace

Result<PairsStrategySpecRaw> PairsStrategySpecRaw::read(YamlValue doc, Road road) {
  PairsStrategySpecRaw d;
  std::vector<bool> seen;
  const auto read_field = [&](std::size_t i, YamlValue v) -> Status {
    switch (i) {
      case 0: return pairs_root(d.left, std::move(v));
      case 1: return pairs_root(d.right, std::move(v));
      case 2: return single::store(d.enter, read::read_opt_bool(std::move(v)));
      case 3: return single::store(d.exit, read::read_opt_bool(std::move(v)));
      case 4: return single::store(d.stop_loss, read::read_opt_real(std::move(v)));
      case 5: return single::store(d.take_profit, read::read_opt_real(std::move(v)));
      case 6: return single::store(d.long_spread, pairs_side(std::move(v), road));
      case 7: return single::store(d.short_spread, pairs_side(std::move(v), road));
      case 8: return single::store(d.sizing, read::read_opt_real(std::move(v)));
      case 9: return single::store(d.rebalance_on, read::read_opt_bool(std::move(v)));
      // The default stands for index 10, `meta`. A key added to the table without a case of its
      // own would be read as meta.
      default: return single::store(d.meta, single::read_meta(std::move(v)));
    }
  };
  KAVORA_TRY(roads::walk_record(std::move(doc), road, kPairsRecord, read_field, seen));
  return d;
}

Result<PairsStrategySpecRaw> PairsStrategySpecRaw::from_json(const Json& tree) {
  // The tree is turned into the YAML value type so that one reader serves all roads; passing
  // Road::Json keeps the JSON rules in force.
  auto y = roads::from_tree(tree);
  if (!y) return fail(std::move(y).error());
  return read(std::move(*y), Road::Json);
}

std::string PairsStrategySpecRaw::debug() const {
  return fmt::format(
      "PairsStrategySpecRaw {{ left: {}, right: {}, enter: {}, exit: {}, stop_loss: {}, take_profit: {}, long_spread: "
      "{}, short_spread: {}, sizing: {}, rebalance_on: {}, meta: {} }}",
      left.debug(), right.debug(), pairs_debug_node(enter), pairs_debug_node(exit), pairs_debug_node(stop_loss),
      pairs_debug_node(take_profit), pairs_debug_side(long_spread), pairs_debug_side(short_spread),
      pairs_debug_node(sizing), pairs_debug_node(rebalance_on), meta ? "Some(" + json::compact(*meta) + ")" : "None");
}

Result<PairsStrategySpec> PairsStrategySpec::try_from(PairsStrategySpecRaw raw) {
  // Any one of the four flat keys counts as writing the long side, so a lone `stop_loss` beside a
  // `long_spread:` block is refused instead of being silently ignored.
  const bool flat = raw.enter || raw.exit || raw.stop_loss || raw.take_profit;
  if (flat && raw.long_spread)
    return fail(
        "a pairs document sets both the flat `enter`/`exit`/`stop_loss`/`take_profit` keys and a `long_spread:` "
        "block — they are two spellings of the same side (long left / short right); keep one");
  // `sizing`, `rebalance_on` and `meta` do not wire a direction, so a document with only those
  // beside its legs is refused here.
  if (!flat && !raw.long_spread && !raw.short_spread)
    return fail(
        "a pairs document wires neither direction — give `long_spread:` (or the flat `enter:`) to trade the spread "
        "from the cheap tail, and/or `short_spread:` to trade it from the rich one");
  PairsStrategySpec out;
  // The validated type adds no fields, so moving the raw part over carries the whole document.
  static_cast<PairsStrategySpecRaw&>(out) = std::move(raw);
  return out;
}

Result<PairsStrategySpec> PairsStrategySpec::from_json(const Json& tree) {
  auto raw = PairsStrategySpecRaw::from_json(tree);
  if (!raw) return fail(std::move(raw).error());
  return try_from(std::move(*raw));
}

std::optional<SideSpec> PairsStrategySpec::long_side() const {
  // try_from has ruled out both spellings at once, so the order of these tests does not hide a
  // flat key in a validated document. `enter` is tested because a SideSpec cannot exist without
  // it.
  if (long_spread) return long_spread;
  if (!enter) return std::nullopt;
  return SideSpec{*enter, exit, stop_loss, take_profit};
}

Result<runtime::AnyChain> PairsStrategySpec::enter_of(const std::optional<SideSpec>& side,
                                                      const shadow::Position& position, const shadow::Book& book,
                                                      const market::SchemaPtr& schema) {
  // The constant false gives a side that never signals an entry, so callers can wire it without a
  // separate case.
  if (!side) return runtime::AnyChain(strategies::constant_bool(false));
  return side->enter.node.try_build(pairs_scope(position, book, schema));
}

Result<runtime::AnyChain> PairsStrategySpec::exit_of(const std::optional<SideSpec>& side,
                                                     const shadow::Position& position, const shadow::Book& book,
                                                     const market::SchemaPtr& schema) {
  // An absent side and a side without `exit` end the same way, with an exit signal that never
  // fires.
  if (!side || !side->exit) return runtime::AnyChain(strategies::constant_bool(false));
  return side->exit->node.try_build(pairs_scope(position, book, schema));
}

Result<strategies::PairsStrategy> PairsStrategySpec::try_build(const market::SchemaPtr& schema,
                                                               double initial_equity) const {
  // The amount is checked first because it opens the book when the strategy is constructed below.
  KAVORA_TRY(check_initial_equity(initial_equity));
  auto l = left.sole_symbol(RootKey::kLeft, kPairsKind);
  if (!l) return fail(std::move(l).error());
  auto r = right.sole_symbol(RootKey::kRight, kPairsKind);
  if (!r) return fail(std::move(r).error());
  strategies::PairsStrategy s(market::symbol(*l), market::symbol(*r), initial_equity);
  // Both come from `s` itself, so expressions that read the account are built against this
  // strategy's left leg and book and not a private pair, as overlay columns are.
  const shadow::Position position = s.left_position();
  const shadow::Book book = s.book();
  const BuildContext ctx = pairs_scope(position, book, schema);
  const std::optional<SideSpec> long_s = long_side();

  auto long_enter = pairs_bool(enter_of(long_s, position, book, schema));
  if (!long_enter) return fail(std::move(long_enter).error());
  auto long_exit = pairs_bool(exit_of(long_s, position, book, schema));
  if (!long_exit) return fail(std::move(long_exit).error());
  // The long side is wired even when the document has none, using the constant-false signals. The
  // short side below is wired only when present.
  s = std::move(s).long_spread_on(std::move(*long_enter), std::move(*long_exit));
  if (short_spread) {
    auto short_enter = pairs_bool(enter_of(short_spread, position, book, schema));
    if (!short_enter) return fail(std::move(short_enter).error());
    auto short_exit = pairs_bool(exit_of(short_spread, position, book, schema));
    if (!short_exit) return fail(std::move(short_exit).error());
    s = std::move(s).short_spread_on(std::move(*short_enter), std::move(*short_exit));
  }
  // Uses `long_s` and not the `long_spread` field, so that a flat `stop_loss` or `take_profit` is
  // applied as well.
  KAVORA_TRY(pairs_levels(s, long_s, ctx, &strategies::PairsStrategy::long_spread_stop_loss,
                          &strategies::PairsStrategy::long_spread_take_profit));
  KAVORA_TRY(pairs_levels(s, short_spread, ctx, &strategies::PairsStrategy::short_spread_stop_loss,
                          &strategies::PairsStrategy::short_spread_take_profit));
  if (sizing) {
    auto z = pairs_real(sizing->node, ctx);
    if (!z) return fail(std::move(z).error());
    s = std::move(s).position_sizing(std::move(*z));
  }
  if (rebalance_on) {
    // Sizing and rebalancing belong to the whole strategy, so they are built once, in the same
    // scope as the sides.
    auto g = pairs_bool(rebalance_on->node.try_build(ctx));
    if (!g) return fail(std::move(g).error());
    s = std::move(s).rebalance_on(std::move(*g));
  }
  return s;
}

}  // namespace kavora::spec
