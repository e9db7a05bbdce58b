// Documents of each many-symbol kind run on a three-symbol panel, and a run
// resumed from its state at a random bar reproduces the uninterrupted one.
#include <random>

#include "fixtures.hpp"
#include "spec/runnable/runnable.hpp"

namespace kavora::testing::multi {
namespace {

using spec::ChunkRun;
using spec::RunState;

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
constexpr const char* kBasketDoc = R"(
selection: !top_bottom {longs: 1, shorts: 1}
score: !sub {lhs: !close, rhs: !sma {period: 5}}
sizing: !value 0.3
rebalance_on: !every 4
long: {stop_loss: !mul {lhs: !entry, rhs: 0.9}}
)";
constexpr const char* kMultiDoc = R"(
long:
  enter: !crosses_above {lhs: !close, rhs: !sma {period: 6}}
  exit: !crosses_below {lhs: !close, rhs: !sma {period: 6}}
  take_profit: !mul {lhs: !entry, rhs: 1.05}
short:
  enter: !crosses_below {lhs: !close, rhs: !sma {period: 9}}
sizing: !value 0.3
)";

ChunkRun run_chunk(std::string_view text, std::span<const snapshot::Snapshot> bars,
                   const std::optional<RunState>& resume = std::nullopt) {
  auto doc = docs::load(text);
  EXPECT_TRUE(doc.ok()) << error_of(doc);
  auto s = doc->try_build(market::Schema::empty(), std::nullopt, 10000.0);
  EXPECT_TRUE(s.ok()) << error_of(s);
  auto r = (*s)->drive_resumable(bars, {}, 10000.0, resume, backtest::Closeout::keep());
  EXPECT_TRUE(r.ok()) << error_of(r);
  return std::move(*r);
}

TEST(ManySymbolRuns, ResumedAtARandomBarEqualsTheWholeRun) {
  const auto bars = panel(150);
  std::mt19937 rng(29);
  for (const char* doc : {kPairsDoc, kBasketDoc, kMultiDoc}) {
    const ChunkRun whole = run_chunk(doc, bars);
    EXPECT_GT(whole.report.fills.size(), 3u) << doc;
    for (int trial = 0; trial < 3; ++trial) {
      const std::size_t cut = std::uniform_int_distribution<std::size_t>(1, bars.size() - 1)(rng);
      const auto all = std::span<const snapshot::Snapshot>(bars);
      const ChunkRun first = run_chunk(doc, all.first(cut));
      const RunState saved = *RunState::from_text(first.state.to_text());
      const ChunkRun second = run_chunk(doc, all.subspan(cut), saved);
      std::vector<double> curve = first.report.equity_curve;
      curve.insert(curve.end(), second.report.equity_curve.begin(), second.report.equity_curve.end());
      EXPECT_EQ(curve, whole.report.equity_curve) << doc << " cut at " << cut;
      EXPECT_EQ(second.state.to_text(), whole.state.to_text()) << doc;
    }
  }
}

TEST(ManySymbolRuns, ResumeChecksTheKind) {
  const auto bars = panel(20);
  RunState st = run_chunk(kBasketDoc, bars).state;
  EXPECT_EQ(st.kind, "basket");
  auto doc = docs::load(kMultiDoc);
  auto s = doc->try_build(market::Schema::empty(), std::nullopt, 10000.0);
  EXPECT_EQ(error_of((*s)->drive_resumable(bars, {}, 10000.0, st, backtest::Closeout::keep())),
            "!resume > state is for a `basket` strategy but this document is `multi`");
}

}  // namespace
}  // namespace kavora::testing::multi
