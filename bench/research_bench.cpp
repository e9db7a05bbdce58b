// The research engine's pure functions at scale: smoothing and the plateau
// over a 300 x 300 lattice, the ranking sort of 10^6 rows, and the refusal of
// a float range whose step cannot move its value.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "research/grid.hpp"
#include "research/lattice.hpp"
#include "research/ranking.hpp"
#include "research/smoothing.hpp"

namespace kavora::bench {
namespace {

using research::Subgrid;

// The lattice and the surface both take their side from here, because the keys are matched to the
// lattice points by position: 300 x 300 gives 90,000 of each.
constexpr std::size_t kSide = 300;
constexpr std::size_t kRows = 1'000'000;

// One subgrid of two 300-value axes.
const std::vector<Subgrid>& lattice() {
  static const std::vector<Subgrid> grid = [] {
    std::vector<research::Axis> axes;
    for (const char* name : {"fast", "slow"}) {
      research::Axis a{name, {}};
      // The values run from 10 to 1505 in steps of 5, the same on both axes.
      for (std::size_t i = 0; i < kSide; ++i) a.values.emplace_back(static_cast<std::uint64_t>(10 + 5 * i));
      axes.push_back(std::move(a));
    }
    // The combinations are made before the axes are moved into the subgrid; the other way round
    // they would be built from an emptied vector.
    auto combos = research::cartesian(axes);
    return std::vector<Subgrid>{Subgrid{{}, std::move(axes), std::move(combos).value()}};
  }();
  return grid;
}

// A smooth surface with noise, one key in 50 undefined (seed 42).
const std::vector<std::optional<double>>& surface() {
  // Built on the first call and then shared, so the smoothing and plateau benchmarks work on the
  // same keys.
  static const std::vector<std::optional<double>> keys = [] {
    std::mt19937_64 g(42);
    std::normal_distribution<double> noise(0.0, 0.2);
    std::vector<std::optional<double>> out;
    for (std::size_t i = 0; i < kSide; ++i)
      for (std::size_t j = 0; j < kSide; ++j) {
        // The surface peaks at 2.0, before noise, where x and y are both 0: i = 180 and j = 120,
        // off the middle of the lattice.
        const double x = static_cast<double>(i) / kSide - 0.6, y = static_cast<double>(j) / kSide - 0.4;
        const double v = 2.0 - 3.0 * (x * x + y * y) + noise(g);
        // The holes fall at positions 7, 57, 107 and so on, 1,800 of the 90,000. The noise is
        // drawn for a hole as well, so moving the holes leaves the other keys as they are.
        out.emplace_back((i * kSide + j) % 50 == 7 ? std::nullopt : std::optional<double>(v));
      }
    return out;
  }();
  return keys;
}

// The parse result is dereferenced unchecked, so the text must be a kernel that from_str accepts.
// The other settings keep their defaults, among them the scales that the plateau benchmark passes
// on.
research::Smoothing smoothing_of(const char* kernel) {
  research::Smoothing s;
  s.kernel = *research::SmoothKernel::from_str(kernel);
  return s;
}

void BM_SmoothKeys(benchmark::State& state, const char* kernel) {
  const auto s = smoothing_of(kernel);
  for (auto _ : state) benchmark::DoNotOptimize(research::smooth_keys(lattice(), surface(), s));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSide * kSide));
}
BENCHMARK_CAPTURE(BM_SmoothKeys, box2, "box:2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SmoothKeys, gaussian3, "gaussian:3")->Unit(benchmark::kMillisecond);

void BM_PlateauSize(benchmark::State& state, const char* kernel) {
  const auto s = smoothing_of(kernel);
  // Smoothed once, ahead of the loop, so that only the plateau search is timed.
  const auto smoothed = *research::smooth_keys(lattice(), surface(), s);
  std::uint64_t size = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(size = research::plateau_size(lattice(), smoothed, false, s.scales, 0.05));
  // The input is the same on each pass, so the size left by the last one stands for the run.
  state.counters["plateau"] = static_cast<double>(size);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSide * kSide));
}
BENCHMARK_CAPTURE(BM_PlateauSize, box2, "box:2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlateauSize, gaussian3, "gaussian:3")->Unit(benchmark::kMillisecond);

// Every point in the band: one flood fill over the whole lattice.
void BM_PlateauSizeFlat(benchmark::State& state) {
  // Equal keys at all 90,000 points leave no edge at which the fill could stop early.
  const std::vector<research::SmoothedKey> flat(kSide * kSide, research::SmoothedKey{1.0, 1.0});
  for (auto _ : state) benchmark::DoNotOptimize(research::plateau_size(lattice(), flat, false, {}, 0.05));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSide * kSide));
}
BENCHMARK(BM_PlateauSizeFlat)->Unit(benchmark::kMillisecond);

// 10^6 random keys, one in 20 absent (seed 7).
std::vector<std::optional<double>> random_keys() {
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // The entries start out absent and the loop skips positions 3, 23, 43 and so on, which leaves
  // 50,000 of them without a key.
  std::vector<std::optional<double>> keys(kRows);
  for (std::size_t i = 0; i < kRows; ++i)
    if (i % 20 != 3) keys[i] = u(g);
  return keys;
}

void BM_RankedOrder(benchmark::State& state) {
  const auto keys = random_keys();
  for (auto _ : state) benchmark::DoNotOptimize(research::ranked_order(keys, research::Direction::Higher));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_RankedOrder)->Unit(benchmark::kMillisecond);

// The rows are permuted again on every pass by the same keys, which stay
// random against their order.
void BM_SortByKeys(benchmark::State& state) {
  const auto keys = random_keys();
  std::vector<research::Row> rows(kRows);
  // Each row carries its starting position as its one value, so the sort has to move rows that own
  // data, not empty ones.
  for (std::size_t i = 0; i < kRows; ++i) rows[i].values.emplace_back(Json(i));
  for (auto _ : state) {
    // This sorts in place and returns nothing to hand to DoNotOptimize; the clobber after it makes
    // the writes to the rows count as seen.
    research::sort_by_keys(rows, keys, research::Direction::Higher);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_SortByKeys)->Unit(benchmark::kMillisecond);

void BM_StalledFloatRange(benchmark::State& state) {
  // Doubles near 1e16 lie 2 apart, so 1e16 + 0.5 rounds back to 1e16 and a loop that adds the step
  // would never reach the end, 100 higher.
  for (auto _ : state) benchmark::DoNotOptimize(research::parse_range("1e16..10000000000000100:0.5"));
}
BENCHMARK(BM_StalledFloatRange)->Unit(benchmark::kMicrosecond);

void BM_RangeOverTheAxisLimit(benchmark::State& state) {
  // The bounds are the smallest and largest signed 64-bit integers. The range holds 2^64 values,
  // one more than an unsigned 64-bit count can hold, and end minus start overflows the signed
  // type.
  for (auto _ : state) benchmark::DoNotOptimize(research::parse_range("-9223372036854775808..9223372036854775807"));
}
BENCHMARK(BM_RangeOverTheAxisLimit)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavora::bench
