#pragma once
// The hole-tolerant reader of the check pass. Where a typed value is wanted
// and a hole marker stands, the reader records what the position demands of
// the placeholder (observe) and hands back a neutral value: "" for a text,
// 0.0 for a number, "__kavora_hole__" for an asset name, an empty list, a
// struct read from no pairs, a placeholder node. Where no hole stands, a
// value is read as the plain readers read it, with their messages.
//
// The expression tags' bodies are read by the one table-driven struct walk
// of the tag reader with read_field_checked as its value policy; the
// document kinds use the struct rule and the pending-value readers for their
// own parts (sides, universes).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spec/expr/node.hpp"
#include "spec/text/yaml_value.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"
#include "spec/undefined/walkers.hpp"
#include "util/result.hpp"

namespace kavora::spec::undefined {

// The symbol name a hole reads as.
inline constexpr std::string_view kHoleSymbol = "__kavora_hole__";
// The cadence a hole standing as a pick's `freq` reads as.
inline constexpr std::string_view kHoleFreq = "1d";

// A value read as an enum: the variant name (a tag's text without its "!",
// or a mapping's one key) and the body, if any.
struct UndefinedEnum {
  std::string name;
  std::optional<YamlValue> body;
};

// An untagged string is a variant without body; an untagged one-entry
// mapping the variant of its key ("enum variant key must be a string") over
// its value; a tagged value the variant of its tag over the inner value;
// anything else is refused as no tagged value. No hole test: a hole marker
// is a variant named by its sentinel key, which the enum's reader refuses.
Result<UndefinedEnum> enum_read(YamlValue v);

class UndefinedDeserializer {
 public:
  explicit UndefinedDeserializer(YamlValue v) noexcept : v_(std::move(v)) {}

  // Each read consumes the value.
  Result<std::string> text() &&;   // a hole: string, ""
  Result<double> number() &&;      // a hole: number, 0.0
  Result<SymbolName> symbol() &&;  // a hole: symbol, "__kavora_hole__"
  // Through the node parser (a hole becomes a placeholder node) and the
  // type rules of the node's children.
  Result<NodeSpec> node() &&;
  // An untagged null is none; anything else as node / RealNode::try_from.
  Result<std::optional<NodeSpec>> opt_node() &&;
  Result<std::optional<RealNode>> opt_real_node() &&;
  // Lists: a hole is observed as list and reads empty; an untagged sequence
  // is walked element by element with hole tolerance; anything else goes to
  // the plain list reader.
  Result<std::vector<NodeSpec>> node_list() &&;
  Result<std::vector<SymbolName>> symbol_list() &&;
  Result<std::vector<MatchCase>> case_list() &&;
  // One `!match` case by the struct rule.
  Result<MatchCase> match_case() &&;

  // The struct rule: a hole is observed as table and `checked` runs over no
  // pairs; an untagged mapping is walked by `checked`; anything else goes to
  // `plain` (which strips the tags, reads a null as an empty mapping and
  // refuses other values with its own "struct X" text).
  template <class T, class Checked, class Plain>
  Result<T> read_struct(Checked&& checked, Plain&& plain) && {
    if (undefined_parts(v_)) {
      observe(v_, RequiredType::Table);
      return checked(UndefinedMap());
    }
    if (v_.is_mapping()) return checked(UndefinedMap(std::move(v_.as_mapping())));
    return plain(std::move(v_));
  }
  // The same, an untagged null giving none.
  template <class T, class Checked, class Plain>
  Result<std::optional<T>> read_opt_struct(Checked&& checked, Plain&& plain) && {
    if (v_.is_null()) return std::optional<T>();
    auto r = std::move(*this).template read_struct<T>(std::forward<Checked>(checked), std::forward<Plain>(plain));
    if (!r) return fail(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }

 private:
  YamlValue v_;
};

// The value policy of the struct walk in check mode: one field value of
// `kind`, a hole read as its kind's neutral value (a count as 1, a pick's
// `freq` as "1d") after its demand is recorded.
Result<FieldValue> read_field_checked(expr::FieldKind kind, YamlValue v);

// The body of a variant holding a list of asset names (a basket universe's
// `all_of` / `any_of`): absent is null, then as symbol_list.
Result<std::vector<SymbolName>> symbol_list_body(std::optional<YamlValue> body);

}  // namespace kavora::spec::undefined
