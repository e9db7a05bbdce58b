// Cost per bar of the oscillator and volume indicators: each benchmark
// iteration feeds 10^6 bars to a fresh node, bar by bar through the node's
// own update (the value-stream and candle roots, where the only dispatch is
// into the boxed pass-through leaf), and once more as one flat batch through
// the erased form for the single-line nodes.
#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "bench_common.hpp"
#include "indicators/bar/ad_line.hpp"
#include "indicators/oscillators/cci.hpp"
#include "indicators/oscillators/macd.hpp"
#include "indicators/bar/mfi.hpp"
#include "indicators/bar/obv.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/oscillators/stochastic.hpp"
#include "indicators/bar/vwap.hpp"
#include "indicators/oscillators/williams_r.hpp"
#include "runtime/indicator.hpp"

namespace ki = kavora::indicators;
namespace kr = kavora::runtime;
using kavora::market::Candle;

namespace {

using namespace kavora::bench;

// A fixed random-walk series of candles (from 100, with a random volume)
// and its closes.
const std::vector<Candle>& candles() { return walk<100, Volume::Random>(); }
const std::vector<double>& closes() { return walk_closes<100, Volume::Random>(); }

// Every input as one flat batch through a fresh erased node per iteration.
template <class Make, class In>
void batch(benchmark::State& state, Make make, const std::vector<In>& in) {
  std::vector<double> out(in.size());
  for (auto _ : state) {
    auto chain = kr::erase(make());
    chain.update_slice_flat(std::span<const In>(in), std::span<double>(out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

auto rsi = [] { return ki::Rsi<double>(value_leaf(), 14); };
auto stochastic = [] { return ki::Stochastic<double>(value_leaf(), 14); };
auto stoch_rsi = [] { return ki::make_stoch_rsi<double>(value_leaf(), 14, 14); };
auto cci = [] { return ki::Cci<double>(value_leaf(), 20); };
auto macd = [] { return ki::Macd<double>(value_leaf(), 12, 26, 9); };
auto williams_r = [] { return ki::WilliamsR<Candle>(candle_leaf(), 14); };
auto obv = [] { return ki::Obv<Candle>(candle_leaf()); };
auto ad = [] { return ki::Ad<Candle>(candle_leaf()); };
auto mfi = [] { return ki::Mfi<Candle>(candle_leaf(), 14); };
auto vwap = [] { return ki::Vwap<Candle>(candle_leaf(), 20); };

void BM_Rsi14(benchmark::State& s) { per_bar(s, rsi, closes()); }
void BM_Stochastic14(benchmark::State& s) { per_bar(s, stochastic, closes()); }
void BM_StochRsi14_14(benchmark::State& s) { per_bar(s, stoch_rsi, closes()); }
void BM_Cci20(benchmark::State& s) { per_bar(s, cci, closes()); }
void BM_Cci200(benchmark::State& s) {
  per_bar(
      s, [] { return ki::Cci<double>(value_leaf(), 200); }, closes());
}
void BM_Macd12_26_9(benchmark::State& s) { per_bar(s, macd, closes()); }
void BM_WilliamsR14(benchmark::State& s) { per_bar(s, williams_r, candles()); }
void BM_Obv(benchmark::State& s) { per_bar(s, obv, candles()); }
void BM_Ad(benchmark::State& s) { per_bar(s, ad, candles()); }
void BM_Mfi14(benchmark::State& s) { per_bar(s, mfi, candles()); }
void BM_Vwap20(benchmark::State& s) { per_bar(s, vwap, candles()); }

void BM_Batch_Rsi14(benchmark::State& s) { batch(s, rsi, closes()); }
void BM_Batch_StochRsi14_14(benchmark::State& s) { batch(s, stoch_rsi, closes()); }
void BM_Batch_Cci20(benchmark::State& s) { batch(s, cci, closes()); }
void BM_Batch_WilliamsR14(benchmark::State& s) { batch(s, williams_r, candles()); }
void BM_Batch_Mfi14(benchmark::State& s) { batch(s, mfi, candles()); }
void BM_Batch_Vwap20(benchmark::State& s) { batch(s, vwap, candles()); }

}  // namespace

BENCHMARK(BM_Rsi14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stochastic14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StochRsi14_14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cci20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cci200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Macd12_26_9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WilliamsR14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Obv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mfi14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vwap20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch_Rsi14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch_StochRsi14_14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch_Cci20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch_WilliamsR14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch_Mfi14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch_Vwap20)->Unit(benchmark::kMillisecond);
