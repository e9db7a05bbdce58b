/*
 * Turns a YAML or tree-form value into a SideSpec by filling a SideFields one field at a time and
 * then calling finish, which insists on `enter`. Mappings go through side_from_mapping, while a
 * tree-form array feeds SideFields::read directly with the element's position as the field index.
 * Tree-form values are converted to YAML first, so both forms share the same node readers.
 * read_side picks the plain or the check reader from undefined::CHECK_MODE; in the check reader a
 * side that is itself a hole bypasses SideFields and takes its `enter` straight from the
 * placeholder.
 */
#include "spec/single/side.hpp"

#include <fmt/format.h>

#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/single/fields.hpp"
#include "spec/text/convert.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec {

namespace {

// The order is a contract: a key's position here is the index SideFields::read switches on and
// also its position in the array form, so adding or moving a key means changing them together.
constexpr std::string_view kSideKeys[] = {"enter", "exit", "stop_loss", "take_profit"};
constexpr std::string_view kSideRecord = "struct SideSpec";

// The side's fields as the readers fill them, `enter` last checked.
struct SideFields {
  std::optional<BoolNode> enter;
  std::optional<BoolNode> exit;
  std::optional<RealNode> stop_loss;
  std::optional<RealNode> take_profit;

  // Fills one field by its index in kSideKeys. Index 3 and anything above it land in take_profit,
  // so callers must keep the index below 4.
  Status read(std::size_t index, YamlValue v) {
    switch (index) {
      case 0: {
        auto r = BoolNode::try_from(std::move(v));  // a null `enter` is read, not absent
        if (!r) return fail(std::move(r).error());
        enter.emplace(std::move(*r));
        return {};
      }
      case 1: return single::store(exit, read::read_opt_bool(std::move(v)));
      case 2: return single::store(stop_loss, read::read_opt_real(std::move(v)));
      default: return single::store(take_profit, read::read_opt_real(std::move(v)));
    }
  }

  // Moves the fields out, so the SideFields is spent afterwards. Only an absent `enter` is an
  // error; the other fields pass through empty.
  Result<SideSpec> finish() && {
    if (!enter) return fail(texts::missing_field("enter"));
    return SideSpec{std::move(*enter), std::move(exit), std::move(stop_loss), std::move(take_profit)};
  }
};

Result<SideSpec> side_from_mapping(YamlMapping entries) {
  SideFields f;
  std::vector<bool> seen;
  KAVORA_TRY(single::walk_fields(
      std::move(entries), kSideKeys, [&](std::size_t i, YamlValue v) { return f.read(i, std::move(v)); }, seen));
  return std::move(f).finish();
}

// A tree-form value as the node readers take it.
Result<YamlValue> side_yaml(const Json& j) {
  auto y = convert::json_to_yaml(j);
  if (!y) return fail(std::move(y).error());
  return std::move(*y);
}

template <class N>
std::string debug_node(const std::optional<N>& n) {
  return n ? "Some(" + n->node.debug() + ")" : "None";
}

}  // namespace

Result<SideSpec> SideSpec::from_yaml(YamlValue value) {
  auto body = single::record_body(std::move(value), kSideRecord);
  if (!body) return fail(std::move(body).error());
  return side_from_mapping(std::move(*body));
}

Result<SideSpec> SideSpec::from_check(YamlValue value) {
  if (undefined::undefined_parts(value)) {
    // The hole demands a table; its entry signal is the hole's placeholder
    // (read as an expression, so the check builds nothing from it).
    undefined::observe(value, undefined::RequiredType::Table);
    // Moves the value away, so the observation above has to be recorded first.
    auto enter = BoolNode::try_from(std::move(value));
    if (!enter) return fail(std::move(enter).error());
    return SideSpec{std::move(*enter), std::nullopt, std::nullopt, std::nullopt};
  }
  // from_yaml deals with tags, null and wrong types; a bare mapping has nothing to peel and goes
  // straight to the field walk.
  if (!value.is_mapping()) return from_yaml(std::move(value));
  return side_from_mapping(std::move(value.as_mapping()));
}

Result<std::optional<SideSpec>> SideSpec::opt_from_json(const Json& value) {
  if (value.is_null()) return std::optional<SideSpec>();
  if (value.is_object()) {
    auto y = side_yaml(value);
    if (!y) return fail(std::move(y).error());
    auto side = side_from_mapping(std::move(y->as_mapping()));
    if (!side) return fail(std::move(side).error());
    return std::optional<SideSpec>(std::move(*side));
  }
  if (value.is_array()) {
    if (value.empty()) return fail(fmt::format("invalid length 0, expected {} with 4 elements", kSideRecord));
    if (value.size() > 4) return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    SideFields f;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A null after the first position leaves that field absent: [a, null, b] sets enter and
      // stop_loss but no exit. A null at position 0 still reaches BoolNode::try_from, as it does
      // in the mapping form.
      if (i > 0 && value[i].is_null()) continue;
      auto y = side_yaml(value[i]);
      if (!y) return fail(std::move(y).error());
      KAVORA_TRY(f.read(i, std::move(*y)));
    }
    // The array is not empty here, so position 0 has been read and `enter` is set.
    auto side = std::move(f).finish();
    if (!side) return fail(std::move(side).error());
    return std::optional<SideSpec>(std::move(*side));
  }
  return fail(texts::invalid_type(texts::describe(value), kSideRecord));
}

std::string SideSpec::debug() const {
  return fmt::format("SideSpec {{ enter: {}, exit: {}, stop_loss: {}, take_profit: {} }}", enter.node.debug(),
                     debug_node(exit), debug_node(stop_loss), debug_node(take_profit));
}

Result<std::optional<SideSpec>> read_side(YamlValue value) {
  if (value.is_null()) return std::optional<SideSpec>();
  auto side = undefined::CHECK_MODE ? SideSpec::from_check(std::move(value)) : SideSpec::from_yaml(std::move(value));
  if (!side) return fail(std::move(side).error());
  return std::optional<SideSpec>(std::move(*side));
}

}  // namespace kavora::spec
