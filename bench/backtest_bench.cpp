// The engine's bar loop end to end: ma_crossover(10, 20) over 10^6
// momentum-walk bars on a paper account with a 0.2 % commission, as the
// preset driven directly and as the same rules written as a strategy
// document (built by StrategySpec::try_build, run by RunnableStrategy::drive).
// Snapshots are built once; each iteration builds a fresh strategy and account.
// Then a basket over N symbols (scores the symbols' own random closes, a
// TopBottom of N/10 each side): the per-bar cost of its update and of its
// trade, for N from 10 to 1000; and the multi-asset strategy's update over
// the same bars (sizing read from each symbol's close, constant signals).
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backtest/drive_impl.hpp"
#include "bench_common.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/pick.hpp"
#include "spec/shape/shape.hpp"
#include "strategies/basket.hpp"
#include "strategies/multi_asset.hpp"
#include "strategies/presets.hpp"
#include "wallet/costs.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::bench {
namespace {

// kBars candles of a random walk in the log of the price whose steps carry
// half of the previous step, pulled back towards 100 by 1e-4 of the
// distance each bar (the walk of bench/backtest_compare.py, seed 41): the
// prices stay within a few orders of magnitude and the crossings pay their
// commission, so the account trades to the last bar. Each open is one small
// step off the previous close; the wicks reach up to 0.3 % beyond the body.
std::vector<Candle> momentum_walk(std::size_t n) {
  std::mt19937_64 g(41);
  std::normal_distribution<double> shock(0.0, 0.01);
  std::normal_distribution<double> gap(0.0, 0.002);
  std::uniform_real_distribution<double> wick(0.0, 0.003);
  std::uniform_real_distribution<double> volume(1000.0, 2000.0);
  std::vector<Candle> v(n);
  double level = 0.0, step = 0.0, prev = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    Candle& c = v[i];
    step = 0.5 * step + shock(g);
    level += step - 1e-4 * level;
    c.close = 100.0 * std::exp(level);
    c.open = i == 0 ? 100.0 : prev * std::exp(gap(g));
    c.high = (c.open > c.close ? c.open : c.close) * (1.0 + wick(g));
    c.low = (c.open < c.close ? c.open : c.close) * (1.0 - wick(g));
    c.volume = volume(g);
    prev = c.close;
  }
  return v;
}

const std::vector<Snapshot>& bars() {
  static const std::vector<Snapshot> v = [] {
    const Symbol sym("BTC");
    std::vector<Snapshot> out;
    out.reserve(kBars);
    for (const Candle& c : momentum_walk(kBars)) {
      Snapshot s;
      s.push(sym, std::nullopt, market::Atom::of_candle(c));
      out.push_back(std::move(s));
    }
    return out;
  }();
  return v;
}

