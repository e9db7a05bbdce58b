// Cost per bar of each statistical indicator, band, event counter and
// transform, fed 10^6 bars of a random walk through the Python instances'
// leaf roots (Identity of a number, of a candle, or a candle field). The
// windowed moments recompute over their window each bar (O(period)); the
// percentile and its rank keep a sorted copy (a binary search and two
// shifts), so they are measured at periods 20, 200 and 2000.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_common.hpp"
#include "indicators/leaves/bar_field.hpp"
#include "indicators/control/bars_since.hpp"
#include "indicators/bands/bollinger.hpp"
#include "indicators/operators/crossing.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/operators/exp_log.hpp"
#include "indicators/bands/keltner.hpp"
#include "indicators/stats/moments.hpp"
#include "indicators/stats/pairwise.hpp"
#include "indicators/stats/percentile.hpp"
#include "indicators/bar/range_vol.hpp"
#include "indicators/stats/stddev.hpp"
#include "indicators/stats/variance_ratio.hpp"

namespace ki = kavora::indicators;
namespace kr = kavora::runtime;
using kavora::market::Candle;

namespace {

using namespace kavora::bench;

// A random walk from 1000 with volume 1.
const std::vector<Candle>& candles() { return walk<1000, Volume::One>(); }
// Start price and volume match candles(), so number-rooted and candle-rooted nodes are fed like
// walks; change both together.
const std::vector<double>& closes() { return walk_closes<1000, Volume::One>(); }

// Erases the field reader, so every F yields the same type, Chain<Candle, double>. Two fields
// passed in the wrong order therefore still compile.
template <class F>
kr::Chain<Candle, double> field() {
  return kr::erase(ki::BarField<F>());
}
// A signal over the number root: the value rose above 1000.
kr::Chain<double, bool> above_1000() {
  // The level equals the start price given to walk_closes. Moving one without the other changes
  // how often the signal fires, and with it what BM_BarsSince measures.
  return kr::erase(
      ki::CrossesAbove<kr::Chain<double, double>, ki::Value<double>>(value_leaf(), ki::Value<double>(1000.0)));
}

// The lambda is a factory that builds a new node at each call, so no window state carries over
// from an earlier one. It reads the period from s.range(0), which is 20 or 200 as registered
// below.
void BM_StdDev(benchmark::State& s) {
  run(
      s, [&] { return ki::StdDev<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_ZScore(benchmark::State& s) {
  run(
      s, [&] { return ki::ZScore<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_Skewness(benchmark::State& s) {
  run(
      s, [&] { return ki::Skewness<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_Kurtosis(benchmark::State& s) {
  run(
      s, [&] { return ki::Kurtosis<double>(value_leaf(), s.range(0)); }, closes());
}
// The final 2 stays fixed, so a difference between the two registered periods comes from the
// period alone.
void BM_VarianceRatio(benchmark::State& s) {
  run(
      s, [&] { return ki::VarianceRatio<double>(value_leaf(), s.range(0), 2); }, closes());
}
void BM_Percentile(benchmark::State& s) {
  run(
      s, [&] { return ki::Percentile<double>(value_leaf(), s.range(0), 0.5); }, closes());
}
void BM_PercentileRank(benchmark::State& s) {
  run(
      s, [&] { return ki::PercentileRank<double>(value_leaf(), s.range(0)); }, closes());
}
// Op is all that changes between covariance, correlation and beta, so their timings compare
// directly. Close goes first and open second, an order that matters for beta, which is not
// symmetric.
template <class Op>
void BM_Pair(benchmark::State& s) {
  run(
      s, [&] { return ki::PairStat<Candle, Op>(field<ki::BarClose>(), field<ki::BarOpen>(), s.range(0)); }, candles());
}
template <class Est>
void BM_RangeVol(benchmark::State& s) {
  run(
      s, [&] { return ki::RangeVol<Candle, Est>(candle_leaf(), s.range(0)); }, candles());
}
// Takes no period, so it must be registered without PERIODS and must not read s.range(0). The time
// includes the crossing underneath as well as the counter.
void BM_BarsSince(benchmark::State& s) {
  run(
      s, [] { return ki::BarsSince<double>(above_1000()); }, closes());
}
void BM_BarsSinceHigh(benchmark::State& s) {
  run(
      s, [&] { return ki::BarsSinceHigh<double>(value_leaf(), s.range(0)); }, closes());
}
void BM_BarsSinceLow(benchmark::State& s) {
  run(
      s, [&] { return ki::BarsSinceLow<double>(value_leaf(), s.range(0)); }, closes());
}
// Both template arguments name the erased chain because that is what field() returns; each bar's
// close is compared with its own open.
void BM_CrossesAbove(benchmark::State& s) {
  run(
      s,
      [] {
        return ki::CrossesAbove<kr::Chain<Candle, double>, kr::Chain<Candle, double>>(field<ki::BarClose>(),
                                                                                      field<ki::BarOpen>());
      },
      candles());
}
void BM_Exp(benchmark::State& s) {
  // exp of a small number: the walk scaled down, so the power stays finite.
  static const std::vector<double> small = [] {
    // Static, because the library may call a benchmark function several times while settling the
    // iteration count; the scaled copy is made once.
    std::vector<double> v;
    v.reserve(kBars);
    // A price of 1000 becomes 1, whose exponential is about 2.72; exp(1000) would overflow a
    // double, which gives out near 709.
    for (double x : closes()) v.push_back(x * 1e-3);
    return v;
  }();
  run(
      s, [] { return ki::Exp<double>(value_leaf()); }, small);
}
// Uses the unscaled closes: the logarithm of 1000 is only about 6.9, so large prices need no
// scaling here.
void BM_Log(benchmark::State& s) {
  run(
      s, [] { return ki::Log<double>(value_leaf()); }, closes());
}
void BM_Log10(benchmark::State& s) {
  run(
      s, [] { return ki::Log<double>(value_leaf(), 10.0); }, closes());
}
void BM_Bollinger(benchmark::State& s) {
  run(
      s, [&] { return ki::Bollinger<double>(value_leaf(), s.range(0), 2.0); }, closes());
}
// The second length is half the first by integer division: 20 gives 10 and 200 gives 100. An Arg
// of 1 would give 0.
void BM_Keltner(benchmark::State& s) {
  run(
      s, [&] { return ki::Keltner<Candle>(field<ki::BarClose>(), candle_leaf(), s.range(0), s.range(0) / 2, 2.0); },
      candles());
}
void BM_Donchian(benchmark::State& s) {
  run(
      s, [&] { return ki::Donchian<Candle>(field<ki::BarHigh>(), field<ki::BarLow>(), s.range(0)); }, candles());
}

// Expands to the tail of a call chain, so it works only after "->" and must begin with a member
// function name.
#define PERIODS Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)
// At 2000 values a binary search takes about 11 steps against 5 at 20, while a shift can move
// nearly the whole window, so the larger period brings out the shifting cost.
#define PERCENTILE_PERIODS Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_StdDev)->PERIODS;
BENCHMARK(BM_ZScore)->PERIODS;
BENCHMARK(BM_Skewness)->PERIODS;
BENCHMARK(BM_Kurtosis)->PERIODS;
BENCHMARK(BM_VarianceRatio)->PERIODS;
BENCHMARK(BM_Percentile)->PERCENTILE_PERIODS;
BENCHMARK(BM_PercentileRank)->PERCENTILE_PERIODS;
BENCHMARK_TEMPLATE(BM_Pair, ki::CovarianceOp)->PERIODS;
BENCHMARK_TEMPLATE(BM_Pair, ki::CorrelationOp)->PERIODS;
BENCHMARK_TEMPLATE(BM_Pair, ki::BetaOp)->PERIODS;
BENCHMARK_TEMPLATE(BM_RangeVol, ki::GarmanKlassEst)->PERIODS;
BENCHMARK_TEMPLATE(BM_RangeVol, ki::ParkinsonEst)->PERIODS;
BENCHMARK_TEMPLATE(BM_RangeVol, ki::RogersSatchellEst)->PERIODS;
BENCHMARK(BM_BarsSince)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarsSinceHigh)->PERIODS;
BENCHMARK(BM_BarsSinceLow)->PERIODS;
BENCHMARK(BM_CrossesAbove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Log)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Log10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bollinger)->PERIODS;
BENCHMARK(BM_Keltner)->PERIODS;
BENCHMARK(BM_Donchian)->PERIODS;

}  // namespace
