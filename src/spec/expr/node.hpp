#pragma once
// The parsed form of one expression: a tree of owned nodes. A node is its
// tag and its fields in the tag table's declared order (a newtype tag has its
// body as the one field; a unit tag has none). Every field holds a value of
// its kind, or nothing when it is an optional field left absent. Nodes own
// their children, lists, strings and embedded strategies; copying a node
// copies all of them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "market/symbol.hpp"
#include "spec/box.hpp"
#include "spec/expr/strategy_ref.hpp"
#include "spec/expr/tag_table.hpp"
#include "spec/text/yaml_value.hpp"
#include "util/result.hpp"

namespace kavora::runtime {
class AnyChain;
}  // namespace kavora::runtime

namespace kavora::spec {

class NodeSpec;
struct BuildContext;
namespace grammar {
struct GrammarTag;
}

// An asset name as written; it becomes a Symbol when a chain is built.
struct SymbolName {
  std::string name;
  friend bool operator==(const SymbolName&, const SymbolName&) = default;
};

// A bar-cadence token as written in !pick ("1h"); validated when built.
struct FreqToken {
  std::string token;
  friend bool operator==(const FreqToken&, const FreqToken&) = default;
};

// The literal body of !value and the pattern of a match case.
class ValueLit {
 public:
  struct Hole {  // an unbound placeholder met during a check
    std::string name;
    friend bool operator==(const Hole&, const Hole&) = default;
  };
  enum class Kind : std::uint8_t { Real, Bool, Str, List, Hole };

  static ValueLit real(double x) { return ValueLit(V(std::in_place_index<0>, x)); }
  static ValueLit boolean(bool b) { return ValueLit(V(std::in_place_index<1>, b)); }
  static ValueLit str(std::string s) { return ValueLit(V(std::in_place_index<2>, std::move(s))); }
  static ValueLit list(std::vector<double> xs) { return ValueLit(V(std::in_place_index<3>, std::move(xs))); }
  static ValueLit hole(std::string name) { return ValueLit(V(std::in_place_index<4>, Hole{std::move(name)})); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  double as_real() const { return std::get<0>(v_); }
  bool as_bool() const { return std::get<1>(v_); }
  const std::string& as_str() const { return std::get<2>(v_); }
  const std::vector<double>& as_list() const { return std::get<3>(v_); }
  const std::string& hole_name() const { return std::get<4>(v_).name; }

  // Real(5.0), Bool(true), Str("x"), List([1.0, 2.0]), Hole("P").
  std::string debug() const;

  // The body of !value or the `when` of a match case: a hole marker (observed
  // as an expression) is a Hole, a number Real, a boolean Bool, a string Str,
  // a sequence of numbers List; anything else is refused.
  static Result<ValueLit> try_from(YamlValue v);

 private:
  using V = std::variant<double, bool, std::string, std::vector<double>, Hole>;
  explicit ValueLit(V v) : v_(std::move(v)) {}
  V v_;
};

// One case of !match.
struct MatchCase {
  ValueLit when;
  Box<NodeSpec> value;
  std::string debug() const;  // MatchCase { when: ..., value: ... }
};

// The value of one field. The alternatives follow FieldKind: absent, child
// (also an optional child present), child list, cases, count, number (also an
// optional number present), text (also optional text), symbol name,
// frequency token, literal, strategy.
using FieldValue = std::variant<std::monostate, Box<NodeSpec>, std::vector<NodeSpec>, std::vector<MatchCase>,
                                std::uint64_t, double, std::string, SymbolName, FreqToken, ValueLit, AnyStrategyRef>;

class NodeSpec {
 public:
  // A node of `tag` with every field absent, for a reader to fill.
  explicit NodeSpec(expr::Tag tag);
  // A node of `tag` whose defaulted fields hold their defaults (counts,
  // numbers, fresh leaf nodes) and whose other fields are absent.
  static NodeSpec with_defaults(expr::Tag tag);
  // A node of a newtype tag holding `body`.
  static NodeSpec newtype(expr::Tag tag, FieldValue body);
  // The edge detectors around one child.
  static NodeSpec Changed(NodeSpec child);
  static NodeSpec BecameTrue(NodeSpec child);
  static NodeSpec BecameFalse(NodeSpec child);

