// Overlay columns computed from expressions: the declaration, the new schema
// and its refusals, the row of each bar, and the per-series chains of a
// snapshot stream.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "indicators/leaves/constant.hpp"
#include "spec/overlay/overlay.hpp"
#include "spec/text/input.hpp"

namespace kavora::testing {
namespace {

using market::OverlayType;
using market::OverlayValue;
using spec::OverlayColumn;
using spec::PreparedColumn;
namespace overlay = spec::overlay;

// A helper that returns a value cannot use ASSERT, so a parse error is recorded with EXPECT and a
// null tree is returned for the caller to go on with.
Json overlay_tree(std::string_view text) {
  auto tree = spec::input::parse_value_at(text, "(overlays)");
  EXPECT_TRUE(tree) << (tree ? "" : tree.error().render());
  return tree ? std::move(*tree) : Json();
}

// For declarations expected to be valid. A refusal marks the test as failed and yields an empty
// list, so the lines after the call still run, but on no columns.
std::vector<OverlayColumn> overlay_columns(std::string_view text) {
  auto cols = overlay::columns_from_value(overlay_tree(text), "(overlays)");
  EXPECT_TRUE(cols) << (cols ? "" : cols.error());
  return cols ? std::move(*cols) : std::vector<OverlayColumn>{};
}

// Runs both stages and returns the first error: the declaration is read into columns, then the
// columns are built against the input schema. With the default empty schema no column name can
// collide with an input column.
std::string overlay_failure(std::string_view text, const market::SchemaPtr& input = market::Schema::empty()) {
  auto cols = overlay::columns_from_value(overlay_tree(text), "(overlays)");
  if (!cols) return cols.error();
  auto set = overlay::prepare_for(input, *cols, {});
  // The marker stands for success, so a case that unexpectedly prepares shows "<prepared>" in the
  // failure output and not an empty string.
  return set ? "<prepared>" : set.error();
}

std::vector<std::string> schema_keys(const market::SchemaPtr& s) { return s->keys(); }

// Keeps the first entry's atom and drops its symbol and stream, so it suits bars of one series. A
// snapshot without entries must not be passed in, as entry 0 is read unchecked.
std::vector<market::Atom> atoms_of(const std::vector<Snap>& bars) {
  std::vector<market::Atom> out;
  for (const Snap& b : bars) out.push_back(b.entries()[0].atom);
  return out;
}

// The atom must carry a row, because `overlays` is dereferenced without a check; an index past the
// row throws through at(). The reference points into the row and lasts only as long as the row
// does.
const market::OverlaySlot& slot_at(const market::Atom& a, std::size_t i) { return a.overlays->values().at(i); }

// The refusals come from both stages: shape, empty name and unknown tag from reading the
// declaration, output type and collision from preparing it. The collision case relies on
// overlay_schema() already having a funding column.
TEST(OverlayDeclaration, RefusalsCarryTheLabelAndTheColumn) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[1, 2]", "overlay (overlays) must be a mapping of column names to source expressions"},
      {"7", "overlay (overlays) must be a mapping of column names to source expressions"},
      {"{'': !close }", "overlay (overlays): empty column name"},
      {"{x: !nope {}}", "overlay \"x\" in (overlays): "},
      {"{p: !pick { symbol: BTC }}", "overlay column \"p\" produces Atom, not a scalar (Real / Bool / Str) column"},
      {"{funding: !close }",
       "overlay column \"funding\" collides with an existing overlay column already on the input series"},
      {"{bad: !sma { period: 2, source: !value 'x' }}", "overlay \"bad\" in (overlays): "},
  };
  for (const Case& c : cases) {
    const std::string got = overlay_failure(c.text, overlay_schema());
    // rfind with position 0 can match only at the start, so this is a prefix test. It lets a row
    // stop at the label and leave the parser's or builder's own reason open.
    EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.text << " gave " << got;
  }
  // A build failure carries the node path after the label.
  const std::string missing = overlay_failure("bad: !sma { period: 2, source: !get { key: nope } }");
  // Here the input schema is the empty default, so !get has no column to find. The trail after the
  // label runs from the column's outer node, !sma, down to the !get that failed.
  EXPECT_EQ(missing.rfind("overlay \"bad\" in (overlays): !sma > !get > ", 0), 0u) << missing;
}

