/*
 * Turns declared columns, each a name with an expression, into running chains and appends their
 * outputs to the overlay rows of atoms. Declarations are parsed, built and then checked by
 * prepare_built, which also fixes the output schema; drive computes one bar, and compute_series
 * and compute_snapshots call it over a whole input. Chains keep state from bar to bar, so a
 * prepared set belongs to one series and bars must arrive in order. Rows and schema agree by
 * position alone: input columns first, then the new columns in the order they were prepared.
 */
#include "spec/overlay/overlay.hpp"

#include <set>

#include <fmt/format.h>

#include "market/frequency.hpp"
#include "runtime/any_chain.hpp"
#include "spec/builder/build.hpp"
#include "spec/expr/parse.hpp"
#include "spec/expr/trail.hpp"
#include "spec/root/root.hpp"
#include "util/text.hpp"

namespace kavora::spec {

using market::Atom;
using market::OverlaySlot;
using market::OverlayType;
using market::SchemaPtr;
using runtime::PayloadIndicator;
using runtime::PayloadType;
using runtime::PayloadValue;
using snapshot::Snapshot;

namespace {

// The column type of a chain's output type; none for a non-scalar output.
std::optional<OverlayType> column_type_of(PayloadType t) {
  switch (t) {
    case PayloadType::Real: return OverlayType::Real;
    case PayloadType::Bool: return OverlayType::Bool;
    case PayloadType::Str: return OverlayType::Str;
    default: return std::nullopt;
  }
}

// These are the payloads BarInputs can supply. prepare_built refuses chains fed anything else, so
// a type added here needs its own case in BarInputs::for_type, whose default hands out an Atom.
bool is_bar_input(PayloadType t) {
  return t == PayloadType::Snapshot || t == PayloadType::Atom || t == PayloadType::Candle;
}

// An output of the column's own type as a slot; anything else is absent.
OverlaySlot slot_of(std::optional<PayloadValue> out, OverlayType type) {
  if (!out) return std::nullopt;
  switch (type) {
    case OverlayType::Real:
      // No conversion takes place: a Real column whose chain yields a bool on some bar gets an
      // empty slot for that bar, not 0 or 1.
      if (const double* x = std::get_if<double>(&*out)) return market::OverlayValue(*x);
      break;
    case OverlayType::Bool:
      if (const bool* b = std::get_if<bool>(&*out)) return market::OverlayValue(*b);
      break;
    case OverlayType::Str:
      if (auto* s = std::get_if<market::SharedStr>(&*out)) return market::OverlayValue(std::move(*s));
      break;
  }
  return std::nullopt;
}

// The inputs of one bar, each made on first need and then reused by every
// column fed that type.
class BarInputs {
 public:
  BarInputs(const Snapshot& bar, const Atom& atom) : bar_(bar), atom_(atom) {}

  // The pointer refers to a member filled at most once, so it stays valid while this object lives.
  // Null is returned only for a Candle request on an atom without a candle.
  const PayloadValue* for_type(PayloadType t) {
    switch (t) {
      case PayloadType::Snapshot:
        if (!snapshot_) snapshot_.emplace(std::in_place_type<Snapshot>, bar_);
        return &*snapshot_;
      case PayloadType::Candle:
        // A bar without a candle gives the column nothing to read.
        if (!atom_.candle) return nullptr;
        if (!candle_) candle_.emplace(std::in_place_type<market::Candle>, *atom_.candle);
        return &*candle_;
      default:
        if (!atom_value_) atom_value_.emplace(std::in_place_type<Atom>, atom_);
        return &*atom_value_;
    }
  }

