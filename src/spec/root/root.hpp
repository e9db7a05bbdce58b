#pragma once
// The root of a document: the one series a single-asset document, a preset
// body or a pairs leg trades, which every leaf written without `source:`
// reads. Here are the parsed root, the root keys of the document kinds, the
// default root a document without `root:` receives before its parameters
// are substituted, the shorthand a root may be written in, and what the
// builders ask of a root (its one symbol, whether it is a plain pick).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "spec/box.hpp"
#include "spec/expr/node.hpp"
#include "spec/root/document_kind.hpp"
#include "spec/text/yaml_value.hpp"
#include "util/json.hpp"

namespace kavora::spec {

// One root key of a document kind: the key that holds the root, the
// placeholder that stands for its symbol in the default root, and whether a
// single-series input can fill a missing symbol (only the no-symbol message
// uses it).
struct RootKey {
  std::string_view key;
  std::string_view param;
  bool fills_from_input = false;

  static const RootKey kRoot;   // root / SYMBOL: single-asset documents and preset bodies
  static const RootKey kLeft;   // left / LEFT: the first leg of a pairs document
  static const RootKey kRight;  // right / RIGHT: the second leg

  // The root keys of a document kind (none for basket, multi, portfolio).
  static std::span<const RootKey> of(DocumentKind kind) noexcept;

  // The default root: a !pick whose `symbol` is the `param` placeholder and
  // whose `freq` is the FREQ placeholder, both with a null default, typed
  // symbol and frequency.
  Json default_tree() const;
};

inline constexpr RootKey RootKey::kRoot{"root", "SYMBOL", true};
inline constexpr RootKey RootKey::kLeft{"left", "LEFT", false};
inline constexpr RootKey RootKey::kRight{"right", "RIGHT", false};

// What `as_pick` answers for a plain pick: its symbol and its cadence (the
// `freq` or the `stream`), borrowed from the root's tree.
struct PickParts {
  std::optional<std::string_view> symbol;
  std::optional<std::string_view> cadence;
};

class RootSpec {
 public:
  // The root in tree form after the shorthand rewriting, and its expression.
  Json tree;
  Box<NodeSpec> node;

  RootSpec(Json t, NodeSpec n) : tree(std::move(t)), node(std::move(n)) {}

  // Reads a document's root value (a YAML value; tags become the tree form's
  // one-key objects): the shorthand rewritten, the expression read and
  // checked, and, unless it holds a hole, an output type known to be other
  // than Atom refused. A root that is itself a hole is recorded as demanding
  // a symbol. The same steps serve the plain and the check-mode readers.
  static Result<RootSpec> deserialize(YamlValue value);
  // The same over a tree-form value.
  static Result<RootSpec> from_json(Json tree);

  // The root that reads the input's only series: !pick with an empty body.
  static RootSpec sole();
  // The root that picks `symbol` (at `cadence`, as `freq`, when given).
  static RootSpec for_series(std::string_view symbol, std::optional<std::string_view> cadence = std::nullopt);
  // The root that picks `symbol` on the stream `stream` (any stream token,
  // a volume or dollar bar stream included).
  static RootSpec for_stream(std::string_view symbol, std::string_view stream);

  // The one symbol the root's picks name, or the message for none
  // ("`root:` names no symbol, ...") or several ("`root:` names 2 symbols
  // (`BTCUSDT`, `ETHUSDT`); a single-asset document trades one there").
  // `document` is the document word of the message: "single-asset",
  // "pairs", "preset" or "embedded".
  Result<std::string, std::string> sole_symbol(const RootKey& key, std::string_view document) const;

  // The symbol and cadence of a root that is a plain pick (only `symbol`,
  // `freq` or `stream`, all texts, not both cadences); none otherwise.
  std::optional<PickParts> as_pick() const;

  // RootSpec { tree: ..., node: ... }
  std::string debug() const;
};

namespace root {

// The shorthand rewriting: a bare text S is the pick of symbol S; the null
// entries of a root that is a pick are dropped (an unbound FREQ thus reads as
// a pick without `freq`); anything else is returned as it is.
Json desugar(Json tree);

// The document tree with default roots added where a root key is missing:
// `root` of a single document (inside the body of a one-key preset document),
// `left` and `right` of a pairs document. An existing root is never replaced.
Json apply_default(Json tree, DocumentKind kind);
// The default roots the check pass gives: those of apply_default, except
// that a pairs leg's symbol placeholder has no default there, so a leg left
// out is a hole demanding a symbol (LEFT, RIGHT) rather than the sole series.
Json apply_check_default(Json tree, DocumentKind kind);

// Reads a root from a document value: the shorthand rewritten, the result
// read as an expression and type-checked; a root free of holes must yield a
// series ("`root:` must name a series, but this expression yields Real —
// ..."); a root that is itself a hole is recorded as demanding a symbol.
Result<RootSpec, std::string> read(Json value);
// The same from a YAML value (its tags become the tree form first).
Result<RootSpec, std::string> read_yaml(YamlValue value);

// Whether `name` is one of the preset document names.
bool is_preset_name(std::string_view name) noexcept;

}  // namespace root

}  // namespace kavora::spec
