// The many-symbol strategies backtested through the bar loop on the paper
// account: a run saved at any bar and restored into a fresh build continues
// as the uninterrupted run, bit for bit, and a run reproduces itself.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "backtest/drive.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/every.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/operators/arithmetic.hpp"
#include "indicators/operators/compare.hpp"
#include "node_fixtures.hpp"
#include "strategies/basket.hpp"
#include "strategies/multi_asset.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::strategies {
namespace {

namespace ind = indicators;
using backtest::RunReport;
using runtime::erase;
using Make = std::function<std::unique_ptr<strategy::Strategy>()>;

// The selector picks one symbol's entry out of the snapshot, and the field chain then reads the
// close from it.
RealChain close_of_symbol(const Symbol& s) {
  return ind::field_chain(ind::CandleFieldId::Close, erase(ind::Pick::matching(Selector::by_symbol(s))));
}
// Close above its own mean over `n` bars.
RealChain momentum(const Symbol& s, Count n) {
  // The result is a signed distance, not a flag: a close of 103 over a mean of 100 gives 3. Each
  // operand gets its own close chain, so the two sides are built separately.
  return erase(ind::Combine<RealChain, RealChain, ind::SubOp>(close_of_symbol(s),
                                                              erase(ind::Sma<Snapshot>(close_of_symbol(s), n))));
}
// The level follows the shadow position's entry. With an entry of 100, a factor of 0.97 gives 97,
// a stop for a long, and 1.03 gives 103, a stop for a short.
RealChain below_entry(const shadow::Position& p, double f) {
  return erase(ind::Combine<RealChain, RealChain, ind::MulOp>(erase(p.entry()), constant_real(f)));
}

// Symbols are ranked by their 5-bar momentum, and the selection takes `longs` from the top and
// `shorts` from the bottom. The stops sit 3% from the entry on either side.
std::unique_ptr<strategy::Strategy> momentum_basket(std::uint64_t longs, std::uint64_t shorts) {
  auto b = BasketStrategy::with_initial_equity(1000.0)
               .scored_by([](const Symbol& s) { return momentum(s, 5); })
               .sized_by([](const Symbol&) { return constant_real(0.15); })
               .rebalance_on(erase(ind::Every<Snapshot>(3)))
               .long_stop_loss([](const Symbol&, const shadow::Position& p) { return below_entry(p, 0.97); })
               .short_stop_loss([](const Symbol&, const shadow::Position& p) { return below_entry(p, 1.03); });
  b.set_selection(TopBottom(Everything(), longs, shorts));
  return std::make_unique<DynBasketStrategy>(std::move(b));
}

// Taking the comparison as a parameter lets one function serve as the factory for both directions,
// above zero with GtOp and below zero with LtOp.
template <class Op>
BoolChain momentum_is(const Symbol& s) {
  return erase(
      ind::Combine<RealChain, RealChain, Op>(momentum(s, 4), constant_real(0.0), Op{ind::Tolerance::defaults()}));
}

// Falling momentum is both the long exit and the short entry. The short side gets no working exit
// of its own, so a short ends through the opposite entry or its target at 0.95 of the entry.
std::unique_ptr<strategy::Strategy> momentum_multi() {
  auto m = MultiAssetStrategy::with_initial_equity(1000.0)
               .long_on(momentum_is<ind::GtOp>, momentum_is<ind::LtOp>)
               .short_on(momentum_is<ind::LtOp>, never_firing_exit())
               .position_sizing([](const Symbol&) { return constant_real(0.2); })
               .rebalance_on(erase(ind::Every<Snapshot>(4)));
  m.set_long_stop_factory([](const Symbol&, const shadow::Position& p) { return below_entry(p, 0.97); });
  m.set_short_target_factory([](const Symbol&, const shadow::Position& p) { return below_entry(p, 0.95); });
  return std::make_unique<DynMultiAssetStrategy>(std::move(m));
}

// `n` bars over `symbols` symbols, each wandering on its own; with `sparse`
// a symbol first shows up on a later bar and then misses some bars, or
// carries no candle on them.
std::vector<Snapshot> bars_of(std::size_t n, int symbols, bool sparse, std::uint64_t seed) {
  std::vector<std::vector<std::optional<Candle>>> walks;
  // Seeds 31 apart give each symbol its own walk: from seed 5, S0 uses 5, S1 36 and S2 67.
  for (int k = 0; k < symbols; ++k) walks.push_back(testing::walk(n, seed + 31 * k));
  std::uint64_t rng = seed;
  const auto next = [&] {
    // The unsigned product wraps modulo 2^64, which is well defined, so a seed gives the same data
    // on each run. The low bits of such a generator repeat quickly, hence the shift that keeps the
    // top 31.
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return rng >> 33;
  };
  std::vector<Snapshot> out(n);
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < symbols; ++k) {
      const Symbol sym("S" + std::to_string(k));
      // Symbol k cannot appear before bar 7k, so S2 starts at bar 14 at the earliest. After that
      // about one bar in nine lacks the symbol. The short circuit draws no number before the
      // start.
      if (sparse && (i < static_cast<std::size_t>(7 * k) || next() % 9 == 0)) continue;
      std::optional<Candle> c = walks[k][i];
      // This is the other kind of gap: the symbol is on the bar, but without a candle.
      if (sparse && next() % 11 == 0) c.reset();
      out[i].push(sym, std::nullopt, Atom{c, std::nullopt, std::nullopt});
    }
  return out;
}