 private:
  // Both are held by reference and must outlive this object; drive creates one per bar, so cached
  // values never carry over to the next bar.
  const Snapshot& bar_;
  const Atom& atom_;
  std::optional<PayloadValue> snapshot_, candle_, atom_value_;
};

// The root of one snapshot target: a pick of its symbol, at its stream
// token as `freq` when the token is a bar cadence, as `stream` otherwise.
std::optional<RootSpec> target_root(const std::optional<market::Symbol>& symbol,
                                    const std::optional<market::StreamId>& stream) {
  // A stream without a symbol gives no root either; compute_snapshots then builds the columns with
  // a null root.
  if (!symbol) return std::nullopt;
  if (!stream) return RootSpec::for_series(symbol->view());
  if (market::Frequency::from_str(stream->text())) return RootSpec::for_series(symbol->view(), stream->text());
  return RootSpec::for_stream(symbol->view(), stream->text());
}

using Target = std::pair<std::optional<market::Symbol>, std::optional<market::StreamId>>;

}  // namespace

namespace overlay {

Result<std::vector<OverlayColumn>> columns_from_value(Json tree, std::string_view label) {
  if (!tree.is_object())
    return fail(fmt::format("overlay {} must be a mapping of column names to source expressions", label));
  std::vector<OverlayColumn> out;
  out.reserve(tree.size());
  for (auto& [name, value] : tree.items()) {
    if (name.empty()) return fail(fmt::format("overlay {}: empty column name", label));
    auto node = expr::node_from_json(value);
    if (!node) return fail(fmt::format("overlay {} in {}: {}", text::debug_str(name), label, node.error()));
    // The label is copied into each column because OverlayColumn::build needs it for messages long
    // after parsing.
    out.push_back(OverlayColumn{name, std::string(label), std::move(*node)});
  }
  return out;
}

Result<std::unique_ptr<PayloadIndicator>> build_overlay(const NodeSpec& expression, const SchemaPtr& schema,
                                                        const BlessedSeries& series) {
  // Book-reading nodes of an overlay read a private book and position of
  // their own, never a strategy's account.
  BuildContext ctx{shadow::Position(), shadow::Book(1.0), std::nullopt, schema, series};
  // The context is made anew on each call, so two columns of one declaration do not share a book
  // or position with each other either.
  auto chain = expression.try_build_inner(ctx);
  if (!chain) return fail(expr::trail(expression, std::move(chain).error()));
  return std::move(*chain).into_payload();
}

Result<PreparedSet> prepare_for(const SchemaPtr& input, const std::vector<OverlayColumn>& columns,
                                const BlessedSeries& series) {
  std::vector<NamedChain> chains;
  chains.reserve(columns.size());
  for (const OverlayColumn& c : columns) {
    auto chain = c.build(input, series);
    if (!chain) return fail(std::move(chain).error());
    // Chains keep the order of `columns`, which becomes the order of the new schema columns and of
    // the computed slots.
    chains.emplace_back(c.name, std::move(*chain));
  }
  return prepare_built(input, std::move(chains));
}

Result<PreparedSet> prepare_built(const SchemaPtr& input, std::vector<NamedChain> chains) {
  market::SchemaBuilder builder;
  std::set<std::string, std::less<>> input_keys;
  // Input columns are registered first so that their positions do not change. With 2 input columns
  // and 3 new ones the schema has 5, the first new one at index 2, which is where drive puts its
  // value.
  for (const auto& col : input->columns()) {
    builder.add_typed(col.key, col.type);
    input_keys.insert(col.key);
  }
  std::set<std::string, std::less<>> prepared;
  std::vector<PreparedColumn> out;
  out.reserve(chains.size());
  for (auto& [name, chain] : chains) {
    // Quoted before anything is moved, because the messages below need the name and the last step
    // of the loop moves it out.
    const std::string quoted = text::debug_str(name);
    auto type = column_type_of(chain->output_type());
    if (!type) {
      return fail(fmt::format("overlay column {} produces {}, not a scalar (Real / Bool / Str) column", quoted,
                              runtime::payload_type_name(chain->output_type())));
    }
    if (!is_bar_input(chain->input_type())) {
      return fail(
          fmt::format("overlay column {} is fed {} values, but an overlay column is fed bars (Snapshot, "
                      "Atom or Candle)",
                      quoted, runtime::payload_type_name(chain->input_type())));
    }
    // Both name checks come before add_typed, so the builder is not handed a name twice. The two
    // sets are kept apart to tell a clash with the input from a repeat among the new columns.
    if (input_keys.contains(name)) {
      return fail(fmt::format("overlay column {} collides with an existing overlay column already on the input series",
                              quoted));
    }
    if (!prepared.insert(name).second) return fail(fmt::format("overlay column {} is defined more than once", quoted));
    builder.add_typed(name, *type);
    out.push_back(PreparedColumn{std::move(name), std::move(chain), *type});
  }
  return PreparedSet{std::move(builder).finish(), std::move(out)};
}

Atom drive(std::vector<PreparedColumn>& columns, const Snapshot& bar, const Atom& atom, const SchemaPtr& schema,
           std::size_t input_columns) {
  std::vector<OverlaySlot> row;
  row.reserve(input_columns + columns.size());
  // An atom without overlay values still gets its empty input slots; otherwise computed values
  // would slide into input positions. With 2 input columns and one new one the row is empty,
  // empty, value.
  if (!atom.overlays) {
    row.resize(input_columns);
  } else {
    for (std::size_t i = 0; i < input_columns; ++i) {
      const OverlaySlot* s = atom.overlays->slot(i);
      row.push_back(s ? *s : OverlaySlot());
    }
  }
  BarInputs inputs(bar, atom);
  for (PreparedColumn& c : columns) {
    const PayloadValue* in = inputs.for_type(c.chain->input_type());
    // A chain without an input is not updated at all, so its state stays as the previous bar left
    // it and only this slot is empty.
    row.push_back(in ? slot_of(c.chain->update(*in), c.type) : OverlaySlot());
  }
  return Atom{atom.candle, market::OverlayInfo(schema, std::move(row)), atom.time};
}

// The chains in `columns` are advanced and keep their state afterwards, so a second call with the
// same columns continues from the last atom instead of starting over. `schema` has to be the one
// prepared together with these columns.
std::vector<Atom> compute_series(const std::optional<market::Symbol>& symbol, const std::vector<Atom>& atoms,
                                 const SchemaPtr& schema, std::size_t input_columns,
                                 std::vector<PreparedColumn>& columns) {
  std::vector<Atom> out;
  out.reserve(atoms.size());
  // One bar reused from atom to atom: its body is replaced in place unless
  // a chain kept a copy of the previous bar, in which case the copy stays
  // as it was (the snapshot is copy-on-write).
  const market::Selector key{symbol, std::nullopt};
  Snapshot bar;
  for (const Atom& a : atoms) {
    bar.assign(key, a);
    out.push_back(drive(columns, bar, a, schema, input_columns));
  }
  return out;
}

// The index returned is that of the later entry: for targets A, B, A it is 2. Below the limit
// nothing is allocated, and 16 entries cost at most 120 comparisons.
std::optional<std::size_t> repeated_target(const Snapshot& bar) {
  const auto& entries = bar.entries();
  constexpr std::size_t kScanLimit = 16;  // past this, a set beats the pairwise scan
  if (entries.size() <= kScanLimit) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (entries[j].symbol == entries[i].symbol && entries[j].stream == entries[i].stream) return i;
      }
    }
    return std::nullopt;
  }
  std::set<Target> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!seen.emplace(entries[i].symbol, entries[i].stream).second) return i;
  }
  return std::nullopt;
}