// The columns are written b, a, c but come out sorted by name, so slot numbers do not depend on
// the order in the text.
TEST(OverlaySchema, NewColumnsFollowTheInputInNameOrder) {
  auto cols = overlay_columns("b: !sma { period: 3 }\na: !value 'tag'\nc: !gt { lhs: !close, rhs: 100 }\n");
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0].name, "a");
  EXPECT_EQ(cols[0].label, "(overlays)");
  auto set = overlay::prepare_for(overlay_schema(), cols, {});
  ASSERT_TRUE(set) << set.error();
  // Input columns keep slots 0 to 2 and the new ones take 3 to 5. Anything that already reads an
  // input column by index therefore still finds it at the same place.
  EXPECT_EQ(schema_keys(set->schema), (std::vector<std::string>{"funding", "halted", "regime", "a", "b", "c"}));
  EXPECT_EQ(set->schema->index_of("funding"), 0u);
  // No type is declared in the text; it follows from what the expression yields: text for the
  // literal, a number for the average, a boolean for the comparison.
  EXPECT_EQ(set->schema->type_of_key("a"), OverlayType::Str);
  EXPECT_EQ(set->schema->type_of_key("b"), OverlayType::Real);
  EXPECT_EQ(set->schema->type_of_key("c"), OverlayType::Bool);
  // With no input columns the collision rule never fires.
  auto bare = overlay::prepare_for(market::Schema::empty(), overlay_columns("funding: !close"), {});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(schema_keys(bare->schema), std::vector<std::string>{"funding"});
}

// prepare_built takes finished chains under given names, so it has to check for itself what a
// mapping read from text would rule out, such as the same name twice.
TEST(OverlaySchema, PreparedChainsAreCheckedInOrder) {
  auto chain_of = [](std::string_view text) {
    auto c = overlay::build_overlay(doc(text), market::Schema::empty(), {});
    EXPECT_TRUE(c);
    return std::move(*c);
  };
  // The two expressions differ on purpose: the name alone makes the duplicate.
  std::vector<spec::NamedChain> twice;
  twice.emplace_back("x", chain_of("!close"));
  twice.emplace_back("x", chain_of("!open"));
  auto dup = overlay::prepare_built(market::Schema::empty(), std::move(twice));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "overlay column \"x\" is defined more than once");

  // A chain fed plain numbers is refused: an overlay column is fed bars.
  std::vector<spec::NamedChain> numbers;
  // The output type, Real, would be a valid column. Only the input type is wrong, so the refusal
  // must come from the check of what the chain is fed.
  numbers.emplace_back("n", runtime::into_payload(
                                runtime::Chain<double, double>(runtime::erase(indicators::Identity<double>()))));
  auto refused = overlay::prepare_built(market::Schema::empty(), std::move(numbers));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "overlay column \"n\" is fed Real values, but an overlay column is fed bars (Snapshot, Atom or Candle)");
}

TEST(OverlayDrive, RowsKeepTheInputAndWarmUp) {
  const auto bars = asset_bars(6);
  auto set = overlay::prepare_for(overlay_schema(), overlay_columns("avg: !sma { period: 3 }"), {});
  ASSERT_TRUE(set) << set.error();
  // The 3 is the number of input columns, the slots to carry over before the computed ones. It has
  // to agree with the schema the set was prepared from.
  const auto out = overlay::compute_series(std::nullopt, atoms_of(bars), set->schema, 3, set->columns);
  ASSERT_EQ(out.size(), bars.size());
  // The same expression built and fed on its own, bit for bit.
  auto chain = std::move(built(doc("!sma { period: 3 }"), context_with(overlay_schema()))).into_real();
  ASSERT_TRUE(chain);
  const auto direct = run_real(*chain, bars);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& in = bars[i].entries()[0].atom;
    ASSERT_TRUE(out[i].overlays);
    EXPECT_EQ(out[i].overlays->schema(), set->schema);
    EXPECT_EQ(out[i].candle, in.candle);
    EXPECT_EQ(out[i].time, in.time);
    // The three input slots are carried over at their old indexes, absent ones included.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(slot_at(out[i], k), in.overlays->values()[k]);
    // An average over 3 bars has its first value on bar 2, from bars 0, 1 and 2. Before that the
    // slot is present in the row but holds nothing.
    if (i < 2) {
      EXPECT_FALSE(slot_at(out[i], 3)) << i;
    } else {
      ASSERT_TRUE(slot_at(out[i], 3));
      // Both sides are compared with exact equality, with no tolerance, because the column must
      // run the same arithmetic as the chain fed directly.
      EXPECT_EQ(*slot_at(out[i], 3)->real(), *direct[i]) << i;
    }
  }
  // Text values of the input row are shared, not copied.
  EXPECT_EQ(slot_at(out[0], 2)->str()->get(), bars[0].entries()[0].atom.overlays->values()[2]->str()->get());
}

