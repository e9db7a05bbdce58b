// The metrics document of a long run: one from_report over 10^6 bars, and
// the 252-bar windows of the same run by thread count.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <cstdint>
#include <random>
#include <vector>

#include "backtest/run_report.hpp"
#include "spec/metrics/from_report.hpp"
#include "spec/metrics/windows.hpp"

namespace kavora::bench {
namespace {

constexpr std::size_t kBars = 1'000'000;

// A random-walk equity curve from 10,000 with a round trip every 50 bars.
const backtest::RunReport& long_report() {
  // Built once and shared by the benchmarks below, each of which fetches it before its timed loop,
  // so construction is not measured.
  static const backtest::RunReport r = [] {
    std::mt19937_64 g(42);
    std::normal_distribution<double> step(0.0002, 0.01);
    std::vector<double> curve(kBars);
    double e = 10000.0;
    // Returns compound: each bar multiplies the previous equity, so the first stored value is
    // already one step away from 10,000.
    for (double& x : curve) x = e = e * (1.0 + step(g));
    auto rep = backtest::RunReport::from_curve(std::move(curve), 10000.0);
    // The bound keeps the sell at b + 25 inside the curve. The last buy is at bar 999,950 and its
    // sell at 999,975, giving 20,000 round trips.
    for (std::uint64_t b = 0; b + 25 < kBars; b += 50) {
      wallet::Order o;
      o.symbol = market::symbol("BTC");
      o.units = 1.0;
      // Buy prices stay between 100 and 1096, and each sell is 1 higher. The fills do not drive
      // the curve, which is generated separately.
      o.price = 100.0 + static_cast<double>(b % 997);
      o.side = wallet::Side::Buy;
      rep.fills.push_back({b, o});
      o.side = wallet::Side::Sell;
      o.price += 1.0;
      rep.fills.push_back({b + 25, o});
    }
    return rep;
  }();
  return r;
}

void BM_FromReport(benchmark::State& state) {
  const auto& r = long_report();
  for (auto _ : state) benchmark::DoNotOptimize(spec::from_report(r, 252.0, 0.0, 60.0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBars));
}
BENCHMARK(BM_FromReport)->Unit(benchmark::kMillisecond);

void BM_Windowed252(benchmark::State& state) {
  const auto& r = long_report();
  // The arena caps how many threads can work on the call, and one arena serves all iterations.
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state)
    arena.execute([&] { benchmark::DoNotOptimize(spec::windowed_from_report(r, 252, spec::MetricSettings{})); });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBars));
}
// Wall time is what shows the scaling, since CPU time of the calling thread would leave out work
// done by the other threads.
BENCHMARK(BM_Windowed252)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every 252-bar window advancing one bar: about 10^6 documents.
void BM_Rolling252(benchmark::State& state) {
  const auto& r = long_report();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state)
    arena.execute([&] { benchmark::DoNotOptimize(spec::rolling_from_report(r, 252, spec::MetricSettings{})); });
  // A 252-bar window has 1,000,000 - 251 = 999,749 end positions, and each counts as one item.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kBars - 251)));
}
BENCHMARK(BM_Rolling252)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace kavora::bench
