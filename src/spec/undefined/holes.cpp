/*
 * Builds hole markers and recognises them, in JSON trees and in YAML values. The tests differ in
 * strictness: is_hole looks at the shape and key of one object, contains_hole searches a whole
 * tree for a sentinel key, and undefined_parts also requires a string value, since it hands back
 * the name.
 */
#include "spec/undefined/holes.hpp"

namespace kavora::spec::undefined {

namespace {

Json marker_of(std::string_view key, std::string_view name) {
  Json j = Json::object();
  j[std::string(key)] = std::string(name);
  return j;
}

}  // namespace

Json sentinel(std::string_view name) { return marker_of(kParamKey, name); }
Json slot_sentinel(std::string_view name) { return marker_of(kSlotKey, name); }
Json undefined_sentinel(std::string_view name) { return marker_of(kUndefinedKey, name); }

bool is_sentinel_key(std::string_view key) noexcept {
  // The three keys differ in length, so the size picks the one candidate to compare. A new key of
  // an equal length would be a duplicate case label and fail to compile.
  switch (key.size()) {
    case kSlotKey.size(): return key == kSlotKey;
    case kParamKey.size(): return key == kParamKey;
    case kUndefinedKey.size(): return key == kUndefinedKey;
    default: return false;
  }
}

bool is_hole(const Json& v) noexcept {
  if (!v.is_object() || v.size() != 1) return false;
  return is_sentinel_key(v.begin().key());
}

bool contains_hole(const Json& v) noexcept {
  if (v.is_array()) {
    for (const Json& e : v)
      if (contains_hole(e)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  // A sentinel key counts even among other entries, unlike in is_hole.
  for (auto it = v.begin(); it != v.end(); ++it)
    if (is_sentinel_key(it.key())) return true;
  for (const Json& e : v)
    if (contains_hole(e)) return true;
  return false;
}

std::optional<HoleParts> undefined_parts(const YamlValue& v) noexcept {
  if (!v.is_mapping()) return std::nullopt;
  const YamlMapping& m = v.as_mapping();
  if (m.size() != 1) return std::nullopt;
  const YamlEntry& e = m.front();
  if (!e.key.is_string() || !e.value.is_string()) return std::nullopt;
  const std::string& key = e.key.as_string();
  // The returned key views the constant and the name views the value, so the name must be used or
  // copied before the value is moved or destroyed.
  for (std::string_view k : {kParamKey, kSlotKey, kUndefinedKey})
    if (key == k) return HoleParts{k, e.value.as_string()};
  return std::nullopt;
}

}  // namespace kavora::spec::undefined
