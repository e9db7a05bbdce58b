// The paper account's per-bar cost: one symbol with a queued order, a
// 500-symbol bar (idle book, a queued order per symbol, triggered limits),
// and the snapshot of a 500-symbol book.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/json.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace {

using kavora::market::Candle;
using kavora::market::Symbol;
using namespace kavora::wallet;
using kavora::wallet::paper::PaperSettings;
using kavora::wallet::paper::PaperWallet;

Candle bar_at(double p) { return Candle{p, p * 1.01, p * 0.99, p, 1000.0}; }

PaperWallet levered(double funds) {
  PaperSettings s;
  s.leverage = 4.0;
  s.retention = 1000;
  TradingCosts c = TradingCosts::frictionless();
  c.commission = std::make_unique<PercentageCommission>(0.0005);
  c.spread = std::make_unique<FixedBpsSpread>(1.0);
  return PaperWallet(funds, s, std::move(c));
}

// One symbol: queue a new target, then advance the bar that fills it.
void OneSymbolQueuedOrder(benchmark::State& state) {
  PaperWallet w = levered(1e6);
  const Symbol a("BTCUSDT");
  (void)w.update(a, bar_at(100.0));
  double target = 1.0;
  for (auto _ : state) {
    (void)w.set_position(Units{a, target});
    Fills f = w.update(a, bar_at(100.0));
    benchmark::DoNotOptimize(f);
    target = -target;
  }
}
BENCHMARK(OneSymbolQueuedOrder);

std::vector<Symbol> symbols(std::size_t n) {
  std::vector<Symbol> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back("SYM" + std::to_string(i));
  return out;
}

Bar bar_of(const std::vector<Symbol>& syms) {
  Bar bar;
  for (std::size_t i = 0; i < syms.size(); ++i) bar.emplace_back(syms[i], bar_at(10.0 + static_cast<double>(i)));
  return bar;
}

// A book holding every symbol of the bar.
PaperWallet held_book(const std::vector<Symbol>& syms, const Bar& bar) {
  PaperWallet w = levered(1e7);
  (void)w.advance(bar);
  for (const Symbol& s : syms) (void)w.set_position(Units{s, 5.0});
  (void)w.advance(bar);
  return w;
}

// Every symbol held, nothing queued: marks, carry, the maintenance-free tail.
void WideBarIdle(benchmark::State& state) {
  const auto syms = symbols(static_cast<std::size_t>(state.range(0)));
  const Bar bar = bar_of(syms);
  PaperWallet w = held_book(syms, bar);
  for (auto _ : state) benchmark::DoNotOptimize(w.advance(bar));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WideBarIdle)->Arg(32)->Arg(500);

// Every symbol held with one queued order each: each fill values the rest
// of the book at this bar's opens.
void WideBarQueued(benchmark::State& state) {
  const auto syms = symbols(static_cast<std::size_t>(state.range(0)));
  const Bar bar = bar_of(syms);
  PaperWallet w = held_book(syms, bar);
  double target = 6.0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const Symbol& s : syms) (void)w.set_position(Units{s, target});
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.advance(bar));
    target = target == 6.0 ? 5.0 : 6.0;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WideBarQueued)->Arg(32)->Arg(500);

// Every symbol held and a triggered limit per symbol.
void WideBarLimits(benchmark::State& state) {
  const auto syms = symbols(static_cast<std::size_t>(state.range(0)));
  const Bar bar = bar_of(syms);
  PaperWallet w = held_book(syms, bar);
  double target = 6.0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < syms.size(); ++i)
      (void)w.set_limit(syms[i], Side::Buy, Size::units(target), 10.0 + static_cast<double>(i));
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.advance(bar));
    target = target == 6.0 ? 5.0 : 6.0;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WideBarLimits)->Arg(32)->Arg(500);

PaperWallet snapshot_book() {
  const auto syms = symbols(500);
  PaperWallet w = held_book(syms, bar_of(syms));
  for (std::size_t i = 0; i < syms.size(); ++i) {
    (void)w.set_stop(syms[i], 1.0, Size::position_fraction(1.0));
    (void)w.set_limit(syms[i], Side::Sell, Size::units(1.0), 1000.0);
    (void)w.set(syms[i], Side::Buy, Size::value_fraction(0.001));
  }
  return w;
}

void Snapshot500(benchmark::State& state) {
  PaperWallet w = snapshot_book();
  for (auto _ : state) benchmark::DoNotOptimize(w.snapshot_state());
}
BENCHMARK(Snapshot500);

void SnapshotText500(benchmark::State& state) {
  PaperWallet w = snapshot_book();
  for (auto _ : state) benchmark::DoNotOptimize(kavora::json::compact(w.snapshot_state()));
}
BENCHMARK(SnapshotText500);

void Restore500(benchmark::State& state) {
  PaperWallet w = snapshot_book();
  const kavora::Json doc = w.snapshot_state();
  PaperWallet target = levered(1.0);
  for (auto _ : state) benchmark::DoNotOptimize(target.restore_state(doc));
}
BENCHMARK(Restore500);

}  // namespace
