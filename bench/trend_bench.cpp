// Cost per bar of each moving average and trend indicator, fed 10^6 bars of
// a random walk through the Python instances' leaf roots (Identity of a
// number or of a candle), at several periods: every node but the rolling
// regression is O(1) per bar, so its cost should not move with the period.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "indicators/aroon.hpp"
#include "indicators/constant.hpp"
#include "indicators/dmi_adx.hpp"
#include "indicators/ema.hpp"
#include "indicators/hma.hpp"
#include "indicators/linreg.hpp"
#include "indicators/rma.hpp"
#include "indicators/sar.hpp"
#include "indicators/sma.hpp"
#include "indicators/true_range.hpp"
#include "indicators/wma.hpp"

namespace ki = kavora::indicators;
using kavora::Candle;

namespace {

constexpr std::size_t kBars = 1'000'000;

const std::vector<Candle>& candles() {
  static const std::vector<Candle> cs = [] {
    std::mt19937_64 g(42);
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_real_distribution<double> wick(0.0, 1.0);
    std::vector<Candle> v(kBars);
    double p = 1000.0;
    for (Candle& c : v) {
      c.open = p;
      p += step(g);
      c.close = p;
      c.high = (c.open > c.close ? c.open : c.close) + wick(g);
      c.low = (c.open < c.close ? c.open : c.close) - wick(g);
      c.volume = 1.0;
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

kavora::runtime::Chain<double, double> value_leaf() { return kavora::runtime::erase(ki::Identity<double>()); }
kavora::runtime::Chain<Candle, Candle> candle_leaf() { return kavora::runtime::erase(ki::Identity<Candle>()); }

// One pass of a fresh node over the 10^6 bars per iteration.
template <class Make, class In>
void run(benchmark::State& state, Make make, const std::vector<In>& bars) {
  for (auto _ : state) {
    auto node = make();
    for (const In& b : bars) benchmark::DoNotOptimize(node.update(b));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bars.size()));
  state.counters["ns/bar"] = benchmark::Counter(static_cast<double>(state.iterations() * bars.size()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The leaves alone: what every node below pays for its source.
void BM_ValueLeaf(benchmark::State& s) {
  run(s, [] { return value_leaf(); }, closes());
}
void BM_CandleLeaf(benchmark::State& s) {
  run(s, [] { return candle_leaf(); }, candles());
}
void BM_Sma(benchmark::State& s) {
  run(s, [&] { return ki::Sma<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_Ema(benchmark::State& s) {
  run(s, [&] { return ki::Ema<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_Rma(benchmark::State& s) {
  run(s, [&] { return ki::Rma<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_Wma(benchmark::State& s) {
  run(s, [&] { return ki::Wma<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_Hma(benchmark::State& s) {
  run(s, [&] { return ki::Hma<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_LinReg(benchmark::State& s) {
  run(s, [&] { return ki::LinReg<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_TrueRange(benchmark::State& s) {
  run(s, [&] { return ki::TrueRange<Candle>(candle_leaf()); }, candles());
}
void BM_Atr(benchmark::State& s) {
  run(s, [&] { return ki::Atr<Candle>(candle_leaf(), s.range(0)); }, candles());
}
void BM_Dmi(benchmark::State& s) {
  run(s, [&] { return ki::Dmi<Candle>(candle_leaf(), s.range(0)); }, candles());
}
void BM_Adx(benchmark::State& s) {
  run(s, [&] { return ki::Adx<Candle>(candle_leaf(), s.range(0)); }, candles());
}
void BM_Aroon(benchmark::State& s) {
  run(s, [&] { return ki::Aroon<Candle>(candle_leaf(), s.range(0)); }, candles());
}
void BM_Sar(benchmark::State& s) {
  run(s, [&] { return ki::Sar<Candle>(candle_leaf(), 0.02, 0.2); }, candles());
}

#define PERIODS Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ValueLeaf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CandleLeaf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sma)->PERIODS;
BENCHMARK(BM_Ema)->PERIODS;
BENCHMARK(BM_Rma)->PERIODS;
BENCHMARK(BM_Wma)->PERIODS;
BENCHMARK(BM_Hma)->PERIODS;
BENCHMARK(BM_Atr)->PERIODS;
BENCHMARK(BM_Dmi)->PERIODS;
BENCHMARK(BM_Adx)->PERIODS;
BENCHMARK(BM_Aroon)->PERIODS;
BENCHMARK(BM_LinReg)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrueRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sar)->Unit(benchmark::kMillisecond);

}  // namespace
