// Cost of one update of each rolling kernel across periods: the O(1)
// kernels should stay flat as the period grows; WindowQuantile grows with
// its O(log n) search plus shifts, the reductions linearly.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "indicators/kernels/ema_state.hpp"
#include "indicators/kernels/wilder_state.hpp"
#include "indicators/kernels/wma_state.hpp"
#include "indicators/kernels/ring.hpp"
#include "indicators/kernels/window_covariance.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "indicators/kernels/window_quantile.hpp"
#include "indicators/kernels/window_stats.hpp"

namespace ki = kavora::indicators;

namespace {

// A fixed stream of prices (a random walk), cycled through by every benchmark.
const std::vector<double>& prices() {
  // The lambda runs once, on the first call, and later calls return a reference to the same
  // vector. The fixed seed makes each run of one build see identical prices, so timings are
  // compared on equal input.
  static const std::vector<double> xs = [] {
    std::mt19937_64 g(42);
    std::normal_distribution<double> step(0.0, 1.0);
    std::vector<double> v(1 << 16);
    double p = 100.0;
    for (double& x : v) {
      p += step(g);
      x = p;
    }
    return v;
  }();
  return xs;
}

// ANDing an index with this mask wraps it to the start of the series: 65535 stays 65535, 65536
// becomes 0. That works only for a power-of-two length, so the mask and the vector size in
// prices() must change together.
constexpr std::size_t kMask = (1 << 16) - 1;

// The kernel is taken by value, so each call owns its state and nothing carries over between
// periods. The result of update is not used here, so each callable must pass its own to
// DoNotOptimize, or the compiler could drop the work being measured.
template <class K, class F>
void run_updates(benchmark::State& state, K k, F&& update) {
  const auto& xs = prices();
  // Fill the window first, so every measured update evicts.
  const std::size_t period = static_cast<std::size_t>(state.range(0));
  // With period 10 this feeds xs[0] to xs[10], eleven samples, one more than the window holds. It
  // runs before the state loop and so is not timed.
  for (std::size_t i = 0; i < period + 1; ++i) update(k, xs[i & kMask]);
  // The measured stream starts again from xs[0] rather than continuing after the warm-up samples.
  std::size_t i = 0;
  for (auto _ : state) {
    update(k, xs[i & kMask]);
    ++i;
  }
  // One item is one update, so the item rates of all benchmarks built on this helper compare
  // directly.
  state.SetItemsProcessed(state.iterations());
}

void BM_RingPush(benchmark::State& state) {
  run_updates(state, ki::Ring<double>(state.range(0)), [](auto& r, double x) { benchmark::DoNotOptimize(r.push(x)); });
}
void BM_WindowStatsUpdate(benchmark::State& state) {
  run_updates(state, ki::WindowStats(state.range(0)), [](auto& k, double x) { benchmark::DoNotOptimize(k.update(x)); });
}
void BM_WindowMaxUpdate(benchmark::State& state) {
  run_updates(state, ki::WindowMax(state.range(0)), [](auto& k, double x) { benchmark::DoNotOptimize(k.update(x)); });
}
void BM_WindowMinUpdate(benchmark::State& state) {
  run_updates(state, ki::WindowMin(state.range(0)), [](auto& k, double x) { benchmark::DoNotOptimize(k.update(x)); });
}
// Worst case for the deque: a falling series keeps every sample a candidate
// for the maximum, so each update expires one entry at the front.
void BM_WindowMaxFalling(benchmark::State& state) {
  // This loop makes its own input because the price series both rises and falls and wraps around.
  // Here x runs -1, -2, -3, which stays strictly falling however many iterations are chosen.
  ki::WindowMax k(state.range(0));
  double x = 0.0;
  for (auto _ : state) {
    x -= 1.0;
    benchmark::DoNotOptimize(k.update(x));
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_WindowCovarianceUpdate(benchmark::State& state) {
  // run_updates supplies one sample per step, so the second series is derived from it: 100 is
  // paired with 50.
  run_updates(state, ki::WindowCovariance(state.range(0)),
              [](auto& k, double x) { benchmark::DoNotOptimize(k.update(x, x * 0.5)); });
}
void BM_WmaUpdate(benchmark::State& state) {
  run_updates(state, ki::WmaState(state.range(0)), [](auto& k, double x) { benchmark::DoNotOptimize(k.update(x)); });
}
void BM_EmaUpdate(benchmark::State& state) {
  run_updates(state, ki::EmaState(state.range(0)), [](auto& k, double x) { benchmark::DoNotOptimize(k.update(x)); });
}
void BM_WilderUpdate(benchmark::State& state) {
  run_updates(state, ki::WilderState(state.range(0)), [](auto& k, double x) { benchmark::DoNotOptimize(k.update(x)); });
}
void BM_WindowQuantileUpdate(benchmark::State& state) {
  run_updates(state, ki::WindowQuantile(state.range(0)),
              [](auto& k, double x) { benchmark::DoNotOptimize(k.update(x)); });
}

// The O(period) reductions, for scale (one call on a full window).
void BM_CentredSumSq(benchmark::State& state) {
  ki::WindowStats k(state.range(0));
  const auto& xs = prices();
  // Period + 3 updates fill the window and then slide it: with period 10, thirteen samples go in.
  // The timed loop below adds none, so each iteration reduces the same contents.
  for (std::size_t i = 0; i < k.period() + 3; ++i) k.update(xs[i & kMask]);
  // The mean is asked for inside the loop, so its cost is part of the timing.
  for (auto _ : state) benchmark::DoNotOptimize(k.centred_sum_sq(k.mean()));
  // Items here are window samples, not calls: 50 iterations at period 1000 count as 50,000. A
  // linear reduction therefore shows a roughly level item rate as the period grows.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_CentralMoments(benchmark::State& state) {
  ki::WindowStats k(state.range(0));
  const auto& xs = prices();
  for (std::size_t i = 0; i < k.period() + 3; ++i) k.update(xs[i & kMask]);
  for (auto _ : state) benchmark::DoNotOptimize(k.central_moments());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_PairMoments(benchmark::State& state) {
  ki::WindowCovariance k(state.range(0));
  const auto& xs = prices();
  // The second series is the same walk read seven samples ahead, so xs[0] pairs with xs[7]. The
  // sum is masked as a whole to keep the shifted index inside the series.
  for (std::size_t i = 0; i < k.period() + 3; ++i) k.update(xs[i & kMask], xs[(i + 7) & kMask]);
  for (auto _ : state) benchmark::DoNotOptimize(k.moments());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// This expands to the tail of a call chain and gives periods 10, 100, 1000 and 10000. The
// multiplier has to be set before Range, which uses it to generate the steps in between.
#define KAVORA_PERIODS RangeMultiplier(10)->Range(10, 10000)
BENCHMARK(BM_RingPush)->KAVORA_PERIODS;
BENCHMARK(BM_WindowStatsUpdate)->KAVORA_PERIODS;
BENCHMARK(BM_WindowMaxUpdate)->KAVORA_PERIODS;
BENCHMARK(BM_WindowMinUpdate)->KAVORA_PERIODS;
BENCHMARK(BM_WindowMaxFalling)->KAVORA_PERIODS;
BENCHMARK(BM_WindowCovarianceUpdate)->KAVORA_PERIODS;
BENCHMARK(BM_WmaUpdate)->KAVORA_PERIODS;
BENCHMARK(BM_EmaUpdate)->KAVORA_PERIODS;
BENCHMARK(BM_WilderUpdate)->KAVORA_PERIODS;
BENCHMARK(BM_WindowQuantileUpdate)->KAVORA_PERIODS;
BENCHMARK(BM_CentredSumSq)->KAVORA_PERIODS;
BENCHMARK(BM_CentralMoments)->KAVORA_PERIODS;
BENCHMARK(BM_PairMoments)->KAVORA_PERIODS;
