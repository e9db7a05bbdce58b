// A strategy saved at any bar, restored into a fresh build and driven on
// gives the uninterrupted run bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "backtest/drive.hpp"
#include "indicators/operators/arithmetic.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/operators/crossing.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/averages/sma.hpp"
#include "node_fixtures.hpp"
#include "shadow/sizing.hpp"
#include "strategies/pairs.hpp"
#include "strategies/presets.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::backtest {
namespace {

using namespace kavora::testing;
using strategies::BoolChain;
using strategies::constant_real;
using strategies::RealChain;
namespace ind = indicators;
using runtime::erase;

RealChain close_of(const char* s) {
  return ind::field_chain(ind::CandleFieldId::Close, erase(ind::Pick::matching(Selector::by_symbol(Symbol(s)))));
}
RealChain sma_of(RealChain c, Count n) { return erase(ind::Sma<Snapshot>(std::move(c), n)); }
template <class Op>
BoolChain compare(RealChain a, RealChain b) {
  return erase(ind::Combine<RealChain, RealChain, Op>(std::move(a), std::move(b), Op{ind::Tolerance::defaults()}));
}

// Builds a long and short crossover strategy whose stop and size depend on its own position and
// book. Both handles are taken first because s is moved into the returned strategy and must not be
// asked for them afterwards.
std::unique_ptr<strategy::Strategy> single_with_levels() {
  auto s = strategies::SingleAssetStrategy::with_initial_equity(Symbol("A"), 1000.0);
  const shadow::Book book = s.book();
  const shadow::Position pos = s.position();
  RealChain stop = erase(ind::Combine<RealChain, RealChain, ind::MulOp>(erase(pos.entry()), constant_real(0.97)));
  // A lambda, because each rule takes ownership of its chain: up() is built once for long_on and
  // again for short_on, so the two rules share no averages.
  auto up = [] { return erase(ind::ChainCrossesAbove<Snapshot>(sma_of(close_of("A"), 3), sma_of(close_of("A"), 9))); };
  auto down = [] {
    return erase(ind::ChainCrossesBelow<Snapshot>(sma_of(close_of("A"), 3), sma_of(close_of("A"), 9)));
  };
  return std::make_unique<strategies::DynSingleStrategy>(
      std::move(s)
          .long_on(up(), down())
          .short_on(down(), up())
          .long_stop_loss(std::move(stop))
          .position_sizing(erase(shadow::fractional_kelly(book, 3, 0.5, 0.6))));
}

// The spread is the close of A minus that of B. With the offsets made by bars() it runs between
// about -3 and 3, so it passes the levels -2, 0 and 2 in both directions and both sides get
// signals.
std::unique_ptr<strategy::Strategy> pairs() {
  strategies::PairsStrategy p(Symbol("A"), Symbol("B"), 1000.0);
  const shadow::Book book = p.book();
  auto spread = [] { return erase(ind::Combine<RealChain, RealChain, ind::SubOp>(close_of("A"), close_of("B"))); };
  return std::make_unique<strategies::DynPairsStrategy>(
      std::move(p)
          .long_spread_on(compare<ind::LtOp>(spread(), constant_real(-2.0)),
                          compare<ind::GtOp>(spread(), constant_real(0.0)))
          .short_spread_on(compare<ind::GtOp>(spread(), constant_real(2.0)),
                           compare<ind::LtOp>(spread(), constant_real(0.0)))
          .long_spread_stop_loss(constant_real(-8.0))
          .position_sizing(erase(shadow::drawdown_throttle(book, 0.3))));
}

// Each element of the walk is dereferenced, so it must have a candle on every bar. B gets the same
// d on all four prices, which keeps their order. At i = 11, d is about 3 and the spread about -3;
// at i = 33 the signs are reversed. A full swing takes about 44 bars, so 400 bars hold nine.
std::vector<Snapshot> bars(std::size_t n, bool two) {
  const auto a = walk(n, 3);
  std::vector<Snapshot> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].push(Symbol("A"), std::nullopt, Atom::of_candle(*a[i]));
    if (!two) continue;
    // B follows A with an oscillating offset, so the spread swings both ways.
    const double d = 3.0 * std::sin(static_cast<double>(i) / 7.0);
    const Candle& c = *a[i];
    out[i].push(Symbol("B"), std::nullopt,
                Atom::of_candle(Candle{c.open + d, c.high + d, c.low + d, c.close + d, 1.0}));
  }
  return out;
}

