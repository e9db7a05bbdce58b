#pragma once
// Text to tree form: the one road from a document's text to the value every
// later stage of the spec language reads.
#include <string_view>

#include "spec/error.hpp"
#include "spec/text/yaml_reader.hpp"
#include "util/json.hpp"

namespace kavora::spec::input {

// The text read as one YAML document, then converted to the tree form. A
// reader failure is yaml_parse_error's message; a conversion failure is
// the context "normalising YAML tags in {label}" over the conversion error.
Result<Json, Error> parse_value_at(std::string_view text, std::string_view label);

// The text read as one YAML value, tags kept (no conversion); a reader
// failure is yaml_parse_error's message.
Result<YamlValue, Error> parse_yaml_at(std::string_view text, std::string_view label);

// "{label}:{line}:{column}: {message}" with the place counted from 1, or
// "{label}: {message}" for an error without a place.
Error yaml_parse_error(YamlError e, std::string_view label);

}  // namespace kavora::spec::input
