// The single-asset strategy and the trend presets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backtest/drive.hpp"
#include "fixtures.hpp"
#include "indicators/operators/crossing.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/averages/sma.hpp"
#include "node_fixtures.hpp"
#include "recording_wallet.hpp"
#include "strategies/document_form.hpp"
#include "strategies/presets.hpp"
#include "strategies/single_asset.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::strategies {
namespace {

using testing::bar_of;
using testing::fill;
using testing::px;
using wallet::Side;
using Calls = std::vector<std::string>;

RealChain sma3() {
  return runtime::erase(indicators::Sma<Snapshot>(indicators::field_chain(indicators::CandleFieldId::Close,
                                                                          runtime::erase(indicators::Pick())),
                                                  3));
}

TEST(SingleAsset, FindsItsBar) {
  auto s = SingleAssetStrategy::with_initial_equity(Symbol("A"), 100.0);
  s.on_fill(fill("A", Side::Buy, 1.0, 10.0));
  s.update(bar_of({{"", px(12.0)}}));  // one unnamed priced entry: that is the bar
  EXPECT_EQ(s.book().state().equity, 102.0);
  s.update(bar_of({{"", px(13.0)}, {"", px(14.0)}}));  // two: no bar
  EXPECT_EQ(s.book().state().equity, 102.0);
  s.update(bar_of({{"", px(15.0)}, {"A", std::nullopt}}));  // named without a candle: no fallback
  EXPECT_EQ(s.book().state().equity, 102.0);
  s.update(bar_of({{"B", px(1.0)}, {"A", px(11.0)}}));
  EXPECT_EQ(s.book().state().equity, 101.0);
  EXPECT_EQ(s.bars_seen(), 4u);
  s.on_fill(fill("B", Side::Buy, 1.0, 10.0));  // another symbol: ignored
  EXPECT_EQ(s.position().size(), 1.0);
  for (double bad : {0.0, -1.0, testing::kNaN})
    EXPECT_EQ(testing::stop_message([&] { SingleAssetStrategy::with_initial_equity(Symbol("A"), bad); }),
              "initial_equity must be strictly positive");
}

TEST(SingleAsset, NoSizingMeansNoOrderAndReadinessWaits) {
  auto s = SingleAssetStrategy::with_initial_equity(Symbol("A"), 100.0)
               .long_on(constant_bool(false), constant_bool(true))
               .position_sizing(sma3());
  EXPECT_EQ(s.chain_bars(Bars::Stable), 3u);
  EXPECT_EQ(s.chain_bars(Bars::WarmUp), 3u);
  s.on_fill(fill("A", Side::Buy, 1.0, 10.0));
  s.update(bar_of({{"A", px(10.0)}}));
  EXPECT_FALSE(s.is_ready());
  testing::RecordingWallet w;
  s.trade(w);
  EXPECT_TRUE(w.calls.empty());  // exit fired, but no sizing value
  s.update(bar_of({{"A", px(10.0)}}));
  EXPECT_FALSE(s.is_ready());
  s.update(bar_of({{"A", px(10.0)}}));
  EXPECT_TRUE(s.is_ready());
  s.trade(w);
  EXPECT_EQ(w.calls, (Calls{"close A", "cancel_protective A"}));
  s.reset();
  EXPECT_EQ(s.position().size(), 0.0);
  s.update(bar_of({{"A", px(10.0)}}));
  s.update(bar_of({{"A", px(10.0)}}));
  EXPECT_FALSE(s.is_ready());

  auto b = SingleAssetStrategy::buy_and_hold(Symbol("A"));
  EXPECT_TRUE(b.is_ready());
  b.update(bar_of({{"A", px(10.0)}}));
  testing::RecordingWallet w2;
  b.trade(w2);
  EXPECT_EQ(w2.calls, (Calls{"set A buy VF(1)", "cancel_protective A"}));
}

TEST(SingleAsset, ForcedRebalanceAndLevels) {
  auto s = SingleAssetStrategy::with_initial_equity(Symbol("A"), 100.0)
               .long_stop_loss(constant_real(9.0))
               .position_sizing(constant_real(0.5));
  s.on_fill(fill("A", Side::Buy, 1.0, 10.0));
  s.update(bar_of({{"A", px(10.0)}}));
  testing::RecordingWallet w;
  s.force_rebalance(std::vector<Symbol>{});
  s.trade(w);
  s.force_rebalance(std::vector<Symbol>{Symbol("A")});
  s.trade(w);
  EXPECT_EQ(w.calls, (Calls{"set A buy VF(0.5)", "set_stop A 9 PF(1)", "set_stop A 9 PF(1)"}));
}

TEST(SingleAsset, ConstantLeavesAndAGateThatRuns) {
  const RealChain close = indicators::field_chain(indicators::CandleFieldId::Close, runtime::erase(indicators::Pick()));
  EXPECT_EQ(constant_of(constant_real(0.5)), std::optional<double>(0.5));
  EXPECT_EQ(constant_of(constant_bool(true)), std::optional<bool>(true));
  EXPECT_EQ(constant_of(sma3()), std::nullopt);
  const BoolChain up = runtime::erase(indicators::ChainCrossesAbove<Snapshot>(close, constant_real(11.0)));
  EXPECT_EQ(constant_of(up), std::nullopt);
  // A gate that is no constant is advanced every bar: it fires on the cross.
  auto s =
      SingleAssetStrategy::with_initial_equity(Symbol("A"), 100.0).rebalance_on(up).position_sizing(constant_real(0.5));
  s.on_fill(fill("A", Side::Buy, 1.0, 10.0));
  std::vector<Calls> calls;
  for (double c : {10.0, 12.0, 13.0, 10.0, 12.0}) {
    s.update(bar_of({{"A", px(c)}}));
    testing::RecordingWallet w;
    s.trade(w);
    calls.push_back(w.calls);
  }
  const Calls set{"set A buy VF(0.5)"};
  EXPECT_EQ(calls, (std::vector<Calls>{{}, set, {}, {}, set}));
}

TEST(SingleAsset, ConstantSignalsHoldTheirValueAndTheCountSaturates) {
  const RealChain close = indicators::field_chain(indicators::CandleFieldId::Close, runtime::erase(indicators::Pick()));
  auto s = SingleAssetStrategy::with_initial_equity(Symbol("A"), 100.0)
               .long_on(constant_bool(true), constant_bool(false))
               .position_sizing(constant_real(0.5));
  std::vector<Calls> calls;
  const auto bar = [&](double c) {
    s.update(bar_of({{"A", px(c)}}));
    testing::RecordingWallet w;
    s.trade(w);
    calls.push_back(w.calls);
  };
  bar(10.0);  // flat, the constant entry true: a buy
  s.on_fill(fill("A", Side::Buy, 1.0, 10.0));
  bar(11.0);  // long already, nothing else true: nothing sent
  // The slots replaced by chains are stepped again: the exit fires on its cross.
  s = std::move(s).long_on(constant_bool(false),
                           runtime::erase(indicators::ChainCrossesAbove<Snapshot>(close, constant_real(11.5))));
  bar(11.0);
  bar(12.0);
  const Calls exit{"close A", "cancel_protective A"};
  EXPECT_EQ(calls, (std::vector<Calls>{{"set A buy VF(0.5)", "cancel_protective A"}, {}, {}, exit}));
  // A restored count at the largest stays there.
  Json state = s.state_document();
  state["bars_seen"] = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(s.restore_document(state).ok());
  bar(13.0);
  EXPECT_EQ(s.bars_seen(), std::numeric_limits<std::uint64_t>::max());
}

TEST(SingleAsset, StateDocument) {
  auto make = [] { return DynSingleStrategy(ma_crossover(Symbol("A"), 2, 3)); };
  DynSingleStrategy s = make();
  const auto cs = testing::walk(12);
  for (const auto& c : cs) s.update(bar_of({{"A", *c}}));
  s.on_fill(fill("A", Side::Sell, 2.0, 100.0));
  Json saved = s.save_state();
  EXPECT_EQ(saved.size(), 13u);
  for (const char* k : {"long_stop", "long_target", "short_stop", "short_target"}) EXPECT_TRUE(saved[k].is_null());
  DynSingleStrategy r = make();
  ASSERT_TRUE(r.load_state(*json::parse(json::compact(saved))).ok());
  EXPECT_EQ(json::compact(r.save_state()), json::compact(saved));
  EXPECT_EQ(r.load_state(testing::js("[1, 2]")).error(), "single: expected a state object, got [1,2]");
  Json bad = saved;
  bad["bars_seen"] = -1;
  EXPECT_EQ(r.load_state(bad).error().substr(0, 11), "bars_seen: ");
  bad = saved;
  bad["book"].erase("cash");
  EXPECT_EQ(r.load_state(bad).error(), "book > book: missing field `cash`");
}

TEST(Presets, SignalsAndStops) {
  {  // equal averages never cross
    auto s = ma_crossover(Symbol("A"), 1, 1);
    testing::RecordingWallet w;
    for (const auto& c : testing::walk(50)) {
      s.update(bar_of({{"A", *c}}));
      if (s.is_ready()) s.trade(w);
    }
    EXPECT_TRUE(w.calls.empty());
  }
  {  // short at an up-cross: one reversing set, no close
    auto s = ma_crossover(Symbol("A"), 1, 2);
    s.on_fill(fill("A", Side::Sell, 1.0, 10.0));
    testing::RecordingWallet w;
    for (double c : {10.0, 9.0, 8.0, 12.0}) {
      s.update(bar_of({{"A", px(c)}}));
      if (s.is_ready()) s.trade(w);
    }
    EXPECT_EQ(w.calls, (Calls{"set A buy VF(1)", "cancel_protective A"}));
  }
  {  // a breakout needs a close above the highest high of the three bars before
    for (double last : {13.0, 12.0}) {
      auto s = donchian_breakout(Symbol("A"), 3);
      testing::RecordingWallet w;
      for (double c : {10.0, 12.0, 11.0, 11.5, last}) {
        s.update(bar_of({{"A", px(c)}}));
        if (s.is_ready()) s.trade(w);
      }
      EXPECT_EQ(w.calls.empty(), last == 12.0) << last;
      if (last == 13.0) {
        EXPECT_EQ(w.calls, (Calls{"set A buy VF(1)", "cancel_protective A"}));
      }
    }
  }
  EXPECT_EQ(testing::stop_message([] { ma_crossover(Symbol("A"), 0, 3); }), "window period must be greater than zero");
  EXPECT_EQ(testing::stop_message([] { donchian_breakout(Symbol("A"), 0); }),
            "window period must be greater than zero");
}

}  // namespace
}  // namespace kavora::strategies

