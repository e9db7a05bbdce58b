// Placeholder substitution, as a parameter sweep does it once per grid point:
// a strategy document of about 200 values with a dozen `!param`s, copied and
// substituted from a parameter map of texts (coerced to their declared
// types). Also the check walk and the partial walk of an import on the same
// document, and coercion alone.
#include <benchmark/benchmark.h>

#include <string>

#include "spec/load/imports.hpp"
#include "spec/params/params.hpp"
#include "spec/text/input.hpp"

namespace {

using kavora::Json;
namespace params = kavora::spec::params;

// A single-asset document: root, entry and exit signals, sizing, and a few
// lists, with typed and untyped placeholders.
const char* const kDocument = R"(
root: !pick { symbol: !param { key: SYMBOL, type: symbol }, freq: !param { key: FREQ, type: frequency, default: 1h } }
long:
  enter: !and
    - !crosses_above { lhs: !ema { period: !param { key: FAST, type: integer } }, rhs: !ema { period: !param { key: SLOW, type: integer } } }
    - !gt { lhs: !rsi { period: !param { key: RSI, type: integer, default: 14 } }, rhs: !param { key: RSI_FLOOR, type: numeric } }
    - !lt { lhs: !atr { period: 14 }, rhs: !mul { lhs: !close, rhs: !param { key: ATR_CAP, type: numeric, default: 0.05 } } }
  exit: !or
    - !crosses_below { lhs: !ema { period: !param { key: FAST, type: integer } }, rhs: !ema { period: !param { key: SLOW, type: integer } } }
    - !gt { lhs: !bars_since { source: !crosses_above { lhs: !close, rhs: !sma { period: 50 } } }, rhs: !param { key: HOLD, type: integer } }
short:
  enter: !and
    - !crosses_below { lhs: !ema { period: 12 }, rhs: !ema { period: 26 } }
    - !lt { lhs: !rsi { period: 14 }, rhs: 40 }
  exit: !crosses_above { lhs: !ema { period: 12 }, rhs: !ema { period: 26 } }
size: !param { key: SIZE, type: numeric, default: 0.25 }
stop_loss: !param { key: STOP, type: numeric, default: 0.02 }
take_profit: !param { key: TAKE, default: null }
weights: [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6]
tags: [trend, momentum, crypto, daily, sweep, alpha, beta, gamma]
levels: [100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000]
limits: { a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9, j: 10, k: 11, l: 12, m: 13, n: 14, o: 15, p: 16, q: 17, r: 18, s: 19, t: 20, u: 21 }
meta: { name: crossover, version: 3, author: research, notes: "grid point", active: true }
)";

const Json& document() {
  static const Json tree = [] {
    auto r = kavora::spec::input::parse_value_at(kDocument, "(bench)");
    if (!r) std::abort();
    return std::move(*r);
  }();
  return tree;
}

params::ParamMap grid_point() {
  params::ParamMap m;
  m.emplace("SYMBOL", Json("BTCUSDT"));
  m.emplace("FAST", Json("12"));
  m.emplace("SLOW", Json("26"));
  m.emplace("RSI_FLOOR", Json("45.5"));
  m.emplace("HOLD", Json("20"));
  return m;
}

// One grid point: copy the loaded tree, substitute it.
void BM_SubstituteGridPoint(benchmark::State& state) {
  const Json& tree = document();
  const auto point = grid_point();
  state.counters["values"] = static_cast<double>(kavora::spec::imports::count_values(tree));
  for (auto _ : state) {
    auto r = params::substitute(tree, point);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SubstituteGridPoint)->Unit(benchmark::kMicrosecond);

// The copy alone, to show what the walk adds to it.
void BM_CopyTree(benchmark::State& state) {
  const Json& tree = document();
  for (auto _ : state) {
    Json copy = tree;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMicrosecond);

void BM_SubstituteForCheck(benchmark::State& state) {
  const Json& tree = document();
  for (auto _ : state) {
    auto r = params::substitute_for_check(tree, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SubstituteForCheck)->Unit(benchmark::kMicrosecond);

void BM_SubstitutePartial(benchmark::State& state) {
  const Json& tree = document();
  params::ParamMap bound;
  bound.emplace("FAST", Json(12u));
  for (auto _ : state) {
    auto r = params::substitute_partial(tree, bound);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SubstitutePartial)->Unit(benchmark::kMicrosecond);

void BM_CoerceIntegerText(benchmark::State& state) {
  const kavora::spec::ParamType t(kavora::spec::ParamType::Integer);
  for (auto _ : state) {
    auto r = t.coerce(Json("  1e3 "));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CoerceIntegerText);

}  // namespace
