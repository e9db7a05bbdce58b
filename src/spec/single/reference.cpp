/*
 * Decides whether a value is a preset or an inline document, reads it with the plain or check-mode
 * reader, and forwards later calls to whichever alternative is held. The choice rests on the name
 * alone: once a preset name matches, errors in its body are reported as preset errors and never
 * retried as a document.
 */
#include "spec/single/reference.hpp"

#include "spec/root/root.hpp"
#include "spec/text/convert.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec {

namespace {

// The preset name of a tag or a one-entry mapping's key, when it is one.
bool names_preset(std::string_view name) { return StrategyPreset::lookup(name).ok(); }

Result<StrategyRef> read_preset(YamlValue tagged) {
  auto preset = undefined::CHECK_MODE ? StrategyPreset::from_check(convert::tag_name(tagged.as_tagged().tag),
                                                                   std::move(*tagged.as_tagged().value))
                                      : StrategyPreset::from_yaml(std::move(tagged));
  if (!preset) return fail(std::move(preset).error());
  return StrategyRef(std::move(*preset));
}

Result<StrategyRef> read_inline(YamlValue value) {
  // Only a starting value; each branch below replaces it.
  Result<SingleStrategySpec> doc = fail("");
  // The hole test comes before the mapping test. In a check pass, a value that is neither falls
  // through to the plain reader.
  if (undefined::CHECK_MODE && undefined::undefined_parts(value)) {
    undefined::observe(value, undefined::RequiredType::Table);
    doc = SingleStrategySpec::from_check(YamlMapping{});
  } else if (undefined::CHECK_MODE && value.is_mapping()) {
    doc = SingleStrategySpec::from_check(std::move(value.as_mapping()));
  } else {
    doc = SingleStrategySpec::from_yaml(std::move(value));
  }
  if (!doc) return fail(std::move(doc).error());
  return StrategyRef(std::move(*doc));
}

}  // namespace

StrategyRef::~StrategyRef() = default;

Result<StrategyRef> StrategyRef::try_from(YamlValue value) {
  if (value.is_tagged() && names_preset(convert::tag_name(value.as_tagged().tag))) return read_preset(std::move(value));
  if (value.is_mapping() && value.as_mapping().size() == 1) {
    // `ma_crossover: {..}` is rewritten as the tagged form `!ma_crossover {..}`, so both spellings
    // share one reader. A lone key such as `long` names no preset and leaves the value intact for
    // the inline reader.
    YamlEntry& only = value.as_mapping().front();
    if (only.key.is_string() && names_preset(only.key.as_string())) {
      std::string tag = "!" + only.key.as_string();
      return read_preset(YamlValue::tagged(std::move(tag), std::move(only.value)));
    }
  }
  return read_inline(std::move(value));
}

Result<strategies::SingleAssetStrategy> StrategyRef::try_build(const market::SchemaPtr& schema,
                                                               double initial_equity) const {
  // Checked before the branch, so a preset is also refused on a bad equity, although build_preset
  // receives neither the equity nor the schema.
  KAVORA_TRY(check_initial_equity(initial_equity));
  if (const auto* doc = document()) return doc->try_build(schema, initial_equity);
  return build_preset(*preset());
}

const RootSpec& StrategyRef::root() const noexcept {
  if (const auto* doc = document()) return doc->root;
  return preset()->root;
}

const std::optional<Json>& StrategyRef::meta() const noexcept {
  if (const auto* doc = document()) return doc->meta;
  return preset()->meta;
}

std::string StrategyRef::debug() const {
  if (const auto* doc = document()) return "Spec(" + doc->debug() + ")";
  return "Preset(" + preset()->debug() + ")";
}

}  // namespace kavora::spec
