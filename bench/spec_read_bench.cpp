// Reading expressions: a 1000-node signal read and checked from the tree
// form, and the error path of an unknown tag (whose message lists every
// known tag).
#include <benchmark/benchmark.h>

#include <string>

#include "spec/expr/parse.hpp"
#include "spec/text/convert.hpp"
#include "util/json.hpp"

namespace {

using kavora::Json;
using kavora::spec::NodeSpec;
using kavora::spec::YamlValue;

// A balanced !and over 167 crossings of an SMA and an EMA: 1001 nodes once
// each absent `source` is filled with its default !close.
Json signal_tree(int leaves) {
  if (leaves == 1) {
    static int k = 0;
    ++k;
    return Json{{"gt",
                 {{"lhs", {{"sma", {{"period", 5 + k % 20}}}}},
                  {"rhs", {{"ema", {{"period", 20 + k % 30}, {"source", {{"close", nullptr}}}}}}}}}};
  }
  const int left = leaves / 2;
  return Json{{"and", {{"lhs", signal_tree(left)}, {"rhs", signal_tree(leaves - left)}}}};
}

std::size_t count_nodes(const NodeSpec& n);

std::size_t count_field(const kavora::spec::FieldValue& v) {
  if (const auto* c = std::get_if<kavora::spec::Box<NodeSpec>>(&v)) return count_nodes(**c);
  return 0;
}

std::size_t count_nodes(const NodeSpec& n) {
  std::size_t total = 1;
  for (std::size_t i = 0; i < n.field_count(); ++i) total += count_field(n.field(i));
  return total;
}

const Json& thousand_nodes() {
  static const Json tree = signal_tree(167);
  return tree;
}

// Tree form to a checked node: the conversion to a YAML value, the sugar
// pass, the tag reader and the type rules at every level. The node is
// released outside the timing.
void BM_ReadTree1000(benchmark::State& state) {
  const Json& tree = thousand_nodes();
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto n = kavora::spec::expr::node_from_json(tree);
    if (!n) state.SkipWithError("refused");
    nodes = count_nodes(*n);
    benchmark::DoNotOptimize(n);
    state.PauseTiming();
    { auto gone = std::move(n); }
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_ReadTree1000)->Unit(benchmark::kMicrosecond);

// The same signal from its YAML value (no conversion); the value is copied
// outside the timing.
void BM_ReadYamlValue1000(benchmark::State& state) {
  const YamlValue value = *kavora::spec::convert::json_to_yaml(thousand_nodes());
  for (auto _ : state) {
    state.PauseTiming();
    YamlValue v = value;
    state.ResumeTiming();
    auto n = NodeSpec::try_from(std::move(v));
    if (!n) state.SkipWithError("refused");
    benchmark::DoNotOptimize(n);
    state.PauseTiming();
    { auto gone = std::move(n); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReadYamlValue1000)->Unit(benchmark::kMicrosecond);

// An unknown tag three levels down: the unknown-variant message (157 names)
// and two breadcrumbs.
void BM_UnknownTagError(benchmark::State& state) {
  const Json tree = {{"and", {{"lhs", {{"not", {{"smaa", {{"period", 3}}}}}}}, {"rhs", "never"}}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto n = kavora::spec::expr::node_from_json(tree);
    if (n) state.SkipWithError("accepted");
    bytes = n.error().size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UnknownTagError)->Unit(benchmark::kMicrosecond);

// A bare word that names no tag, read as a string constant: the fallback
// never builds the unknown-variant message.
void BM_BareWordConstant(benchmark::State& state) {
  const Json tree = {{"eq", {{"lhs", {{"get", {{"key", "regime"}}}}}, {"rhs", "bull"}}}};
  for (auto _ : state) {
    auto n = kavora::spec::expr::node_from_json(tree);
    if (!n) state.SkipWithError("refused");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareWordConstant)->Unit(benchmark::kMicrosecond);

}  // namespace
