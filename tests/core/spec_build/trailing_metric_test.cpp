// The trailing-metric tags: the embedded document read by its shape, the
// build over it, and the node's copies, batches and states.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "spec/trailing/metric_node.hpp"
#include "strategies/chains.hpp"
#include "strategies/single_asset.hpp"
#include "trailing/engine.hpp"
#include "trailing/metrics.hpp"

namespace kavora::testing {
namespace {

// Exercises the metric tags at three stages: reading, building and running. tag_text wraps one
// shared document in a tag, read_error stops once the node has been read, and real_of goes on to a
// chain of doubles that is fed bar by bar. Expected values come from a metric assembled by hand or
// from an uninterrupted run of the same node, and they are compared exactly, so both sides must
// see the same bars in the same order.
runtime::SnapChain<double> real_of(const NodeSpec& n) {
  return *std::move(built(n, context_with(overlay_schema()))).into_real();
}

// The reader's message for a node text, or "<read>".
std::string read_error(std::string_view text) {
  auto tree = spec::input::parse_value_at(text, "test");
  if (!tree) return tree.error().render();
  auto n = spec::expr::node_from_json(*tree);
  return n ? "<read>" : n.error();
}

// With positive closes the entry holds on each bar and the exit on none, which is what the
// constant true and false rules of the hand-built strategy say.
constexpr std::string_view kHeld =
    "{root: BTCUSDT, long: {enter: !gt {lhs: !close, rhs: 0}, exit: !lt {lhs: !close, rhs: 0}}}";

std::string tag_text(std::string_view tag, std::string_view rest) {
  return std::string(tag) + " {strategy: " + std::string(kHeld) + ", " + std::string(rest) + "}";
}

TEST(TrailingMetricTags, SharpeEqualsTheHandBuiltMetric) {
  const auto bars = asset_bars(120);
  auto chain = real_of(doc(tag_text("!sharpe", "period: 21, bars_per_year: 252, risk_free_rate: 0.02")));
  auto held = strategies::SingleAssetStrategy::with_initial_equity(market::Symbol("BTCUSDT"), 1000.0)
                  .long_on(strategies::constant_bool(true), strategies::constant_bool(false));
  auto hand = kavora::trailing::sharpe(kavora::trailing::make_engine(std::move(held), market::Symbol("BTCUSDT")), 21,
                                       252.0, 0.02);
  std::size_t present = 0;
  // Both sides advance once per bar; a bar fed to only one of them would shift all later values.
  for (const Snap& b : bars) {
    const auto want = hand->update(b);
    ASSERT_EQ(chain.update(b), want);
    // Counts real values, because two chains that never produced one would also compare equal.
    present += want.has_value();
  }
  // With 120 bars and a first value on bar 21 there would be 100 values, so the bound of 90 leaves
  // some slack.
  EXPECT_GT(present, 90u);
  EXPECT_EQ(chain.warm_up_bars(), 21u);
  EXPECT_EQ(chain.stable_bars(), 21u);
}

TEST(TrailingMetricTags, ReaderErrors) {
  struct Row {
    std::string text;
    std::string contains;
  };
  // The sortino row lacks `period` as well as `strategy`, and the strategy is the one reported.
  // The row with `long: 3` checks that an error inside the embedded document carries the tag's
  // name in front.
  const std::vector<Row> rows{
      {tag_text("!max_drawdown", "period: 3, bars_per_year: 252"), "unknown field `bars_per_year`"},
      {tag_text("!volatility", "period: 3, bars_per_year: 252, risk_free_rate: 0.1"), "unknown field `risk_free_rate`"},
      {tag_text("!calmar", "period: 3"), "missing field `bars_per_year`"},
      {"!sortino {bars_per_year: 3}", "missing field `strategy`"},
      {tag_text("!sharpe", "period: 0, bars_per_year: 252"), "invalid value: integer `0`, expected a nonzero usize"},
      {tag_text("!sharpe", "period: -2, bars_per_year: 252"), "invalid value: integer `-2`"},
      {"!sharpe {strategy: {root: BTC, long: 3}, period: 3, bars_per_year: 1}", "!sharpe > "},
      // A portfolio, or a half pairs document, is read as multi-asset and refused there.
      {"!sharpe {strategy: {children: [], weights: [1]}, period: 3, bars_per_year: 1}", "unknown field `children`"},
      {"!sharpe {strategy: {left: BTC}, period: 3, bars_per_year: 1}", "unknown field `left`"},
  };
  // Matches a fragment, since the full message may carry a trail before it.
  for (const Row& r : rows)
    EXPECT_NE(read_error(r.text).find(r.contains), std::string::npos) << r.text << "\n" << read_error(r.text);
  // An embedded preset reads both as a tag and as a one-key mapping.
  for (std::string_view ok : {"!max_drawdown {strategy: !ma_crossover {root: BTC, fast: 2, slow: 3}, period: 3}",
                              "!max_drawdown {strategy: {ma_crossover: {root: BTC, fast: 2, slow: 3}}, period: 3}"})
    EXPECT_EQ(read_error(ok), "<read>") << ok;
}

TEST(TrailingMetricTags, BuildFailsWithTheDocumentsMessage) {
  // An empty pick is a valid root for the reader, so this failure appears only in the build.
  const std::string e = build_error(doc("!calmar {strategy: {root: !pick {}}, period: 3, bars_per_year: 1}"));
  EXPECT_NE(e.find("names no symbol"), std::string::npos) << e;
}

TEST(TrailingMetricTags, CopiesAndBatchesContinue) {
  const auto bars = asset_bars(60);
  for (std::string_view tag : {"!sortino", "!calmar"}) {
    // The 60 bars are split three ways: 0 to 29 on `part`, 30 to 49 as a batch on its copy, 50 to
    // 59 on the restored node.
    const NodeSpec n = doc(tag_text(tag, "period: 10, bars_per_year: 252"));
    auto whole = real_of(n);
    auto part = real_of(n);
    std::vector<std::optional<double>> a, b;
    for (const Snap& s : bars) a.push_back(whole.update(s));
    for (std::size_t i = 0; i < 30; ++i) b.push_back(part.update(bars[i]));
    // A copy carries the run on; a batch runs on such a copy.
    auto copy = part;
    // Sized to the 20 bars of the slice, one output slot for each.
    std::vector<std::optional<double>> batch(20);
    copy.update_slice(std::span<const Snap>(bars).subspan(30, 20), batch);
    b.insert(b.end(), batch.begin(), batch.end());
    // A fresh node loaded with the state resumes the run.
    auto resumed = real_of(n);
    ASSERT_TRUE(resumed.load_state(copy.save_state()));
    // Loading restores the values but not the ready flag, so readiness can't be inferred from a
    // successful load.
    EXPECT_FALSE(resumed.is_ready());
    for (std::size_t i = 50; i < bars.size(); ++i) b.push_back(resumed.update(bars[i]));
    EXPECT_EQ(a, b) << tag;
    // The original stood still meanwhile.
    EXPECT_EQ(part.update(bars[30]), a[30]);
    // A snapshot with no entries repeats the last value instead of clearing it.
    EXPECT_EQ(part.update(Snap()), a[30]);
  }
}

}  // namespace
}  // namespace kavora::testing
