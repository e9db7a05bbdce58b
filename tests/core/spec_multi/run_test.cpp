// Documents of each many-symbol kind run on a three-symbol panel, and a run
// resumed from its state at a random bar reproduces the uninterrupted one.
#include <random>

#include "fixtures.hpp"
#include "spec/runnable/runnable.hpp"

namespace kavora::testing::multi {
namespace {

using spec::ChunkRun;
using spec::RunState;

// The spread is the close of AAA less that of BBB. At 97 and 100 it is -3, below -2, so the long
// side enters, and it leaves once the spread is above 0. The short side mirrors this from +2.
constexpr const char* kPairsDoc = R"(
left: AAA
right: BBB
long_spread:
  enter: !lt {lhs: !sub {lhs: !close {source: !pick {symbol: AAA}}, rhs: !close {source: !pick {symbol: BBB}}}, rhs: !value -2}
  exit: !gt {lhs: !sub {lhs: !close {source: !pick {symbol: AAA}}, rhs: !close {source: !pick {symbol: BBB}}}, rhs: 0}
short_spread:
  enter: !gt {lhs: !sub {lhs: !close {source: !pick {symbol: AAA}}, rhs: !close {source: !pick {symbol: BBB}}}, rhs: 2}
  exit: !lt {lhs: !sub {lhs: !close {source: !pick {symbol: AAA}}, rhs: !close {source: !pick {symbol: BBB}}}, rhs: 0}
)";
// The score is the close's distance from its five-bar average, and one symbol is taken at each
// end. Only longs have a stop: an entry at 100 puts it at 90.
constexpr const char* kBasketDoc = R"(
selection: !top_bottom {longs: 1, shorts: 1}
score: !sub {lhs: !close, rhs: !sma {period: 5}}
sizing: !value 0.3
rebalance_on: !every 4
long: {stop_loss: !mul {lhs: !entry, rhs: 0.9}}
)";
// The two sides use averages of different lengths, and only the long side has an exit and a
// target. An entry at 100 puts that target at 105.
constexpr const char* kMultiDoc = R"(
long:
  enter: !crosses_above {lhs: !close, rhs: !sma {period: 6}}
  exit: !crosses_below {lhs: !close, rhs: !sma {period: 6}}
  take_profit: !mul {lhs: !entry, rhs: 1.05}
short:
  enter: !crosses_below {lhs: !close, rhs: !sma {period: 9}}
sizing: !value 0.3
)";

// A preset and a basket sharing one account, the weights reading the
// trailing volatility of an embedded document.
constexpr const char* kPortfolioDoc = R"(
children:
  - name: trend
    strategy: !ma_crossover {root: AAA, fast: 3, slow: 8}
  - name: xs
    strategy:
      selection: !top_bottom {longs: 1, shorts: 1}
      score: !sub {lhs: !close, rhs: !sma {period: 5}}
      sizing: !value 0.3
      rebalance_on: !every 4
weights: !add
  lhs: !value [3, 1]
  rhs: !volatility
    strategy: {root: BBB, long: {enter: !gt {lhs: !close, rhs: !sma {period: 4}}, exit: !lt {lhs: !close, rhs: !sma {period: 4}}}}
    period: 10
    bars_per_year: 252
rebalance_on: !every 7
rebalance_policy: largest_first
)";

// Each call loads and builds the strategy anew, so a resumed chunk knows about earlier bars only
// what `resume` carries.
ChunkRun run_chunk(std::string_view text, std::span<const snapshot::Snapshot> bars,
                   const std::optional<RunState>& resume = std::nullopt) {
  auto doc = docs::load(text);
  // ASSERT macros need a function returning void, so these checks do not stop the helper when they
  // fail.
  EXPECT_TRUE(doc.ok()) << error_of(doc);
  auto s = doc->try_build(market::Schema::empty(), std::nullopt, 10000.0);
  EXPECT_TRUE(s.ok()) << error_of(s);
  // Positions stay open at the end of a chunk. Closing them at the cut would add trades that the
  // uninterrupted run does not make.
  auto r = (*s)->drive_resumable(bars, {}, 10000.0, resume, backtest::Closeout::keep());
  EXPECT_TRUE(r.ok()) << error_of(r);
  return std::move(*r);
}

