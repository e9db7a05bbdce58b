#pragma once
// The record walk the document readers share: a mapping's entries taken in
// their stored order, each key untagged and matched exactly against the
// record's key list (a key given twice refused before its value is read),
// and the value handed to the record's own reader; the first failure ends
// the walk.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spec/text/yaml_value.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec::single {

// Reads the value of key `index`; an error ends the walk.
using FieldReader = std::function<Status(std::size_t index, YamlValue value)>;

// Walks `entries`; `seen` comes back with one flag per key.
Status walk_fields(YamlMapping entries, std::span<const std::string_view> keys, const FieldReader& read,
                   std::vector<bool>& seen);

// The value with its outer tags removed; a null body read as the empty mapping;
// anything else that is not a mapping refused as "invalid type: {}, expected {expected}".
Result<YamlMapping> record_body(YamlValue value, std::string_view expected);

// `meta`: null is none; anything else its JSON value.
Result<std::optional<Json>> read_meta(YamlValue value);

// Stores a read optional value, or passes its error on.
template <class T>
Status store(std::optional<T>& slot, Result<std::optional<T>> r) {
  if (!r) return fail(std::move(r).error());
  slot = std::move(*r);
  return {};
}

// "Some(..)" / "None" of an optional debug text.
std::string debug_opt(const std::optional<std::string>& text);

}  // namespace kavora::spec::single
