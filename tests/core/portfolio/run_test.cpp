// Portfolios driven by the bar loop on the paper account: the children's
// notional equity adds up to the account's, attribution rows and child
// fills line up with the report, ruin zeroes the rows, and a run resumed
// from a saved state equals the uninterrupted one bit for bit.
#include <gtest/gtest.h>

#include <random>

#include "backtest/drive.hpp"
#include "fixtures.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/operators/crossing.hpp"
#include "strategies/single_asset.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::testing {
namespace {

namespace ind = indicators;
using backtest::RunReport;
using wallet::paper::PaperWallet;

strategies::RealChain sma_of(const Symbol& s, Count period) {
  auto close =
      ind::field_chain(ind::CandleFieldId::Close, runtime::erase(ind::Pick::matching(market::Selector::by_symbol(s))));
  return runtime::erase(ind::Sma<Snapshot>(std::move(close), period));
}

// The moving-average crossover rule rooted on one symbol (the preset reads
// the bar's only priced series, and these bars carry two); the contrarian
// trades it the other way round.
std::unique_ptr<strategy::Strategy> crossover_on(const Symbol& s, Count fast, Count slow, bool contrarian = false) {
  auto up = [&] { return runtime::erase(ind::ChainCrossesAbove<Snapshot>(sma_of(s, fast), sma_of(s, slow))); };
  auto down = [&] { return runtime::erase(ind::ChainCrossesBelow<Snapshot>(sma_of(s, fast), sma_of(s, slow))); };
  auto base = strategies::SingleAssetStrategy::with_initial_equity(s, 1.0);
  auto strat = contrarian ? std::move(base).long_on(down(), up()).short_on(up(), down())
                          : std::move(base).long_on(up(), down()).short_on(down(), up());
  return std::make_unique<strategies::DynSingleStrategy>(std::move(strat));
}

// One child on A and one on B; with `contra`, a second child on A trading
// the same rule the other way round, so the two cross. Rebalanced every bar
// when `gate` is set, else never.
portfolio::Portfolio children_on_two_symbols(bool gate, bool contra = true) {
  auto b = portfolio::PortfolioBuilder().add_child("fast_a", crossover_on(kA, 2, 5));
  if (contra) b = std::move(b).add_child("contra_a", crossover_on(kA, 2, 5, true));
  b = std::move(b)
          .add_child("b", crossover_on(kB, 2, 6))
          .weight_policy(
              std::make_unique<portfolio::Fixed>(contra ? std::vector<double>{1, 1, 2} : std::vector<double>{1, 1}))
          .with_initial_equity(3000.0);
  if (gate) b = std::move(b).rebalance_on(strategies::constant_bool(true));
  return std::move(b).build();
}

std::vector<Snapshot> walk(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> step(-0.04, 0.04);
  double a = 100.0, b = 20.0;
  std::vector<Snapshot> bars;
  for (std::size_t i = 0; i < n; ++i) {
    Snapshot s;
    for (auto [sym, px_ref] : {std::pair<Symbol, double*>{kA, &a}, {kB, &b}}) {
      const double open = *px_ref;
      const double close = open * (1.0 + step(rng));
      const double hi = (open > close ? open : close) * 1.01, lo = (open < close ? open : close) * 0.99;
      s.push(sym, std::nullopt, Atom::of_candle(Candle{open, hi, lo, close, 1.0}));
      *px_ref = close;
    }
    bars.push_back(std::move(s));
  }
  return bars;
}

TEST(PortfolioRun, ChildrenAddUpToTheAccount) {
  for (int config = 0; config < 4; ++config) {
    const bool gate = config % 2 == 1, contra = config >= 2;
    SCOPED_TRACE(config);
    auto pf = children_on_two_symbols(gate, contra);
    PaperWallet account(3000.0);
    const auto bars = walk(7, 120);
    RunReport r = backtest::drive(pf, account, bars);
    ASSERT_FALSE(r.ruin_bar);
    ASSERT_TRUE(r.attribution);
    const auto& a = *r.attribution;
    const std::vector<std::string> names =
        contra ? std::vector<std::string>{"fast_a", "contra_a", "b"} : std::vector<std::string>{"fast_a", "b"};
    EXPECT_EQ(a.names, names);
    ASSERT_EQ(a.equity.size(), bars.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
      ASSERT_EQ(a.equity[i].size(), a.names.size());
      double sum = 0.0;
      for (double e : a.equity[i]) sum += e;
      EXPECT_NEAR(sum, r.equity_curve[i], 1e-9 * r.equity_curve[i]) << "bar " << i;
    }
    ASSERT_FALSE(r.fills.empty());
    // Per bar and symbol, the children's account-fill shares add up to the account's fill.
    std::map<std::pair<std::uint64_t, Symbol>, double> account_units, child_units;
    for (const auto& f : r.fills)
      account_units[{f.bar, f.order.symbol}] += f.order.side == Side::Buy ? f.order.units : -f.order.units;
    // Bars where the children on A traded against each other inside one flow.
    std::map<std::uint64_t, int> sides_on_a;
    for (const auto& f : a.fills) {
      if (f.order.symbol == kA) sides_on_a[f.bar] |= f.order.side == Side::Buy ? 1 : 2;
      if (f.crossed) continue;
      child_units[{f.bar, f.order.symbol}] += f.order.side == Side::Buy ? f.order.units : -f.order.units;
    }
    for (const auto& [key, u] : child_units) {
      ASSERT_TRUE(account_units.count(key)) << "a child fill without an account fill at bar " << key.first;
    }
    double signed_total = 0.0;
    for (const auto& [key, u] : account_units) signed_total += std::fabs(u - child_units[key]);
    EXPECT_LT(signed_total, 1e-6);
    int crossings = 0;
    for (const auto& [bar, sides] : sides_on_a) crossings += sides == 3;
    if (contra) {
      EXPECT_GT(crossings, 0) << "the two children on A never traded against each other";
    }
  }
}

TEST(PortfolioRun, RuinZeroesTheRowsFromTheRuinBar) {
  auto kid = std::make_unique<ScriptChild>();
  kid->script = [](wallet::Wallet& w, int bar) {
    if (bar == 1) (void)w.set(kA, Side::Buy, Size::value_fraction(1.0));
  };
  auto pf = portfolio::PortfolioBuilder()
                .add_child("short", std::move(kid))
                .add_child("idle", std::make_unique<ScriptChild>())
                .with_initial_equity(2000.0)
                .build();
  std::vector<Snapshot> bars;
  for (double p : {10.0, 10.0, 8.0, 5.0, 3.0, 2.0}) bars.push_back(bar_of({{"A", Candle{p, p, p, p, 1}}}));
  // Three times leveraged: the long child's 300 units ruin the account at 3.
  wallet::paper::PaperSettings settings;
  settings.leverage = 3.0;
  PaperWallet account(2000.0, settings);
  RunReport r = backtest::drive(pf, account, bars);
  ASSERT_TRUE(r.ruin_bar);
  const auto& rows = r.attribution->equity;
  ASSERT_EQ(rows.size(), bars.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (double v : rows[i]) EXPECT_EQ(v == 0.0, i >= *r.ruin_bar) << "row " << i;
  EXPECT_EQ(rows[2], (std::vector<double>{400.0, 1000.0}));
  EXPECT_EQ(*r.ruin_bar, 4u);
  // The flatten at ruin reaches the long child as a fill on the ruin bar's row, the account's bar.
  const auto& last = r.attribution->fills.back();
  EXPECT_EQ(last.child, 0u);
  EXPECT_EQ(last.bar, *r.ruin_bar);
  EXPECT_EQ(r.fills.back().bar, *r.ruin_bar);
  EXPECT_EQ(last.order.side, Side::Sell);
  EXPECT_EQ(last.order.units, 300.0);
}

std::string text(const Json& j) { return json::compact(j); }

TEST(PortfolioRun, AResumedRunEqualsTheUninterruptedOne) {
  std::mt19937_64 pick(2024);
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    const bool gate = seed % 2 == 0, contra = seed % 4 < 2;
    const auto bars = walk(seed, 80);
    const std::size_t cut = 1 + pick() % (bars.size() - 1);
    const std::span<const Snapshot> all(bars);

    auto whole = children_on_two_symbols(gate, contra);
    PaperWallet w1(3000.0);
    RunReport r1 = backtest::drive(whole, w1, all);

    auto first = children_on_two_symbols(gate, contra);
    PaperWallet w2(3000.0);
    (void)backtest::drive(first, w2, all.first(cut));
    const Json saved = first.save_state();

    auto resumed = children_on_two_symbols(gate, contra);
    ASSERT_TRUE(resumed.restore_state(saved));
    ASSERT_EQ(text(resumed.save_state()), text(saved));
    PaperWallet w3(3000.0);
    ASSERT_TRUE(w3.restore_state(w2.snapshot_state()));
    RunReport r3 = backtest::drive(resumed, w3, all.subspan(cut));

    ASSERT_EQ(r3.equity_curve.size(), bars.size() - cut);
    for (std::size_t i = 0; i < r3.equity_curve.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(r3.equity_curve[i]),
                std::bit_cast<std::uint64_t>(r1.equity_curve[cut + i]))
          << "bar " << cut + i;
    const auto& rows1 = r1.attribution->equity;
    const auto& rows3 = r3.attribution->equity;
    ASSERT_EQ(std::vector<std::vector<double>>(rows1.begin() + static_cast<std::ptrdiff_t>(cut), rows1.end()), rows3);
    EXPECT_EQ(text(resumed.save_state()), text(whole.save_state()));
    EXPECT_EQ(text(w3.snapshot_state()), text(w1.snapshot_state()));
  }
}

}  // namespace
}  // namespace kavora::testing