// The set expects three input columns, but the bars are made with an empty schema. The output row
// still has full width, 3 + 1 = 4 slots, with the first three absent, so slot 3 remains the
// computed column.
TEST(OverlayDrive, AnAtomWithoutARowGetsAbsentInputSlots) {
  auto set = overlay::prepare_for(overlay_schema(), overlay_columns("c: !close"), {});
  ASSERT_TRUE(set) << set.error();
  const auto bars = asset_bars(2, market::Schema::empty());
  const auto out = overlay::compute_series(std::nullopt, atoms_of(bars), set->schema, 3, set->columns);
  ASSERT_EQ(out[1].overlays->values().size(), 4u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_FALSE(slot_at(out[1], k));
  EXPECT_EQ(*slot_at(out[1], 3)->real(), bars[1].entries()[0].atom.candle->close);
}

// A stand-in for a chain built in Python: fed candles, yielding the close,
// or (when `wrong` is set) a boolean on every bar.
class CandleClose final : public runtime::PayloadIndicator {
 public:
  explicit CandleClose(bool wrong = false) : wrong_(wrong) {}
  runtime::PayloadType input_type() const override { return runtime::PayloadType::Candle; }
  // Reports Real even when `wrong_` is set. That is the point of the flag: the chain passes the
  // type checks at preparation and breaks its promise only in the values it yields.
  runtime::PayloadType output_type() const override { return runtime::PayloadType::Real; }
  std::optional<runtime::PayloadValue> update(const runtime::PayloadValue& v) override {
    // Counted before the branch, so the number of bars fed is right in both modes.
    ++fed;
    if (wrong_) return runtime::PayloadValue(true);
    // std::get throws if the payload holds anything but a candle, so feeding this chain the wrong
    // kind of input would fail the test loudly.
    return runtime::PayloadValue(std::get<market::Candle>(v).close);
  }
  // Has no value to offer at any time, so the numbers found in the rows can only have come from
  // the return of update.
  std::optional<runtime::PayloadValue> value() const override { return std::nullopt; }
  Count warm_up_bars() const override { return 0; }
  Count unstable_bars() const override { return 0; }
  void reset() override {}
  Json save_state() const override { return Json(nullptr); }
  Status load_state(const Json&) override { return {}; }
  std::unique_ptr<runtime::PayloadIndicator> dyn_clone() const override { return std::make_unique<CandleClose>(*this); }
  int fed = 0;

 private:
  bool wrong_;
};

TEST(OverlayDrive, CandleColumnsSkipBarsWithoutACandleAndMismatchedOutputsAreAbsent) {
  std::vector<spec::NamedChain> chains;
  chains.emplace_back("close", std::make_unique<CandleClose>());
  chains.emplace_back("odd", std::make_unique<CandleClose>(true));
  auto set = overlay::prepare_built(market::Schema::empty(), std::move(chains));
  ASSERT_TRUE(set) << set.error();
  // The middle atom keeps its default state without a candle, and its neighbours get one.
  std::vector<market::Atom> atoms(3);
  atoms[0].candle = market::Candle{1, 2, 0.5, 1.5, 10};
  atoms[2].candle = market::Candle{2, 3, 1.5, 2.5, 10};
  // There are no input columns, so the count is 0 and the two chains fill slots 0 and 1.
  const auto out = overlay::compute_series(std::nullopt, atoms, set->schema, 0, set->columns);
  EXPECT_EQ(*slot_at(out[0], 0)->real(), 1.5);
  EXPECT_FALSE(slot_at(out[1], 0));
  EXPECT_EQ(*slot_at(out[2], 0)->real(), 2.5);
  // A boolean from a column declared Real is dropped and leaves the slot absent; it is neither
  // converted nor reported as an error.
  for (const auto& a : out) EXPECT_FALSE(slot_at(a, 1));
  // Two bars fed out of three shows that the bar without a candle was skipped, not passed on as
  // something empty. Reading the count here also shows that compute_series drives the very chains
  // held in the set, so their state moves on with each run.
  EXPECT_EQ(static_cast<const CandleClose&>(*set->columns[0].chain).fed, 2);
}

// Bars of BTC from bar 0 and ETH from bar 10, one entry each per snapshot.
std::vector<Snap> two_asset_bars(std::size_t n, std::string_view eth_stream = "1d") {
  const auto btc = asset_bars(n, market::Schema::empty(), "BTC");
  const auto eth = asset_bars(n, market::Schema::empty(), "ETH");
  std::vector<Snap> out;
  for (std::size_t i = 0; i < n; ++i) {
    Snap s;
    const auto& b = btc[i].entries()[0];
    s.push(b.symbol, b.stream, b.atom);
    // ETH joins at bar 10, so n must be above 10 for a second series to appear at all. BTC is
    // pushed first and stays entry 0; ETH is entry 1.
    if (i >= 10) {
      market::Atom a = eth[i].entries()[0].atom;
      // Scales the close of a copied atom, which sets the ETH prices apart so that a column
      // reading the wrong series gives a different number.
      a.candle->close *= 10.0;
      s.push(market::Symbol("ETH"), market::StreamId(eth_stream), a);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// One declaration is run separately for every series in the stream. A column without `source:`
// reads the series it is run for, while an explicit pick reads the series it names.
TEST(OverlaySnapshots, EachSeriesWarmsUpFromItsFirstBarOnItsOwnRoot) {
  const auto bars = two_asset_bars(14);
  auto r = overlay::compute_snapshots(
      market::Schema::empty(),
      overlay_columns("avg: !sma { period: 2 }\nc: !close\nbtc: !close { source: !pick { symbol: BTC } }"), bars);
  ASSERT_TRUE(r) << r.error();
  // Name order gives the slots used below: avg is 0, btc is 1 and c is 2.
  EXPECT_EQ(schema_keys(r->schema), (std::vector<std::string>{"avg", "btc", "c"}));
  ASSERT_EQ(r->snapshots.size(), bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto& entries = r->snapshots[i].entries();
    ASSERT_EQ(entries.size(), bars[i].size());
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const auto& in = bars[i].entries()[e];
      EXPECT_EQ(entries[e].symbol, in.symbol);
      EXPECT_EQ(entries[e].stream, in.stream);
      EXPECT_EQ(*slot_at(entries[e].atom, 2)->real(), in.atom.candle->close);
      // The explicit pick reads BTC from the whole bar, whichever series it runs for.
      EXPECT_EQ(*slot_at(entries[e].atom, 1)->real(), bars[i].entries()[0].atom.candle->close);
    }
  }
  const auto& eth10 = r->snapshots[10].entries()[1].atom;
  const auto& eth11 = r->snapshots[11].entries()[1].atom;
  // ETH has its first bar here, so its average of two is still absent, although BTC has been
  // running for ten bars. A chain shared between the series would already hold a value.
  EXPECT_FALSE(slot_at(eth10, 0));
  // The first ETH average covers bars 10 and 11 and must contain no BTC price.
  EXPECT_EQ(*slot_at(eth11, 0)->real(),
            (bars[10].entries()[1].atom.candle->close + bars[11].entries()[1].atom.candle->close) / 2.0);
  EXPECT_TRUE(slot_at(r->snapshots[10].entries()[0].atom, 0));
}

TEST(OverlaySnapshots, StreamsThatAreNotCadencesAndRepeatedTargets) {
  // The stream id "dollar-1e6" is no bar cadence like "1d", so a series has to be found by its id
  // as it stands. With 12 bars ETH occurs twice, on bars 10 and 11.
  const auto bars = two_asset_bars(12, "dollar-1e6");
  auto r = overlay::compute_snapshots(market::Schema::empty(), overlay_columns("c: !close"), bars);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*slot_at(r->snapshots[11].entries()[1].atom, 0)->real(), bars[11].entries()[1].atom.candle->close);

  auto doubled = bars;
  const auto& e = doubled[3].entries()[0];
  doubled[3].push(e.symbol, e.stream, e.atom);
  // The result is the index of the entry that repeats an earlier one: the copy sits at 1 and the
  // first occurrence at 0.
  EXPECT_EQ(overlay::repeated_target(doubled[3]), 1u);
  EXPECT_EQ(overlay::repeated_target(doubled[2]), std::nullopt);
  auto refused = overlay::compute_snapshots(market::Schema::empty(), overlay_columns("c: !close"), doubled);
  ASSERT_FALSE(refused);
  // The message names the position of the snapshot in the stream, here 3. The whole computation is
  // refused, so no partial result comes back for bars 0 to 2.
  EXPECT_EQ(refused.error().rfind("snapshot 3 holds more than one entry for ", 0), 0u) << refused.error();

  // The type rule for columns holds on this path too, with the same wording as for a single
  // series.
  auto bad = overlay::compute_snapshots(market::Schema::empty(), overlay_columns("p: !pick { symbol: BTC }"), bars);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "overlay column \"p\" produces Atom, not a scalar (Real / Bool / Str) column");
}

// Twenty distinct symbols give a snapshot far larger than the others in these tests, and the
// answer must follow the same rule as for small ones.
TEST(OverlaySnapshots, ManyEntriesUseTheSetScan) {
  Snap s;
  for (int i = 0; i < 20; ++i) s.push(market::Symbol(fmt::format("S{}", i)), std::nullopt, market::Atom{});
  EXPECT_EQ(overlay::repeated_target(s), std::nullopt);
  s.push(market::Symbol("S4"), std::nullopt, market::Atom{});
  // S4 first stands at index 4 and again at 20. The later index is returned, as in the two-entry
  // case above.
  EXPECT_EQ(overlay::repeated_target(s), 20u);
}

}  // namespace
}  // namespace kavora::testing
