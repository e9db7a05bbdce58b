#pragma once
// Inputs and runners the node benchmarks share: a fixed random walk of
// candles (and its closes), the pass-through leaves the Python instances
// root a chain in, and one pass of a fresh node over every bar.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "indicators/leaves/constant.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"

namespace kavora::bench {

using market::Candle;

inline constexpr std::size_t kBars = 1'000'000;

// What each candle of the walk trades.
enum class Volume {
  One,     // 1 on every bar
  Random,  // 1000 times a uniform draw in [0, 1)
};

// n candles of a random walk from `start` (seed 42): each close is a
// standard normal step from the previous one, which is the open; the wicks
// reach a uniform [0, 1) beyond the body.
inline std::vector<Candle> random_walk(std::size_t n, double start, Volume volume) {
  std::mt19937_64 g(42);
  std::normal_distribution<double> step(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Candle> v(n);
  double p = start;
  for (Candle& c : v) {
    c.open = p;
    p += step(g);
    c.close = p;
    c.high = (c.open > c.close ? c.open : c.close) + unit(g);
    c.low = (c.open < c.close ? c.open : c.close) - unit(g);
    c.volume = volume == Volume::Random ? 1000.0 * unit(g) : 1.0;
  }
  return v;
}

inline std::vector<double> closes_of(const std::vector<Candle>& cs) {
  std::vector<double> v;
  v.reserve(cs.size());
  for (const Candle& c : cs) v.push_back(c.close);
  return v;
}

// The walk of kBars candles from Start, and its closes, built once.
template <int Start, Volume V>
const std::vector<Candle>& walk() {
  static const std::vector<Candle> cs = random_walk(kBars, static_cast<double>(Start), V);
  return cs;
}
template <int Start, Volume V>
const std::vector<double>& walk_closes() {
  static const std::vector<double> xs = closes_of(walk<Start, V>());
  return xs;
}

// The pass-through leaves of the number and candle roots.
inline runtime::Chain<double, double> value_leaf() { return runtime::erase(indicators::Identity<double>()); }
inline runtime::Chain<Candle, Candle> candle_leaf() { return runtime::erase(indicators::Identity<Candle>()); }

// Feeds every input to a fresh node per iteration.
template <class Make, class In>
void per_bar(benchmark::State& state, Make make, const std::vector<In>& in) {
  for (auto _ : state) {
    auto node = make();
    for (const In& x : in) benchmark::DoNotOptimize(node.update(x));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// The same, reporting the time per bar as well.
template <class Make, class In>
void run(benchmark::State& state, Make make, const std::vector<In>& bars) {
  per_bar(state, make, bars);
  state.counters["ns/bar"] = benchmark::Counter(static_cast<double>(state.iterations() * bars.size()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace kavora::bench
