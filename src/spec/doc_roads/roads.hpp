#pragma once
// What the readers of the many-symbol documents share across their three
// roads: the tree form handed over by loading (the JSON road), the check
// pass over holes, and a plain YAML value. One reader per record serves all
// three, switched on the road: how a found value is described, how a record
// is walked (by key, or by position on the JSON road), and how a choice of
// named variants (a selection rule, a universe) is recognised.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "spec/text/yaml_value.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec::roads {

enum class Road : std::uint8_t { Json, Check, Plain };

// The road a YAML-side reader is on: the check road while a check pass runs.
Road yaml_road() noexcept;

// How a found value is described: null is "null" on the JSON road and
// "unit value" on the other two.
std::string describe(const YamlValue& v, Road road);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(const YamlValue& v, Road road, std::string_view expected);

// Reads the value of key `index`; an error ends the walk.
using FieldRead = std::function<Status(std::size_t index, YamlValue value)>;

// The shape of one record: its keys in declaration order, its name in
// "invalid type" messages ("struct BasketStrategySpec") and the fewest
// elements its array form takes (JSON road only).
struct Record {
  std::span<const std::string_view> keys;
  std::string_view name;
  std::size_t min_elements = 0;
};

// Walks a record body: a mapping key by key (keys untagged, refused when not
// strings, unknown or repeated), on the JSON road also an array by position;
// a null body is an empty mapping on the YAML roads and refused on the JSON
// road; anything else "invalid type: {}, expected {record.name}". `seen`
// comes back with one flag per key.
Status walk_record(YamlValue body, Road road, const Record& record, const FieldRead& read, std::vector<bool>& seen);

// A tree-form value as the record readers take it.
Result<YamlValue> from_tree(const Json& tree);

// A choice of named variants: its name and the body written with it, if any.
struct VariantForm {
  std::string name;
  std::optional<YamlValue> body;
};
// Recognises a variant: a string names it with no body, a one-entry mapping
// (key the name, value the body); a tagged value names it by its tag on the
// YAML roads. Refusals: a mapping of no entry or several ("invalid value:
// map, expected map with a single key"), a non-text key on the check road
// ("enum variant key must be a string"), anything else "invalid type: {},
// expected string or map" (JSON road) or "... a Value::Tagged enum".
Result<VariantForm> variant_form(YamlValue v, Road road);

// "`name` is one of `names`", else "unknown variant `{}`, expected {}".
Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names);

}  // namespace kavora::spec::roads
