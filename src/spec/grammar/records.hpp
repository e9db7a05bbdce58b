#pragma once
// The records of the grammar descriptor: one GrammarTag per tag the language
// accepts, with every form it can be written in, the keys of its map forms,
// their defaults and their prose. Plain owned values; every builder hands out
// a fresh list.
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace kavora::spec::grammar {

// What omitting a key gives: a literal JSON value, or the YAML fragment of a
// bare tag ("!close") an omitted expression key falls back to.
struct GrammarDefault {
  enum class Kind : unsigned char { Literal, Expr };
  Kind kind = Kind::Literal;
  Json literal;
  std::string expr;

  static GrammarDefault of_literal(Json value) { return {Kind::Literal, std::move(value), {}}; }
  static GrammarDefault of_expr(std::string fragment) { return {Kind::Expr, Json(), std::move(fragment)}; }
  friend bool operator==(const GrammarDefault&, const GrammarDefault&) = default;
};

struct GrammarField {
  std::string name;
  std::string type;
  bool required = false;
  std::optional<GrammarDefault> default_value;
  std::optional<std::vector<std::string>> node_output;
  std::optional<std::string> doc;
  friend bool operator==(const GrammarField&, const GrammarField&) = default;
};

struct GrammarForm {
  std::string shape;  // "unit", "newtype", "seq" or "map"
  std::vector<GrammarField> fields;
  std::optional<std::string> payload;
  std::optional<std::vector<std::string>> payload_output;
  std::optional<std::string> scope;
  std::optional<std::string> doc;
  friend bool operator==(const GrammarForm&, const GrammarForm&) = default;
};

struct GrammarTag {
  std::string name;
  std::string group;
  std::string kind;
  std::vector<GrammarForm> forms;  // canonical first
  std::string output;
  std::vector<std::string> projections;
  std::string category;
  std::optional<std::string> doc;
  std::string since;
  bool host_affecting = false;
  friend bool operator==(const GrammarTag&, const GrammarTag&) = default;
};

}  // namespace kavora::spec::grammar
