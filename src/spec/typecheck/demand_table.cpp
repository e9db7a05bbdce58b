/*
 * Finds out which output types the child slots of each grammar tag admit by writing a minimal
 * sample expression of the tag, parsing it and asking the resulting node for its children. Filler
 * texts chosen by field type make up the sample, and the slots found go into a map that is built
 * once and then only read. A tag whose sample cannot be written or parsed gets no entry, so the
 * lookups answer for it as for an unknown tag.
 */
#include "spec/typecheck/demand_table.hpp"

#include <fmt/format.h>

#include "spec/expr/node.hpp"
#include "spec/expr/typecheck.hpp"
#include "spec/grammar/records.hpp"
#include "spec/text/input.hpp"
#include "util/stop.hpp"

namespace kavora::spec::typecheck {

namespace {

// Fields that hold child nodes are kept even when optional, because a slot left out of the probe
// would be missing from the table. An optional number adds no slot and is dropped.
bool enters_prototype(const grammar::GrammarField& f) {
  return f.required || f.type == "node" || f.type == "node_list" || f.type == "match_cases";
}

// The probe document of a record's canonical form, or nothing when a kept
// field or the payload has no probe text (or the shape is unknown).
std::optional<std::string> probe_of(const grammar::GrammarTag& record) {
  if (record.forms.empty()) throw Stop("every tag has a canonical form");
  const grammar::GrammarForm& form = record.forms.front();
  std::string body;
  if (form.shape == "map") {
    std::string entries;
    for (const grammar::GrammarField& f : form.fields) {
      if (!enters_prototype(f)) continue;
      const auto filler = prototype_filler(f.type);
      // One kept field without a filler gives up the whole tag, so a new type for required fields
      // needs a line in prototype_filler.
      if (!filler) return std::nullopt;
      if (!entries.empty()) entries += ", ";
      entries += fmt::format("{}: {}", f.name, *filler);
    }
    body = fmt::format(" {{ {} }}", entries);
  } else if (form.shape == "seq" || form.shape == "newtype") {
    if (!form.payload) return std::nullopt;
    const auto filler = prototype_filler(*form.payload);
    if (!filler) return std::nullopt;
    body = fmt::format(" {}", *filler);
  } else if (form.shape != "unit") {
    return std::nullopt;
  }
  // A map form of tag x with one required number field n gives "!x { n: 1 }"; a unit form gives
  // just "!x".
  return fmt::format("!{}{}", record.name, body);
}

std::vector<PayloadType> admitted(const expr::Expect& e) {
  const auto list = e.list();
  return {list.begin(), list.end()};
}

// The child slots of the node a probe spells, in slot order, the first
// entry of each name kept; nothing when the probe does not read.
std::optional<std::vector<SlotDemand>> children_of_probe(const std::string& probe) {
  auto yaml = input::parse_yaml_at(probe, "(probe)");
  if (!yaml.ok()) return std::nullopt;
  auto node = NodeSpec::parse_unchecked(std::move(*yaml));
  if (!node.ok()) return std::nullopt;
  std::vector<SlotDemand> out;
  for (const Child& c : children(*node)) {
    bool seen = false;
    for (const SlotDemand& d : out) seen = seen || d.first == c.slot;
    // The types are copied because the table outlives the node parsed here.
    if (!seen) out.emplace_back(std::string(c.slot), admitted(c.expect));
  }
  return out;
}

}  // namespace

DemandTable build_demand_table() {
  DemandTable table;
  for (const grammar::GrammarTag& record : NodeSpec::grammar_tags()) {
    const auto probe = probe_of(record);
    if (!probe) continue;
    auto slots = children_of_probe(*probe);
    if (!slots) continue;
    table.insert_or_assign(record.name, std::move(*slots));
  }
  return table;
}

// The returned views point at string literals, so they stay valid for the whole run.
std::optional<std::string_view> prototype_filler(std::string_view type) noexcept {
  if (type == "str") return "probe";
  if (type == "node") return "{ get: { key: probe } }";
  if (type == "number" || type == "literal" || type == "positive_uint") return "1";
  if (type == "node_list") return "[{ get: { key: probe } }]";
  if (type == "match_cases") return "[{ when: 1, value: { get: { key: probe } } }]";
  return std::nullopt;
}

const DemandTable& demand_table() {
  // If the build throws, the static stays uninitialised and the next call tries again.
  static const DemandTable table = build_demand_table();
  return table;
}

namespace {

const std::vector<SlotDemand>* entry_of(std::string_view tag) {
  if (!tag.empty() && tag.front() == '!') tag.remove_prefix(1);
  const DemandTable& table = demand_table();
  auto it = table.find(tag);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

// A known tag without children also gives an empty list, so the result alone does not tell it from
// an unknown tag.
std::vector<SlotDemand> slot_demands(std::string_view tag) {
  const std::vector<SlotDemand>* entry = entry_of(tag);
  return entry ? *entry : std::vector<SlotDemand>{};
}

std::optional<std::vector<PayloadType>> slot_demand(std::string_view tag, std::string_view slot) {
  if (const std::vector<SlotDemand>* entry = entry_of(tag))
    for (const SlotDemand& d : *entry)
      if (d.first == slot) return d.second;
  return std::nullopt;
}

}  // namespace kavora::spec::typecheck
