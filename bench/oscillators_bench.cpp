// Cost per bar of the oscillator and volume indicators: each benchmark
// iteration feeds 10^6 bars to a fresh node, bar by bar through the node's
// own update (the value-stream and candle roots, where the only dispatch is
// into the boxed pass-through leaf), and once more as one flat batch through
// the erased form for the single-line nodes.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "indicators/ad_line.hpp"
#include "indicators/cci.hpp"
#include "indicators/constant.hpp"
#include "indicators/macd.hpp"
#include "indicators/mfi.hpp"
#include "indicators/obv.hpp"
#include "indicators/rsi.hpp"
#include "indicators/stochastic.hpp"
#include "indicators/vwap.hpp"
#include "indicators/williams_r.hpp"
#include "runtime/indicator.hpp"

namespace ki = kavora::indicators;
namespace kr = kavora::runtime;
using kavora::market::Candle;

namespace {

constexpr std::size_t kBars = 1'000'000;

// A fixed random-walk series of candles and its closes.
const std::vector<Candle>& candles() {
  static const std::vector<Candle> cs = [] {
    std::mt19937_64 g(42);
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Candle> v(kBars);
    double p = 100.0;
    for (Candle& c : v) {
      const double open = p;
      p += step(g);
      c.open = open;
      c.close = p;
      c.high = (open > p ? open : p) + unit(g);
      c.low = (open < p ? open : p) - unit(g);
      c.volume = 1000.0 * unit(g);
    }
    return v;
  }();
  return cs;
}
const std::vector<double>& closes() {
  static const std::vector<double> xs = [] {
    std::vector<double> v;
    v.reserve(kBars);
    for (const Candle& c : candles()) v.push_back(c.close);
    return v;
  }();
  return xs;
}

kr::Chain<double, double> values() { return kr::erase(ki::Identity<double>()); }
kr::Chain<Candle, Candle> bars() { return kr::erase(ki::Identity<Candle>()); }

// Feeds every input to a fresh node per iteration; reports time per bar.
template <class Make, class In>
void per_bar(benchmark::State& state, Make make, const std::vector<In>& in) {
  for (auto _ : state) {
    auto node = make();
    for (const In& x : in) benchmark::DoNotOptimize(node.update(x));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// The same as one flat batch through the erased node.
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

auto rsi = [] { return ki::Rsi<double>(values(), 14); };
auto stochastic = [] { return ki::Stochastic<double>(values(), 14); };
auto stoch_rsi = [] { return ki::make_stoch_rsi<double>(values(), 14, 14); };
auto cci = [] { return ki::Cci<double>(values(), 20); };
auto macd = [] { return ki::Macd<double>(values(), 12, 26, 9); };
auto williams_r = [] { return ki::WilliamsR<Candle>(bars(), 14); };
auto obv = [] { return ki::Obv<Candle>(bars()); };
auto ad = [] { return ki::Ad<Candle>(bars()); };
auto mfi = [] { return ki::Mfi<Candle>(bars(), 14); };
auto vwap = [] { return ki::Vwap<Candle>(bars(), 20); };

void BM_Rsi14(benchmark::State& s) { per_bar(s, rsi, closes()); }
void BM_Stochastic14(benchmark::State& s) { per_bar(s, stochastic, closes()); }
void BM_StochRsi14_14(benchmark::State& s) { per_bar(s, stoch_rsi, closes()); }
void BM_Cci20(benchmark::State& s) { per_bar(s, cci, closes()); }
void BM_Cci200(benchmark::State& s) {
  per_bar(s, [] { return ki::Cci<double>(values(), 200); }, closes());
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