  // The node catalogue: one grammar record per tag, in table order, built
  // afresh on every call (spec/grammar/node_catalogue.cpp).
  static std::vector<grammar::GrammarTag> grammar_tags();

  // Reads one expression in any of the document's shapes (a bare number or
  // word, the tree form's one-key mapping, a tagged value, a hole marker).
  // The node's children are type-checked as they are read; the node itself
  // is not. Every failure is a message.
  static Result<NodeSpec> parse_unchecked(YamlValue v);
  // parse_unchecked, then the type rules on the node's own children.
  static Result<NodeSpec> try_from(YamlValue v);

  expr::Tag tag() const noexcept { return tag_; }
  const expr::TagRow& row() const noexcept { return expr::row(tag_); }
  std::string_view variant() const noexcept { return row().variant; }

  std::size_t field_count() const noexcept { return fields_.size(); }
  // The field's place in the declaration order; stops for an unknown name.
  std::size_t field_index(std::string_view name) const;
  const FieldValue& field(std::size_t i) const;
  const FieldValue& field(std::string_view name) const { return field(field_index(name)); }
  // Stores a field; the value must fit the field's kind (absent only for an
  // optional field) and a count must not be zero.
  void set(std::size_t i, FieldValue v);
  void set(std::string_view name, FieldValue v) { set(field_index(name), std::move(v)); }
  bool has(std::size_t i) const { return !std::holds_alternative<std::monostate>(field(i)); }

  // Typed reads; each stops when the field holds another kind.
  const NodeSpec* child(std::size_t i) const;  // nullptr when absent
  const std::vector<NodeSpec>& child_list(std::size_t i) const;
  const std::vector<MatchCase>& cases(std::size_t i) const;
  std::uint64_t count(std::size_t i) const;
  std::optional<double> number(std::size_t i) const;
  const std::string* text(std::size_t i) const;  // nullptr when absent
  const ValueLit& literal(std::size_t i) const;

  // The debug rendering: the variant name, then the fields by name in
  // declaration order in record form ("Sma { period: 3, source: Close {
  // source: None } }"); a newtype as its name with the body in parentheses;
  // a unit tag as its bare name. Absent optionals render as None.
  std::string debug() const;

  // Building (spec/builder/build.hpp): the node as a runnable chain over
  // snapshots. try_build puts the node's own tag before a failure;
  // try_build_inner leaves that to the caller; build stops on a failure
  // (for expressions a probe build has already accepted).
  Result<runtime::AnyChain> try_build(const BuildContext& ctx) const;
  Result<runtime::AnyChain> try_build_inner(const BuildContext& ctx) const;
  runtime::AnyChain build(const BuildContext& ctx) const;

 private:
  expr::Tag tag_;
  std::vector<FieldValue> fields_;
};

// The reader-side twin of NodeSpec: the same type.
using NodeSpecRaw = NodeSpec;

// Nodes whose static output type the reader checked (Real, respectively
// Bool, or one not known before build).
struct RealNode {
  NodeSpec node;
  // NodeSpec::try_from, then a Real output demanded.
  static Result<RealNode> try_from(YamlValue v);
};
struct BoolNode {
  NodeSpec node;
  // NodeSpec::try_from, then a Bool output demanded.
  static Result<BoolNode> try_from(YamlValue v);
};

// The default value of a field (count, number, fresh leaf node), or absent.
FieldValue default_value(const expr::FieldRow& f);

// The symbols of a list of names, in order, without de-duplication.
std::vector<market::Symbol> to_symbols(std::span<const SymbolName> names);

}  // namespace kavora::spec
