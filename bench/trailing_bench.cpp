// The trailing Sharpe of an embedded single-asset document (period 63) over
// 10^5 one-asset bars, next to the same document stepped on its own
// account without the metric.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "runtime/any_chain.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/builder/build.hpp"
#include "spec/expr/node.hpp"
#include "spec/expr/parse.hpp"
#include "spec/shape/shape.hpp"
#include "spec/text/input.hpp"
#include "spec/trailing/metric_node.hpp"
#include "trailing/engine.hpp"

namespace {

using namespace kavora;

constexpr std::size_t kTrailingBars = 100'000;
// Compares levels with !gt and !lt instead of detecting a crossing. Written in flow style so that
// sharpe_node() can splice it into another node's braces.
constexpr const char* kSmaCross =
    "{root: BTCUSDT, long: {enter: !gt {lhs: !close, rhs: !sma {period: 20}}, "
    "exit: !lt {lhs: !close, rhs: !sma {period: 20}}}}";

// Both benchmarks step these same bars, so the gap between them is not due to the data.
const std::vector<snapshot::Snapshot>& trailing_bars() {
  static const std::vector<snapshot::Snapshot> bars = [] {
    std::vector<snapshot::Snapshot> out;
    for (const auto& c : bench::random_walk(kTrailingBars, 1000.0, bench::Volume::One)) {
      snapshot::Snapshot s;
      // The symbol must agree with root in kSmaCross and with the one passed to make_engine below.
      s.push(market::Symbol("BTCUSDT"), std::nullopt, market::Atom::of_candle(c));
      out.push_back(std::move(s));
    }
    return out;
  }();
  return bars;
}

// Goes from text to tree to node, throwing with the stage's own message if either step fails.
spec::NodeSpec sharpe_node() {
  const std::string text = std::string("!sharpe {strategy: ") + kSmaCross + ", period: 63, bars_per_year: 252}";
  auto tree = spec::input::parse_value_at(text, "bench");
  if (!tree) throw std::runtime_error(tree.error().render());
  auto node = spec::expr::node_from_json(*tree);
  if (!node) throw std::runtime_error(node.error());
  return std::move(*node);
}

// The node is parsed once, but the factory builds a new chain at each call, so no trailing window
// carries over.
void BM_SharpeOverDocument(benchmark::State& state) {
  const spec::NodeSpec node = sharpe_node();
  const spec::BuildContext ctx = spec::BuildContext::bare();
  bench::run(
      state,
      [&] {
        auto chain = node.try_build(ctx);
        if (!chain) throw std::runtime_error(chain.error());
        return *std::move(*chain).into_real();
      },
      trailing_bars());
}
BENCHMARK(BM_SharpeOverDocument)->Unit(benchmark::kMillisecond);

// The engine alone: the document's strategy on its own paper account.
struct BareRun {
  // Gives the engine the update() call that the indicator nodes offer, so bench::run can step it.
  // The unique_ptr makes this type move-only.
  std::unique_ptr<kavora::trailing::Engine> engine;
  kavora::trailing::EngineStep update(const snapshot::Snapshot& s) { return engine->step(s); }
};

// The document is loaded once and only the strategy is rebuilt in the factory, because make_engine
// takes ownership of the one it is given.
void BM_BareDocument(benchmark::State& state) {
  auto doc = spec::load_strategy_text(kSmaCross, {}, "single", "bench");
  if (!doc) throw std::runtime_error(doc.error());
  // Comes from the same bare context that BM_SharpeOverDocument builds with, which keeps the two
  // set-ups comparable.
  const market::SchemaPtr schema = spec::BuildContext::bare().schema;
  bench::run(
      state,
      [&] {
        auto built = doc->try_build(schema, std::nullopt, kavora::trailing::kEngineEquity);
        if (!built) throw std::runtime_error(built.error());
        std::unique_ptr<strategy::Strategy> boxed = std::move(*built);
        return BareRun{kavora::trailing::make_engine(std::move(boxed), market::Symbol("BTCUSDT"))};
      },
      trailing_bars());
}
BENCHMARK(BM_BareDocument)->Unit(benchmark::kMillisecond);

}  // namespace
