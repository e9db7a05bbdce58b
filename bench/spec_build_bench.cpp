// The expression builder: building a document of about a thousand nodes,
// and the per-bar cost of a built chain (!crosses_above of two SMAs) over
// one-asset snapshots.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_common.hpp"
#include "runtime/any_chain.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/builder/build.hpp"
#include "spec/expr/node.hpp"
#include "spec/expr/parse.hpp"
#include "spec/text/input.hpp"

namespace {

using namespace kavora;
using spec::NodeSpec;
using spec::expr::Tag;

// !all of 200 conditions !gt { lhs: !sma { period: p }, rhs: !ema { period: q } },
// each five nodes (the two averages read !close): 1001 nodes.
std::string thousand_node_text() {
  // The periods cycle with different lengths, 5 to 54 for the SMA and 10 to 49 for the EMA, so the
  // conditions are not copies of one another. Condition 60 compares SMA 15 with EMA 30.
  std::string s = "!all [";
  for (int i = 0; i < 200; ++i) {
    if (i) s += ", ";
    s += "!gt { lhs: !sma { period: " + std::to_string(5 + i % 50) +
         " }, rhs: !ema { period: " + std::to_string(10 + i % 40) + " } }";
  }
  return s + "]";
}

// Counts a node and, by recursion, the nodes held in its fields, whether boxed singly or kept in a
// list; a field of another kind adds nothing. One condition gives 1 for the !gt and 2 for each
// average with its source, so 5.
std::size_t node_count(const NodeSpec& n) {
  std::size_t c = 1;
  for (std::size_t i = 0; i < n.field_count(); ++i) {
    const spec::FieldValue& f = n.field(i);
    if (const auto* b = std::get_if<spec::Box<NodeSpec>>(&f)) c += node_count(**b);
    if (const auto* l = std::get_if<std::vector<NodeSpec>>(&f))
      for (const NodeSpec& e : *l) c += node_count(e);
  }
  return c;
}

// Takes a text to a node in two stages, first the tree and then the node. A failure in either
// becomes an exception, so a mistyped benchmark text stops the run instead of timing nothing.
NodeSpec read(const std::string& text) {
  auto tree = spec::input::parse_value_at(text, "bench");
  if (!tree) throw std::runtime_error(tree.error().render());
  auto node = spec::expr::node_from_json(*tree);
  if (!node) throw std::runtime_error(node.error());
  return std::move(*node);
}

// The document is read once and building leaves it unchanged, so each pass builds from the same
// nodes. The chain goes out of scope at the end of the pass, so its release is part of the time.
void BM_Build1000Nodes(benchmark::State& state) {
  const NodeSpec doc = read(thousand_node_text());
  const spec::BuildContext ctx = spec::BuildContext::bare();
  for (auto _ : state) {
    auto chain = doc.try_build(ctx);
    if (!chain) state.SkipWithError(chain.error().c_str());
    benchmark::DoNotOptimize(chain);
  }
  state.counters["nodes"] = static_cast<double>(node_count(doc));
}
BENCHMARK(BM_Build1000Nodes)->Unit(benchmark::kMicrosecond);

// Text to tree form to node to chain, for comparison.
void BM_ReadAndBuild1000Nodes(benchmark::State& state) {
  // Only the text is prepared ahead. The gap to the build-only benchmark is what reading costs.
  const std::string text = thousand_node_text();
  const spec::BuildContext ctx = spec::BuildContext::bare();
  for (auto _ : state) {
    auto chain = read(text).try_build(ctx);
    benchmark::DoNotOptimize(chain);
  }
}
BENCHMARK(BM_ReadAndBuild1000Nodes)->Unit(benchmark::kMicrosecond);

// Built once and shared by the bar-by-bar and the batch benchmark, so their times per bar can be
// compared. Both fetch it ahead of their loops, which keeps the conversion out of the timing.
const std::vector<snapshot::Snapshot>& snapshots() {
  static const std::vector<snapshot::Snapshot> bars = [] {
    const auto candles = bench::random_walk(bench::kBars, 100.0, bench::Volume::Random);
    std::vector<snapshot::Snapshot> out;
    out.reserve(candles.size());
    for (const auto& c : candles) out.push_back(snapshot::Snapshot::of_atom(market::Atom::of_candle(c)));
    return out;
  }();
  return bars;
}

void BM_CrossesAboveOfTwoSmas(benchmark::State& state) {
  const auto& bars = snapshots();
  const NodeSpec doc = read("!crosses_above { lhs: !sma { period: 10 }, rhs: !sma { period: 30 } }");
  const spec::BuildContext ctx = spec::BuildContext::bare();
  std::size_t fired = 0;
  for (auto _ : state) {
    // A chain remembers the bars it has been fed, so each pass builds a new one and starts without
    // history. The build is timed too, but it is spread over the whole series.
    auto chain = std::move(*doc.try_build(ctx)).into_bool();
    auto& c = *chain;
    // A bar for which the chain has no value yet counts as not fired.
    for (const auto& b : bars) fired += c.update(b).value_or(false);
    benchmark::DoNotOptimize(fired);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bars.size()));
  // A rate counter is bars per second; inverting it gives seconds per bar, which the console
  // prints with an SI suffix, so 5n reads as 5 ns.
  state.counters["ns/bar"] = benchmark::Counter(static_cast<double>(state.iterations() * bars.size()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CrossesAboveOfTwoSmas)->Unit(benchmark::kMillisecond);

// The same chain fed the whole series at once (the batch form).
void BM_CrossesAboveOfTwoSmasBatch(benchmark::State& state) {
  const auto& bars = snapshots();
  const NodeSpec doc = read("!crosses_above { lhs: !sma { period: 10 }, rhs: !sma { period: 30 } }");
  const spec::BuildContext ctx = spec::BuildContext::bare();
  // Allocated once and overwritten on each pass, with one slot per bar, so the timing holds no
  // allocation of the results.
  std::vector<std::optional<bool>> out(bars.size());
  for (auto _ : state) {
    auto chain = std::move(*doc.try_build(ctx)).into_bool();
    chain->update_slice(bars, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns/bar"] = benchmark::Counter(static_cast<double>(state.iterations() * bars.size()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CrossesAboveOfTwoSmasBatch)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A built chain over 4096 snapshots fed again and again (the bars stay in
// cache): the crossing, and one of its four averages alone for scale.
void run_cached(benchmark::State& state, const char* text) {
  // With so few bars the cost of reaching memory drops out, and what is left is the chain's own
  // work.
  const auto candles = kavora::bench::random_walk(4096, 100.0, kavora::bench::Volume::Random);
  std::vector<snapshot::Snapshot> bars;
  for (const auto& c : candles) bars.push_back(snapshot::Snapshot::of_atom(market::Atom::of_candle(c)));
  // Built once and never reset, unlike in the full-series benchmarks: its history runs on from the
  // last bar of one pass into the first of the next. The result is dereferenced unchecked, so the
  // text must build.
  runtime::AnyChain chain = *read(text).try_build(spec::BuildContext::bare());
  std::size_t seen = 0;
  for (auto _ : state) {
    // The visit encloses the bar loop, so the chain's type is resolved once per 4096 bars and not
    // once per bar. Counting has_value suits a chain of numbers as well as one of bools.
    chain.visit([&](auto& c) {
      for (const auto& b : bars) seen += c.update(b).has_value();
    });
    benchmark::DoNotOptimize(seen);
  }
  state.counters["ns/bar"] = benchmark::Counter(static_cast<double>(state.iterations() * bars.size()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_CrossesAboveCached(benchmark::State& state) {
  run_cached(state, "!crosses_above { lhs: !sma { period: 10 }, rhs: !sma { period: 30 } }");
}
// The same loop over an average, which yields numbers where the crossing yields bools.
void BM_SmaAloneCached(benchmark::State& state) { run_cached(state, "!sma { period: 10 }"); }
BENCHMARK(BM_CrossesAboveCached);
BENCHMARK(BM_SmaAloneCached);

}  // namespace
