#pragma once
// The `weights:` of a portfolio document: one expression written for the
// whole portfolio and evaluated once per child. The sugar forms `!fixed`
// and `!equal_weight` at its root become `!value` literals when the
// document is read; at build time each child's copy has every `!value` list
// replaced by the child's own entry.
#include <cstddef>
#include <optional>

#include "spec/template/spec_template.hpp"
#include "spec/text/yaml_value.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec::portfolio {

// `{fixed: X}` becomes `{value: X}`, `{equal_weight: ..}` becomes
// `{value: 1.0}`; anything else is returned as it is. Only the root is looked at.
Json rewrite_weights_sugar(Json tree);

// Every `{value: [..]}` list replaced by its entry `index` (a list without
// that entry stays whole); everything else walked, lists and mappings alike.
Json rewrite_value_list_by_index(Json tree, std::size_t index);

// The JSON road's reader of `weights`: null is none; anything else the
// sugared tree, checked as a template (slots standing as holes).
Result<std::optional<SpecTemplate>> deserialize_weights(const Json& value);
// The same over a YAML value (the check-mode and plain roads).
Result<std::optional<SpecTemplate>> read_weights(YamlValue value);

// Whether the template is a constant: `{value: number}` or `{value: [numbers]}`,
// a placeholder counting as a number (it stands for one in a check pass).
bool is_constant_weights(const Json& tree) noexcept;

// The length of the shortest `{value: [..]}` list anywhere in the tree (the
// lists the per-child rewrite reads by index), or nothing when it has none.
std::optional<std::size_t> shortest_value_list(const Json& tree) noexcept;

// The numbers of a `{value: [numbers]}` literal holding exactly `n` of them.
std::optional<std::vector<double>> literal_weights(const Json& tree, std::size_t n);

}  // namespace kavora::spec::portfolio
