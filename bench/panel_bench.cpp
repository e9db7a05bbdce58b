// The two-way shrinkage fit at the size of a first look over a panel: the
// 4,950 SMA pairs of a 2..101 grid scored on 30 members, 4 replicate
// windows a cell (594,000 scores).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "research/shrinkage.hpp"

namespace kavora::bench {
namespace {

constexpr std::size_t kPairs = 4950;
constexpr std::size_t kMembers = 30;
constexpr int kReplicates = 4;

// A smooth parameter surface, a level per member, a member-specific tilt
// and normal noise (seed 42); ragged leaves one pair in five unmeasured.
research::ScoreTable panel_table(bool ragged = false) {
  std::mt19937_64 g(42);
  std::normal_distribution<double> noise(0.0, 0.5);
  research::ScoreTable t(kPairs, kMembers);
  std::size_t row = 0;
  for (int fast = 2; fast <= 100; ++fast)
    for (int slow = fast + 1; slow <= 101; ++slow, ++row)
      for (std::size_t m = 0; m < kMembers; ++m) {
        const double x = fast / 100.0, y = slow / 100.0;
        const double shared = 1.0 - (x - 0.2) * (x - 0.2) - (y - 0.5) * (y - 0.5);
        const double tilt = 0.8 * std::sin(static_cast<double>(m)) * (y - x);
        if (ragged && (row * 7 + m * 13) % 5 == 0) continue;  // one pair in 5 unmeasured
        for (int k = 0; k < kReplicates; ++k) t.push(row, m, shared + 0.05 * m + tilt + noise(g));
      }
  return t;
}

const research::ScoreTable& table() {
  static const research::ScoreTable t = panel_table();
  return t;
}

const research::ScoreTable& ragged_table() {
  static const research::ScoreTable t = panel_table(true);
  return t;
}

void BM_PanelTableFill(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(panel_table());
  state.SetItemsProcessed(state.iterations() * kPairs * kMembers * kReplicates);
}
BENCHMARK(BM_PanelTableFill)->Unit(benchmark::kMillisecond);

void BM_PanelDecompose(benchmark::State& state) {
  const auto& t = table();
  for (auto _ : state) benchmark::DoNotOptimize(t.decompose());
  const auto d = t.decompose();
  state.counters["lambda"] = d && d->summary.disagreement ? *d->summary.disagreement : -1.0;
  state.SetItemsProcessed(state.iterations() * kPairs * kMembers);
}
BENCHMARK(BM_PanelDecompose)->Unit(benchmark::kMillisecond);

// The same table with one pair in five unmeasured: the backfitting iterates.
void BM_PanelDecomposeRagged(benchmark::State& state) {
  const auto& t = ragged_table();
  for (auto _ : state) benchmark::DoNotOptimize(t.decompose());
  const auto d = t.decompose();
  state.counters["lambda"] = d && d->summary.disagreement ? *d->summary.disagreement : -1.0;
  state.SetItemsProcessed(state.iterations() * t.populated());
}
BENCHMARK(BM_PanelDecomposeRagged)->Unit(benchmark::kMillisecond);

void BM_PanelSelectionBreadth(benchmark::State& state) {
  const auto& t = table();
  const auto d = t.decompose();
  for (auto _ : state) benchmark::DoNotOptimize(research::selection_breadth(*d, t));
  const auto b = research::selection_breadth(*d, t);
  state.counters["effective"] = b ? b->effective : -1.0;
  state.counters["pairs"] = b ? static_cast<double>(b->pairs) : -1.0;
}
BENCHMARK(BM_PanelSelectionBreadth)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavora::bench
