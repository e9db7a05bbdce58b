/*
 * Reads the five catalogue presets from tables that pair each key with its type and the member it
 * fills. A name is resolved to a Kind by lookup, then both readers hand the mapping body to
 * read_preset_body, which walks it with single::walk_fields and afterwards demands the counts and
 * floats. The same tables drive body_keys and debug. Building a strategy from the result is left
 * to build_preset, so the values are not range-checked here.
 */
#include "spec/single/preset.hpp"

#include <fmt/format.h>

#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/single/fields.hpp"
#include "spec/text/convert.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"
#include "util/text.hpp"

namespace kavora::spec {

namespace {

using Kind = StrategyPreset::Kind;

// Position is meaning: lookup casts the index to a Kind and name_of indexes by Kind, so the order
// must match the enumerators.
constexpr std::string_view kCataloguePresetNames[] = {"buy_and_hold", "ma_crossover", "rsi_reversal",
                                                      "donchian_breakout", "keltner_breakout"};
// Same order as the enumerators, for the error text of from_check and for debug.
constexpr std::string_view kCataloguePresetVariants[] = {"BuyAndHold", "MaCrossover", "RsiReversal", "DonchianBreakout",
                                                         "KeltnerBreakout"};

// One key of a preset: the root, a count of bars, a float, or the metadata.
struct PresetKey {
  enum class Type : std::uint8_t { Root, Count, Float, Meta };
  std::string_view name;
  Type type;
  // At most one of the two member pointers is set, the one that fits `type`; a Float entry
  // therefore passes nullptr in the count position.
  std::uint64_t StrategyPreset::*count = nullptr;
  double StrategyPreset::*number = nullptr;
};

using KeyType = PresetKey::Type;
using PresetFields = StrategyPreset;
constexpr PresetKey kRootKey{"root", KeyType::Root};
constexpr PresetKey kMetaKey{"meta", KeyType::Meta};

// The order within a table decides which missing key is reported first and how debug and body_keys
// list the keys.
constexpr PresetKey kBuyAndHoldKeys[] = {kRootKey, kMetaKey};
constexpr PresetKey kMaCrossoverKeys[] = {kRootKey,
                                          {"fast", KeyType::Count, &PresetFields::fast},
                                          {"slow", KeyType::Count, &PresetFields::slow},
                                          kMetaKey};
constexpr PresetKey kRsiReversalKeys[] = {kRootKey,
                                          {"period", KeyType::Count, &PresetFields::period},
                                          {"oversold", KeyType::Float, nullptr, &PresetFields::oversold},
                                          {"exit", KeyType::Float, nullptr, &PresetFields::exit},
                                          kMetaKey};
constexpr PresetKey kDonchianKeys[] = {kRootKey, {"period", KeyType::Count, &PresetFields::period}, kMetaKey};
constexpr PresetKey kKeltnerKeys[] = {kRootKey,
                                      {"ema_period", KeyType::Count, &PresetFields::ema_period},
                                      {"atr_period", KeyType::Count, &PresetFields::atr_period},
                                      {"multiplier", KeyType::Float, nullptr, &PresetFields::multiplier},
                                      kMetaKey};

std::span<const PresetKey> keys_of(Kind k) {
  switch (k) {
    case Kind::BuyAndHold: return kBuyAndHoldKeys;
    case Kind::MaCrossover: return kMaCrossoverKeys;
    case Kind::RsiReversal: return kRsiReversalKeys;
    case Kind::DonchianBreakout: return kDonchianKeys;
    case Kind::KeltnerBreakout: return kKeltnerKeys;
  }
  return kBuyAndHoldKeys;
}

// A signed integer is refused as an invalid value, while other kinds, such as a float or a string,
// are refused as an invalid type. Zero passes here and is refused when the preset is built.
Result<std::uint64_t> read_count_key(YamlValue v) {
  v = read::untag(std::move(v));
  if (v.kind() == YamlValue::Kind::UInt) return v.as_uint();
  if (v.kind() == YamlValue::Kind::Int) return fail(texts::invalid_value(texts::describe(v), "usize"));
  return fail(texts::invalid_type(texts::describe(v), "usize"));
}

// The key loop; `tolerate_holes` lets a numeric key be a hole (1 or 0.0).
Result<StrategyPreset> read_preset_body(Kind kind, YamlMapping entries, bool tolerate_holes) {
  StrategyPreset p;
  p.kind = kind;
  const auto keys = keys_of(kind);
  // Five is the length of the longest tables, RSI and Keltner; a preset with a sixth key needs a
  // larger array.
  std::string_view names[5];
  for (std::size_t i = 0; i < keys.size(); ++i) names[i] = keys[i].name;
  std::vector<bool> seen;
  const auto read = [&](std::size_t i, YamlValue v) -> Status {
    const PresetKey& key = keys[i];
    switch (key.type) {
      case KeyType::Root: {
        auto root = RootSpec::deserialize(std::move(v));
        if (!root) return fail(std::move(root).error());
        p.root = std::move(*root);
        return {};
      }
      case KeyType::Meta: {
        auto meta = single::read_meta(std::move(v));
        if (!meta) return fail(std::move(meta).error());
        p.meta = std::move(*meta);
        return {};
      }
      case KeyType::Count: {
        if (tolerate_holes && undefined::undefined_parts(v)) {
          undefined::observe(v, undefined::RequiredType::Number);
          p.*key.count = 1;
          return {};
        }
        auto n = read_count_key(std::move(v));
        if (!n) return fail(std::move(n).error());
        p.*key.count = *n;
        return {};
      }
      case KeyType::Float: {
        if (tolerate_holes && undefined::undefined_parts(v)) {
          undefined::observe(v, undefined::RequiredType::Number);
          p.*key.number = 0.0;
          return {};
        }
        auto x = read::read_number(std::move(v));
        if (!x) return fail(std::move(x).error());
        p.*key.number = *x;
        return {};
      }
    }
    return {};
  };
  KAVORA_TRY(single::walk_fields(std::move(entries), std::span(names, keys.size()), read, seen));
  // Runs only after a clean walk, so an unknown or badly typed key is reported ahead of a missing
  // one. Root and metadata may be absent and keep their defaults. A crossover body giving only
  // `slow` fails on `fast`.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!seen[i] && (keys[i].type == KeyType::Count || keys[i].type == KeyType::Float))
      return fail(texts::missing_field(keys[i].name));
  return p;
}

}  // namespace

Result<Kind> StrategyPreset::lookup(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kCataloguePresetNames); ++i)
    if (kCataloguePresetNames[i] == name) return static_cast<Kind>(i);
  return fail(texts::unknown_variant(name, kCataloguePresetNames));
}

