#pragma once
// Hole markers: what an unbound placeholder becomes in the tree form of a
// document while it is checked. A marker is an object of exactly one entry
// whose key is one of three sentinel texts and whose value is the
// placeholder's name. The constructors and is_hole / contains_hole work on
// the tree form; undefined_parts recognises a marker in a YAML value.
#include <optional>
#include <string_view>

#include "spec/text/yaml_value.hpp"
#include "util/json.hpp"

namespace kavora::spec::undefined {

inline constexpr std::string_view kParamKey = "__kavora_param_hole__";          // 21 bytes
inline constexpr std::string_view kSlotKey = "__kavora_slot_hole__";            // 20 bytes
inline constexpr std::string_view kUndefinedKey = "__kavora_undefined_hole__";  // 25 bytes

// {"__kavora_param_hole__": name}, and the same with the slot and the
// undefined key.
Json sentinel(std::string_view name);
Json slot_sentinel(std::string_view name);
Json undefined_sentinel(std::string_view name);

// Whether `key` is one of the three sentinel keys (whole-text comparison).
bool is_sentinel_key(std::string_view key) noexcept;

// True when the value itself is a marker: an object of one entry whose key
// is a sentinel key (the entry's value is not examined).
bool is_hole(const Json& v) noexcept;
// True when the value or anything nested in it carries a sentinel key.
bool contains_hole(const Json& v) noexcept;

struct HoleParts {
  std::string_view key;   // one of kParamKey, kSlotKey, kUndefinedKey
  std::string_view name;  // borrowed from the value
};
// For a marker (an untagged one-entry mapping whose untagged string key is a
// sentinel key over an untagged string) the key and the name; otherwise none.
std::optional<HoleParts> undefined_parts(const YamlValue& v) noexcept;

}  // namespace kavora::spec::undefined
