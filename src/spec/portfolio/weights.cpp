/*
 * Reads the weights expression into a checked template and supplies the tree operations that fit
 * it to one child. On reading, the root sugar is rewritten before the check, so later code meets
 * `value` literals in its place. The other functions keep no state: they recognise one-entry
 * `value` mappings, then pick an entry, measure the lists or extract the numbers.
 */
#include "spec/portfolio/weights.hpp"

#include "spec/text/convert.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec::portfolio {

namespace {

// The value of a one-entry mapping keyed `key`, or null.
const Json* sole_entry(const Json& tree, std::string_view key) {
  // The size test matters: a mapping with `value` beside a second key is an ordinary mapping, not
  // a literal.
  if (!tree.is_object() || tree.size() != 1) return nullptr;
  auto it = tree.find(key);
  return it == tree.end() ? nullptr : &*it;
}

// Numbers only; in a check pass a placeholder stands for one.
bool all_numbers(const Json& list, bool holes_count = false) {
  // An empty list passes, so `{value: []}` counts as constant weights.
  for (const Json& e : list)
    if (!e.is_number() && !(holes_count && undefined::is_hole(e))) return false;
  return true;
}

}  // namespace

Json rewrite_weights_sugar(Json tree) {
  // A bare list is the list of weights by position, as `!fixed` writes it.
  if (tree.is_array()) {
    Json out = Json::object();
    out["value"] = std::move(tree);
    return out;
  }
  if (const Json* fixed = sole_entry(tree, "fixed")) {
    Json out = Json::object();
    // Copied rather than moved, since `fixed` is a const pointer into the tree.
    out["value"] = *fixed;
    return out;
  }
  // Whatever stands under the key is ignored. The result is a single number, not a list, so the
  // per-child rewrite leaves it alone.
  if (sole_entry(tree, "equal_weight")) {
    Json out = Json::object();
    out["value"] = 1.0;
    return out;
  }
  return tree;
}

// With index 1, `{value: [0.5, 0.3, 0.2]}` becomes `{value: 0.3}`. Recursion stops at such a list,
// so the chosen entry is not itself rewritten.
Json rewrite_value_list_by_index(Json tree, std::size_t index) {
  if (tree.is_array()) {
    for (Json& e : tree) e = rewrite_value_list_by_index(std::move(e), index);
    return tree;
  }
  if (!tree.is_object()) return tree;
  if (const Json* list = sole_entry(tree, "value"); list && list->is_array()) {
    if (index >= list->size()) return tree;
    Json out = Json::object();
    out["value"] = (*list)[index];
    return out;
  }
  for (auto& e : tree.items()) e.value() = rewrite_value_list_by_index(std::move(e.value()), index);
  return tree;
}

Result<std::optional<SpecTemplate>> deserialize_weights(const Json& value) {
  if (value.is_null()) return std::optional<SpecTemplate>();
  // A placeholder in a weight list becomes a child's whole weight, which
  // nothing can build before it is bound: the check pass builds no trial.
  if (undefined::CHECK_MODE && undefined::contains_hole(value)) undefined::note_stand_in();
  auto t = SpecTemplate::checked(rewrite_weights_sugar(value));
  if (!t) return fail(std::move(t).error());
  return std::optional<SpecTemplate>(std::move(*t));
}

Result<std::optional<SpecTemplate>> read_weights(YamlValue value) {
  if (value.is_null()) return std::optional<SpecTemplate>();
  auto tree = convert::yaml_to_json(std::move(value));
  if (!tree) return fail(tree.error().render());
  return deserialize_weights(*tree);
}

bool is_constant_weights(const Json& tree) noexcept {
  const Json* v = sole_entry(tree, "value");
  return v && (v->is_number() || undefined::is_hole(*v) || (v->is_array() && all_numbers(*v, true)));
}

// Lists of 3 and 2 entries give 2, so indexes 0 and 1 exist in both. It stops at the same `value`
// lists as rewrite_value_list_by_index; change the two together.
std::optional<std::size_t> shortest_value_list(const Json& tree) noexcept {
  std::optional<std::size_t> shortest;
  const auto take = [&](std::optional<std::size_t> n) {
    if (n && (!shortest || *n < *shortest)) shortest = n;
  };
  if (tree.is_array()) {
    for (const Json& e : tree) take(shortest_value_list(e));
    return shortest;
  }
  if (!tree.is_object()) return shortest;
  if (const Json* list = sole_entry(tree, "value"); list && list->is_array()) return list->size();
  for (const auto& e : tree.items()) take(shortest_value_list(e.value()));
  return shortest;
}

std::optional<std::vector<double>> literal_weights(const Json& tree, std::size_t n) {
  const Json* v = sole_entry(tree, "value");
  // Placeholders are refused here, unlike in is_constant_weights, because the loop below needs
  // real numbers to convert.
  if (!v || !v->is_array() || v->size() != n || !all_numbers(*v)) return std::nullopt;
  std::vector<double> out;
  out.reserve(n);
  for (const Json& e : *v) out.push_back(e.get<double>());
  return out;
}

}  // namespace kavora::spec::portfolio
