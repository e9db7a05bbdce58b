#pragma once
// Overlay columns computed from expressions: a declaration maps column names
// to expressions; each is built into a dynamically typed chain, registered on
// a new schema after the input's columns, and run bar by bar over a series of
// atoms or a stream of snapshots, giving augmented atoms whose rows hold the
// old values followed by the computed ones.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "market/atom.hpp"
#include "market/overlay.hpp"
#include "runtime/payload.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/builder/context.hpp"
#include "spec/expr/node.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec {

// One declared column.
struct OverlayColumn {
  std::string name;
  std::string label;  // where it was declared, for messages ("(overlays)")
  NodeSpec expression;

  // build_overlay of the expression, a failure labelled
  // "overlay \"name\" in label: message".
  Result<std::unique_ptr<runtime::PayloadIndicator>> build(const market::SchemaPtr& schema,
                                                           const BlessedSeries& series) const;
};

// One built column ready to run.
struct PreparedColumn {
  std::string name;
  std::unique_ptr<runtime::PayloadIndicator> chain;
  market::OverlayType type;

  // The same column with a clone of the chain (state included).
  PreparedColumn clone() const { return PreparedColumn{name, chain->dyn_clone(), type}; }
};

using NamedChain = std::pair<std::string, std::unique_ptr<runtime::PayloadIndicator>>;

struct PreparedSet {
  market::SchemaPtr schema;  // the input columns, then the new ones
  std::vector<PreparedColumn> columns;
};

struct ComputedSnapshots {
  market::SchemaPtr schema;
  std::vector<snapshot::Snapshot> snapshots;
};

namespace overlay {

// The columns of a declaration mapping, in ascending name order.
Result<std::vector<OverlayColumn>> columns_from_value(Json tree, std::string_view label);

// The expression built over snapshots with a private book and position.
Result<std::unique_ptr<runtime::PayloadIndicator>> build_overlay(const NodeSpec& expression,
                                                                 const market::SchemaPtr& schema,
                                                                 const BlessedSeries& series);

// Every column built (the first failure ends it), then prepare_built.
Result<PreparedSet> prepare_for(const market::SchemaPtr& input, const std::vector<OverlayColumn>& columns,
                                const BlessedSeries& series);

// The new schema and the prepared columns: each chain must yield Real, Bool
// or Str and be fed Snapshot, Atom or Candle bars; a name may neither be an
// input column nor repeat.
Result<PreparedSet> prepare_built(const market::SchemaPtr& input, std::vector<NamedChain> chains);

// One bar: the input row's first `input_columns` slots, then each column's
// output for this bar; the atom's candle and time are kept.
market::Atom drive(std::vector<PreparedColumn>& columns, const snapshot::Snapshot& bar, const market::Atom& atom,
                   const market::SchemaPtr& schema, std::size_t input_columns);

// Each atom as a one-entry bar (under the symbol when given), in order.
std::vector<market::Atom> compute_series(const std::optional<market::Symbol>& symbol,
                                         const std::vector<market::Atom>& atoms, const market::SchemaPtr& schema,
                                         std::size_t input_columns, std::vector<PreparedColumn>& columns);

// The first entry of the snapshot whose (symbol, stream) an earlier entry
// already has, or none.
std::optional<std::size_t> repeated_target(const snapshot::Snapshot& bar);

// The columns prepared once per (symbol, stream) target at its first
// appearance, each rooted on that series, and driven with the whole bar. A
// snapshot holding two entries of one target is refused.
Result<ComputedSnapshots> compute_snapshots(const market::SchemaPtr& input, const std::vector<OverlayColumn>& columns,
                                            const std::vector<snapshot::Snapshot>& snapshots);

}  // namespace overlay
}  // namespace kavora::spec
