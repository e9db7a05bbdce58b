// One grid point of a sweep, stage by stage: the document tree copied and
// substituted, the document read, the strategy built on a fresh account
// with its costs (a run over a single bar), the metrics document, the whole
// point over 10^4 bars and the bar loop alone; and the engine's sweep over
// SMA-crossover pairs with 1, 2, 4 and 8 threads. Every point here is what
// the Python optimize's worker does, without Python.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_common.hpp"
#include "research/sweep.hpp"
#include "spec/costs/config.hpp"
#include "spec/eval/eval.hpp"
#include "spec/metrics/from_report.hpp"
#include "spec/params/params.hpp"
#include "spec/shape/shape.hpp"
#include "spec/text/input.hpp"
#include "util/stop.hpp"

namespace kavora::bench {
namespace {

// The short side mirrors the long one: its entry is the long exit and its exit is the long entry.
// Neither placeholder has a default here, so point() supplies both names.
constexpr const char* kCrossDoc = R"(root: SAMPLE
long:
  enter: !crosses_above { lhs: !sma { period: !param FAST }, rhs: !sma { period: !param SLOW } }
  exit: !crosses_below { lhs: !sma { period: !param FAST }, rhs: !sma { period: !param SLOW } }
short:
  enter: !crosses_below { lhs: !sma { period: !param FAST }, rhs: !sma { period: !param SLOW } }
  exit: !crosses_above { lhs: !sma { period: !param FAST }, rhs: !sma { period: !param SLOW } }
)";

// Parsed once, on first use; C++ guarantees a single initialisation even if several sweep threads
// arrive together. Callers get a const reference, so each point substitutes from the same
// unchanged tree.
const Json& cross_tree() {
  static const Json tree = [] {
    auto t = spec::input::parse_value_at(kCrossDoc, "(inline)");
    if (!t) stop(t.error().render());
    return std::move(*t);
  }();
  return tree;
}

// Static because context() stores this object's address; it has to outlive every EvalContext made
// from it.
const spec::costs::CostConfig& commission() {
  static const spec::costs::CostConfig config = [] {
    auto json = json::parse(R"({"commission": {"default": {"percentage": {"rate": 0.002}}}})");
    auto c = spec::costs::CostConfig::from_json(*json);
    if (!c) stop(c.error());
    return std::move(*c);
  }();
  return config;
}

std::vector<snapshot::Snapshot> walk_bars(std::size_t n) {
  std::vector<snapshot::Snapshot> out;
  out.reserve(n);
  // Must be the name given as root in kCrossDoc, since this is the only asset each snapshot holds.
  const market::Symbol sym = market::symbol("SAMPLE");
  for (const auto& c : random_walk(n, 1000.0, Volume::One)) {
    snapshot::Snapshot s;
    s.push(sym, std::nullopt, market::Atom::of_candle(c));
    out.push_back(std::move(s));
  }
  return out;
}

// Built afresh at each call, which evaluate() does twice: once for the run and once for the metric
// settings. Both calls must give the same settings, so keep this free of changing state.
spec::EvalContext context() {
  spec::EvalContext ctx;
  ctx.initial_equity = 1e7;
  ctx.costs = &commission();
  return ctx;
}

// The keys must match the !param names in kCrossDoc exactly.
research::ParamMap point(int fast, int slow) { return {{"FAST", Json(fast)}, {"SLOW", Json(slow)}}; }

// Joins the two stages that BM_SweepTreeSubstitute and BM_SweepDocumentRead time apart. Errors go
// to stop() here, whereas evaluate() hands a failed run back to its caller.
spec::StrategySpec read_point(const research::ParamMap& params) {
  auto tree = spec::params::substitute(cross_tree(), params);
  if (!tree) stop(tree.error().render());
  auto doc = spec::spec_from_value(*tree, "single");
  if (!doc) stop(doc.error());
  return std::move(*doc);
}

// Runs on several threads in BM_SweepEngine: the document and report are local, and the bars are a
// borrowed read-only span that the caller must keep alive.
Result<research::Evaluation> evaluate(std::span<const snapshot::Snapshot> bars, const research::ParamMap& params) {
  const spec::StrategySpec doc = read_point(params);
  auto report = spec::measured_report_any(doc, bars, context());
  if (!report) return fail(std::move(report).error());
  return research::Evaluation{research::Evaluation::Single{spec::from_report(*report, context().metric_settings())}};
}

// The substituted tree is a temporary, so its release is timed along with its creation.
void BM_SweepTreeSubstitute(benchmark::State& state) {
  const auto params = point(10, 20);
  for (auto _ : state) benchmark::DoNotOptimize(spec::params::substitute(cross_tree(), params));
}
BENCHMARK(BM_SweepTreeSubstitute);

// Substitution happens once before the loop, leaving only the reading of the document in the
// timing.
void BM_SweepDocumentRead(benchmark::State& state) {
  auto tree = spec::params::substitute(cross_tree(), point(10, 20));
  for (auto _ : state) benchmark::DoNotOptimize(spec::spec_from_value(*tree, "single"));
}
BENCHMARK(BM_SweepDocumentRead);

// Build, account and cost resolution, and the one bar's metrics.
void BM_SweepRunOneBar(benchmark::State& state) {
  const auto bars = walk_bars(1);
  const spec::StrategySpec doc = read_point(point(10, 20));
  for (auto _ : state) benchmark::DoNotOptimize(spec::measured_report_any(doc, bars, context()));
}
BENCHMARK(BM_SweepRunOneBar);

// The run is made once, outside the loop. Comparing 1 bar with 10,000 shows how the metrics cost
// grows with the length of the report.
void BM_SweepMetrics(benchmark::State& state) {
  const auto bars = walk_bars(static_cast<std::size_t>(state.range(0)));
  const auto report = spec::measured_report_any(read_point(point(10, 20)), bars, context());
  for (auto _ : state) benchmark::DoNotOptimize(spec::from_report(*report, context().metric_settings()));
}
BENCHMARK(BM_SweepMetrics)->Arg(1)->Arg(10'000);

// Everything but the bar loop: the point over a single bar.
void BM_SweepPointOverhead(benchmark::State& state) {
  const auto bars = walk_bars(1);
  const auto params = point(10, 20);
  for (auto _ : state) benchmark::DoNotOptimize(evaluate(bars, params));
}
BENCHMARK(BM_SweepPointOverhead);

void BM_SweepPoint(benchmark::State& state) {
  const auto bars = walk_bars(static_cast<std::size_t>(state.range(0)));
  const auto params = point(10, 20);
  for (auto _ : state) benchmark::DoNotOptimize(evaluate(bars, params));
  // Counts bars as items, so the reported items per second are bars per second for one thread.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SweepPoint)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The engine's sweep over FAST 2..21 x SLOW FAST+1..101 on 10^4 bars.
void BM_SweepEngine(benchmark::State& state) {
  const auto bars = walk_bars(10'000);
  std::vector<research::Subgrid> grid;
  // SLOW starts one above FAST, so the pair is never equal or inverted. Counting both ends, FAST 2
  // has 99 partners and FAST 21 has 80, which makes 1,790 pairs in all.
  for (int f = 2; f < 22; ++f) {
    research::ParamMap merged{{"FAST", Json(f)}, {"SLOW", Json(std::to_string(f + 1) + "..101")}};
    grid.push_back(std::move(*research::make_subgrid(merged)));
  }
  research::SweepRequest request;
  request.jobs = static_cast<std::uint64_t>(state.range(0));
  std::size_t points = 0;
  for (auto _ : state) {
    // The callback captures bars by reference, so all workers read one copy; grid and request are
    // reused by every iteration.
    auto s = research::optimize(grid, request, [&](const research::ParamMap& p) { return evaluate(bars, p); });
    if (!s) stop(s.error());
    points = s->rows.size();
  }
  // The 1e4 repeats the length passed to walk_bars above and must change with it. With 1,790 rows,
  // one iteration counts 17.9 million pair-bars, which kIsRate divides by the elapsed time.
  state.counters["pair_bars_per_s"] =
      benchmark::Counter(static_cast<double>(points) * 1e4 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// Real time is needed because work done on other threads does not show in the main thread's CPU
// time.
BENCHMARK(BM_SweepEngine)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavora::bench
