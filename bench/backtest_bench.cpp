// The engine's bar loop end to end: ma_crossover(10, 20) over 10^6
// random-walk bars on a paper account with a 0.2 % commission. Snapshots
// are built once; each iteration builds a fresh strategy and account.
#include <memory>
#include <vector>

#include "backtest/drive_impl.hpp"
#include "bench_common.hpp"
#include "strategies/presets.hpp"
#include "wallet/costs.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::bench {
namespace {

const std::vector<Snapshot>& bars() {
  static const std::vector<Snapshot> v = [] {
    const Symbol sym("BTC");
    std::vector<Snapshot> out;
    out.reserve(kBars);
    for (const Candle& c : walk<10000, Volume::Random>()) {
      Snapshot s;
      s.push(sym, std::nullopt, market::Atom::of_candle(c));
      out.push_back(std::move(s));
    }
    return out;
  }();
  return v;
}

void BM_MaCrossoverPaper(benchmark::State& state) {
  const auto& in = bars();
  std::size_t fills = 0;
  for (auto _ : state) {
    auto strategy = strategies::ma_crossover(Symbol("BTC"), 10, 20);
    wallet::TradingCosts costs = wallet::TradingCosts::frictionless();
    costs.commission = std::make_unique<wallet::PercentageCommission>(0.002);
    wallet::paper::PaperWallet account(1'000'000.0, {}, std::move(costs));
    backtest::SnapshotList list(in);
    backtest::RunReport r = backtest::drive_from(strategy, account, list, false, std::nullopt);
    fills = r.fills.size();
    benchmark::DoNotOptimize(r.equity_curve.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["fills"] = static_cast<double>(fills);
}

}  // namespace
}  // namespace kavora::bench

BENCHMARK(kavora::bench::BM_MaCrossoverPaper)->Unit(benchmark::kMillisecond);
