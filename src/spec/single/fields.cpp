/*
 * Gives the strategy record readers one shared way to walk a mapping and to read its metadata.
 * Presence is reported through `seen` rather than enforced, so a caller with required keys has to
 * test the flags once the walk succeeds.
 */
#include "spec/single/fields.hpp"

#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/text/convert.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec::single {

Status walk_fields(YamlMapping entries, std::span<const std::string_view> keys, const FieldReader& read,
                   std::vector<bool>& seen) {
  seen.assign(keys.size(), false);
  for (YamlEntry& e : entries) {
    YamlValue key = read::untag(std::move(e.key));
    // Tags on a key are peeled first, so only the bare value has to be a string.
    if (!key.is_string()) return fail(texts::invalid_type(texts::describe(key), texts::kFieldIdentifier));
    const std::string& name = key.as_string();
    std::size_t index = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == name) index = i;
    if (index == keys.size()) return fail(texts::unknown_field(name, keys));
    if (seen[index]) return fail(texts::duplicate_field(name));
    seen[index] = true;
    // A named local, so it stays alive through the read below and ends with this entry.
    const undefined::FieldScope field(keys[index]);
    KAVORA_TRY(read(index, std::move(e.value)));
  }
  return {};
}

Result<YamlMapping> record_body(YamlValue value, std::string_view expected) {
  value = read::untag(std::move(value));
  if (value.is_null()) return YamlMapping{};
  if (!value.is_mapping()) return fail(texts::invalid_type(texts::describe(value), expected));
  return std::move(value.as_mapping());
}

// Null is tested before the conversion, so an explicit null gives the same result as an absent
// key.
Result<std::optional<Json>> read_meta(YamlValue value) {
  if (value.is_null()) return std::optional<Json>();
  auto j = convert::yaml_to_json(std::move(value));
  if (!j) return fail(j.error().render());
  // The metadata takes any value, so a placeholder in it is open, with no demand.
  if (undefined::CHECK_MODE) undefined::observe_open_json(*j);
  return std::optional<Json>(std::move(*j));
}

std::string debug_opt(const std::optional<std::string>& text) { return text ? "Some(" + *text + ")" : "None"; }

}  // namespace kavora::spec::single
