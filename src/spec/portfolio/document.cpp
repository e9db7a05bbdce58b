/*
 * Turns a YAML or JSON portfolio document into a PortfolioSpec and renders the result as debug
 * text. PortfolioSpec::read walks the document's record and sends field values to their readers by
 * key index; the children go through read_children and read_child, which runs a second walk with
 * its own record. The road travels down through these calls and decides how nulls, tags and holes
 * are treated. A failing step returns its error at once, so the caller gets a finished spec or the
 * first failure. The JSON entry converts its tree and then joins the same path.
 */
#include "spec/portfolio/document.hpp"

#include <fmt/format.h>

#include "spec/portfolio/weights.hpp"
#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/single/fields.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"
#include "util/text.hpp"

namespace kavora::spec {

namespace {

using roads::Road;
using undefined::RequiredType;

// A key's position here is the index that the switch in PortfolioSpec::read dispatches on:
// `weights` must stay at 1 and `rebalance_policy` at 3. Reordering the keys without the cases
// would send values to the wrong reader.
constexpr std::string_view kPortfolioKeys[] = {"children", "weights", "rebalance_on", "rebalance_policy", "meta"};
constexpr roads::Record kPortfolioRecord{kPortfolioKeys, "struct PortfolioSpec", 1};
// Bound in the same way to the switch in read_child; the size of this list is also the element
// count quoted in that function's length error.
constexpr std::string_view kChildKeys[] = {"name", "group", "strategy", "meta"};
constexpr roads::Record kChildRecord{kChildKeys, "struct PortfolioChildSpec", 0};
// Index 0 must stay `proportional`: read_rebalance_policy maps 0 to Proportional and any other
// match to LargestFirst, so a third name added here alone would be read as LargestFirst.
constexpr std::string_view kPolicyNames[] = {"proportional", "largest_first"};

// `name` / `group`: null is none; a hole (check road) demands a string and reads "".
Result<std::optional<std::string>> child_text(YamlValue v, Road road) {
  if (v.is_null()) return std::optional<std::string>();
  if (road == Road::Check && undefined::undefined_parts(v)) {
    undefined::observe(v, RequiredType::String);
    return std::optional<std::string>(std::string());
  }
  // Tags are dropped on the YAML roads, so `!x abc` reads as `abc`; on the JSON road the value is
  // judged as it stands.
  if (road != Road::Json) v = read::untag(std::move(v));
  if (!v.is_string()) return fail(roads::invalid_type(v, road, texts::kString));
  return std::optional<std::string>(std::move(v.as_string()));
}

std::string opt_debug_text(const std::optional<std::string>& s) {
  return s ? "Some(" + text::debug_str(*s) + ")" : "None";
}

std::string opt_debug_json(const std::optional<Json>& j) { return j ? "Some(" + json::compact(*j) + ")" : "None"; }

}  // namespace

Result<PortfolioChildStrategy> PortfolioChildStrategy::try_from(YamlValue value) {
  auto doc = read_strategy_value(std::move(value));
  if (!doc) return fail(std::move(doc).error());
  return PortfolioChildStrategy(std::move(*doc));
}

std::string PortfolioChildStrategy::debug() const {
  if (const StrategyRef* single = doc_.single()) return "Single(" + single->debug() + ")";
  // The last arm is a fallback, so a document kind added later would print as Multi until it gets
  // its own arm.
  const std::string_view variant = doc_.kind() == DocumentKind::Pairs    ? "Pairs"
                                   : doc_.kind() == DocumentKind::Basket ? "Basket"
                                                                         : "Multi";
  return fmt::format("{}({})", variant, doc_.other()->debug());
}

std::string PortfolioChildSpec::resolved_name(std::size_t index) const {
  // Only an absent name falls back: with no name and index 2 this gives `child_2`, but a name that
  // is present and empty is returned empty.
  return name ? *name : fmt::format("child_{}", index);
}

std::string PortfolioChildSpec::debug() const {
  return fmt::format("PortfolioChildSpec {{ name: {}, group: {}, strategy: {}, meta: {} }}", opt_debug_text(name),
                     opt_debug_text(group), strategy.debug(), opt_debug_json(meta));
}

Result<PortfolioChildSpec> read_child(YamlValue child, Road road) {
  if (road == Road::Check && undefined::undefined_parts(child)) {
    undefined::observe(child, RequiredType::Table);
    // An empty mapping holds no `strategy`, so a child replaced this way still meets the missing
    // field check at the end.
    child = YamlValue::mapping();
  }
  // The parameter is overwritten before read_field captures it by reference, so both the walk and
  // the texts inside this child follow the plain road. Moving this below the walk would mix the
  // two roads.
  if (road == Road::Check && !child.is_mapping()) road = Road::Plain;
  // By position the strategy is the third value; fewer is the missing strategy.
  if (road == Road::Json && child.is_sequence() && child.as_sequence().size() < 3)
    return fail(
        fmt::format("invalid length 2, expected {} with {} elements", kChildRecord.name, std::size(kChildKeys)));
  std::optional<std::string> name, group;
  // Optional because PortfolioChildStrategy has no default constructor, and because an empty slot
  // after the walk shows that the key was never written.
  std::optional<PortfolioChildStrategy> strategy;
  std::optional<Json> meta;
  std::vector<bool> seen;
  const auto read_field = [&](std::size_t i, YamlValue v) -> Status {
    switch (i) {
      case 0: return single::store(name, child_text(std::move(v), road));
      case 1: return single::store(group, child_text(std::move(v), road));
      case 2: {  // a null strategy is written: it goes to the shape test
        auto s = PortfolioChildStrategy::try_from(std::move(v));
        if (!s) return fail(std::move(s).error());
        strategy.emplace(std::move(*s));
        return {};
      }
      default: return single::store(meta, single::read_meta(std::move(v)));
    }
  };
  // The walk fills the locals above through read_field, so they may be read only once it has
  // succeeded.
  KAVORA_TRY(roads::walk_record(std::move(child), road, kChildRecord, read_field, seen));
  if (!strategy) return fail(texts::missing_field("strategy"));
  return PortfolioChildSpec{std::move(name), std::move(group), std::move(*strategy), std::move(meta)};
}

Result<std::vector<PortfolioChildSpec>> read_children(YamlValue list, Road road) {
  // A hole for the whole list reads as no children, a stand-in the trial
  // build would refuse.
  if (road == Road::Check && undefined::undefined_parts(list)) {
    undefined::observe(list, RequiredType::List);
    undefined::note_stand_in();
    return std::vector<PortfolioChildSpec>{};
  }
  if (road != Road::Json) list = read::untag(std::move(list));
  // Null is an empty list on the YAML roads, while on the JSON road it goes on to the sequence
  // refusal. Either way it differs from leaving out the `children` key, which PortfolioSpec::read
  // refuses.
  if (road != Road::Json && list.is_null()) return std::vector<PortfolioChildSpec>{};
  if (!list.is_sequence()) return fail(roads::invalid_type(list, road, texts::kSequence));
  // The check road reads each element with its own step; a plain list stays plain.
  std::vector<PortfolioChildSpec> out;
  // Elements are moved out one by one in document order, and the first failing child discards
  // those already read.
  for (YamlValue& e : list.as_sequence()) {
    auto c = read_child(std::move(e), road);
    if (!c) return fail(std::move(c).error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::optional<RebalancePolicySpec>> read_rebalance_policy(YamlValue value, Road road) {
  using Out = std::optional<RebalancePolicySpec>;
  if (value.is_null()) return Out();
  // A hole standing for the whole policy demands a table and reads as none.
  if (road == Road::Check && undefined::undefined_parts(value)) {
    undefined::observe(value, RequiredType::Table);
    return Out();
  }
  auto form = roads::variant_form(std::move(value), road);
  if (!form) return fail(std::move(form).error());
  // With `largest_first` the lookup gives index 1, hence LargestFirst below; an unknown name fails
  // here, before the body is looked at.
  auto index = roads::variant_index(form->name, kPolicyNames);
  if (!index) return fail(std::move(index).error());
  // A policy has no body: only the bare name or the bodiless tag, on every road.
  if (form->body && !form->body->is_null()) return fail(roads::invalid_type(*form->body, road, texts::kUnit));
  return Out(*index == 0 ? RebalancePolicySpec::Proportional : RebalancePolicySpec::LargestFirst);
}

Result<PortfolioSpec> PortfolioSpec::read(YamlValue doc, Road road) {
  // Kept apart from d.children so that a missing key (no vector) can be told from a written but
  // empty list (a vector of size 0).
  std::optional<std::vector<PortfolioChildSpec>> children;
  // Optional members whose keys do not appear simply stay empty; `children` is the one key whose
  // absence is an error here.
  PortfolioSpec d;
  std::vector<bool> seen;
  const auto read_field = [&](std::size_t i, YamlValue v) -> Status {
    switch (i) {
      case 0: {
        auto c = read_children(std::move(v), road);
        if (!c) return fail(std::move(c).error());
        children = std::move(*c);
        return {};
      }
      // The weights and rebalance_on readers take no road, so their values are handled by the same
      // code whichever road the document came on.
      case 1: return single::store(d.weights, portfolio::read_weights(std::move(v)));
      case 2: return single::store(d.rebalance_on, read::read_opt_node(std::move(v)));
      case 3: return single::store(d.rebalance_policy, read_rebalance_policy(std::move(v), road));
      default: return single::store(d.meta, single::read_meta(std::move(v)));
    }
  };
  KAVORA_TRY(roads::walk_record(std::move(doc), road, kPortfolioRecord, read_field, seen));
  if (!children) return fail(texts::missing_field("children"));
  d.children = std::move(*children);
  return d;
}

Result<PortfolioSpec> PortfolioSpec::from_json(const Json& tree) {
  auto y = roads::from_tree(tree);
  if (!y) return fail(std::move(y).error());
  return read(std::move(*y), Road::Json);
}

// The pointers borrow from this spec's children, so they hold only while the spec lives and its
// children are not changed. A child without a single strategy adds its own roots in place, which
// keeps child order.
std::vector<const RootSpec*> PortfolioSpec::roots() const {
  std::vector<const RootSpec*> out;
  for (const PortfolioChildSpec& c : children) {
    const StrategySpec& s = c.strategy.spec();
    if (const StrategyRef* single = s.single()) {
      out.push_back(&single->root());
    } else {
      for (const RootSpec* r : s.other()->roots()) out.push_back(r);
    }
  }
  return out;
}

std::string PortfolioSpec::debug() const {
  std::string list;
  for (const PortfolioChildSpec& c : children) {
    // An empty string marks the first child reliably, because a child's text always starts with
    // its type name.
    if (!list.empty()) list += ", ";
    list += c.debug();
  }
  const auto policy = [&]() -> std::string {
    if (!rebalance_policy) return "None";
    return *rebalance_policy == RebalancePolicySpec::Proportional ? "Some(Proportional)" : "Some(LargestFirst)";
  };
  return fmt::format(
      "PortfolioSpec {{ children: [{}], weights: {}, rebalance_on: {}, rebalance_policy: {}, meta: {} }}", list,
      weights ? "Some(" + weights->debug() + ")" : "None",
      rebalance_on ? "Some(" + rebalance_on->debug() + ")" : "None", policy(), opt_debug_json(meta));
}

}  // namespace kavora::spec
