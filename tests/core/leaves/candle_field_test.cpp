/*
 * Checks the leaves that read a candle: single prices, volume, the median and typical averages,
 * and the whole candle. A source picks the atom, the leaf takes its candle and gives an empty
 * result when the atom or the candle is missing. The same bars go through concrete and erased
 * leaves, one at a time and in batches, and the outputs must match, as must the value held at the
 * end. The remaining tests pin bar counts, saved state, reset and what stays when a pick stops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/pick.hpp"
#include "node_harness.hpp"

namespace kavora::testing {
namespace {

using indicators::CandleFieldId;
using indicators::CloseField;
using indicators::CurrentBar;
using indicators::Field;
using indicators::field_chain;
using indicators::Pick;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A few bars of two assets; BTC lacks a candle on bar 2 and is missing on bar 4.
std::vector<snapshot::Snapshot> two_asset_bars() {
  // With p = 100 + 1.25 i, BTC closes at p + 0.5: 100.5 on bar 0, 101.75 on bar 1, 114.25 on bar
  // 11. These values are exact in binary, so tests may compare them with ==. ETH has a candle on
  // every bar, which gives the gap-free series.
  std::vector<snapshot::Snapshot> v;
  for (int i = 0; i < 12; ++i) {
    const double p = 100.0 + i * 1.25;
    std::vector<std::pair<Key, market::Atom>> e;
    // The two gaps differ on purpose: on bar 2 the pick finds an atom without a candle, on bar 4
    // it finds no atom.
    if (i != 4) e.push_back({{"BTC", "1h"}, i == 2 ? time_atom(i) : atom(candle(p, p + 2, p - 3, p + 0.5, i), i)});
    e.push_back({{"ETH", "1h"}, atom(candle(p / 10, p / 10 + 1, p / 10 - 1, p / 10, 2 * i), i)});
    v.push_back(bar(std::move(e)));
  }
  return v;
}

// The expected values pin the arithmetic to the last bit. Typical is (high + low + close) / 3, so
// (4 + 1 + 1) / 3 = 2, and median is (high + low) / 2, so (3 + 2) / 2 = 2.5. In the last row 0.1 +
// 0.2 is 0.30000000000000004, and half of that is the odd-looking result.
TEST(CandleField, SelectorsInTheirOperationOrder) {
  struct Row {
    market::Candle c;
    CandleFieldId id;
    double want;
  };
  const market::Candle k = candle(1, 4, 1, 1, 7);
  const std::vector<Row> rows = {
      {k, CandleFieldId::Open, 1.0},
      {k, CandleFieldId::High, 4.0},
      {k, CandleFieldId::Low, 1.0},
      {k, CandleFieldId::Close, 1.0},
      {k, CandleFieldId::Volume, 7.0},
      {k, CandleFieldId::Typical, 2.0},
      {candle(0, 3, 2, 0), CandleFieldId::Median, 2.5},
      // Another grouping, or a multiplication by 1/3, is one ulp off here.
      {candle(0, 7.112, 9.364, 4.221), CandleFieldId::Typical, 6.899},
      {candle(0, 0.1, 0.2, 0.4), CandleFieldId::Median, 0.15000000000000002},
  };
  for (const auto& r : rows) {
    auto leaf = field_chain(r.id, runtime::erase(indicators::PickAny{}));
    const auto got = leaf.update(snapshot::Snapshot::of_atom(atom(r.c)));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(same_value(*got, r.want)) << indicators::candle_field_name(r.id) << ": " << *got;
  }
}

// A NaN price is a value and not a gap, so the optional must be filled. The NaN sits in high alone
// and may reach just the fields computed from it: high, median and typical.
TEST(CandleField, NonFiniteValuesPassThrough) {
  const market::Candle c = candle(1, kNaN, 1, 1, std::numeric_limits<double>::infinity());
  for (CandleFieldId id : indicators::kCandleFields) {
    auto leaf = field_chain(id, runtime::erase(indicators::Identity<market::Atom>{}));
    const auto got = leaf.update(atom(c));
    ASSERT_TRUE(got.has_value()) << indicators::candle_field_name(id);
    const bool nan_expected = id == CandleFieldId::High || id == CandleFieldId::Median || id == CandleFieldId::Typical;
    EXPECT_EQ(std::isnan(*got), nan_expected) << indicators::candle_field_name(id);
    // Infinity is not NaN, so the check above would also accept a finite volume. This one makes
    // sure it came through unchanged.
    if (id == CandleFieldId::Volume) {
      EXPECT_TRUE(std::isinf(*got));
    }
  }
}

// Names and ids must map both ways and keep this order. The capitalised name is refused because
// lookup is case-sensitive.
TEST(CandleField, NamesTable) {
  const std::vector<std::string> names = {"open", "high", "low", "close", "volume", "median", "typical"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(indicators::candle_field_name(indicators::kCandleFields[i]), names[i]);
    EXPECT_EQ(indicators::candle_field_by_name(names[i]), indicators::kCandleFields[i]);
  }
  EXPECT_FALSE(indicators::candle_field_by_name("Close").has_value());
}

TEST(CandleField, CloseOverPickBarByBarAndInBatch) {
  const auto bars = two_asset_bars();
  // Unboxed over a Pick, and erased over an erased Pick: the same outputs.
  Field<CloseField, Pick> unboxed(Pick::matching(sel("BTC")));
  auto erased = field_chain(CandleFieldId::Close, pick_chain(sel("BTC")));
  // One slot per bar. The batch runs in full on its own leaf before the loop compares it with the
  // two that go bar by bar.
  std::vector<std::optional<double>> batch(bars.size());
  auto batched = field_chain(CandleFieldId::Close, pick_chain(sel("BTC")));
  batched.update_slice(bars, batch);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto u = unboxed.update(bars[i]);
    const auto e = erased.update(bars[i]);
    EXPECT_TRUE(same_output(u, e)) << i;
    EXPECT_TRUE(same_output(u, batch[i])) << i;
    if (i == 2 || i == 4) {
      EXPECT_FALSE(u.has_value()) << i;
    } else {
      // On bar 3, for example, 100 + 3.75 + 0.5 = 104.25: the bar after a gap gives its own close
      // again at once.
      EXPECT_EQ(u, 100.0 + i * 1.25 + 0.5) << i;
    }
  }
  // A batch must leave the leaf as single updates would, holding the close of bar 11, 114.25.
  EXPECT_TRUE(same_output(batched.value(), unboxed.value()));

  HarnessOptions gaps;
  // Used for the BTC checks, whose series has gaps on bars 2 and 4. The ETH series has none and
  // runs with the default options.
  gaps.check_first_value = false;
  check_node([] { return Field<CloseField, Pick>(Pick::matching(sel("BTC"))); }, bars, gaps);
  check_node([] { return Field<indicators::TypicalField, indicators::SnapAtomChain>(pick_chain(sel("ETH"))); }, bars);
  check_node([] { return Field<indicators::HighField, Pick>(Pick::matching(sel("ETH", "1h"))); }, bars);
  check_node([] { return CurrentBar<indicators::SnapAtomChain>(pick_chain(sel("ETH"))); }, bars);
  check_node([] { return CurrentBar<Pick>(Pick::matching(sel("BTC"))); }, bars, gaps);
  check_node([] { return Field<indicators::VolumeField, indicators::SnapAtomChain>(delayed_snap(5)); }, bars);
}

// One leaf goes through all three bars, so readiness is seen to come and go with the latest bar.
// It is not a latch that stays on after the first value.
TEST(CandleField, ReadinessFollowsTheCandle) {
  Field<CloseField, Pick> leaf(Pick::matching(sel("BTC")));
  // No candle on the first bar: nothing, not ready.
  EXPECT_FALSE(leaf.update(bar({{{"BTC", "1h"}, time_atom(0)}})).has_value());
  EXPECT_FALSE(leaf.is_ready());
  // A candle without a time still gives the field.
  EXPECT_EQ(leaf.update(bar({{{"BTC", "1h"}, atom(candle(1, 2, 0, 1.5))}})), 1.5);
  EXPECT_TRUE(leaf.is_ready());
  // The pick finds nothing: nothing, no longer ready.
  EXPECT_FALSE(leaf.update(bar({{{"ETH", "1h"}, atom(candle(1, 2, 0, 1.5))}})).has_value());
  EXPECT_FALSE(leaf.is_ready());
}

// With the default source the leaf takes atoms directly and returns the whole candle, compared
// here as one value. An atom with just a time clears it again.
TEST(CandleField, CurrentBarOverTheAtomItIsFed) {
  CurrentBar<> leaf;
  const market::Candle c = candle(1, 2, 0.5, 1.5, 10);
  EXPECT_EQ(leaf.update(atom(c, 5)), c);
  EXPECT_FALSE(leaf.update(time_atom(6)).has_value());
  EXPECT_FALSE(leaf.is_ready());
  EXPECT_EQ(leaf.warm_up_bars(), 1u);
  EXPECT_EQ(leaf.unstable_bars(), 0u);
  check_node([] { return CurrentBar<>(); }, std::vector<market::Atom>{atom(c), atom(candle(2, 3, 1, 2)), atom(c)});
}

TEST(CandleField, Counts) {
  EXPECT_EQ(field_chain(CandleFieldId::Close, pick_chain(sel("BTC"))).warm_up_bars(), 1u);
  EXPECT_EQ(field_chain(CandleFieldId::Close, runtime::erase(Pick())).warm_up_bars(), 1u);
  EXPECT_EQ(field_chain(CandleFieldId::Close, delayed_snap(20)).warm_up_bars(), 20u);
  // The source asks for no warm-up bars, but the leaf needs at least one. Adding that one to
  // kCountMax must not overflow, so the stable count stays at kCountMax.
  auto tail = field_chain(CandleFieldId::Close, delayed_snap(0, kCountMax));
  EXPECT_EQ(tail.warm_up_bars(), 1u);
  EXPECT_EQ(tail.unstable_bars(), kCountMax);
  EXPECT_EQ(tail.stable_bars(), kCountMax);
  // Warm-up and unstable bars add up: 3 + 7 = 10.
  auto over_atoms = field_chain(CandleFieldId::Low, delayed_atom(3, 7));
  EXPECT_EQ(over_atoms.warm_up_bars(), 3u);
  EXPECT_EQ(over_atoms.stable_bars(), 10u);
}

TEST(CandleField, State) {
  Field<CloseField, Pick> leaf(Pick::matching(sel("BTC")));
  leaf.update(bar({{{"BTC", "1h"}, atom(candle(1, 2, 0, 1.5))}}));
  EXPECT_EQ(json::compact(leaf.save_state()), R"({"source":null})");
  EXPECT_TRUE(leaf.load_state(Json::object()).ok());
  // A Pick saves nothing, so whatever stands under its field is ignored, and so is a missing
  // field. The outer value must still be an object, as the list below shows.
  EXPECT_TRUE(leaf.load_state(parse_json(R"({"source":5})")).ok());
  EXPECT_EQ(leaf.value(), 1.5);  // untouched by loading
  auto bad = leaf.load_state(parse_json("[]"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "expected a state object, got []");

  auto boxed = field_chain(CandleFieldId::Open, delayed_snap(2));
  auto r = boxed.load_state(Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "field `source` > expected a state object, got null");
  // A count cannot be fractional. The error names the path from the leaf down to the field that
  // failed.
  auto r2 = boxed.load_state(parse_json(R"({"source":{"seen":1.5}})"));
  ASSERT_FALSE(r2.ok());
  // rfind from position 0 can match just at the start, so this is a prefix test and leaves the
  // rest of the message free.
  EXPECT_EQ(r2.error().rfind("field `source` > field `seen`: ", 0), 0u) << r2.error();
}

TEST(CandleField, ResetResetsTheSource) {
  Field<CloseField, indicators::SnapAtomChain> leaf(delayed_snap(1));
  // The source is ready after one bar, so the leaf holds 1.5 and the reset below has something to
  // clear.
  leaf.update(bar({{{}, atom(candle(1, 2, 0, 1.5))}}));
  ASSERT_TRUE(leaf.is_ready());
  leaf.reset();
  EXPECT_FALSE(leaf.value().has_value());
  EXPECT_EQ(json::compact(leaf.save_state()), R"({"source":{"seen":0}})");
}

// update_column must be indistinguishable from calling update in a loop. Starting at bar 3 covers
// a leaf that has already been used: after bars 0 to 2 it holds nothing, because bar 2 has no BTC
// candle.
TEST(CandleField, ColumnOverAPickEqualsBarByBar) {
  const auto bars = two_asset_bars();
  // From a fresh leaf and from one part way in: the outputs and the kept value.
  for (std::size_t from : {std::size_t{0}, std::size_t{3}}) {
    Field<CloseField, Pick> rows(Pick::matching(sel("BTC")));
    Field<CloseField, Pick> column(Pick::matching(sel("BTC")));
    for (std::size_t i = 0; i < from; ++i) {
      rows.update(bars[i]);
      column.update(bars[i]);
    }
    const std::span<const snapshot::Snapshot> rest = std::span(bars).subspan(from);
    // Prefilled with 7.0 so that a skipped slot is noticed: the gap on bar 4 has to be written as
    // empty, not left as it was.
    std::vector<std::optional<double>> out(rest.size(), 7.0);
    column.update_column(rest, out);
    for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_TRUE(same_output(rows.update(rest[i]), out[i])) << from + i;
    // The last outputs agree already. This compares what the two leaves still hold after bar 11.
    EXPECT_TRUE(same_output(rows.value(), column.value()));
  }
  // The sole-series pick stops on a bar of two priced series: the leaf keeps
  // what it held before the column.
  Field<CloseField, Pick> sole{Pick()};
  // A bar with a single series is one that the sole-series pick accepts, so the leaf gets a value
  // to keep.
  const std::vector<snapshot::Snapshot> one = {bar({{{}, atom(candle(1, 2, 0, 1.5))}})};
  sole.update(one[0]);
  std::vector<std::optional<double>> out(bars.size());
  // Bar 0 already has candles for both BTC and ETH, so the column stops there. The exception must
  // pass through without replacing the 1.5 from the earlier bar.
  EXPECT_THROW(sole.update_column(bars, out), Stop);
  EXPECT_EQ(sole.value(), 1.5);
}

// The middle bar has a time but no candle. It must leave an empty slot, and the bar after it must
// restore value and readiness.
TEST(CandleField, Batches) {
  const std::vector<snapshot::Snapshot> bars = {bar({{{}, atom(candle(1, 2, 0, 1.5))}}), bar({{{}, time_atom(1)}}),
                                                bar({{{}, atom(candle(2, 3, 1, 2.5))}})};
  auto leaf = field_chain(CandleFieldId::Close, any_chain());
  std::vector<std::optional<double>> out(3);
  leaf.update_slice(bars, out);
  EXPECT_EQ(out[0], 1.5);
  EXPECT_FALSE(out[1].has_value());
  EXPECT_EQ(out[2], 2.5);
  EXPECT_TRUE(leaf.is_ready());
  EXPECT_EQ(leaf.value(), 2.5);

  // An empty batch leaves the stored value as it was.
  leaf.update_slice(std::span<const snapshot::Snapshot>(), out);
  EXPECT_EQ(leaf.value(), 2.5);

  auto flat_leaf = field_chain(CandleFieldId::Close, any_chain());
  std::vector<double> flat(3);
  // Plain doubles have no empty state, so the gap is written as NaN here, where the optional batch
  // leaves the slot empty.
  flat_leaf.update_slice_flat(bars, flat);
  EXPECT_EQ(flat[0], 1.5);
  EXPECT_TRUE(std::isnan(flat[1]));
  EXPECT_EQ(flat[2], 2.5);
}

}  // namespace
}  // namespace kavora::testing