// The preset over `in`, a fresh strategy and account each iteration.
void run_preset(benchmark::State& state, const std::vector<Snapshot>& in) {
  std::size_t fills = 0;
  double last_fill = -1.0;
  for (auto _ : state) {
    auto strategy = strategies::ma_crossover(Symbol("BTC"), 10, 20);
    wallet::TradingCosts costs = wallet::TradingCosts::frictionless();
    costs.commission = std::make_unique<wallet::PercentageCommission>(0.002);
    wallet::paper::PaperWallet account(1'000'000.0, {}, std::move(costs));
    backtest::SnapshotList list(in);
    backtest::RunReport r = backtest::drive_from(strategy, account, list, false, std::nullopt);
    fills = r.fills.size();
    last_fill = r.fills.empty() ? -1.0 : static_cast<double>(r.fills.back().bar);
    benchmark::DoNotOptimize(r.equity_curve.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["fills"] = static_cast<double>(fills);
  state.counters["last_fill_bar"] = last_fill;
}

void BM_MaCrossoverPaper(benchmark::State& state) { run_preset(state, bars()); }

// The same over 10^6 handles to 4096 bodies, so that the bars are read from
// the cache: the loop's own cost without the stream of snapshot bodies.
void BM_MaCrossoverPaperCached(benchmark::State& state) {
  const auto& src = bars();
  std::vector<Snapshot> in;
  in.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) in.push_back(src[i % 4096]);
  run_preset(state, in);
}

// The crossover's rules as a single-asset document: long on the fast average
// crossing above the slow one, short on the reverse, each closed by the other.
constexpr const char* kCrossDocument = R"(
root: BTC
long:
  enter: !crosses_above {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
  exit: !crosses_below {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
short:
  enter: !crosses_below {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
  exit: !crosses_above {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
)";

void BM_MaCrossoverDocument(benchmark::State& state) {
  const auto& in = bars();
  auto doc = spec::load_strategy_text(kCrossDocument, {}, "single", "bench");
  if (!doc) {
    state.SkipWithError(doc.error().c_str());
    return;
  }
  const auto schema = market::Schema::empty();
  spec::CostsList costs;
  costs.emplace_back("BTC", wallet::TradingCosts::frictionless());
  costs.back().second.commission = std::make_unique<wallet::PercentageCommission>(0.002);
  std::size_t fills = 0;
  double ruin = -1.0;  // the bar of ruin, -1 when the account lasted
  double last_fill = -1.0;
  double final_equity = 0.0;
  for (auto _ : state) {
    auto strategy = doc->try_build(schema, std::nullopt, 1'000'000.0);
    if (!strategy) {
      state.SkipWithError("the document did not build");
      return;
    }
    backtest::RunReport r = (*strategy)->drive(in, costs, 1'000'000.0);
    fills = r.fills.size();
    ruin = r.ruin_bar ? static_cast<double>(*r.ruin_bar) : -1.0;
    last_fill = r.fills.empty() ? -1.0 : static_cast<double>(r.fills.back().bar);
    final_equity = r.equity_curve.empty() ? r.initial_equity : r.equity_curve.back();
    benchmark::DoNotOptimize(r.equity_curve.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["fills"] = static_cast<double>(fills);
  state.counters["ruin_bar"] = ruin;
  state.counters["last_fill_bar"] = last_fill;
  state.counters["final_equity"] = final_equity;
}

// 64 bars over n symbols, each symbol on its own stretch of the walk.
const std::vector<Snapshot>& basket_bars(std::size_t n) {
  static std::vector<std::pair<std::size_t, std::vector<Snapshot>>> made;
  for (const auto& [k, v] : made)
    if (k == n) return v;
  const auto& cs = walk<10000, Volume::Random>();
  std::vector<Symbol> syms;
  for (std::size_t j = 0; j < n; ++j) syms.emplace_back("S" + std::to_string(j));
  std::vector<Snapshot> out(64);
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t j = 0; j < n; ++j) out[i].push(syms[j], std::nullopt, market::Atom::of_candle(cs[j * 64 + i]));
  made.emplace_back(n, std::move(out));
  return made.back().second;
}

// The close of the symbol's own series, as a per-symbol chain.
strategies::RealChain close_of(const Symbol& s) {
  return indicators::field_chain(indicators::CandleFieldId::Close,
                                 runtime::erase(indicators::Pick::matching(Selector::by_symbol(s))));
}

strategies::BasketStrategy basket_of(std::size_t n) {
  auto b =
      strategies::BasketStrategy::with_initial_equity(1'000'000.0).scored_by(close_of).sized_by([n](const Symbol&) {
        return strategies::constant_real(1.0 / static_cast<double>(n));
      });
  b.set_selection(strategies::TopBottom(strategies::Everything(), n / 10, n / 10));
  return b;
}

// An account that has seen one bar of every symbol, so each set is queued.
wallet::paper::PaperWallet fed_account(const Snapshot& bar) {
  wallet::paper::PaperWallet account(1'000'000.0);
  wallet::Bar candles;
  for (const auto& e : bar) candles.emplace_back(*e.symbol, *e.atom.candle);
  (void)account.advance(candles);
  return account;
}

void count_symbols(benchmark::State& state, std::size_t n) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["ns_per_symbol"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One timed step, kept out of line so that callgrind can count the
// instructions of the steps alone (--toggle-collect='*timed_step*').
[[gnu::noinline]] void timed_step_update(strategy::Strategy& s, const Snapshot& bar) { s.update(bar); }
[[gnu::noinline]] void timed_step_trade(strategy::Strategy& s, wallet::Wallet& w) { s.trade(w); }

// Feeds the n-symbol bars in turn to a strategy that has seen the first.
void run_updates(benchmark::State& state, strategy::Strategy& s, std::size_t n) {
  const auto& in = basket_bars(n);
  s.update(in[0]);
  std::size_t i = 1;
  for (auto _ : state) {
    timed_step_update(s, in[i]);
    i = (i + 1) % in.size();
  }
  count_symbols(state, n);
}

void BM_BasketUpdate(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto b = basket_of(n);
  run_updates(state, b, n);
}

void BM_BasketTrade(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto& in = basket_bars(n);
  auto b = basket_of(n);
  b.update(in[0]);
  auto account = fed_account(in[0]);
  for (auto _ : state) timed_step_trade(b, account);
  count_symbols(state, n);
}

void BM_MultiAssetUpdate(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto m = strategies::MultiAssetStrategy::with_initial_equity(1'000'000.0).position_sizing(close_of);
  run_updates(state, m, n);
}

}  // namespace
}  // namespace kavora::bench

BENCHMARK(kavora::bench::BM_MaCrossoverPaper)->Unit(benchmark::kMillisecond);
BENCHMARK(kavora::bench::BM_MaCrossoverPaperCached)->Unit(benchmark::kMillisecond);
BENCHMARK(kavora::bench::BM_MaCrossoverDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(kavora::bench::BM_BasketUpdate)
    ->Arg(10)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(kavora::bench::BM_BasketTrade)
    ->Arg(10)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(kavora::bench::BM_MultiAssetUpdate)->Arg(10)->Arg(100)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);
