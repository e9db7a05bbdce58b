// Cost per bar of each moving average and trend indicator, fed 10^6 bars of
// a random walk through the Python instances' leaf roots (Identity of a
// number or of a candle), at several periods: every node but the rolling
// regression is O(1) per bar, so its cost should not move with the period.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_common.hpp"
#include "indicators/trend/aroon.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "indicators/averages/ema.hpp"
#include "indicators/averages/hma.hpp"
#include "indicators/trend/linreg.hpp"
#include "indicators/averages/rma.hpp"
#include "indicators/trend/sar.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/bar/true_range.hpp"
#include "indicators/averages/wma.hpp"

namespace ki = kavora::indicators;
using kavora::Candle;

namespace {

using namespace kavora::bench;

// A random walk from 1000 with volume 1.
const std::vector<Candle>& candles() { return walk<1000, Volume::One>(); }
const std::vector<double>& closes() { return walk_closes<1000, Volume::One>(); }

// The leaves alone: what every node below pays for its source.
void BM_ValueLeaf(benchmark::State& s) {
  run(
      s, [] { return value_leaf(); }, closes());
}
void BM_CandleLeaf(benchmark::State& s) {
  run(
      s, [] { return candle_leaf(); }, candles());
}
void BM_Sma(benchmark::State& s) {
  run(
      s, [&] { return ki::Sma<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_Ema(benchmark::State& s) {
  run(
      s, [&] { return ki::Ema<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_Rma(benchmark::State& s) {
  run(
      s, [&] { return ki::Rma<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_Wma(benchmark::State& s) {
  run(
      s, [&] { return ki::Wma<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_Hma(benchmark::State& s) {
  run(
      s, [&] { return ki::Hma<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_LinReg(benchmark::State& s) {
  run(
      s, [&] { return ki::LinReg<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_TrueRange(benchmark::State& s) {
  run(
      s, [&] { return ki::TrueRange<Candle>(candle_leaf()); }, candles());
}
void BM_Atr(benchmark::State& s) {
  run(
      s, [&] { return ki::Atr<Candle>(candle_leaf(), s.range(0)); }, candles());
}
void BM_Dmi(benchmark::State& s) {
  run(
      s, [&] { return ki::Dmi<Candle>(candle_leaf(), s.range(0)); }, candles());
}
void BM_Adx(benchmark::State& s) {
  run(
      s, [&] { return ki::Adx<Candle>(candle_leaf(), s.range(0)); }, candles());
}
void BM_Aroon(benchmark::State& s) {
  run(
      s, [&] { return ki::Aroon<Candle>(candle_leaf(), s.range(0)); }, candles());
}
void BM_Sar(benchmark::State& s) {
  run(
      s, [&] { return ki::Sar<Candle>(candle_leaf(), 0.02, 0.2); }, candles());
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