std::string_view StrategyPreset::name_of(Kind kind) noexcept {
  return kCataloguePresetNames[static_cast<std::size_t>(kind)];
}

// A bare string fails either way, but its name is looked up first, so a misspelt preset gets the
// list of names and a correct one is told that its body is lacking. The body is taken as it
// stands: a null or a further tagged value is refused, where from_check accepts null.
Result<StrategyPreset> StrategyPreset::from_yaml(YamlValue value) {
  if (value.is_string()) {
    auto kind = lookup(value.as_string());
    if (!kind) return fail(std::move(kind).error());
    return fail(texts::invalid_type("unit variant", texts::kStructVariant));
  }
  if (!value.is_tagged()) return fail(texts::invalid_type(texts::describe(value), texts::kTagged));
  YamlTagged& t = value.as_tagged();
  auto kind = lookup(convert::tag_name(t.tag));
  if (!kind) return fail(std::move(kind).error());
  YamlValue body = std::move(*t.value);
  if (!body.is_mapping()) return fail(texts::invalid_type(texts::describe(body), texts::kStructVariant));
  return read_preset_body(*kind, std::move(body.as_mapping()), false);
}

Result<StrategyPreset> StrategyPreset::from_check(std::string_view name, YamlValue body) {
  auto kind = lookup(name);
  if (!kind) return fail(std::move(kind).error());
  // The hole test precedes the mapping test. The empty mapping then satisfies buy_and_hold, whose
  // keys are both optional, while the other kinds go on to report their first required key as
  // missing.
  if (undefined::undefined_parts(body)) {
    undefined::observe(body, undefined::RequiredType::Table);
    return read_preset_body(*kind, YamlMapping{}, true);
  }
  if (body.is_mapping()) return read_preset_body(*kind, std::move(body.as_mapping()), true);
  // Only a body that was not a direct mapping gets here. A mapping found beneath a tag is read
  // without tolerance for holes.
  body = read::untag(std::move(body));
  if (body.is_null()) return read_preset_body(*kind, YamlMapping{}, false);
  if (body.is_mapping()) return read_preset_body(*kind, std::move(body.as_mapping()), false);
  return fail(texts::invalid_type(texts::describe(body),
                                  fmt::format("struct variant StrategyPreset::{}",
                                              kCataloguePresetVariants[static_cast<std::size_t>(*kind)])));
}

std::vector<std::pair<std::string_view, std::string_view>> StrategyPreset::body_keys(Kind kind) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const PresetKey& k : keys_of(kind)) {
    switch (k.type) {
      case KeyType::Root: out.emplace_back(k.name, "root"); break;
      case KeyType::Count: out.emplace_back(k.name, "count"); break;
      case KeyType::Float: out.emplace_back(k.name, "float"); break;
      case KeyType::Meta: out.emplace_back(k.name, "meta"); break;
    }
  }
  return out;
}

// Prints only the numbers this kind takes; the root always leads and the metadata always closes. A
// Donchian preset of period 20 shows `period: 20` and none of the unused members.
std::string StrategyPreset::debug() const {
  std::string out =
      fmt::format("{} {{ root: {}", kCataloguePresetVariants[static_cast<std::size_t>(kind)], root.debug());
  for (const PresetKey& k : keys_of(kind)) {
    if (k.type == KeyType::Count) out += fmt::format(", {}: {}", k.name, this->*k.count);
    if (k.type == KeyType::Float) out += fmt::format(", {}: {}", k.name, text::debug_float(this->*k.number));
  }
  out += fmt::format(", meta: {} }}", meta ? "Some(" + json::compact(*meta) + ")" : std::string("None"));
  return out;
}

}  // namespace kavora::spec