wallet::paper::PaperWallet account() { return wallet::paper::PaperWallet(10000.0); }

// Comparing bytes is stricter than ==, which takes 0.0 and -0.0 as equal and would call a NaN
// different from itself.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same(const RunReport& a, const RunReport& b, const std::string& what) {
  // The sizes are asserted first because the loop indexes both curves with one counter. A fatal
  // failure leaves this helper only; the calling function goes on.
  ASSERT_EQ(a.equity_curve.size(), b.equity_curve.size()) << what;
  for (std::size_t i = 0; i < a.equity_curve.size(); ++i)
    ASSERT_TRUE(same_bits(a.equity_curve[i], b.equity_curve[i])) << what << " bar " << i;
  EXPECT_EQ(a.fills, b.fills) << what;
  EXPECT_EQ(a.rejections, b.rejections) << what;
  EXPECT_EQ(a.ruin_bar, b.ruin_bar) << what;
}

// Runs whole, then cut at random bars: the head saved, the account and the
// strategy restored into fresh builds, the tail driven on.
void check_resume(const Make& make, const std::vector<Snapshot>& all, const std::string& name, std::uint64_t seed) {
  auto w0 = account();
  auto s0 = make();
  const RunReport whole = backtest::drive(*s0, w0, all);
  // Two runs that hardly trade would match trivially, so the reference run must have more than ten
  // fills.
  ASSERT_GT(whole.fills.size(), 10u) << name;
  auto w1 = account();
  auto s1 = make();
  expect_same(backtest::drive(*s1, w1, all), whole, name + " run twice");
  std::uint64_t rng = seed;
  for (int trial = 0; trial < 8; ++trial) {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    // The cut lies between 0 and size - 1, so the tail has at least one bar. The head may be
    // empty, which saves a strategy that has seen no bar.
    const std::size_t cut = static_cast<std::size_t>((rng >> 33) % all.size());
    const std::string what = name + " cut at " + std::to_string(cut);
    auto w = account();
    auto first = make();
    const RunReport head = backtest::drive(*first, w, std::span<const Snapshot>(all).first(cut));
    // Both states go through text and back, so a double that lost digits in printing would show up
    // as a bit difference in the tail.
    const std::string saved = json::compact(first->save_state());
    const std::string saved_account = json::compact(w.snapshot_state());
    auto w2 = account();
    ASSERT_TRUE(w2.restore_state(*json::parse(saved_account)).ok());
    auto second = make();
    auto loaded = second->load_state(*json::parse(saved));
    ASSERT_TRUE(loaded.ok()) << what << ": " << loaded.error();
    // Saving again straight after the load must give the same text, which catches a field dropped
    // on load before any bar can hide it.
    EXPECT_EQ(json::compact(second->save_state()), saved) << what;
    const RunReport tail = backtest::drive(*second, w2, std::span<const Snapshot>(all).subspan(cut));
    ASSERT_EQ(head.equity_curve.size() + tail.equity_curve.size(), whole.equity_curve.size()) << what;
    for (std::size_t i = 0; i < tail.equity_curve.size(); ++i)
      ASSERT_TRUE(same_bits(tail.equity_curve[i], whole.equity_curve[cut + i])) << what << " bar " << cut + i;
    // The counts must add up before the loop, which uses them to index into the whole run's fills.
    ASSERT_EQ(head.fills.size() + tail.fills.size(), whole.fills.size()) << what;
    for (std::size_t i = 0; i < tail.fills.size(); ++i) {
      const backtest::Fill& f = whole.fills[head.fills.size() + i];
      // The tail numbers its bars from 0, so the cut is added back: with a cut at 120, tail bar 5
      // is bar 125 of the whole run.
      EXPECT_EQ(tail.fills[i].bar + cut, f.bar) << what;
      EXPECT_EQ(tail.fills[i].order, f.order) << what;
    }
  }
}

