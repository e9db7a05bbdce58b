// The walk-forward engines over fake runs, so that only the engine is timed:
// 100 grid points x 20 folds over 10^5 bars, and 100 points x 5 members x
// 10 folds of a pooled walk-forward, at 1, 2 and 8 workers. The run
// callback hands out a copy of a prepared report (a wobbling equity curve
// with a fill every 50 bars); the fold scoring of one fold is timed alone.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "research/panel_walkforward.hpp"
#include "research/pool.hpp"
#include "research/walkforward.hpp"
#include "spec/metrics/windows.hpp"

namespace kavora::bench {
namespace {

using backtest::RunReport;

constexpr std::size_t kPoints = 100;
constexpr std::size_t kBars = 100'000;
// The fold count follows from the bars left after the first in-sample window: (100,000 - 20,000) /
// 4,000 = 20. BM_Walkforward compares against that number, so the constants and the check change
// together.
constexpr std::uint64_t kIs = 20'000, kOos = 4'000;  // 20 folds over 10^5 bars
constexpr std::size_t kMembers = 5;
constexpr std::size_t kMemberBars = 20'000;
// The same sum over one member's bars gives (20,000 - 4,000) / 1,600 = 10, the count
// BM_PanelWalkforward checks.
constexpr std::uint64_t kPanelIs = 4'000, kPanelOos = 1'600;  // 10 folds

// ru_maxrss is a high-water mark for the whole process, in kilobytes on Linux, so the result never
// falls when memory is released. The zeroed struct makes a failed getrusage read as 0.
double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

RunReport fake_report(std::size_t bars, double seed) {
  RunReport r;
  r.initial_equity = 10'000.0;
  r.equity_curve.resize(bars);
  double level = r.initial_equity;
  for (std::size_t i = 0; i < bars; ++i) {
    // The seed shifts both the frequency and the phase, so reports with different seeds get
    // different curves. One step multiplies by a factor between 0.99991 and 1.00011, which keeps
    // the equity positive, with a small upward drift.
    level *= 1.0 + 0.0001 * std::sin(0.01 * static_cast<double>(i) * (1.0 + 0.01 * seed) + seed) + 0.00001;
    r.equity_curve[i] = level;
    // Fills land on bars 0, 50, 100 and so on: 2,000 of them over 100,000 bars, 400 over 20,000.
    if (i % 50 == 0) {
      backtest::Fill f;
      f.bar = i;
      f.order.units = 1.0;
      f.order.price = 100.0;
      r.fills.push_back(f);
    }
  }
  return r;
}

std::size_t report_bytes(const RunReport& r) {
  // Counts elements in use, not vector capacity, and leaves out heap memory that a Fill's own
  // members may hold.
  return r.equity_curve.size() * sizeof(double) + r.fills.size() * sizeof(backtest::Fill) + sizeof(RunReport);
}

// The size of the prepared reports, the peak RSS before the first call and now.
void memory_counters(benchmark::State& state, const std::vector<RunReport>& reports, double before) {
  // The curves dominate the sum. 100 reports of 100,000 doubles and 500 reports of 20,000 doubles
  // both come to 80,000,000 bytes, about 76.3 MB here, before the fills are added.
  std::size_t bytes = 0;
  for (const auto& r : reports) bytes += report_bytes(r);
  state.counters["reports_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["rss_before_MB"] = before;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

std::vector<research::Subgrid> hundred_points() {
  research::Axis a{"P", {}};
  // The values are stored as unsigned 64-bit integers because point_of reads them back with that
  // type and uses them as report indices.
  for (std::size_t i = 0; i < kPoints; ++i) a.values.emplace_back(static_cast<std::uint64_t>(i));
  std::vector<research::Axis> axes{a};
  // The combinations must be built before the next statement moves axes away.
  auto combos = research::cartesian(axes).value();
  return {research::Subgrid{{}, std::move(axes), std::move(combos)}};
}

std::size_t point_of(const research::ParamMap& p) { return p.at("P").get<std::uint64_t>(); }

const std::vector<RunReport>& single_reports() {
  // The static is filled on the first call and then shared by BM_Walkforward and BM_FoldScoring at
  // each worker count. Callers fetch it before their timed loop, so the building is not measured,
  // and workers read it without a lock because it is const.
  static const std::vector<RunReport> reports = [] {
    std::vector<RunReport> out;
    for (std::size_t i = 0; i < kPoints; ++i) out.push_back(fake_report(kBars, static_cast<double>(i)));
    return out;
  }();
  return reports;
}

const std::vector<RunReport>& panel_reports() {
  static const std::vector<RunReport> reports = [] {
    std::vector<RunReport> out;
    // Reports lie point by point with the members of a point side by side. The seed i % 97 + 0.3 *
    // (i / 97) keeps all 500 curves distinct: index 3 gets 3.0, index 100 gets 3 + 0.3 = 3.3.
    for (std::size_t i = 0; i < kPoints * kMembers; ++i)
      out.push_back(fake_report(kMemberBars, static_cast<double>(i % 97) + 0.3 * static_cast<double>(i / 97)));
    return out;
  }();
  return reports;
}

// A boundary fill at 100, without costs.
Result<research::BoundaryFill> flat_fill(std::uint64_t, const market::Symbol& symbol, double units) {
  // The signed quantity is split into a side and a magnitude: -3 becomes a Sell of 3. Zero falls
  // on the Sell side with a quantity of 0.
  return research::BoundaryFill{wallet::Order{symbol, units > 0.0 ? wallet::Side::Buy : wallet::Side::Sell,
                                              std::fabs(units), 100.0, wallet::OrderKind::Market, wallet::OrderId(),
                                              0.0, std::fabs(units)},
                                100.0};
}

void BM_Walkforward(benchmark::State& state) {
  const auto grid = hundred_points();
  const auto& reports = single_reports();
  research::WalkForwardRequest req;
  req.total_bars = kBars;
  req.cash = 10'000.0;
  req.is_bars = kIs;
  req.oos_bars = kOos;
  req.best_by = "sharpe";
  req.jobs = static_cast<std::uint64_t>(state.range(0));
  // Being static, the reading is taken once and reused by later calls with other worker counts. It
  // must stay below single_reports(), or the prepared reports would count as growth caused by the
  // engine.
  static const double before = peak_rss_mb();  // inputs built, nothing run yet
  for (auto _ : state) {
    // The measured time includes the run callback's copy of a report, about 0.8 MB of equity
    // values plus the fills for one call.
    auto r = research::walkforward(
        grid, req, [](const research::ParamMap&) -> Result<std::uint64_t> { return 0; },
        [&](const research::ParamMap& p) -> Result<RunReport> { return reports[point_of(p)]; }, flat_fill);
    if (!r || r->folds.size() != 20) state.SkipWithError("walk-forward failed");
    benchmark::DoNotOptimize(r);
  }
  memory_counters(state, reports, before);
}
// The argument is the worker count. Wall time is reported because the CPU time of the calling
// thread would miss work done on other threads.
BENCHMARK(BM_Walkforward)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One fold's scoring alone: the in- and out-of-sample documents of every point.
void BM_FoldScoring(benchmark::State& state) {
  const auto& reports = single_reports();
  auto pool = research::build_pool(static_cast<std::uint64_t>(state.range(0))).value();
  // The results are sized up front so that a piece writes only to the indices it was given. This
  // needs no lock as long as the ranges handed out do not overlap.
  std::vector<spec::Metrics> is(kPoints), oos(kPoints);
  const spec::MetricSettings settings;
  for (auto _ : state) {
    pool.for_each_piece(kPoints, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        // The windows have the lengths kIs and kOos, and the second starts where the first ends.
        // With folds 4,000 bars apart this is the eleventh: 20,000 + 10 * 4,000 = 60,000.
        is[i] = spec::from_report(spec::report_slice(reports[i], 40'000, 60'000), settings);
        oos[i] = spec::from_report(spec::report_slice(reports[i], 60'000, 64'000), settings);
      }
    });
    benchmark::DoNotOptimize(is.data());
  }
}
BENCHMARK(BM_FoldScoring)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PanelWalkforward(benchmark::State& state) {
  const auto grid = hundred_points();
  const auto& reports = panel_reports();
  std::vector<research::MemberAxis> members;
  for (std::size_t m = 0; m < kMembers; ++m) {
    research::MemberAxis a{"M" + std::to_string(m), {}};
    // All members get the same times, 0, 60,000, 120,000 and so on, so their bars line up one to
    // one.
    for (std::size_t i = 0; i < kMemberBars; ++i) a.times.push_back(static_cast<std::int64_t>(60'000 * i));
    members.push_back(std::move(a));
  }
  research::panel::PanelWalkForwardRequest req;
  req.cash = 10'000.0;
  req.is_bars = kPanelIs;
  req.oos_bars = kPanelOos;
  req.best_by = "sharpe";
  req.shrink = state.range(1) != 0;
  req.jobs = static_cast<std::uint64_t>(state.range(0));
  static const double before = peak_rss_mb();  // inputs built, nothing run yet
  for (auto _ : state) {
    auto r = research::panel::panel_walkforward(
        grid, members, req, [](const research::ParamMap&, std::size_t) -> Result<std::uint64_t> { return 0; },
        [&](const research::ParamMap& p, std::size_t m) -> Result<RunReport> {
          // This index must mirror the order in panel_reports: point 3, member 2 reads report 3 *
          // 5 + 2 = 17.
          return reports[point_of(p) * kMembers + m];
        },
        [](std::size_t, std::uint64_t bar, const market::Symbol& symbol, double units) {
          return flat_fill(bar, symbol, units);
        });
    if (!r || r->folds.size() != 10) state.SkipWithError("pooled walk-forward failed");
    benchmark::DoNotOptimize(r);
  }
  memory_counters(state, reports, before);
}
// The product gives six runs, three worker counts with shrink off and on. The first list reaches
// the function as range(0), the second as range(1).
BENCHMARK(BM_PanelWalkforward)
    ->ArgsProduct({{1, 2, 8}, {0, 1}})
    ->ArgNames({"jobs", "shrink"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kavora::bench
