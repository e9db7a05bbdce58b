// Computed overlay columns: the three columns of the Python benchmark (a
// 20-bar SMA, a 20-bar z-score and a trend flag) over 10^6 atoms with
// compute_series, next to the same three chains fed the same one-entry bars
// on their own. The difference is the overlay's own work per bar: the bar
// snapshot, the row, its binding to the schema and the augmented atom.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <vector>

#include "bench_common.hpp"
#include "runtime/any_chain.hpp"
#include "spec/builder/build.hpp"
#include "spec/expr/parse.hpp"
#include "spec/overlay/overlay.hpp"
#include "spec/text/input.hpp"

namespace {

using namespace kavora;

constexpr const char* kColumns =
    "sma20: !sma { period: 20 }\n"
    "z20: !zscore { period: 20 }\n"
    "uptrend: !gt { lhs: !close, rhs: !sma { period: 20 } }\n";

std::vector<spec::OverlayColumn> overlay_columns() {
  auto tree = spec::input::parse_value_at(kColumns, "(overlays)");
  if (!tree) throw std::runtime_error(tree.error().render());
  auto cols = spec::overlay::columns_from_value(std::move(*tree), "(overlays)");
  if (!cols) throw std::runtime_error(cols.error());
  return std::move(*cols);
}

const std::vector<market::Atom>& bench_atoms() {
  static const std::vector<market::Atom> atoms = [] {
    std::vector<market::Atom> out;
    for (const market::Candle& c : bench::random_walk(bench::kBars, 100.0, bench::Volume::Random))
      out.push_back(market::Atom::of_candle(c));
    return out;
  }();
  return atoms;
}

void BM_OverlayComputeSeries(benchmark::State& state) {
  const auto columns = overlay_columns();
  const auto& atoms = bench_atoms();
  for (auto _ : state) {
    auto set = spec::overlay::prepare_for(market::Schema::empty(), columns, {});
    if (!set) state.SkipWithError(set.error().c_str());
    auto out = spec::overlay::compute_series(std::nullopt, atoms, set->schema, 0, set->columns);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(atoms.size()));
}
BENCHMARK(BM_OverlayComputeSeries)->Unit(benchmark::kMillisecond);

// The same chains, each fed the bar's one-entry snapshot (made beforehand).
void BM_OverlayChainsAlone(benchmark::State& state) {
  const auto columns = overlay_columns();
  const auto& atoms = bench_atoms();
  std::vector<snapshot::Snapshot> bars;
  bars.reserve(atoms.size());
  for (const auto& a : atoms) bars.push_back(snapshot::Snapshot::of_atom(a));
  for (auto _ : state) {
    auto set = spec::overlay::prepare_for(market::Schema::empty(), columns, {});
    if (!set) state.SkipWithError(set.error().c_str());
    for (const auto& bar : bars) {
      const runtime::PayloadValue in(std::in_place_type<snapshot::Snapshot>, bar);
      for (auto& c : set->columns) benchmark::DoNotOptimize(c.chain->update(in));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(atoms.size()));
}
BENCHMARK(BM_OverlayChainsAlone)->Unit(benchmark::kMillisecond);

}  // namespace