// Compares the bytes, since == would accept 0.0 against -0.0 and refuse a NaN against itself.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

wallet::paper::PaperWallet account() {
  wallet::TradingCosts costs = wallet::TradingCosts::frictionless();
  costs.commission = std::make_unique<wallet::PercentageCommission>(0.002);
  return wallet::paper::PaperWallet(10000.0, {}, std::move(costs));
}

TEST(Resume, SavedAtAnyBarContinuesBitForBit) {
  using Make = std::function<std::unique_ptr<strategy::Strategy>()>;
  const std::pair<const char*, Make> cases[] = {
      {"ma_crossover",
       [] { return std::make_unique<strategies::DynSingleStrategy>(strategies::ma_crossover(Symbol("A"), 3, 8)); }},
      {"donchian_breakout",
       [] { return std::make_unique<strategies::DynSingleStrategy>(strategies::donchian_breakout(Symbol("A"), 5)); }},
      {"single with levels", single_with_levels},
      {"pairs", pairs},
  };
  std::uint64_t rng = 12345;
  for (const auto& [name, make] : cases) {
    const bool two = std::string_view(name) == "pairs";
    const auto all = bars(400, two);
    auto w0 = account();
    auto s0 = make();
    const RunReport whole = drive(*s0, w0, all);
    // A strategy that hardly trades would match after any restore, so the reference run must have
    // at least five fills.
    ASSERT_GT(whole.fills.size(), 4u) << name;
    for (int trial = 0; trial < 6; ++trial) {
      rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
      // The high bits are used because the low bits of this kind of generator repeat quickly. The
      // result lies in 0 to 399: the head may be empty, but the tail has at least one bar.
      const std::size_t cut = static_cast<std::size_t>((rng >> 33) % all.size());
      auto w = account();
      auto first = make();
      const RunReport head = drive(*first, w, std::span<const Snapshot>(all).first(cut));
      // Both states go through JSON text, so printing and parsing must preserve every double
      // exactly as well.
      const std::string saved = json::compact(first->save_state());
      const std::string saved_account = json::compact(w.snapshot_state());
      w = account();
      ASSERT_TRUE(w.restore_state(*json::parse(saved_account)).ok());
      auto second = make();
      auto loaded = second->load_state(*json::parse(saved));
      ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error();
      // Saving straight after loading must give the same text, which catches a field lost in
      // loading even if it never changes a trade.
      EXPECT_EQ(json::compact(second->save_state()), saved) << name;
      const RunReport tail = drive(*second, w, std::span<const Snapshot>(all).subspan(cut));
      // The loop below reads the whole curve at cut + i, which lines up only if the head wrote one
      // equity point per bar.
      ASSERT_EQ(head.equity_curve.size() + tail.equity_curve.size(), whole.equity_curve.size());
      for (std::size_t i = 0; i < tail.equity_curve.size(); ++i)
        ASSERT_TRUE(same_bits(tail.equity_curve[i], whole.equity_curve[cut + i]))
            << name << " cut " << cut << " bar " << cut + i;
      ASSERT_EQ(head.fills.size() + tail.fills.size(), whole.fills.size()) << name << " cut " << cut;
      for (std::size_t i = 0; i < tail.fills.size(); ++i) {
        const Fill& f = whole.fills[head.fills.size() + i];
        // The tail counts bars from its own start: with a cut of 150, its bar 12 is bar 162 of the
        // whole run.
        EXPECT_EQ(tail.fills[i].bar + cut, f.bar);
        EXPECT_EQ(tail.fills[i].order, f.order);
      }
    }
  }
}

}  // namespace
}  // namespace kavora::backtest