TEST(ManySymbolRuns, ResumedAtARandomBarEqualsTheWholeRun) {
  const auto bars = panel(150);
  // The seed is fixed and one generator serves all documents, so reordering them changes the cuts.
  // The distribution's output may also differ between standard libraries, which is why failures
  // print the cut.
  std::mt19937 rng(29);
  for (const char* doc : {kPairsDoc, kBasketDoc, kMultiDoc, kPortfolioDoc}) {
    const ChunkRun whole = run_chunk(doc, bars);
    // A run with hardly any fills would match after a resume without proving much.
    EXPECT_GT(whole.report.fills.size(), 3u) << doc;
    for (int trial = 0; trial < 3; ++trial) {
      // Both bounds are inclusive, so 150 bars give a cut from 1 to 149 and neither chunk is
      // empty.
      const std::size_t cut = std::uniform_int_distribution<std::size_t>(1, bars.size() - 1)(rng);
      const auto all = std::span<const snapshot::Snapshot>(bars);
      const ChunkRun first = run_chunk(doc, all.first(cut));
      // Passing the state through text also tests that nothing is lost in writing and parsing it.
      const RunState saved = *RunState::from_text(first.state.to_text());
      const ChunkRun second = run_chunk(doc, all.subspan(cut), saved);
      std::vector<double> curve = first.report.equity_curve;
      curve.insert(curve.end(), second.report.equity_curve.begin(), second.report.equity_curve.end());
      // The doubles are compared exactly, so even a rounding difference in the restored state
      // fails.
      EXPECT_EQ(curve, whole.report.equity_curve) << doc << " cut at " << cut;
      EXPECT_EQ(second.state.to_text(), whole.state.to_text()) << doc;
      // This compares pointers, which works because the loop runs over the same constants.
      if (doc != kPortfolioDoc) continue;
      // The children's equity rows continue across the cut too.
      ASSERT_TRUE(first.report.attribution && second.report.attribution);
      auto rows = first.report.attribution->equity;
      rows.insert(rows.end(), second.report.attribution->equity.begin(), second.report.attribution->equity.end());
      EXPECT_EQ(rows, whole.report.attribution->equity) << "cut at " << cut;
    }
  }
}

TEST(ManySymbolRuns, PortfolioAttributesByChild) {
  const auto bars = panel(120);
  const ChunkRun run = run_chunk(kPortfolioDoc, bars);
  EXPECT_EQ(run.state.kind, "portfolio");
  ASSERT_TRUE(run.report.attribution.has_value());
  const auto& a = *run.report.attribution;
  EXPECT_EQ(a.names, (std::vector<std::string>{"trend", "xs"}));
  ASSERT_EQ(a.equity.size(), bars.size());
  bool both = false;
  for (const auto& f : a.fills) both = both || f.child == 1;
  EXPECT_TRUE(both);
  // Each bar's child equities add up to the account's, within rounding.
  for (std::size_t i = 0; i < bars.size(); i += 17) {
    ASSERT_EQ(a.equity[i].size(), 2u);
    // The tolerance scales with equity: at 10000 it is 0.01.
    EXPECT_NEAR(a.equity[i][0] + a.equity[i][1], run.report.equity_curve[i], 1e-6 * run.report.equity_curve[i]);
  }
}

TEST(ManySymbolRuns, PortfolioPositionsAtResumeAreTheNetHolding) {
  const auto bars = panel(90);
  const ChunkRun run = run_chunk(kPortfolioDoc, bars);
  auto doc = docs::load(kPortfolioDoc);
  auto held = doc->positions_at_resume(market::Schema::empty(), run.state);
  ASSERT_TRUE(held.ok()) << error_of(held);
  // An empty result would let the loop below pass without comparing anything.
  ASSERT_FALSE(held->empty());
  // The children's ledgers net to what the account holds.
  const Json& account = run.state.wallet["positions"];
  for (const auto& u : *held) EXPECT_NEAR(u.units, account[std::string(u.symbol.view())].get<double>(), 1e-9);
}

TEST(ManySymbolRuns, ResumeChecksTheKind) {
  const auto bars = panel(20);
  RunState st = run_chunk(kBasketDoc, bars).state;
  EXPECT_EQ(st.kind, "basket");
  auto doc = docs::load(kMultiDoc);
  auto s = doc->try_build(market::Schema::empty(), std::nullopt, 10000.0);
  // The "!" is part of the message itself. The refusal names both kinds, the state's first.
  EXPECT_EQ(error_of((*s)->drive_resumable(bars, {}, 10000.0, st, backtest::Closeout::keep())),
            "!resume > state is for a `basket` strategy but this document is `multi`");
}

}  // namespace
}  // namespace kavora::testing::multi