namespace kavora::strategies {
namespace {

// The crossover's chains built by hand, each slot its own chain, no twins.
BoolChain sma_cross(bool up, Count fast, Count slow) {
  auto sma = [](Count p) {
    return runtime::erase(
        indicators::Sma<Snapshot>(indicators::field_chain(indicators::CandleFieldId::Close, indicators::Pick()), p));
  };
  if (up) return runtime::erase(indicators::ChainCrossesAbove<Snapshot>(sma(fast), sma(slow)));
  return runtime::erase(indicators::ChainCrossesBelow<Snapshot>(sma(fast), sma(slow)));
}
SingleAssetStrategy untwinned_crossover(Count fast, Count slow) {
  return SingleAssetStrategy::with_initial_equity(Symbol("A"), 1.0)
      .long_on(sma_cross(true, fast, slow), sma_cross(false, fast, slow))
      .short_on(sma_cross(false, fast, slow), sma_cross(true, fast, slow));
}

std::vector<Snapshot> wave(std::size_t n) {
  std::vector<Snapshot> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = 100.0 + 10.0 * std::sin(0.3 * static_cast<double>(i)) + 0.01 * static_cast<double>(i % 7);
    out.push_back(bar_of({{"A", px(c)}}));
  }
  return out;
}

struct RunOutcome {
  backtest::RunReport report;
  std::string state;
};
RunOutcome run_on(SingleAssetStrategy& s, wallet::paper::PaperWallet& w, std::span<const Snapshot> bars) {
  RunOutcome r{backtest::drive(s, w, bars), {}};
  r.state = json::compact(s.state_document());
  return r;
}
void expect_same(const RunOutcome& a, const RunOutcome& b) {
  EXPECT_EQ(a.report.equity_curve, b.report.equity_curve);
  EXPECT_EQ(a.report.fills, b.report.fills);
  EXPECT_EQ(a.state, b.state);
}

// The crossover advances each pair of equal signals once; it must run, save,
// restore, reset and be rebuilt exactly as four separate chains do.
TEST(SingleAsset, TwinSignalsRunAsSeparateChains) {
  const auto bars = wave(240);
  const std::span<const Snapshot> all(bars);
  wallet::paper::PaperWallet wt(1000.0), wp(1000.0);
  auto twinned = ma_crossover(Symbol("A"), 3, 7);
  auto plain = untwinned_crossover(3, 7);
  const RunOutcome early_t = run_on(twinned, wt, all.first(40));
  expect_same(early_t, run_on(plain, wp, all.first(40)));
  const Json early = twinned.state_document();
  const RunOutcome mid_t = run_on(twinned, wt, all.subspan(40, 60));
  expect_same(mid_t, run_on(plain, wp, all.subspan(40, 60)));
  const Json mid = twinned.state_document();
  expect_same(run_on(twinned, wt, all.subspan(100)), run_on(plain, wp, all.subspan(100)));

  // Restored from one state, then from a state whose twin slots differ
  // (the short side's from an earlier bar), then from one whose long exit
  // holds other averages than the long entry: each goes on as the plain one.
  Json mixed = mid;
  mixed["short"] = early["short"];
  mixed["close_short"] = early["close_short"];
  Json split = mid;
  split["close_long"] = early["close_long"];
  for (const Json* state : {&mid, static_cast<const Json*>(&mixed), static_cast<const Json*>(&split)}) {
    auto t = ma_crossover(Symbol("A"), 3, 7);
    auto p = untwinned_crossover(3, 7);
    ASSERT_TRUE(t.restore_document(*state).ok());
    ASSERT_TRUE(p.restore_document(*state).ok());
    EXPECT_EQ(json::compact(t.state_document()), json::compact(p.state_document()));
    wallet::paper::PaperWallet a(1000.0), b(1000.0);
    expect_same(run_on(t, a, all.subspan(100)), run_on(p, b, all.subspan(100)));
    // A reset strategy runs as a fresh one, twins or not.
    t.reset();
    p.reset();
    wallet::paper::PaperWallet c(1000.0), d(1000.0);
    expect_same(run_on(t, c, all), run_on(p, d, all));
  }
  // A failed restore (after the chains, or inside the long exit once its
  // averages loaded) leaves each chain as the plain chains are.
  Json late = mixed;
  late["bars_seen"] = -1;
  Json inside = mixed;
  inside["close_long"]["prev"] = "no";
  for (const Json* bad : {static_cast<const Json*>(&late), static_cast<const Json*>(&inside)}) {
    auto t = ma_crossover(Symbol("A"), 3, 7);
    auto p = untwinned_crossover(3, 7);
    wallet::paper::PaperWallet before_t(1000.0), before_p(1000.0);
    expect_same(run_on(t, before_t, all.first(30)), run_on(p, before_p, all.first(30)));
    EXPECT_FALSE(t.restore_document(*bad).ok());
    EXPECT_FALSE(p.restore_document(*bad).ok());
    EXPECT_EQ(json::compact(t.state_document()), json::compact(p.state_document()));
    wallet::paper::PaperWallet a(1000.0), b(1000.0);
    expect_same(run_on(t, a, all), run_on(p, b, all));
  }
  // A builder step replacing the side a twin stands for: the other side
  // keeps its own signals.
  {
    auto t = ma_crossover(Symbol("A"), 3, 7).long_on(constant_bool(false), constant_bool(false));
    auto p = untwinned_crossover(3, 7).long_on(constant_bool(false), constant_bool(false));
    wallet::paper::PaperWallet a(1000.0), b(1000.0);
    const RunOutcome rt = run_on(t, a, all);
    expect_same(rt, run_on(p, b, all));
    EXPECT_FALSE(rt.report.fills.empty());
  }
}

// The crossover reads the close and compares its averages as the plain
// chains do, over closes that are no number or infinite or overflow the
// sums, bars without a candle or without entries, and bars of several
// entries with one priced: after every bar both hold the same states.
TEST(SingleAsset, CrossoverReadsAndComparesAsPlainChains) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<Snapshot>> tails = {
      {bar_of({{"A", px(inf)}})},
      {bar_of({{"A", px(-inf)}}), bar_of({{"A", px(inf)}})},
      {bar_of({{"A", px(nan)}})},
      {bar_of({{"A", px(1e308)}}), bar_of({{"A", px(1e308)}}), bar_of({{"A", px(-1e308)}})},
      {bar_of({{"A", std::nullopt}}), bar_of({}), bar_of({{"", px(99.0)}})},
      {bar_of({{"A", px(101.0)}, {"B", std::nullopt}}), bar_of({{"B", std::nullopt}, {"A", px(98.0)}})},
  };
  const auto head = wave(30), after = wave(20);
  for (std::size_t k = 0; k < tails.size(); ++k) {
    SCOPED_TRACE(k);
    auto t = ma_crossover(Symbol("A"), 3, 7);
    auto p = untwinned_crossover(3, 7);
    std::vector<Snapshot> bars = head;
    bars.insert(bars.end(), tails[k].begin(), tails[k].end());
    bars.insert(bars.end(), after.begin(), after.end());
    for (std::size_t i = 0; i < bars.size(); ++i) {
      t.update(bars[i]);
      p.update(bars[i]);
      ASSERT_EQ(json::compact(t.state_document()), json::compact(p.state_document())) << "bar " << i;
    }
  }
}

}  // namespace
}  // namespace kavora::strategies

