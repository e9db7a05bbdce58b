/*
 * Reads records and named variants for the many-symbol documents, with the road deciding which
 * spellings are accepted and how refusals are worded. A record reader hands `walk_record` its keys
 * and a callback, gets each value by key index, and afterwards uses `seen` to settle defaults and
 * missing fields. A choice goes through `variant_form` for its name and body, then `variant_index`
 * for its position in the list.
 */
#include "spec/doc_roads/roads.hpp"

#include <fmt/format.h>

#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/text/convert.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec::roads {

// Depends on the `CHECK_MODE` state at the moment of the call, so the answer should not be kept
// across the start or end of a check pass.
Road yaml_road() noexcept { return undefined::CHECK_MODE ? Road::Check : Road::Plain; }

std::string describe(const YamlValue& v, Road road) {
  if (road == Road::Json && v.is_null()) return "null";
  return texts::describe(v);
}

std::string invalid_type(const YamlValue& v, Road road, std::string_view expected) {
  return texts::invalid_type(describe(v, road), expected);
}

// Absent keys are not an error here: a null body on a YAML road returns with every flag false, and
// the caller must check `seen` for required fields.
Status walk_record(YamlValue body, Road road, const Record& record, const FieldRead& read, std::vector<bool>& seen) {
  seen.assign(record.keys.size(), false);
  if (road != Road::Json) body = read::untag(std::move(body));
  if (road != Road::Json && body.is_null()) return {};
  if (road == Road::Json && body.is_sequence()) {
    YamlSequence items = std::move(body.as_sequence());
    // Both length checks come before any element is read. With 5 keys and a minimum of 3, an array
    // of 2 fails and the message asks for 5 elements, while an array of 3 is read and leaves the
    // last two flags false.
    if (items.size() < record.min_elements)
      return fail(fmt::format("invalid length {}, expected {} with {} elements", items.size(), record.name,
                              record.keys.size()));
    if (items.size() > record.keys.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
      seen[i] = true;
      KAVORA_TRY(read(i, std::move(items[i])));
    }
    return {};
  }
  if (!body.is_mapping()) return fail(invalid_type(body, road, record.name));
  for (YamlEntry& e : body.as_mapping()) {
    YamlValue key = read::untag(std::move(e.key));
    if (!key.is_string()) return fail(invalid_type(key, road, texts::kFieldIdentifier));
    const std::string& name = key.as_string();
    std::size_t index = record.keys.size();
    for (std::size_t i = 0; i < record.keys.size(); ++i)
      if (record.keys[i] == name) index = i;
    if (index == record.keys.size()) return fail(texts::unknown_field(name, record.keys));
    if (seen[index]) return fail(texts::duplicate_field(name));
    seen[index] = true;
    // The scope lives until the end of this loop step, so the nested read runs with this field as
    // its context.
    const undefined::FieldScope field(record.keys[index]);
    KAVORA_TRY(read(index, std::move(e.value)));
  }
  return {};
}

Result<YamlValue> from_tree(const Json& tree) {
  auto y = convert::json_to_yaml(tree);
  if (!y) return fail(std::move(y).error());
  return std::move(*y);
}

Result<VariantForm> variant_form(YamlValue v, Road road) {
  if (v.is_string()) return VariantForm{std::move(v.as_string()), std::nullopt};
  if (road != Road::Json && v.is_tagged()) {
    YamlTagged& t = v.as_tagged();
    return VariantForm{std::string(convert::tag_name(t.tag)), std::move(*t.value)};
  }
  // The plain road does not take the mapping form: there a variant with a body must be tagged, and
  // a mapping falls through to the final refusal.
  if (road != Road::Plain && v.is_mapping()) {
    YamlMapping& m = v.as_mapping();
    if (m.size() != 1) return fail(texts::invalid_value("map", "map with a single key"));
    YamlValue key = std::move(m.front().key);
    if (road != Road::Json) key = read::untag(std::move(key));
    if (!key.is_string()) {
      if (road == Road::Check) return fail("enum variant key must be a string");
      return fail(invalid_type(key, road, texts::kString));
    }
    return VariantForm{std::move(key.as_string()), std::move(m.front().value)};
  }
  return fail(invalid_type(v, road, road == Road::Json ? std::string_view("string or map") : texts::kTagged));
}

Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return fail(texts::unknown_variant(name, names));
}

}  // namespace kavora::spec::roads
