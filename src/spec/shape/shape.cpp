/*
 * Decides which kind a strategy document is, reads it into a StrategySpec and builds that into
 * something runnable. Text enters at load_strategy_text, which settles the kind and passes the
 * finished tree to spec_from_value; a value embedded in another document enters at
 * read_strategy_value, which goes by shape instead. Both end in a StrategySpec holding either a
 * StrategyRef or a KindDocument, and its methods branch on which one is set. Building also
 * attaches the traded symbols, the same list that resuming compares with the saved state.
 */
#include "spec/shape/shape.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "spec/doc_kinds/documents.hpp"
#include "spec/load/imports.hpp"
#include "spec/load/reads.hpp"
#include "spec/text/input.hpp"
#include "spec/text/convert.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"
#include "strategies/single_asset.hpp"

namespace kavora::spec {

namespace {

bool mapping_has_key(const YamlMapping& m, std::string_view key) {
  // YAML keys need not be strings, so the type is tested before the text is read.
  return std::any_of(m.begin(), m.end(),
                     [&](const YamlEntry& e) { return e.key.is_string() && e.key.as_string() == key; });
}

// The symbols a root names, ascending.
reads::SymbolSet root_symbols(const RootSpec& root) {
  reads::SymbolSet out;
  reads::collect_field(root.tree, "symbol", true, out);
  return out;
}

std::vector<wallet::Units> single_owned(const strategies::DynSingleStrategy& s) {
  return s.inner().book().owned_positions();
}

}  // namespace

namespace shape {

// The first match wins: a mapping with both `selection` and `root` is a basket, while one with
// `left` but no `right` falls through to the later tests. There is no portfolio result, so a
// larger mapping with `children` and none of the tested keys comes out as multi.
Shape detect_shape(const YamlValue& value) noexcept {
  if (value.is_tagged()) return Shape::Preset;
  if (!value.is_mapping()) return Shape::Single;
  const YamlMapping& m = value.as_mapping();
  if (m.size() == 1 && m.front().key.is_string() && root::is_preset_name(m.front().key.as_string()))
    return Shape::Preset;
  if (mapping_has_key(m, "left") && mapping_has_key(m, "right")) return Shape::Pairs;
  if (mapping_has_key(m, "selection")) return Shape::Basket;
  if (mapping_has_key(m, "root")) return Shape::Single;
  return Shape::Multi;
}

}  // namespace shape

// Follows the order of detect_shape, with the portfolio test put ahead of the other key tests.
// `{}` has size 0, so it skips the preset test, whose begin() needs an entry, and ends as multi.
DocumentKind detect_kind(const Json& tree) noexcept {
  if (!tree.is_object()) return DocumentKind::Single;
  if (tree.size() == 1 && root::is_preset_name(tree.begin().key())) return DocumentKind::Single;
  if (tree.contains("children")) return DocumentKind::Portfolio;
  if (tree.contains("left") && tree.contains("right")) return DocumentKind::Pairs;
  if (tree.contains("selection")) return DocumentKind::Basket;
  if (tree.contains("root")) return DocumentKind::Single;
  return DocumentKind::Multi;
}

Result<DocumentKind> kind_from_word(std::string_view word) {
  for (auto k :
       {DocumentKind::Single, DocumentKind::Pairs, DocumentKind::Basket, DocumentKind::Multi, DocumentKind::Portfolio})
    if (kind_word(k) == word) return k;
  return fail(fmt::format("unknown strategy kind `{}`", word));
}

StrategySpec::StrategySpec(std::unique_ptr<KindDocument> other) : other_(std::move(other)) {
  // With this check, either single_ or other_ is set after construction, which lets the methods
  // dereference other_ whenever single_ is empty.
  if (!other_) stop("a strategy document needs a body");
}

StrategySpec::StrategySpec(const StrategySpec& o)
    : single_(o.single_), other_(o.other_ ? o.other_->clone() : nullptr) {}

StrategySpec& StrategySpec::operator=(const StrategySpec& o) {
  // The copy is made in full before it is moved in, so a clone that throws leaves this object as
  // it was.
  if (this != &o) *this = StrategySpec(o);
  return *this;
}

Result<std::unique_ptr<RunnableStrategy>> StrategySpec::try_build(const market::SchemaPtr& schema,
                                                                  std::optional<wallet::TradingCosts> costs,
                                                                  double initial_equity) const {
  KAVORA_TRY(check_initial_equity(initial_equity));
  Result<std::unique_ptr<RunnableStrategy>> built = [&]() -> Result<std::unique_ptr<RunnableStrategy>> {
    if (single_) {
      auto s = single_->try_build(schema, initial_equity);
      if (!s) return fail(std::move(s).error());
      return runnable_single(std::move(*s));
    }
    // Costs are dropped here for the other kinds, so their documents receive none whatever the
    // caller passed; the single branch above does not forward them either.
    if (other_->kind() != DocumentKind::Portfolio) costs.reset();
    return other_->try_build(schema, std::move(costs), initial_equity);
  }();
  if (built) (*built)->set_traded_symbols(traded_symbols());
  return built;
}

std::vector<std::string> StrategySpec::declared_symbols() const {
  std::vector<const RootSpec*> roots;
  if (single_) {
    roots.push_back(&single_->root());
  } else {
    roots = other_->roots();
  }
  // The set both sorts and merges: roots naming B, A and A give [A, B].
  std::set<std::string> all;
  for (const RootSpec* r : roots)
    for (auto& s : root_symbols(*r)) all.insert(s);
  return {all.begin(), all.end()};
}

std::vector<std::string> StrategySpec::traded_symbols() const {
  std::vector<std::string> declared = declared_symbols();
  // A single document has no strict universe to add, so its declared list, already sorted and
  // unique, is the answer.
  if (!other_) return declared;
  std::set<std::string> all(declared.begin(), declared.end());
  for (auto& s : other_->strict_universe()) all.insert(std::move(s));
  return {all.begin(), all.end()};
}

std::vector<market::Symbol> StrategySpec::universe(std::span<const snapshot::Snapshot> bars) const {
  const DocumentKind k = kind();
  if (k != DocumentKind::Single && k != DocumentKind::Pairs) return universe_from_snapshots(bars);
  std::vector<market::Symbol> out;
  for (const auto& s : declared_symbols()) out.push_back(market::symbol(s));
  return out;
}

Result<std::vector<wallet::Units>> StrategySpec::positions_at_resume(const market::SchemaPtr& schema,
                                                                     const std::optional<RunState>& state) const {
  if (!state) return std::vector<wallet::Units>{};
  KAVORA_TRY(check_resumable(*state, kind_word()));
  KAVORA_TRY(check_same_symbols(*state, traded_symbols()));
  // Saved state is restored into a built strategy, so one is built just to read its positions; 1.0
  // satisfies the equity check and no costs are given.
  auto built = try_build(schema, std::nullopt, 1.0);
  if (!built) return fail(std::move(built).error());
  if (auto r = (*built)->restore_state(state->strategy); !r) return fail("!resume > strategy > " + r.error());
  return (*built)->owned_positions();
}

const std::optional<Json>& StrategySpec::meta() const noexcept { return single_ ? single_->meta() : other_->meta(); }

std::string StrategySpec::debug() const { return single_ ? "Single(" + single_->debug() + ")" : other_->debug(); }

std::vector<market::Symbol> universe_from_snapshots(std::span<const snapshot::Snapshot> bars) {
  std::set<std::string_view> seen;
  std::vector<market::Symbol> out;
  // insert reports whether the name is new, so each symbol is kept at first sight, and an entry
  // without a symbol is skipped. The list is in order of appearance until the sort below.
  for (const auto& bar : bars)
    for (const auto& e : bar.entries())
      if (e.symbol && seen.insert(e.symbol->view()).second) out.push_back(*e.symbol);
  std::sort(out.begin(), out.end(),
            [](const market::Symbol& a, const market::Symbol& b) { return a.view() < b.view(); });
  return out;
}

std::unique_ptr<RunnableStrategy> runnable_single(strategies::SingleAssetStrategy strategy) {
  return std::make_unique<RunnableDocument<strategies::DynSingleStrategy>>(
      strategies::DynSingleStrategy(std::move(strategy)), kind_word(DocumentKind::Single), &single_owned);
}

Result<StrategySpec> read_strategy_value(YamlValue value) {
  if (undefined::CHECK_MODE && undefined::undefined_parts(value)) {
    undefined::observe(value, undefined::RequiredType::Table);
    undefined::note_stand_in();
    return StrategySpec(StrategyRef(SingleStrategySpec{}));
  }
  std::string_view kind;
  switch (shape::detect_shape(value)) {
    case shape::Shape::Preset:
    case shape::Shape::Single: {
      auto r = StrategyRef::try_from(std::move(value));
      if (!r) return fail(std::move(r).error());
      return StrategySpec(std::move(*r));
    }
    case shape::Shape::Pairs: kind = "pairs"; break;
    case shape::Shape::Basket: kind = "basket"; break;
    case shape::Shape::Multi: kind = "multi"; break;
  }
  // The many-symbol readers take JSON, so the value is converted first; `kind` has been set on
  // every path that gets here.
  auto tree = convert::yaml_to_json(std::move(value));
  if (!tree) return fail(tree.error().message());
  return spec_from_value(*tree, kind);
}

Result<StrategySpec> spec_from_value(const Json& tree, std::string_view kind) {
  auto k = kind_from_word(kind);
  if (!k) return fail(std::move(k).error());
  if (*k != DocumentKind::Single) {
    auto doc = read_many_symbol_document(tree, *k);
    if (!doc) return fail(std::move(doc).error());
    return StrategySpec(std::move(*doc));
  }
  // StrategyRef reads YAML, so a single document's tree has to be converted back.
  auto value = convert::json_to_yaml(tree);
  if (!value) return fail(std::move(value).error());
  auto ref = StrategyRef::try_from(std::move(*value));
  if (!ref) return fail(std::move(ref).error());
  return StrategySpec(std::move(*ref));
}

Result<StrategySpec> load_strategy_text(std::string_view text, const params::ParamMap& params, std::string_view kind,
                                        std::string_view label) {
  auto tree = input::parse_value_at(text, label);
  if (!tree) return fail(tree.error().render());
  // Refused before the kind is decided or anything is substituted, so a later step's error cannot
  // hide this one.
  if (auto refused = imports::refuse(*tree)) return fail(refused->render());
  DocumentKind k = DocumentKind::Single;
  if (kind == "auto") {
    k = detect_kind(*tree);
  } else {
    auto named = kind_from_word(kind);
    if (!named) return fail(std::move(named).error());
    k = *named;
  }
  // The kind must be settled first because apply_default takes it; substitution comes after, so
  // that it works on the completed tree.
  auto substituted = params::substitute(root::apply_default(std::move(*tree), k), params);
  if (!substituted) return fail(substituted.error().render());
  auto doc = spec_from_value(*substituted, kind_word(k));
  // Only the many-symbol kinds get the prefix, as in `parsing pairs strategy: ...`; a single
  // document's message goes out unchanged.
  if (!doc && k != DocumentKind::Single) return fail(fmt::format("parsing {} strategy: {}", kind_word(k), doc.error()));
  return doc;
}

}  // namespace kavora::spec
