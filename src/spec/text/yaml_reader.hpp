#pragma once
// The YAML front: libyaml's event stream into one YamlValue, with the 1.2
// core schema for plain scalars, local tags kept as tagged values, core
// tags applied, and the limits of spec/text/limits.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "spec/text/yaml_value.hpp"
#include "util/result.hpp"

namespace kavora::spec {

// A place in the text, counted from 0 (the reader's own convention).
struct YamlMark {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

// A failure of the reader: its own message and, when it has one, the place.
struct YamlError {
  std::string message;
  std::optional<YamlMark> mark;
};

// Reads the text as one document. Empty text (no document) is null. Refused
// with a positioned error: a syntax error; nesting deeper than the limit;
// more values than the limit after alias expansion (checked before an alias
// is copied); an alias of an unknown anchor or of an anchor whose node is
// still open; a second document; a key written twice in one mapping; a
// global tag other than the core ones, or a core tag its value does not fit.
// A tag ends at a blank and, inside a flow collection, at `,`, `]` and `}`
// (`[!never]`, `{ a: !never}`); the places in errors are those of the text.
Result<YamlValue, YamlError> read_yaml(std::string_view text);

}  // namespace kavora::spec
