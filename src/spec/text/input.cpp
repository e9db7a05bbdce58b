/*
 * Reads text as YAML and converts it to the tree form, with the caller's label in the messages of
 * both stages.
 */
#include "spec/text/input.hpp"

#include <fmt/format.h>

#include "spec/text/convert.hpp"

namespace kavora::spec::input {

Error yaml_parse_error(YamlError e, std::string_view label) {
  if (e.mark) return Error(fmt::format("{}:{}:{}: {}", label, e.mark->line + 1, e.mark->column + 1, e.message));
  return Error(fmt::format("{}: {}", label, e.message));
}

Result<YamlValue, Error> parse_yaml_at(std::string_view text, std::string_view label) {
  auto v = read_yaml(text);
  if (!v) return Err<Error>{yaml_parse_error(std::move(v).error(), label)};
  return std::move(*v);
}

Result<Json, Error> parse_value_at(std::string_view text, std::string_view label) {
  auto v = parse_yaml_at(text, label);
  if (!v) return Err<Error>{std::move(v).error()};
  auto tree = convert::yaml_to_json(std::move(*v));
  // Conversion errors have no place in the text, so the label in the context is what names the
  // source.
  if (!tree)
    return Err<Error>{Error::context(fmt::format("normalising YAML tags in {}", label), std::move(tree).error())};
  return std::move(*tree);
}

}  // namespace kavora::spec::input