TEST(ManySymbolsRun, TenSymbolMomentumBasketResumes) {
  check_resume([] { return momentum_basket(3, 3); }, bars_of(300, 10, false, 5), "10-symbol basket", 17);
  check_resume(momentum_multi, bars_of(300, 10, false, 6), "10-symbol multi-asset", 19);
}

TEST(ManySymbolsRun, RandomThreeSymbolDataResumesBitForBit) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const auto all = bars_of(250, 3, true, seed);
    // With one long and one short among three symbols, gaps in the data can change the ranking.
    // The cuts use a seed other than the data's.
    check_resume([] { return momentum_basket(1, 1); }, all, "basket seed " + std::to_string(seed), seed * 7);
    check_resume(momentum_multi, all, "multi-asset seed " + std::to_string(seed), seed * 11);
  }
}

// The run-time stops (a strict universe missing a symbol, a failing
// factory) reach the caller of a pool that drives the strategies, as a Stop.
TEST(ManySymbolsRun, StopsLeaveAPoolWorkerAsStops) {
  // The data holds S0 to S2 only, so the required S9 is absent from the first bar on.
  const auto strict_basket = [] {
    return std::make_unique<DynBasketStrategy>(BasketStrategy::with_initial_equity(100.0).all_of({"S0", "S9"}));
  };
  const auto failing_multi = [] {
    // The return type is spelled out because the body has no return statement and would otherwise
    // be deduced as void.
    return std::make_unique<DynMultiAssetStrategy>(MultiAssetStrategy::with_initial_equity(100.0).position_sizing(
        [](const Symbol& s) -> RealChain { stop("sizing failed for " + s.text()); }));
  };
  const std::pair<Make, std::string> cases[] = {
      {strict_basket, "BasketStrategy: the installed strict universe requires"},
      {failing_multi, "sizing failed for S0"},
  };
  const auto all = bars_of(20, 3, false, 4);
  tbb::task_arena arena(2);
  for (const auto& [make, message] : cases) {
    std::string caught;
    try {
      // Each task has its own account and strategy and shares only the constant bars. TBB carries
      // an exception from a task to the thread waiting on the loop, so the catch below sees it
      // with its type.
      arena.execute([&] {
        tbb::parallel_for(0, 4, [&](int) {
          auto w = account();
          auto s = make();
          (void)backtest::drive(*s, w, all);
        });
      });
    } catch (const Stop& e) {
      caught = e.message();
    }
    // If nothing was thrown, `caught` is still empty and the prefix check fails, so a silent run
    // does not pass.
    EXPECT_TRUE(caught.starts_with(message)) << caught;
  }
}

}  // namespace
}  // namespace kavora::strategies