Result<ComputedSnapshots> compute_snapshots(const SchemaPtr& input, const std::vector<OverlayColumn>& columns,
                                            const std::vector<Snapshot>& snapshots) {
  // This build is never driven. It reports column errors even when there are no snapshots, and
  // supplies the one schema shared by the rows of every target.
  auto probe = prepare_for(input, columns, BlessedSeries{});
  if (!probe) return fail(std::move(probe).error());
  const SchemaPtr schema = std::move(probe->schema);
  const std::size_t input_columns = input->size();

  std::map<Target, std::vector<PreparedColumn>> targets;
  std::vector<Snapshot> out;
  out.reserve(snapshots.size());
  for (std::size_t b = 0; b < snapshots.size(); ++b) {
    const Snapshot& bar = snapshots[b];
    // Checked before any entry of this snapshot is driven, since a second entry of one target
    // would advance the same chains twice within a single bar.
    if (auto dup = repeated_target(bar)) {
      const auto& e = bar.entries()[*dup];
      return fail(
          fmt::format("snapshot {} holds more than one entry for {}; compute_overlays takes at most one bar "
                      "per series and snapshot",
                      b, market::Selector{e.symbol, e.stream}.debug()));
    }
    Snapshot next;
    for (const snapshot::Entry& e : bar.entries()) {
      Target key{e.symbol, e.stream};
      auto it = targets.find(key);
      if (it == targets.end()) {
        std::optional<RootSpec> root = target_root(e.symbol, e.stream);
        // Each target gets chains of its own, starting fresh at its first appearance; earlier
        // snapshots are not replayed for it. `root` is local to this block, so the pointer is good
        // only during this call.
        auto set = prepare_for(input, columns, BlessedSeries{std::nullopt, root ? &*root : nullptr});
        if (!set) return fail(std::move(set).error());
        it = targets.emplace(std::move(key), std::move(set->columns)).first;
      }
      // Chains read the input bar, not `next`, so they see all entries of the snapshot but none of
      // the values computed for it.
      next.push(e.symbol, e.stream, drive(it->second, bar, e.atom, schema, input_columns));
    }
    out.push_back(std::move(next));
  }
  return ComputedSnapshots{schema, std::move(out)};
}

}  // namespace overlay

Result<std::unique_ptr<PayloadIndicator>> OverlayColumn::build(const SchemaPtr& schema,
                                                               const BlessedSeries& series) const {
  auto chain = overlay::build_overlay(expression, schema, series);
  if (!chain) return fail(fmt::format("overlay {} in {}: {}", text::debug_str(name), label, chain.error()));
  return chain;
}

}  // namespace kavora::spec