namespace kavora::strategies {
namespace {

// A strategy whose own state document holds floats of every kind.
struct FloatsInner {
  Json held = Json::object();
  void update(const Snapshot&) {}
  void trade(wallet::Wallet&) {}
  void on_fill(const wallet::Order&) {}
  void on_reject(const wallet::Rejection&) {}
  bool is_ready() { return true; }
  std::optional<strategy::Attribution> take_attribution() { return std::nullopt; }
  void force_rebalance(const strategy::HoldList&) {}
  void reset() {}
  Json state_document() const { return held; }
  Status restore_document(const Json& s) {
    held = s;
    return {};
  }
};

// Saved through its text and loaded back, the strategy's own NaN, inf and
// -inf come back exactly (a book field, a list of sizing values), and a
// state without the records still loads its nulls as written.
TEST(DocumentState, NonFiniteFloatsRoundTripThroughTheText) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  FloatsInner inner;
  inner.held["book"] = Json::object({{"equity_peak", inf}, {"cash", 1.5}});
  inner.held["sizing"] = Json::array({nan, -inf, 2.0});
  DocumentForm<FloatsInner> saved(inner);
  const std::string text = saved.save_state().dump();
  EXPECT_EQ(text.find("NaN") - 1, text.find("\"NaN\""));  // only as a recorded kind
  DocumentForm<FloatsInner> loaded(FloatsInner{});
  ASSERT_TRUE(loaded.load_state(*json::parse(text)));
  const Json& back = loaded.inner().held;
  EXPECT_EQ(back["book"]["equity_peak"].get<double>(), inf);
  EXPECT_EQ(back["book"]["cash"].get<double>(), 1.5);
  EXPECT_TRUE(std::isnan(back["sizing"][0].get<double>()));
  EXPECT_EQ(back["sizing"][1].get<double>(), -inf);
  EXPECT_FALSE(back.contains("non_finite"));
  ASSERT_TRUE(loaded.load_state(*json::parse(R"({"book": {"equity_peak": null}})")));
  EXPECT_TRUE(loaded.inner().held["book"]["equity_peak"].is_null());
}

}  // namespace
}  // namespace kavora::strategies
