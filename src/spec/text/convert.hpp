#pragma once
// YAML value to tree form: a JSON value whose mappings have text keys in
// byte order, whose integers stay integers (unsigned; signed only when
// negative), whose floats are finite, and in which a tagged value is a
// mapping of one entry, the tag name (one leading "!" removed) over the
// converted body.
#include "spec/error.hpp"
#include "spec/text/yaml_value.hpp"
#include "util/json.hpp"

namespace kavora::spec::convert {

// Consumes the value. Fails with "non-finite number `{}` is not
// representable in JSON" (inf, -inf, NaN) or "unsupported non-scalar mapping
// key: {}" (the key's debug form); no partial tree is returned. Two keys that
// give the same text (true and "true", 1 and "1"): the later entry wins.
Result<Json, Error> yaml_to_json(YamlValue v);

// Tree form to YAML value: an object becomes a mapping of string keys in
// key order, an array a sequence, numbers keep their kind. Refused with
// "tree nests deeper than {} levels" past kMaxTreeDepth levels, so a tree
// from outside cannot exhaust the stack.
inline constexpr int kMaxTreeDepth = 1024;
Result<YamlValue, std::string> json_to_yaml(const Json& j);

// The text a scalar mapping key becomes: a string unchanged, true / false,
// a number in the reader's own text (decimal integers, JSON floats, .inf,
// -.inf, .nan); nullopt for any other key.
std::optional<std::string> key_text(YamlValue& key);

// The tag name of a tag text: one leading "!" removed, except from a lone "!".
std::string_view tag_name(std::string_view tag);

}  // namespace kavora::spec::convert
