// The re-run null: the rebuild plan, markets rebuilt from it, the rows of
// failing re-runs, the p-values and the direction each metric counts.
#include <cmath>
#include <limits>

#include "research/montecarlo/montecarlo.hpp"
#include "research/montecarlo/rerun.hpp"
#include "research/montecarlo_fixtures.hpp"

namespace kavora::research {
namespace {

using namespace montecarlo_test_detail;

market::Atom mc_atom(const market::Candle& c, std::int64_t t) {
  market::Atom a = market::Atom::of_candle(c);
  a.time = time::Timestamp(t);
  return a;
}

// Gives each output bar its own source bar, the one sequence for which a rebuild should return the
// input market.
std::vector<std::uint64_t> mc_identity(std::size_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Rebuilt prices are chained products of ratios, so rounding builds up and they are compared
// within a relative 1e-12. Volume is taken from the source bar without scaling and has to match
// exactly.
void mc_expect_candle_near(const market::Candle& got, const market::Candle& want, const char* what, std::size_t j) {
  for (const auto& [g, w] : {std::pair{got.open, want.open}, std::pair{got.high, want.high},
                             std::pair{got.low, want.low}, std::pair{got.close, want.close}})
    EXPECT_NEAR(g, w, 1e-12 * std::abs(w)) << what << " at bar " << j;
  EXPECT_EQ(got.volume, want.volume) << what << " at bar " << j;
}

TEST(McRebuild, IdentityReproducesEveryCandle) {
  auto bars = mc_walk_bars(40, {"BTC", "ETH"});
  const RebuildPlan plan = make_rebuild_plan(bars);
  // The chain starts at the symbol's first close. Bar 0 has a close ratio of 1, so the identity
  // sequence gives that close back in its first bar.
  EXPECT_EQ(plan.start_price("BTC"), bars[0].entries()[0].atom.candle->close);
  EXPECT_EQ(plan.start_price("ETH"), bars[0].entries()[1].atom.candle->close);
  const auto market = rebuild_market(plan, bars, mc_identity(40));
  ASSERT_EQ(market.size(), 40u);
  for (std::size_t j = 0; j < 40; ++j) {
    ASSERT_EQ(market[j].size(), 2u);
    // Entries keep the order they have in the source bar, so position k can be compared directly.
    for (std::size_t k = 0; k < 2; ++k) {
      const auto& got = market[j].entries()[k];
      const auto& want = bars[j].entries()[k];
      EXPECT_EQ(got.symbol, want.symbol);
      EXPECT_EQ(got.atom.time, want.atom.time);
      mc_expect_candle_near(*got.atom.candle, *want.atom.candle, got.symbol->text().c_str(), j);
    }
  }
}

TEST(McRebuild, AssetFirstSeenAtBarFive) {
  auto bars = mc_walk_bars(10, {"A"});
  const auto late = mc_walk_bars(10, {"B"});
  // B is pushed after A, so in a bar that holds both it is entry 1.
  for (std::size_t i = 5; i < 10; ++i) bars[i].push(market::Symbol("B"), std::nullopt, late[i].entries()[0].atom);
  const RebuildPlan plan = make_rebuild_plan(bars);
  const double b_start = late[5].entries()[0].atom.candle->close;
  EXPECT_EQ(plan.start_price("B"), b_start);
  // A symbol missing from a bar has no shape there, and the lookup returns null, so callers have
  // to test it before reading.
  EXPECT_EQ(plan.shape_at("B", 4), nullptr);
  // The first bar of a symbol has no earlier close to divide by and gets the neutral ratio 1.
  EXPECT_EQ(plan.shape_at("B", 5)->close_ratio, 1.0);
  const double ratio7 = late[7].entries()[0].atom.candle->close / late[6].entries()[0].atom.candle->close;
  EXPECT_EQ(plan.shape_at("B", 7)->close_ratio, ratio7);

  // Sources 0, 7, 2, 7, 5: B shows only where the source bar holds it, and is
  // priced from its own first close on.
  const std::vector<std::uint64_t> seq = {0, 7, 2, 7, 5};
  const auto market = rebuild_market(plan, bars, seq);
  const std::size_t sizes[] = {1, 2, 1, 2, 2};
  for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(market[j].size(), sizes[j]) << j;
  // Valid only for output bars 1, 3 and 4, as the other two hold no entry 1.
  const auto close_b = [&](std::size_t j) { return market[j].entries()[1].atom.candle->close; };
  EXPECT_EQ(close_b(1), b_start * ratio7);
  // Output bar 2 has no B and leaves its price untouched, so bar 3 continues from bar 1 and source
  // bar 7 applies its ratio a second time. Source bar 5 then multiplies by 1.
  EXPECT_EQ(close_b(3), b_start * ratio7 * ratio7);
  EXPECT_EQ(close_b(4), b_start * ratio7 * ratio7 * 1.0);
}

TEST(McRebuild, ZeroCloses) {
  // A: close 10, then a close of 0 (raw ratios kept), then 5, then 6.
  std::vector<Snapshot> bars(4);
  const market::Candle cs[] = {mc_candle(9, 11, 8, 10, 3), mc_candle(2, 3, 0.5, 0, 4), mc_candle(4, 6, 3, 5, 5),
                               mc_candle(5, 7, 5, 6, 6)};
  for (std::size_t i = 0; i < 4; ++i)
    bars[i].push(market::Symbol("A"), std::nullopt, mc_atom(cs[i], static_cast<std::int64_t>(1000 * i)));
  const RebuildPlan plan = make_rebuild_plan(bars);
  // A close of 0 cannot be divided by, so the open, high and low are stored as the plain prices 2,
  // 3 and 0.5. The close ratio is still an ordinary one, 0 / 10 = 0.
  const BarShape* zero = plan.shape_at("A", 1);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->close_ratio, 0.0);
  EXPECT_EQ(zero->open_to_close, 2.0);
  EXPECT_EQ(zero->high_to_close, 3.0);
  EXPECT_EQ(zero->low_to_close, 0.5);
  EXPECT_EQ(plan.shape_at("A", 2)->close_ratio, 1.0);  // after a previous close of 0
  // Only the ratio to the previous close falls back to 1. The shape within the bar is measured
  // against the bar's own close of 5, so the open gives 4 / 5 = 0.8.
  EXPECT_EQ(plan.shape_at("A", 2)->open_to_close, 0.8);
  EXPECT_EQ(plan.shape_at("A", 3)->close_ratio, 6.0 / 5.0);

  // Through the zero close the price is pinned at 0 for the rest of the market.
  const auto market = rebuild_market(plan, bars, std::vector<std::uint64_t>{0, 1, 3, 2});
  EXPECT_EQ(*market[0].entries()[0].atom.candle, cs[0]);
  // The price goes 10 * 0 = 0, and the later ratios 1.2 and 1 cannot lift it again. The open and
  // high are multiples of that price, so they are 0 too, even where the zero bar stored 2 and 3.
  for (std::size_t j = 1; j < 4; ++j) {
    const auto& c = *market[j].entries()[0].atom.candle;
    EXPECT_EQ(c.close, 0.0) << j;
    EXPECT_EQ(c.open, 0.0) << j;
    EXPECT_EQ(c.high, 0.0) << j;
  }
  // Volume does not follow the price: output bar 2 copies the 6 of source bar 3.
  EXPECT_EQ(market[2].entries()[0].atom.candle->volume, 6.0);
  // Without the zero bar the chain runs on: 10 -> 10 * 1.2 -> * 1.
  const auto clean = rebuild_market(plan, bars, std::vector<std::uint64_t>{0, 3, 2, 2});
  EXPECT_EQ(clean[1].entries()[0].atom.candle->close, 10.0 * 1.2);
  EXPECT_EQ(clean[2].entries()[0].atom.candle->close, 10.0 * 1.2);
  EXPECT_EQ(clean[2].entries()[0].atom.candle->open, 10.0 * 1.2 * 0.8);
}

TEST(McRebuild, EmptyBarsStreamsAndUnnamedEntries) {
  // Bar 0: A on two streams plus an unnamed entry and an overlay-only entry;
  // bar 1 is empty; bar 2: A on two streams again.
  const market::StreamId h1("1h"), h4("4h");
  std::vector<Snapshot> bars(3);
  bars[0].push(market::Symbol("A"), h1, mc_atom(mc_candle(10, 10, 10, 10), 100));
  bars[0].push(market::Symbol("A"), h4, mc_atom(mc_candle(19, 21, 18, 20), 101));
  bars[0].push(std::nullopt, std::nullopt, mc_atom(mc_candle(1, 2, 0.5, 1.5), 102));
  market::Atom no_candle;
  no_candle.time = time::Timestamp(103);
  bars[0].push(market::Symbol("A"), std::nullopt, no_candle);
  bars[2].push(market::Symbol("A"), h1, mc_atom(mc_candle(30, 30, 30, 30), 300));
  bars[2].push(market::Symbol("A"), h4, mc_atom(mc_candle(15, 15, 15, 15), 301));
  const RebuildPlan plan = make_rebuild_plan(bars);
  ASSERT_EQ(plan.bar_times.size(), 3u);
  // The bar takes 100, the time of its first entry, although the others carry 101 to 103. A bar
  // without entries has no time, which is why the field is optional.
  EXPECT_EQ(plan.bar_times[0], time::Timestamp(100));
  EXPECT_FALSE(plan.bar_times[1].has_value());
  EXPECT_EQ(plan.bar_times[2], time::Timestamp(300));
  // The start price is A's first close, 10 on the 1h stream. The 20 that follows on 4h in the same
  // bar does not replace it, because both streams share one price chain per symbol.
  EXPECT_EQ(plan.start_price("A"), 10.0);
  // The second stream's shape replaces the first in a bar: 20 / 10, then
  // 30 / 20 and 15 / 30 in bar 2, which keeps the last.
  EXPECT_EQ(plan.shape_at("A", 0)->close_ratio, 2.0);
  EXPECT_EQ(plan.shape_at("A", 2)->close_ratio, 0.5);

  const auto market = rebuild_market(plan, bars, std::vector<std::uint64_t>{2, 1, 0});
  ASSERT_EQ(market.size(), 3u);
  ASSERT_EQ(market[0].size(), 2u);
  EXPECT_TRUE(market[1].empty());
  ASSERT_EQ(market[2].size(), 4u);
  // Each stream applies the bar's one ratio in turn: 10 * 0.5, * 0.5, then * 2, * 2.
  EXPECT_EQ(market[0].entries()[0].atom.candle->close, 5.0);
  EXPECT_EQ(market[0].entries()[1].atom.candle->close, 2.5);
  EXPECT_EQ(market[0].entries()[1].stream, h4);
  // The price is carried over the empty bar: output bar 0 ended at 2.5, so this bar continues with
  // 2.5 * 2 = 5 and 5 * 2 = 10.
  EXPECT_EQ(market[2].entries()[0].atom.candle->close, 5.0);
  EXPECT_EQ(market[2].entries()[1].atom.candle->close, 10.0);
  // The high also comes from the last stream's shape, 21 / 20, because a bar keeps one shape per
  // symbol.
  EXPECT_EQ(market[2].entries()[1].atom.candle->high, 10.0 * (21.0 / 20.0));
  // The unnamed entry and the candle-less one pass through unchanged.
  EXPECT_EQ(*market[2].entries()[2].atom.candle, mc_candle(1, 2, 0.5, 1.5));
  EXPECT_FALSE(market[2].entries()[2].symbol.has_value());
  EXPECT_FALSE(market[2].entries()[3].atom.candle.has_value());
  // Times come from the output position: bar 0 of the input, bar 1 (none), bar 2.
  for (const auto& e : market[0]) EXPECT_EQ(e.atom.time, time::Timestamp(100));
  // The loop also covers the unnamed and the candle-less entry: their contents pass through, but
  // their time is replaced as well. Output bar 2 is stamped 300 although its source bar was at
  // 100.
  for (const auto& e : market[2]) EXPECT_EQ(e.atom.time, time::Timestamp(300));
  // The rebuilt bars share nothing with the input but overlays and symbols.
  EXPECT_FALSE(market[2].shares_with(bars[0]));
  // Comparing addresses shows that the symbol text is shared and not copied.
  EXPECT_EQ(&market[2].entries()[0].symbol->text(), &bars[0].entries()[0].symbol->text());
}

TEST(McRebuild, OverlaysStayShared) {
  market::SchemaBuilder builder;
  builder.add_typed("z", market::OverlayType::Real);
  const market::SchemaPtr schema = std::move(builder).finish();
  std::vector<Snapshot> bars(2);
  for (std::size_t i = 0; i < 2; ++i) {
    market::Atom a = mc_atom(mc_candle(1, 1, 1, 1), 0);
    a.overlays = market::OverlayInfo(schema, std::vector<market::OverlayValue>{market::OverlayValue(double(i))});
    bars[i].push(market::Symbol("A"), std::nullopt, a);
  }
  const auto market = rebuild_market(make_rebuild_plan(bars), bars, std::vector<std::uint64_t>{1, 1});
  // Addresses are compared because equal values would also pass with a copy. Source bar 1 is drawn
  // twice, and both output bars have to refer to its one values object.
  EXPECT_EQ(&market[0].entries()[0].atom.overlays->values(), &bars[1].entries()[0].atom.overlays->values());
  EXPECT_EQ(&market[1].entries()[0].atom.overlays->values(), &bars[1].entries()[0].atom.overlays->values());
}

// A document with fast 0 loads but fails when it runs. That leaves the slots of its re-run rows
// absent and does not fail the pass. The bootstrap works from the report of the good document, so
// the intervals are still there.
TEST(McRerun, FailingDocumentGivesAbsentRowsAndPValues) {
  const auto good = mc_load(kMcCross);
  const auto failing = mc_load("ma_crossover: {root: BTC, fast: 0, slow: 8}");
  const auto bars = mc_walk_bars(50);
  const auto ctx = mc_context();
  const auto report = mc_observed(good, bars, ctx);
  auto r = run_montecarlo(failing, bars, ctx, report, mc_config(6));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->samples.sets.size(), 2u);
  const auto& rows = r->samples.sets[1];
  ASSERT_EQ(rows.rows(), 6u);
  for (const auto& v : rows.values) EXPECT_FALSE(v.has_value());
  for (const auto& m : r->section.metrics) {
    EXPECT_TRUE(m.observed.has_value()) << m.name;
    EXPECT_TRUE(m.ci_lower.has_value()) << m.name;
    EXPECT_FALSE(m.p_value_rerun.has_value()) << m.name;
  }
}

// The p-value is (1 + re-runs at least as good as observed) / (1 + re-runs with a value), counted
// per metric. With none as good in three rows it is 1 / 4, so it never reaches 0. In the tie case
// returns.total counts 0.2 and 0.1, giving 3 / 3, and drawdown counts 4 but not 6, giving 2 / 3.
// Without an observed value or any re-run value there is no p-value, instead of 1 / 1.
TEST(McRerun, PValues) {
  const auto doc_metrics = [] {
    const spec::Metrics m{};
    return *resolve_metrics(std::vector<std::string>{"returns.total", "drawdown.max_pct"}, m);
  }();
  // The two metrics must point in opposite directions, so that each case tests both comparisons:
  // at or above for the return, at or below for the drawdown.
  ASSERT_TRUE(doc_metrics[0].higher_is_better);
  ASSERT_FALSE(doc_metrics[1].higher_is_better);
  const OptReal none;
  struct Case {
    const char* what;
    std::vector<OptReal> observed;
    std::vector<OptReal> rows;  // row-major, two slots
    std::vector<OptReal> p;
  };
  const Case cases[] = {
      {"every value equal", {0.1, 5.0}, {0.1, 5.0, 0.1, 5.0, 0.1, 5.0}, {1.0, 1.0}},
      {"none as good", {0.1, 5.0}, {0.0, 6.0, -0.2, 7.0, 0.05, 5.5}, {0.25, 0.25}},
      {"ties count, absent slots skipped", {0.1, 5.0}, {0.2, none, 0.1, 4.0, none, 6.0}, {1.0, 2.0 / 3.0}},
      {"absent observed", {none, 5.0}, {0.2, 5.0}, {none, 1.0}},
      {"no values", {0.1, 5.0}, {none, none, none, none}, {none, none}},
      {"no rows", {0.1, 5.0}, {}, {none, none}},
  };
  for (const auto& c : cases) EXPECT_EQ(rerun_p_values(c.observed, c.rows, doc_metrics), c.p) << c.what;
}

// The direction decides which tail the p-value counts, so a wrong entry would turn its meaning
// round. Losses kept as signed numbers, such as the worst bar, are better when higher, while a
// maximum drawdown is better when lower.
TEST(McRerun, DirectionsFromTheRankingTable) {
  struct Row {
    const char* name;
    bool higher;
  };
  const Row rows[] = {
      {"returns.worst_bar", true},          {"drawdown.recovery_factor", true}, {"trades.largest_loss", true},
      {"trades.average_loss", true},        {"drawdown.max_pct", false},        {"returns.var_95", false},
      {"risk_adjusted.ulcer_index", false}, {"drawdown.count", false},          {"returns.kurtosis", true},
      {"trades.exposure_pct", true},        {"risk_adjusted.sharpe", true},
  };
  for (const auto& r : rows) EXPECT_EQ(higher_is_better(r.name), r.higher) << r.name;

  // worst_bar counts the upper tail: two of the three re-runs lost less in
  // their worst bar than the observed run.
  const auto worst = *resolve_metrics(std::vector<std::string>{"worst_bar"}, spec::Metrics{});
  ASSERT_EQ(worst[0].name, "returns.worst_bar");
  EXPECT_TRUE(worst[0].higher_is_better);
  const std::vector<OptReal> observed = {-0.05}, seen = {-0.01, -0.02, -0.1};
  // -0.01 and -0.02 are at or above -0.05 and -0.1 is not, so the result is (1 + 2) / (1 + 3).
  EXPECT_EQ(rerun_p_values(observed, seen, worst), (std::vector<OptReal>{3.0 / 4.0}));
}

// Rather than store each index sequence, a pass can keep a copy of the generator as it stood
// before that sequence and draw the indices again when needed. This holds only if each copy
// replays exactly what drawing in order would give.
TEST(McRerun, StartsRegenerateTheSequences) {
  const mc_rng::ResampleScheme scheme = mc_rng::MovingBlock{3};
  auto kept = mc_rng::ChaCha8::from_seed(42);
  std::vector<mc_rng::ChaCha8> starts;
  // Besides filling starts, the call moves kept past the five sequences.
  keep_sequence_starts(17, 5, scheme, kept, starts);
  auto direct = mc_rng::ChaCha8::from_seed(42);
  for (std::size_t i = 0; i < 5; ++i) {
    // Drawing advances the generator it is given, so a copy is used and the stored start stays
    // reusable.
    auto copy = starts[i];
    EXPECT_EQ(mc_rng::resample_indices(17, scheme, copy), mc_rng::resample_indices(17, scheme, direct)) << i;
  }
  // The next number agrees only if kept stopped exactly where direct drawing stops. Otherwise
  // sequences drawn later from the same generator would shift, such as those of the re-runs after
  // the bootstrap.
  EXPECT_EQ(kept.next_u64(), direct.next_u64());
}

}  // namespace
}  // namespace kavora::research
