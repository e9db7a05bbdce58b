/*
 * Reads a selection rule from a document value, builds the engine's selection from it, and prints
 * it. A rule is split into a name and an optional body; the name becomes an index that picks the
 * keys, the number reader and the alternative to construct. Reading, building and printing all
 * recurse through the inner rule until they reach the leaf. The check road has its own body
 * reader, which treats an absent body as empty and records undefined holes, while the loading
 * roads insist on a mapping.
 */
#include "spec/basket/selection_rule.hpp"

#include <fmt/format.h>

#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"
#include "util/text.hpp"

namespace kavora::spec {

namespace {

using roads::Road;
using undefined::RequiredType;

// The index into this list identifies the rule in all the reading code: 0 is the leaf, and 1, 2
// and 3 select the key list, the variant name and the alternative. The tables below have to keep
// the same order.
constexpr std::string_view kRuleNames[] = {"everything", "top_bottom", "threshold", "quantile"};
// In all three key lists slots 0 and 1 are the numbers and slot 2 is the inner rule, which
// rule_body relies on.
constexpr std::string_view kTopBottomKeys[] = {"longs", "shorts", "of"};
constexpr std::string_view kThresholdKeys[] = {"long_min", "short_max", "of"};
constexpr std::string_view kQuantileKeys[] = {"long_q", "short_q", "of"};
// Slot 0 only keeps the indexes aligned; the leaf returns before this table is consulted.
constexpr std::string_view kRuleVariants[] = {"", "SelectionRuleSpec::TopBottom", "SelectionRuleSpec::Threshold",
                                              "SelectionRuleSpec::Quantile"};

// Called for indexes 1 to 3 only. The span views static arrays, so it stays valid after the
// return.
std::span<const std::string_view> rule_keys(std::size_t index) {
  if (index == 1) return kTopBottomKeys;
  if (index == 2) return kThresholdKeys;
  return kQuantileKeys;
}

// A count: a whole number of zero or more.
Result<std::uint64_t> rule_count(YamlValue v, Road road) {
  if (road != Road::Json) v = read::untag(std::move(v));
  if (road == Road::Check && undefined::undefined_parts(v)) {
    undefined::observe(v, RequiredType::Number);
    return std::uint64_t{1};
  }
  if (v.kind() == YamlValue::Kind::UInt) return v.as_uint();
  // A signed value passes when it is not negative; -2 is reported as an invalid value, not an
  // invalid type. A float such as 2.0 is of another kind and falls through to the type error.
  if (v.kind() == YamlValue::Kind::Int) {
    if (v.as_int() >= 0) return static_cast<std::uint64_t>(v.as_int());
    return fail(texts::invalid_value(roads::describe(v, road), "usize"));
  }
  return fail(roads::invalid_type(v, road, "usize"));
}

// A score or fraction: any number, whole numbers widened.
Result<double> rule_number(YamlValue v, Road road) {
  if (road != Road::Json) v = read::untag(std::move(v));
  if (road == Road::Check && undefined::undefined_parts(v)) {
    undefined::observe(v, RequiredType::Number);
    return 0.0;
  }
  switch (v.kind()) {
    // Beyond 2^53 a double cannot hold every integer exactly, so very large whole numbers may be
    // rounded here.
    case YamlValue::Kind::UInt: return static_cast<double>(v.as_uint());
    case YamlValue::Kind::Int: return static_cast<double>(v.as_int());
    case YamlValue::Kind::Float: return v.as_float();
    default: return fail(roads::invalid_type(v, road, texts::kNumber));
  }
}

// The body of a non-leaf rule: its two numbers and its inner rule.
Result<SelectionRuleSpec> rule_body(std::size_t index, YamlMapping entries, Road road) {
  // One pair is filled per call: counts for top_bottom, numbers for the other two rules.
  std::optional<std::uint64_t> counts[2];
  std::optional<double> numbers[2];
  std::optional<SelectionRuleSpec> of;
  const roads::Record record{rule_keys(index), "", 0};
  std::vector<bool> seen;
  const auto read = [&](std::size_t i, YamlValue v) -> Status {
    if (i == 2) {
      // The inner rule is read on the same road as its parent; this call back into read is what
      // lets rules nest.
      auto inner = SelectionRuleSpec::read(std::move(v), road);
      if (!inner) return fail(std::move(inner).error());
      of.emplace(std::move(*inner));
      return {};
    }
    if (index == 1) {
      auto c = rule_count(std::move(v), road);
      if (!c) return fail(std::move(c).error());
      counts[i] = *c;
      return {};
    }
    auto x = rule_number(std::move(v), road);
    if (!x) return fail(std::move(x).error());
    numbers[i] = *x;
    return {};
  };
  // The entries are already known to be a mapping, so the walk itself is plain whatever the road;
  // the values still go through `road` in the reader above.
  KAVORA_TRY(roads::walk_record(YamlValue::mapping(std::move(entries)), Road::Plain, record, read, seen));
  const auto keys = rule_keys(index);
  // Both numbers are required, while an absent `of` becomes everything. A top_bottom with only
  // longs fails for shorts, and one with an empty body fails for longs. Passing this test is also
  // what allows the optionals below to be dereferenced.
  for (std::size_t i = 0; i < 2; ++i)
    if (!seen[i]) return fail(texts::missing_field(keys[i]));
  SelectionRuleSpec inner = of ? std::move(*of) : SelectionRuleSpec();
  if (index == 1) return SelectionRuleSpec(SelectionRuleSpec::TopBottom{*counts[0], *counts[1]}, std::move(inner));
  if (index == 2) return SelectionRuleSpec(SelectionRuleSpec::Threshold{*numbers[0], *numbers[1]}, std::move(inner));
  return SelectionRuleSpec(SelectionRuleSpec::Quantile{*numbers[0], *numbers[1]}, std::move(inner));
}

// The body of a non-leaf rule on the check road: a missing or null body and
// a hole (recorded as a table) read as no entries; a tagged body loses its
// tags and takes the plain walk.
Result<SelectionRuleSpec> checked_rule_body(std::size_t index, std::optional<YamlValue> body) {
  if (!body || body->is_null()) return rule_body(index, {}, Road::Check);
  if (undefined::undefined_parts(*body)) {
    undefined::observe(*body, RequiredType::Table);
    return rule_body(index, {}, Road::Check);
  }
  if (body->is_mapping()) return rule_body(index, std::move(body->as_mapping()), Road::Check);
  if (body->is_tagged()) {
    // From here the body is read on the plain road, so the number readers no longer look for holes
    // in it; they do that only on the check road.
    YamlValue inner = read::untag(std::move(*body));
    if (inner.is_null()) return rule_body(index, {}, Road::Plain);
    if (inner.is_mapping()) return rule_body(index, std::move(inner.as_mapping()), Road::Plain);
    // Put back so that the error below describes the value without its tags.
    body = std::move(inner);
  }
  return fail(texts::invalid_type(texts::describe(*body), fmt::format("struct variant {}", kRuleVariants[index])));
}

}  // namespace

// Each rule made here owns a non-null inner node, while a default-constructed one has none. That
// is why build and debug test for the leaf before following of_.
SelectionRuleSpec::SelectionRuleSpec(Rule rule, SelectionRuleSpec of)
    : rule_(std::move(rule)), of_(std::make_shared<const SelectionRuleSpec>(std::move(of))) {}

Result<SelectionRuleSpec> SelectionRuleSpec::read(YamlValue value, Road road) {
  // A hole standing for the whole rule demands a table and reads as the default.
  if (road == Road::Check && undefined::undefined_parts(value)) {
    undefined::observe(value, RequiredType::Table);
    return SelectionRuleSpec();
  }
  auto form = roads::variant_form(std::move(value), road);
  if (!form) return fail(std::move(form).error());
  auto index = roads::variant_index(form->name, kRuleNames);
  if (!index) return fail(std::move(index).error());
  std::optional<YamlValue>& body = form->body;
  if (*index == 0) {
    // `everything` takes no body but null, in a check as when loading.
    if (body && !body->is_null()) return fail(roads::invalid_type(*body, road, texts::kUnit));
    return SelectionRuleSpec();
  }
  // The check branches off before a body is demanded: a bare `top_bottom` goes on as an empty body
  // there, while loading stops at the next line.
  if (road == Road::Check) return checked_rule_body(*index, std::move(body));
  if (!body) return fail(texts::invalid_type("unit variant", texts::kStructVariant));
  YamlValue b = std::move(*body);
  // The check road has already returned, and on the JSON road the value is taken as it is.
  if (road == Road::Plain) b = read::untag(std::move(b));
  if (!b.is_mapping()) return fail(roads::invalid_type(b, road, texts::kStructVariant));
  return rule_body(*index, std::move(b.as_mapping()), road);
}

// The recursion goes down first and wraps on the way back: top_bottom over threshold makes an
// Everything, puts it inside a Threshold, and puts that inside a TopBottom.
strategies::DynSelection SelectionRuleSpec::build() const {
  if (is_everything()) return strategies::DynSelection(strategies::Everything());
  strategies::DynSelection inner = of_->build();
  if (const auto* r = std::get_if<TopBottom>(&rule_))
    return strategies::DynSelection(strategies::TopBottom(std::move(inner), r->longs, r->shorts));
  if (const auto* r = std::get_if<Threshold>(&rule_))
    return strategies::DynSelection(strategies::Threshold(std::move(inner), r->long_min, r->short_max));
  // The leaf and the other two alternatives are ruled out by now, so std::get cannot throw; a new
  // alternative would need its own branch above.
  const auto& q = std::get<Quantile>(rule_);
  return strategies::DynSelection(strategies::Quantile(std::move(inner), q.long_q, q.short_q));
}

// Nested rules print inside out in the `of` slot, as in TopBottom { longs: 3, shorts: 2, of:
// TopBottom { longs: 10, shorts: 10, of: Everything } }.
std::string SelectionRuleSpec::debug() const {
  if (is_everything()) return "Everything";
  const std::string of = of_->debug();
  if (const auto* r = std::get_if<TopBottom>(&rule_))
    return fmt::format("TopBottom {{ longs: {}, shorts: {}, of: {} }}", r->longs, r->shorts, of);
  if (const auto* r = std::get_if<Threshold>(&rule_))
    return fmt::format("Threshold {{ long_min: {}, short_max: {}, of: {} }}", text::debug_float(r->long_min),
                       text::debug_float(r->short_max), of);
  const auto& q = std::get<Quantile>(rule_);
  return fmt::format("Quantile {{ long_q: {}, short_q: {}, of: {} }}", text::debug_float(q.long_q),
                     text::debug_float(q.short_q), of);
}

}  // namespace kavora::spec
