/*
 * Makes and reads roots, each held as a tree and as the expression node that belongs to it; the
 * two must describe the same thing. Before parameters are substituted, apply_default or
 * apply_check_default inserts placeholder picks into a document tree. Later from_json or read runs
 * desugar, parses the result, looks at its output type and stores both halves. The builders sole,
 * for_series and for_stream skip the parse and make the halves side by side, while sole_symbol and
 * as_pick answer from the tree alone.
 */
#include "spec/root/root.hpp"

#include <fmt/format.h>

#include "runtime/payload_type.hpp"
#include "spec/expr/typecheck.hpp"
#include "spec/load/reads.hpp"
#include "spec/expr/parse.hpp"
#include "spec/expr/typecheck.hpp"
#include "spec/params/params.hpp"
#include "spec/text/convert.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec {

namespace {

// These arrays need static storage because RootKey::of hands out spans over them.
constexpr RootKey kSingleKeys[] = {RootKey::kRoot};
constexpr RootKey kPairsKeys[] = {RootKey::kLeft, RootKey::kRight};

constexpr std::string_view kPresetNames[] = {"donchian_breakout", "keltner_breakout", "buy_and_hold", "ma_crossover",
                                             "rsi_reversal"};

// A `!param` with a null default and a declared type.
Json typed_placeholder(std::string_view key, std::string_view type) {
  Json body = Json::object();
  // The null is written out as an entry of its own, which is what with_default_roots erases when a
  // symbol has to stay open.
  body["default"] = nullptr;
  body["key"] = key;
  body["type"] = type;
  Json p = Json::object();
  p["param"] = std::move(body);
  return p;
}

// !pick of a symbol (and a cadence) as the tree form writes it.
Json pick_tree(std::optional<std::string_view> symbol, std::optional<std::string_view> cadence,
               const char* cadence_key = "freq") {
  // An absent part is left out instead of being written as null, which is also the form desugar
  // leaves behind; with neither part the result is {pick: {}}.
  Json body = Json::object();
  if (symbol) body["symbol"] = *symbol;
  if (cadence) body[cadence_key] = *cadence;
  Json t = Json::object();
  t["pick"] = std::move(body);
  return t;
}

// The node counterpart of pick_tree. The same arguments must set the same fields in both, since
// RootSpec stores the two results together without comparing them.
NodeSpec pick_node(std::optional<std::string_view> symbol, std::optional<std::string_view> cadence,
                   const char* cadence_key = "freq") {
  NodeSpec n(expr::Tag::Pick);
  if (symbol) n.set("symbol", SymbolName{std::string(*symbol)});
  // The stream field takes plain text, while any other cadence key takes a FreqToken, so the key
  // decides which type of value is set.
  if (cadence && std::string_view(cadence_key) == "stream") {
    n.set("stream", FieldValue(std::in_place_type<std::string>, std::string(*cadence)));
  } else if (cadence) {
    n.set(cadence_key, FreqToken{std::string(*cadence)});
  }
  return n;
}

// The pointer borrows from the mapping and is good only while that entry lives. Null means either
// an absent key or a value that is not text; as_pick tells the two apart by asking contains first.
const std::string* text_entry(const Json& mapping, std::string_view key) {
  auto it = mapping.find(key);
  if (it == mapping.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// `open_symbol`: the symbol placeholder without its null default, so that
// the check pass keeps it as a hole.
Json with_default_roots(Json tree, std::span<const RootKey> keys, bool open_symbol = false) {
  for (const RootKey& k : keys) {
    const std::string key(k.key);
    // Presence alone counts, so a root key written with a null value is kept and gets no default.
    if (tree.contains(key)) continue;
    Json root = k.default_tree();
    // This path follows the nesting that default_tree builds, so the two have to change together.
    if (open_symbol) root["pick"]["symbol"]["param"].erase("default");
    tree[key] = std::move(root);
  }
  return tree;
}

}  // namespace

std::span<const RootKey> RootKey::of(DocumentKind kind) noexcept {
  switch (kind) {
    case DocumentKind::Single: return kSingleKeys;
    case DocumentKind::Pairs: return kPairsKeys;
    default: return {};
  }
}

Json RootKey::default_tree() const {
  Json body = Json::object();
  // The frequency key is the same for each root while the symbol key comes from param, so the two
  // legs of a pairs document share FREQ but ask for LEFT and RIGHT separately.
  body["freq"] = typed_placeholder("FREQ", "frequency");
  body["symbol"] = typed_placeholder(param, "symbol");
  Json t = Json::object();
  t["pick"] = std::move(body);
  return t;
}

// The pick nodes are made directly: a pick of texts reads and checks without
// fail, so the reader's round trip would add nothing but time.
RootSpec RootSpec::sole() {
  return RootSpec(pick_tree(std::nullopt, std::nullopt), pick_node(std::nullopt, std::nullopt));
}

RootSpec RootSpec::for_series(std::string_view symbol, std::optional<std::string_view> cadence) {
  return RootSpec(pick_tree(symbol, cadence), pick_node(symbol, cadence));
}

RootSpec RootSpec::for_stream(std::string_view symbol, std::string_view stream) {
  return RootSpec(pick_tree(symbol, stream, "stream"), pick_node(symbol, stream, "stream"));
}

Result<RootSpec> RootSpec::deserialize(YamlValue value) {
  auto tree = convert::yaml_to_json(std::move(value));
  if (!tree) return fail(tree.error().render());
  return from_json(std::move(*tree));
}

Result<RootSpec> RootSpec::from_json(Json tree) {
  // Rewriting comes first so that the stored tree and the parsed node both reflect the long form.
  // The tree is not moved into the conversion below, because the hole test and the result still
  // need it.
  tree = root::desugar(std::move(tree));
  auto as_yaml = convert::json_to_yaml(tree);
  if (!as_yaml) return fail(std::move(as_yaml).error());
  auto node = NodeSpec::parse_unchecked(std::move(*as_yaml));
  if (!node) return fail(std::move(node).error());
  KAVORA_TRY(typecheck::check_immediate(*node));
  // A hole anywhere in the tree skips the output type test. A symbol is demanded only when the
  // hole is the entire root, since a hole deeper down may stand for some other part, such as a
  // frequency.
  if (undefined::contains_hole(tree)) {
    if (undefined::is_hole(tree)) undefined::observe_json(tree, undefined::RequiredType::Symbol);
  } else if (const auto type = typecheck::output_type(*node); type && *type != runtime::PayloadType::Atom) {
    return fail(fmt::format(
        "`root:` must name a series, but this expression yields {} — a root is the bar every `source:`-omitted leaf "
        "reads",
        runtime::payload_type_name(*type)));
  }
  return RootSpec(std::move(tree), std::move(*node));
}

Result<std::string, std::string> RootSpec::sole_symbol(const RootKey& key, std::string_view document) const {
  reads::SymbolSet symbols;
  reads::collect_field(tree, "symbol", true, symbols);
  if (symbols.size() == 1) return *symbols.begin();
  // The advice is built from the key: kRoot suggests `root: BTCUSDT` or the SYMBOL parameter and
  // adds the hint about a single-series input, while kLeft suggests `left: BTCUSDT` or LEFT and
  // stops there.
  if (symbols.empty()) {
    std::string m = fmt::format(
        "`{}:` names no symbol, so there is nothing to trade or to slice the input by — write one (`{}: BTCUSDT`), or "
        "pass `params={{\"{}\": …}}`",
        key.key, key.key, key.param);
    if (key.fills_from_input) m += ", or run against a single-series input, whose sole symbol the CLI fills in";
    return fail(std::move(m));
  }
  std::string listed;
  for (const auto& s : symbols) {
    if (!listed.empty()) listed += ", ";
    listed += fmt::format("`{}`", s);
  }
  return fail(fmt::format("`{}:` names {} symbols ({}); a {} document trades one there", key.key, symbols.size(),
                          listed, document));
}

std::optional<PickParts> RootSpec::as_pick() const {
  if (!tree.is_object()) return std::nullopt;
  auto pick = tree.find("pick");
  if (pick == tree.end() || !pick->is_object()) return std::nullopt;
  // A further key means that the pick carries something PickParts cannot express, so the answer is
  // none instead of a partial one.
  for (auto it = pick->begin(); it != pick->end(); ++it)
    if (it.key() != "freq" && it.key() != "stream" && it.key() != "symbol") return std::nullopt;
  const bool has_freq = pick->contains("freq"), has_stream = pick->contains("stream");
  if (has_freq && has_stream) return std::nullopt;
  PickParts parts;
  if (has_freq || has_stream) {
    const std::string* c = text_entry(*pick, has_freq ? "freq" : "stream");
    // A cadence that is present but not text, such as a placeholder object, refuses the entire
    // pick; skipping it would make the root look as if it had no cadence. The symbol below is
    // treated alike.
    if (!c) return std::nullopt;
    parts.cadence = *c;
  }
  if (pick->contains("symbol")) {
    const std::string* s = text_entry(*pick, "symbol");
    if (!s) return std::nullopt;
    parts.symbol = *s;
  }
  // An empty pick, as sole makes it, arrives here with both parts unset, which differs from the
  // nullopt given for a root that is no plain pick. The views inside die with the tree.
  return parts;
}

std::string RootSpec::debug() const {
  return fmt::format("RootSpec {{ tree: {}, node: {} }}", json::compact(tree), node->debug());
}

namespace root {

bool is_preset_name(std::string_view name) noexcept {
  for (std::string_view p : kPresetNames)
    if (p == name) return true;
  return false;
}

Json desugar(Json tree) {
  if (tree.is_string()) return pick_tree(tree.get_ref<const std::string&>(), std::nullopt);
  if (Json* body = params::tag_body(tree, "pick"); body && body->is_object()) {
    // Erasing returns the iterator after the removed entry, so the loop steps forward only when
    // nothing was erased: {symbol: null, freq: 1h} becomes {freq: 1h}.
    for (auto it = body->begin(); it != body->end();) {
      if (it->is_null())
        it = body->erase(it);
      else
        ++it;
    }
  }
  return tree;
}

// Takes the same path as from_json, with node_from_json in place of the YAML conversion and the
// separate check. The refusal text stands in both functions, so a change of wording has to be made
// twice.
Result<RootSpec, std::string> read(Json value) {
  Json tree = desugar(std::move(value));
  auto node = expr::node_from_json(tree);
  if (!node) return fail(std::move(node).error());
  if (undefined::contains_hole(tree)) {
    if (undefined::is_hole(tree)) undefined::observe_json(tree, undefined::RequiredType::Symbol);
  } else if (auto t = typecheck::output_type(*node); t && *t != runtime::PayloadType::Atom) {
    return fail(fmt::format(
        "`root:` must name a series, but this expression yields {} — a root is the bar every `source:`-omitted leaf "
        "reads",
        runtime::payload_type_name(*t)));
  }
  return RootSpec(std::move(tree), std::move(*node));
}

Result<RootSpec, std::string> read_yaml(YamlValue value) {
  auto tree = convert::yaml_to_json(std::move(value));
  if (!tree) return fail(tree.error().render());
  return read(std::move(*tree));
}

Json apply_default(Json tree, DocumentKind kind) {
  if (!tree.is_object()) return tree;
  // A document that is itself a placeholder has no keys to give roots to.
  if (tree.size() == 1 && (tree.begin().key() == "param" || tree.begin().key() == "undefined")) return tree;
  switch (kind) {
    case DocumentKind::Single: {
      // A preset document keeps its root inside the preset's body: {buy_and_hold: {}} becomes
      // {buy_and_hold: {root: ...}}. The body is moved through a second call and assigned back,
      // and a body that is not an object returns unchanged.
      if (tree.size() == 1 && is_preset_name(tree.begin().key())) {
        Json& body = tree.begin().value();
        body = apply_default(std::move(body), DocumentKind::Single);
        return tree;
      }
      return with_default_roots(std::move(tree), RootKey::of(kind));
    }
    case DocumentKind::Pairs: return with_default_roots(std::move(tree), RootKey::of(kind));
    default: return tree;
  }
}

Json apply_check_default(Json tree, DocumentKind kind) {
  if (kind != DocumentKind::Pairs || !tree.is_object()) return apply_default(std::move(tree), kind);
  // The pairs path does not pass through apply_default, so its placeholder test is repeated here;
  // without it a document that is one placeholder would gain left and right keys.
  if (tree.size() == 1 && (tree.begin().key() == "param" || tree.begin().key() == "undefined")) return tree;
  return with_default_roots(std::move(tree), RootKey::of(kind), true);
}

}  // namespace root

}  // namespace kavora::spec
