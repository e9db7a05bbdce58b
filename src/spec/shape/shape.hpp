#pragma once
// The document level: the shape test for a strategy value that is not read
// yet, the kind of a whole document, and StrategySpec, a parsed document of
// one of the five kinds, built afresh into a RunnableStrategy for every run.
// The single kind is a StrategyRef; each of the other kinds is held as a
// KindDocument, the interface their own readers implement.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market/overlay.hpp"
#include "market/symbol.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/params/params.hpp"
#include "spec/root/document_kind.hpp"
#include "spec/runnable/runnable.hpp"
#include "spec/single/reference.hpp"
#include "spec/text/yaml_value.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "wallet/costs.hpp"

namespace kavora::spec {

// What a strategy value reads as: a preset (or any tagged value), a pairs,
// basket or multi-asset document, or an inline single-asset document.
namespace shape {
enum class Shape : std::uint8_t { Preset, Pairs, Basket, Multi, Single };
Shape detect_shape(const YamlValue& value) noexcept;
}  // namespace shape

// The kind of a whole document for kind "auto", from its tree form.
DocumentKind detect_kind(const Json& tree) noexcept;
// The kind of a kind word, or "unknown strategy kind `{}`".
Result<DocumentKind> kind_from_word(std::string_view word);

// A parsed pairs, basket, multi-asset or portfolio document.
class KindDocument {
 public:
  virtual ~KindDocument() = default;
  virtual DocumentKind kind() const noexcept = 0;
  virtual std::unique_ptr<KindDocument> clone() const = 0;
  virtual std::string debug() const = 0;
  // The build (the initial equity already checked); only a portfolio uses the costs.
  virtual Result<std::unique_ptr<RunnableStrategy>> try_build(const market::SchemaPtr& schema,
                                                              std::optional<wallet::TradingCosts> costs,
                                                              double initial_equity) const = 0;
  // The roots whose symbols the document declares, in document order.
  virtual std::vector<const RootSpec*> roots() const = 0;
  // The symbols of its strict universes (its children's included), in any order.
  virtual std::vector<std::string> strict_universe() const { return {}; }
  // The document's metadata, none when it has none.
  virtual const std::optional<Json>& meta() const noexcept = 0;
};

class StrategySpec {
 public:
  explicit StrategySpec(StrategyRef single) : single_(std::move(single)) {}
  explicit StrategySpec(std::unique_ptr<KindDocument> other);
  StrategySpec(const StrategySpec& o);
  StrategySpec& operator=(const StrategySpec& o);
  StrategySpec(StrategySpec&&) noexcept = default;
  StrategySpec& operator=(StrategySpec&&) noexcept = default;
  ~StrategySpec() = default;

  DocumentKind kind() const noexcept { return single_ ? DocumentKind::Single : other_->kind(); }
  std::string_view kind_word() const noexcept { return spec::kind_word(kind()); }
  const StrategyRef* single() const noexcept { return single_ ? &*single_ : nullptr; }
  const KindDocument* other() const noexcept { return other_.get(); }

  // The built strategy, or the equity message or the kind's build message.
  Result<std::unique_ptr<RunnableStrategy>> try_build(const market::SchemaPtr& schema,
                                                      std::optional<wallet::TradingCosts> costs,
                                                      double initial_equity) const;
  // The symbols the roots name: sorted, without repeats.
  std::vector<std::string> declared_symbols() const;
  // The symbols the document trades: those its roots name and those of its
  // strict (`all_of`) universes, its children's included; sorted, each once.
  std::vector<std::string> traded_symbols() const;
  // The symbols a run over `bars` is about: a single or pairs document's
  // roots, else what the bars carry.
  std::vector<market::Symbol> universe(std::span<const snapshot::Snapshot> bars) const;
  // The positions a saved state implies (none without a state).
  Result<std::vector<wallet::Units>> positions_at_resume(const market::SchemaPtr& schema,
                                                         const std::optional<RunState>& state) const;
  // The document's metadata, as written.
  const std::optional<Json>& meta() const noexcept;

  std::string debug() const;

 private:
  std::optional<StrategyRef> single_;
  std::unique_ptr<KindDocument> other_;
};

// The symbols the bars' entries name, sorted, each once.
std::vector<market::Symbol> universe_from_snapshots(std::span<const snapshot::Snapshot> bars);

// The runnable wrapper of a built single-asset strategy.
std::unique_ptr<RunnableStrategy> runnable_single(strategies::SingleAssetStrategy strategy);

// A whole strategy document given as a YAML value where a strategy stands
// (a portfolio child's `strategy`, a trailing metric's embedded document),
// read by its shape: a preset or single-asset document as a StrategyRef, a
// pairs, basket or multi-asset document by that kind's JSON reader (so a
// portfolio document, taken for a multi-asset one, is refused for its
// `children`). In a check pass a hole standing for the whole document is
// recorded as demanding a table and read as an empty single-asset document.
Result<StrategySpec> read_strategy_value(YamlValue value);

// A document in tree form read as the kind named `kind` ("single", ...).
Result<StrategySpec> spec_from_value(const Json& tree, std::string_view kind);

// A document's text read for a caller that grants no file access: parsed
// under `label`, any !import refused, the kind decided ("auto" detects it),
// the default roots added, the placeholders substituted from `params`, then
// read as that kind.
Result<StrategySpec> load_strategy_text(std::string_view text, const params::ParamMap& params, std::string_view kind,
                                        std::string_view label);

}  // namespace kavora::spec
