// Resumable drives and the run state: the warm-up prefix, the resume checks
// in order, the end-of-chunk instructions, chunked runs that reproduce the
// uninterrupted one, and a document's drive against the same strategy driven
// bar by bar by hand.
#include <random>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "spec/runnable/runnable.hpp"
#include "spec/shape/shape.hpp"
#include "strategies/single_asset.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::testing::docs {
namespace {

using backtest::Closeout;
using spec::ChunkRun;
using spec::RunState;

std::unique_ptr<spec::RunnableStrategy> built(std::string_view text) {
  auto s = load_ok(text).try_build(market::Schema::empty(), std::nullopt, 10000.0);
  EXPECT_TRUE(s.ok()) << error_of(s);
  return std::move(*s);
}

ChunkRun chunk(std::string_view text, std::span<const Snap> bars, const std::optional<RunState>& resume = std::nullopt,
               const Closeout& closeout = Closeout::keep(), std::uint64_t warm_up = 0) {
  auto s = built(text);
  auto r = s->drive_resumable_warmed(bars, warm_up, {}, 10000.0, resume, closeout);
  EXPECT_TRUE(r.ok()) << error_of(r);
  return std::move(*r);
}

constexpr const char* kCross = "ma_crossover: {root: BTC, fast: 3, slow: 8}";
constexpr const char* kHold = "buy_and_hold: {root: A}";

TEST(RunState, TextRoundTripAndKeyOrder) {
  const auto bars = bars_of(30);
  const RunState s = chunk(kCross, bars).state;
  const std::string text = s.to_text();
  EXPECT_TRUE(
      text.starts_with(R"({"format_version":2,"kind":"single","last_bar":1706572800000,"bars_seen":30,"strategy":{)"))
      << text;
  EXPECT_NE(text.find(R"(},"wallet":{)"), std::string::npos);
  auto back = RunState::from_text(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->to_text(), text);

  // Bars without times: last_bar null, and the text reads back to itself.
  const RunState untimed = chunk(kCross, bars_of(5, {"BTC"}, false)).state;
  EXPECT_FALSE(untimed.last_bar.has_value());
  EXPECT_NE(untimed.to_text().find(R"("last_bar":null)"), std::string::npos);
  EXPECT_EQ(RunState::from_text(untimed.to_text())->to_text(), untimed.to_text());
}

TEST(RunState, ReaderCases) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"format_version":2,"kind":"single","bars_seen":0,"strategy":null,"wallet":null})", ""},
      {R"({"wallet":null,"strategy":{},"bars_seen":3,"kind":"single","format_version":2,"extra":[1]})", ""},
      {R"({"format_version":2,"kind":"single","bars_seen":0,"strategy":null})", "missing field `wallet`"},
      {R"({"format_version":2,"bars_seen":0,"strategy":null})", "missing field `kind`"},
      {R"({"format_version":3,"kind":"single","bars_seen":0,"strategy":null,"wallet":null})", ""},
      {R"({"format_version":2,"format_version":2,"kind":"single","bars_seen":0,"strategy":null,"wallet":null})",
       "duplicate field `format_version`"},
      {R"([2,"single",null,0,null,null])", ""},
      {R"([2,"single",null,0])", "invalid length 4, expected struct RunState with 6 elements"},
      {R"("state")", "invalid type: string \"state\", expected struct RunState"},
      {R"({"format_version":-1,"kind":"single","bars_seen":0,"strategy":null,"wallet":null})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"format_version":4294967296,"kind":"single","bars_seen":0,"strategy":null,"wallet":null})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"format_version":2,"kind":1,"bars_seen":0,"strategy":null,"wallet":null})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(RunState::from_text(c.text)), c.message) << c.text;

  auto obj =
      RunState::from_text(R"({"wallet":null,"strategy":{},"bars_seen":3,"kind":"single","format_version":2,"x":1})");
  EXPECT_EQ(obj->to_text(),
            R"({"format_version":2,"kind":"single","last_bar":null,"bars_seen":3,"strategy":{},"wallet":null})");
  EXPECT_EQ(*RunState::from_text(R"([2,"multi",-5,7,{},null])"),
            *RunState::from_text(
                R"({"format_version":2,"kind":"multi","last_bar":-5,"bars_seen":7,"strategy":{},"wallet":null})"));

  // The ruin bar: written last, for a ruined run only; null or absent is none.
  auto ruined = RunState::from_text(
      R"({"format_version":2,"kind":"single","bars_seen":9,"strategy":{},"wallet":null,"ruin_bar":4})");
  ASSERT_TRUE(ruined.ok());
  EXPECT_EQ(ruined->ruin_bar, std::optional<std::uint64_t>(4));
  EXPECT_EQ(ruined->to_text(),
            R"({"format_version":2,"kind":"single","last_bar":null,"bars_seen":9,"strategy":{},"wallet":null,)"
            R"("ruin_bar":4})");
  auto unruined = *ruined;
  unruined.ruin_bar.reset();
  EXPECT_FALSE(unruined == *ruined);
  EXPECT_EQ(*RunState::from_text(
                R"({"format_version":2,"kind":"single","bars_seen":9,"strategy":{},"wallet":null,"ruin_bar":null})"),
            unruined);

  RunState multi{2, "multi", std::nullopt, 0, Json(nullptr), Json(nullptr), std::nullopt, {}};
  EXPECT_TRUE(spec::check_resumable(multi, "multi").ok());
  EXPECT_EQ(error_of(spec::check_resumable(multi, "basket")),
            "!resume > state is for a `multi` strategy but this document is `basket`");
  multi.format_version = 3;
  EXPECT_EQ(error_of(spec::check_resumable(multi, "basket")),
            "!resume > state format version 3 does not match this build's 2");
  // a copy is its own
  RunState copy = multi;
  multi.strategy["x"] = 1;
  EXPECT_TRUE(copy.strategy.is_null());
}

TEST(ResumableDrive, ResumeChecksInOrder) {
  const auto bars = bars_of(10);
  const RunState good = chunk(kCross, bars).state;
  auto s = built(kCross);
  const auto next = bars_of(3, {"BTC"}, true, 10);
  const auto resume = [&](RunState st) {
    return error_of(s->drive_resumable(next, {}, 10000.0, st, Closeout::keep()));
  };
  RunState v1 = good;
  v1.format_version = 1;
  v1.kind = "pairs";
  EXPECT_EQ(resume(v1), "!resume > state format version 1 does not match this build's 2");
  RunState pairs = good;
  pairs.kind = "pairs";
  EXPECT_EQ(resume(pairs), "!resume > state is for a `pairs` strategy but this document is `single`");
  RunState bad_strategy = good;
  bad_strategy.strategy = Json::parse(R"({"bars_seen": "x"})");
  EXPECT_TRUE(resume(bad_strategy).starts_with("!resume > strategy > ")) << resume(bad_strategy);
  // Bars the state has seen are refused after the strategy's restore, before the book's.
  RunState bad_wallet = good;
  bad_wallet.wallet = Json(5);
  EXPECT_EQ(error_of(s->drive_resumable(bars_of(3, {"BTC"}, true, 9), {}, 10000.0, bad_wallet, Closeout::keep())),
            "a resumed run cannot replay bars: the chunk's first bar (1704844800000) is not after the state's "
            "last_bar (1704844800000), and its bars would be traded a second time; pass only the bars after it");
  EXPECT_TRUE(resume(bad_wallet).starts_with("!resume > wallet > wallet: ")) << resume(bad_wallet);
}

TEST(ResumableDrive, WarmUpAndEmptyChunks) {
  const auto bars = bars_of(40);
  // An empty list: no curve, bars_seen 0, no last bar.
  const ChunkRun empty = chunk(kCross, {});
  EXPECT_TRUE(empty.report.equity_curve.empty());
  EXPECT_EQ(empty.state.bars_seen, 0u);
  EXPECT_FALSE(empty.state.last_bar.has_value());

  // A warm-up longer than the bars: nothing traded, every bar counted.
  const ChunkRun all_warm = chunk(kCross, bars, std::nullopt, Closeout::keep(), 100);
  EXPECT_TRUE(all_warm.report.equity_curve.empty());
  EXPECT_TRUE(all_warm.report.fills.empty());
  EXPECT_EQ(all_warm.state.bars_seen, 40u);

  // A warm-up prefix: the report covers the rest, its bars counted from the prefix's end.
  const ChunkRun warmed = chunk(kCross, bars, std::nullopt, Closeout::keep(), 15);
  EXPECT_EQ(warmed.report.equity_curve.size(), 25u);
  EXPECT_EQ(warmed.state.bars_seen, 40u);
  EXPECT_EQ(warmed.state.last_bar, spec::bar_time(bars.back()));

  // Resuming with no bars leaves the counters; a last bar without time keeps the earlier time.
  const ChunkRun again = chunk(kCross, {}, warmed.state);
  EXPECT_EQ(again.state.bars_seen, 40u);
  EXPECT_EQ(again.state.last_bar, warmed.state.last_bar);
  EXPECT_TRUE(again.report.fills.empty());
  const ChunkRun untimed = chunk(kCross, bars_of(3, {"BTC"}, false), warmed.state);
  EXPECT_EQ(untimed.state.bars_seen, 43u);
  EXPECT_EQ(untimed.state.last_bar, warmed.state.last_bar);
}

TEST(ResumableDrive, Closeouts) {
  const auto bars = bars_of(12, {"A", "AB", "B"});
  // Hold settles A, then AB, then B at the chunk's last bar.
  std::map<market::Symbol, double> targets{{market::Symbol("B"), 1.0},
                                           {market::Symbol("AB"), 2.0},
                                           {market::Symbol("A"), 3.0}};
  const ChunkRun held = chunk(kHold, bars, std::nullopt, Closeout::hold(targets));
  ASSERT_GE(held.report.fills.size(), 3u);
  const auto n = held.report.fills.size();
  EXPECT_EQ(held.report.fills[n - 3].order.symbol.view(), "A");
  EXPECT_EQ(held.report.fills[n - 2].order.symbol.view(), "AB");
  EXPECT_EQ(held.report.fills[n - 1].order.symbol.view(), "B");
  for (std::size_t i = n - 3; i < n; ++i) EXPECT_EQ(held.report.fills[i].bar, 11u);

  // Flatten with nothing open: no fill, no refusal.
  const ChunkRun flat = chunk("ma_crossover: {root: A, fast: 50, slow: 60}", bars, std::nullopt, Closeout::flatten());
  EXPECT_TRUE(flat.report.fills.empty());
  EXPECT_TRUE(flat.report.rejections.empty());
  const ChunkRun flattened = chunk(kHold, bars, std::nullopt, Closeout::flatten());
  EXPECT_EQ(flattened.report.fills.back().order.side, wallet::Side::Sell);
  EXPECT_EQ(flattened.report.fills.back().bar, 11u);

  // A rebalance with bars queues the re-sizing for the next open; without bars it fills at once at bar 0.
  const ChunkRun base = chunk(kHold, bars);
  const ChunkRun with_bars = chunk(kHold, bars_of(3, {"A", "AB", "B"}, true, 12), base.state, Closeout::rebalance({}));
  EXPECT_EQ(with_bars.report.equity_curve.size(), 3u);
  const ChunkRun bar_less = chunk(kHold, {}, base.state, Closeout::rebalance({}));
  EXPECT_TRUE(bar_less.report.equity_curve.empty());
  for (const auto& f : bar_less.report.fills) EXPECT_EQ(f.bar, 0u);

  // Re-sizing a half-sized position after the price moved: with bars the order
  // waits in the state for the next open, without bars it fills at once.
  constexpr const char* kHalf = "root: A\nlong: {enter: !gt {lhs: !close, rhs: 0}}\nsizing: 0.5";
  const ChunkRun half = chunk(kHalf, bars);
  const ChunkRun queued = chunk(kHalf, bars_of(4, {"A", "AB", "B"}, true, 12), half.state, Closeout::rebalance({}));
  EXPECT_FALSE(queued.state.wallet["pending"].empty()) << json::compact(queued.state.wallet);
  const ChunkRun keep = chunk(kHalf, bars_of(4, {"A", "AB", "B"}, true, 12), half.state);
  EXPECT_TRUE(keep.state.wallet["pending"].empty()) << json::compact(keep.state.wallet);
  const ChunkRun at_once = chunk(kHalf, {}, half.state, Closeout::rebalance({}));
  ASSERT_EQ(at_once.report.fills.size(), 1u);
  EXPECT_EQ(at_once.report.fills[0].bar, 0u);
  EXPECT_TRUE(at_once.state.wallet["pending"].empty());
  // Held symbols sit the rebalance out and are settled to their own targets at once.
  const ChunkRun sat_out = chunk(kHalf, bars_of(4, {"A", "AB", "B"}, true, 12), half.state,
                                 Closeout::rebalance({{market::Symbol("A"), 2.0}}));
  EXPECT_EQ(sat_out.report.fills.back().order.symbol.view(), "A");
  EXPECT_EQ(sat_out.report.fills.back().bar, 3u);
  EXPECT_TRUE(sat_out.state.wallet["pending"].empty());

  // A bar-less rebalance before the warm-up is over fails before trading.
  auto cold = built(kCross);
  EXPECT_EQ(error_of(
                cold->drive_resumable(std::span<const Snap>(), {}, 10000.0, std::nullopt, Closeout::rebalance({}))),
            "!rebalance > the strategy has not finished warming up, so it has no sizing target to rebalance to — "
            "drive the missing bars first (a resumed state carries the warm-up with it), or pass the bars along with "
            "the instruction");
}

// Chunks at random cut points, each resumed from the previous state, give
// the uninterrupted run's curve, fills (bar indices shifted) and final state.
TEST(ResumableDrive, ChunkedRunsMatchTheWholeRun) {
  const auto bars = bars_of(160, {"BTC"});
  for (const char* doc :
       {kCross, "keltner_breakout: {root: BTC, ema_period: 6, atr_period: 4, multiplier: 0.3}",
        "root: BTC\nlong: {enter: !crosses_above {lhs: !close, rhs: !sma {period: 6}}, stop_loss: "
        "!sub {lhs: !close, rhs: 3}}\nshort: {enter: !crosses_below {lhs: !close, rhs: !sma {period: 9}}}"}) {
    const ChunkRun whole = chunk(doc, bars);
    ASSERT_GT(whole.report.fills.size(), 3u) << doc;
    std::mt19937 rng(17);
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<std::size_t> cuts{0, bars.size()};
      std::uniform_int_distribution<std::size_t> at(0, bars.size());
      for (int k = 0; k < 4; ++k) cuts.push_back(at(rng));
      std::sort(cuts.begin(), cuts.end());
      std::optional<RunState> state;
      std::vector<double> curve;
      std::vector<backtest::Fill> fills;
      for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        const auto piece = std::span<const Snap>(bars).subspan(cuts[c], cuts[c + 1] - cuts[c]);
        ChunkRun part = chunk(doc, piece, state);
        curve.insert(curve.end(), part.report.equity_curve.begin(), part.report.equity_curve.end());
        for (auto f : part.report.fills) {
          f.bar += cuts[c];
          fills.push_back(f);
        }
        state = part.state;
      }
      EXPECT_EQ(curve, whole.report.equity_curve) << doc;
      EXPECT_EQ(fills, whole.report.fills) << doc;
      EXPECT_EQ(state->to_text(), whole.state.to_text()) << doc;
    }
  }
}

// A document whose sides share expressions advances each once: it runs,
// saves and resumes (from its own states and from one whose equal slots
// differ) exactly as the document that writes the short side's two
// expressions through one-item `!all` lists, which build the same chains
// but are not the same expressions.
TEST(ResumableDrive, SharedExpressionsRunAsSeparateOnes) {
  constexpr const char* kUp = "!crosses_above {lhs: !sma {period: 3}, rhs: !sma {period: 7}}";
  constexpr const char* kDown = "!crosses_below {lhs: !sma {period: 3}, rhs: !sma {period: 7}}";
  const std::string shared =
      fmt::format("root: BTC\nlong: {{enter: {0}, exit: {1}}}\nshort: {{enter: {1}, exit: {0}}}", kUp, kDown);
  const std::string apart =
      fmt::format("root: BTC\nlong: {{enter: {0}, exit: {1}}}\nshort: {{enter: !all [{1}], exit: !all [{0}]}}", kUp,
                  kDown);
  const auto bars = bars_of(160, {"BTC"});
  const std::span<const Snap> all(bars);
  const ChunkRun a = chunk(shared, all);
  const ChunkRun b = chunk(apart, all);
  ASSERT_GT(a.report.fills.size(), 3u);
  EXPECT_EQ(a.report.equity_curve, b.report.equity_curve);
  EXPECT_EQ(a.report.fills, b.report.fills);
  EXPECT_EQ(a.state.to_text(), b.state.to_text());

  const RunState early = chunk(shared, all.first(50)).state;
  RunState mixed = chunk(shared, all.first(90)).state;
  mixed.strategy["short"] = early.strategy["short"];
  mixed.strategy["close_short"] = early.strategy["close_short"];
  for (const RunState& from : {chunk(shared, all.first(90)).state, mixed}) {
    const ChunkRun x = chunk(shared, all.subspan(90), from);
    const ChunkRun y = chunk(apart, all.subspan(90), from);
    EXPECT_EQ(x.report.equity_curve, y.report.equity_curve);
    EXPECT_EQ(x.report.fills, y.report.fills);
    EXPECT_EQ(x.state.to_text(), y.state.to_text());
  }
}

TEST(ResumableDrive, PositionsAtResume) {
  const auto doc = load_ok(kHold);
  EXPECT_TRUE(doc.positions_at_resume(market::Schema::empty(), std::nullopt)->empty());
  RunState st = chunk(kHold, bars_of(5, {"A"})).state;
  st.wallet = Json("not an account");  // only the strategy part is read
  auto held = doc.positions_at_resume(market::Schema::empty(), st);
  ASSERT_TRUE(held.ok()) << held.error();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].symbol.view(), "A");
  st.kind = "basket";
  EXPECT_EQ(error_of(doc.positions_at_resume(market::Schema::empty(), st)),
            "!resume > state is for a `basket` strategy but this document is `single`");
}

// A document's drive equals its built strategy driven by hand: a paper
// account with the run's funds and costs, and per bar every entry observed,
// the candles advanced (fills to on_fill), the refusals and polled fills
// handed on, the strategy updated, traded once ready, and the equity read.
TEST(DocumentDrive, EqualsTheBuiltStrategyDrivenByHand) {
  const auto bars = bars_of(400);
  spec::CostsList costs;
  costs.emplace_back("BTC", wallet::TradingCosts::frictionless());
  costs.back().second.commission = std::make_unique<wallet::PercentageCommission>(0.002);
  for (const char* doc : {"root: BTC\nlong:\n  enter: !crosses_above {lhs: !sma {period: 3}, rhs: !sma {period: 8}}\n"
                          "  exit: !crosses_below {lhs: !sma {period: 3}, rhs: !sma {period: 8}}\nshort:\n"
                          "  enter: !crosses_below {lhs: !sma {period: 3}, rhs: !sma {period: 8}}\n"
                          "  exit: !crosses_above {lhs: !sma {period: 3}, rhs: !sma {period: 8}}",
                          "root: BTC\nlong: {enter: !crosses_above {lhs: !close, rhs: !sma {period: 6}}, stop_loss: "
                          "!sub {lhs: !close, rhs: 2}, take_profit: !add {lhs: !close, rhs: 4}}\n"
                          "short: {enter: !crosses_below {lhs: !close, rhs: !sma {period: 9}}}",
                          kCross}) {
    const auto driven = built(doc)->drive(bars, costs, 10000.0);
    ASSERT_GT(driven.fills.size(), 10u) << doc;

    auto strategy = built(doc);
    wallet::paper::PaperWallet account(10000.0);
    for (const auto& [name, c] : costs) ASSERT_TRUE(account.set_costs_for(market::Symbol(name), c.clone()).ok());
    wallet::Wallet& w = account;
    backtest::RunReport by_hand;
    by_hand.initial_equity = w.equity();
    const auto take_refusals = [&](std::uint64_t i) {
      for (auto& r : w.take_rejections()) {
        strategy->on_reject(r);
        by_hand.rejections.push_back({i, r});
      }
    };
    for (std::uint64_t i = 0; i < bars.size(); ++i) {
      wallet::Bar candles;
      for (const auto& e : bars[i]) {
        w.observe(*e.symbol, e.atom);
        candles.emplace_back(*e.symbol, *e.atom.candle);
      }
      for (auto& f : w.advance(candles)) {
        strategy->on_fill(f);
        by_hand.fills.push_back({i, f});
      }
      take_refusals(i);
      EXPECT_TRUE(w.poll_fills().empty());
      strategy->update(bars[i]);
      if (strategy->is_ready()) {
        strategy->trade(w);
        take_refusals(i);
      }
      by_hand.equity_curve.push_back(w.equity());
    }
    EXPECT_EQ(driven.initial_equity, by_hand.initial_equity) << doc;
    EXPECT_EQ(driven.equity_curve, by_hand.equity_curve) << doc;
    EXPECT_EQ(driven.fills, by_hand.fills) << doc;
    EXPECT_EQ(driven.rejections, by_hand.rejections) << doc;
    EXPECT_FALSE(driven.ruin_bar.has_value()) << doc;
    EXPECT_EQ(strategy->save_state(),
              built(doc)->drive_resumable(bars, costs, 10000.0, std::nullopt, Closeout::keep())->state.strategy)
        << doc;
  }
}

}  // namespace
}  // namespace kavora::testing::docs

namespace kavora::testing::docs {
namespace {

// Candle columns of the bars' one symbol, the bars read back as rows.
struct RowColumns {
  std::vector<double> open, high, low, close, volume;
  explicit RowColumns(std::span<const Snap> bars) {
    for (const auto& b : bars) {
      const market::Candle& c = *b.entries()[0].atom.candle;
      open.push_back(c.open);
      high.push_back(c.high);
      low.push_back(c.low);
      close.push_back(c.close);
      volume.push_back(c.volume);
    }
  }
  backtest::CandleRows rows() const {
    backtest::CandleRows::Columns c;
    c.close = close;
    c.open = std::span<const double>(open);
    c.high = std::span<const double>(high);
    c.low = std::span<const double>(low);
    c.volume = std::span<const double>(volume);
    return backtest::CandleRows(market::Symbol("BTC"), c);
  }
};

TEST(DocumentDrive, CandleRowsDriveAsTheSnapshotsTheyStandFor) {
  const auto bars = bars_of(300, {"BTC"}, false);
  const RowColumns cols(bars);
  const RunState midway = chunk(kCross, std::span<const Snap>(bars).first(120)).state;
  struct Case {
    std::uint64_t warm_up;
    std::optional<RunState> resume;
    Closeout closeout;
  };
  const Case cases[] = {{0, std::nullopt, Closeout::keep()},
                        {40, std::nullopt, Closeout::flatten()},
                        {0, midway, Closeout::keep()},
                        {500, std::nullopt, Closeout::keep()}};
  for (const auto& c : cases) {
    const ChunkRun want = chunk(kCross, bars, c.resume, c.closeout, c.warm_up);
    auto r = built(kCross)->drive_resumable_warmed(cols.rows(), c.warm_up, {}, 10000.0, c.resume, c.closeout);
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->report.equity_curve, want.report.equity_curve) << c.warm_up;
    EXPECT_EQ(r->report.fills, want.report.fills) << c.warm_up;
    EXPECT_EQ(r->report.rejections, want.report.rejections) << c.warm_up;
    EXPECT_EQ(r->state.to_text(), want.state.to_text()) << c.warm_up;
  }
}

TEST(DocumentDrive, CandleRowsFillAbsentColumnsAndCut) {
  const std::vector<double> close{1, 2, 3, 4, 5};
  const std::vector<double> volume{7, 8, 9};
  backtest::CandleRows::Columns c;
  c.close = close;
  c.volume = std::span<const double>(volume);
  backtest::CandleRows rows(market::Symbol("X"), c);
  ASSERT_EQ(rows.size(), 3u);  // the shortest column ends the rows
  EXPECT_EQ(rows.candle(2), (market::Candle{3, 3, 3, 3, 9}));
  EXPECT_EQ(rows.subspan(1).first(5).size(), 2u);
  EXPECT_TRUE(rows.subspan(9).empty());
  auto tail = rows.subspan(1);
  const Snap* first = tail.next_in_place();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->entries()[0].symbol->view(), "X");
  EXPECT_FALSE(first->entries()[0].stream.has_value());
  EXPECT_FALSE(first->entries()[0].atom.time.has_value());
  EXPECT_EQ(*first->entries()[0].atom.candle, (market::Candle{2, 2, 2, 2, 8}));
  // A bar the loop keeps a handle to stays as it was when the next row comes.
  const Snap kept = *first;
  const Snap* second = tail.next_in_place();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*kept.entries()[0].atom.candle, (market::Candle{2, 2, 2, 2, 8}));
  EXPECT_EQ(*second->entries()[0].atom.candle, (market::Candle{3, 3, 3, 3, 9}));
  EXPECT_EQ(second->entries()[0].symbol->view(), "X");
  EXPECT_EQ(tail.next_in_place(), nullptr);
  c.volume.reset();
  EXPECT_EQ(backtest::CandleRows(market::Symbol("X"), c).candle(4), (market::Candle{5, 5, 5, 5, 0}));
}

// Documents whose signal slots read only the bars run them a chunk of bars
// ahead of the account; slots that read the book or the position stay in
// the loop. Every run must equal the one whose slots all advance bar by
// bar: whole, resumed at random cuts and at the chunk boundaries, and
// after a warm-up prefix of any length.
bool same_run(const backtest::RunReport& a, const backtest::RunReport& b) {
  return a.equity_curve == b.equity_curve && a.initial_equity == b.initial_equity && a.fills == b.fills &&
         a.rejections == b.rejections && a.ruin_bar == b.ruin_bar;
}

// The bars, and the same with every 13th bar's candle missing (its time
// kept): the averages then skip those bars.
std::vector<Snap> with_gaps(std::vector<Snap> bars) {
  for (std::size_t i = 5; i < bars.size(); i += 13) {
    market::Atom a;
    a.time = bars[i].entries().front().atom.time;
    Snap s;
    s.push(market::Symbol("BTC"), std::nullopt, std::move(a));
    bars[i] = std::move(s);
  }
  return bars;
}

TEST(SignalsAhead, ChunkedAndResumedRunsEqualTheLoopAlone) {
  const std::vector<Snap> whole_bars = bars_of(5000), gappy_bars = with_gaps(bars_of(5000));
  for (const std::vector<Snap>* set : {&whole_bars, &gappy_bars}) {
    SCOPED_TRACE(set == &gappy_bars ? "with gaps" : "whole");
    const std::vector<Snap>& bars = *set;
    spec::CostsList costs;
    costs.emplace_back("BTC", wallet::TradingCosts::frictionless());
    costs.back().second.commission = std::make_unique<wallet::PercentageCommission>(0.002);
    const char* docs[] = {
        "root: BTC\nlong: {enter: !lt {lhs: !rsi {period: 14}, rhs: 30}, exit: !gt {lhs: !rsi {period: 14}, rhs: 70}}",
        // Book and position fields beside bar-only slots, a stop and book sizing.
        "root: BTC\nlong:\n  enter: !and {lhs: !gt {lhs: !close, rhs: !ema {period: 8}}, rhs: !lt {lhs: !drawdown {}, "
        "rhs: 0.3}}\n  exit: !lt {lhs: !close, rhs: !sma {period: 30}}\n  stop_loss: !mul {lhs: !entry, rhs: 0.97}\n"
        "short:\n  enter: !lt {lhs: !close, rhs: !sma {period: 30}}\n  exit: !gt {lhs: !trade_pnl {}, rhs: 50}\n"
        "sizing: !drawdown_throttle {max_drawdown: 0.25}",
        // Missing readings: a division by a zero range, and an average of them.
        "root: BTC\nlong: {enter: !gt {lhs: !div {lhs: !sub {lhs: !close {}, rhs: !low {}}, rhs: !sub {lhs: !high {}, "
        "rhs: !low {}}}, rhs: 0.8}}\nshort: {enter: !lt {lhs: !sma {period: 3, source: !div {lhs: !sub {lhs: !close "
        "{}, "
        "rhs: !low {}}, rhs: !sub {lhs: !high {}, rhs: !low {}}}}, rhs: 0.2}}",
        kCross,
        // Stop and reverse on two crossings over equal averages, which hold
        // them in one cell and run ahead together.
        "root: BTC\nlong:\n  enter: !crosses_above {lhs: !sma {period: 5}, rhs: !sma {period: 12}}\n"
        "  exit: !crosses_below {lhs: !sma {period: 5}, rhs: !sma {period: 12}}\nshort:\n"
        "  enter: !crosses_below {lhs: !sma {period: 5}, rhs: !sma {period: 12}}\n"
        "  exit: !crosses_above {lhs: !sma {period: 5}, rhs: !sma {period: 12}}",
    };
    std::mt19937_64 rng(51);
    for (const char* text : docs) {
      SCOPED_TRACE(text);
      // The loop alone: the same strategy with no slot run ahead.
      auto plain = load_ok(text).single()->try_build(market::Schema::empty(), 10000.0);
      ASSERT_TRUE(plain.ok()) << error_of(plain);
      auto alone = spec::runnable_single(std::move(*plain).signals_ahead({}));
      alone->set_traded_symbols({"BTC"});  // as the document's build tells it
      auto want = alone->drive_resumable(bars, costs, 10000.0, std::nullopt, Closeout::keep());
      ASSERT_TRUE(want.ok());
      ASSERT_GT(want->report.fills.size(), 10u);
      const std::string want_state = want->state.to_text();

      auto whole = built(text)->drive_resumable(bars, costs, 10000.0, std::nullopt, Closeout::keep());
      ASSERT_TRUE(whole.ok());
      EXPECT_TRUE(same_run(whole->report, want->report));
      EXPECT_EQ(whole->state.to_text(), want_state);

      std::vector<std::size_t> cuts = {1, 2047, 2048, 2049, 4096};
      for (int k = 0; k < 4; ++k) cuts.push_back(1 + rng() % (bars.size() - 1));
      for (std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        const std::span<const Snap> all(bars);
        auto first = built(text)->drive_resumable(all.first(cut), costs, 10000.0, std::nullopt, Closeout::keep());
        ASSERT_TRUE(first.ok());
        auto second = built(text)->drive_resumable(all.subspan(cut), costs, 10000.0, first->state, Closeout::keep());
        ASSERT_TRUE(second.ok());
        backtest::RunReport joined = first->report;
        for (auto f : second->report.fills) {
          f.bar += cut;
          joined.fills.push_back(std::move(f));
        }
        joined.equity_curve.insert(joined.equity_curve.end(), second->report.equity_curve.begin(),
                                   second->report.equity_curve.end());
        EXPECT_EQ(joined.fills, want->report.fills);
        EXPECT_EQ(joined.equity_curve, want->report.equity_curve);
        // (After a ruin the resumed account numbers its orders on from the
        // state, so the state is compared with the loop alone's resume.)
        {
          auto again = load_ok(text).single()->try_build(market::Schema::empty(), 10000.0);
          auto plain_resumed = spec::runnable_single(std::move(*again).signals_ahead({}));
          plain_resumed->set_traded_symbols({"BTC"});
          auto plain_second =
              plain_resumed->drive_resumable(all.subspan(cut), costs, 10000.0, first->state, Closeout::keep());
          ASSERT_TRUE(plain_second.ok());
          EXPECT_TRUE(same_run(plain_second->report, second->report));
          EXPECT_EQ(plain_second->state.to_text(), second->state.to_text()) << "plain resume";
        }
        // A warm-up prefix of the same length: the rest equals the loop alone's.
        auto warmed = built(text)->drive_resumable_warmed(bars, cut, costs, 10000.0, std::nullopt, Closeout::keep());
        auto warmed_alone = load_ok(text).single()->try_build(market::Schema::empty(), 10000.0);
        ASSERT_TRUE(warmed.ok() && warmed_alone.ok());
        auto slow = spec::runnable_single(std::move(*warmed_alone).signals_ahead({}));
        slow->set_traded_symbols({"BTC"});
        auto warmed_want = slow->drive_resumable_warmed(bars, cut, costs, 10000.0, std::nullopt, Closeout::keep());
        ASSERT_TRUE(warmed_want.ok());
        EXPECT_TRUE(same_run(warmed->report, warmed_want->report));
        EXPECT_EQ(warmed->state.to_text(), warmed_want->state.to_text());
      }
    }
  }
}

// A slot whose column stops is left to its updates: the stop comes on its
// own bar, after the bars before it were read as the loop alone reads them.
struct StopsAtBar {
  using Input = Snap;
  using Output = bool;
  std::uint64_t seen = 0, at = 0;
  std::optional<bool> last;
  std::optional<bool> update(const Snap&) {
    if (++seen == at) stop("stopped at its bar");
    return last = seen % 3 == 0;
  }
  std::optional<bool> value() const { return last; }
  bool is_ready() const { return last.has_value(); }
  Count warm_up_bars() const { return 0; }
  Count unstable_bars() const { return 0; }
  void reset() { seen = 0, last.reset(); }
};

TEST(SignalsAhead, AColumnThatStopsLeavesTheSlotToItsUpdates) {
  const auto bars = bars_of(300);
  auto strategy = strategies::SingleAssetStrategy::with_initial_equity(market::Symbol("BTC"), 1000.0)
                      .long_on(runtime::erase(StopsAtBar{0, 200, {}}), runtime::erase(StopsAtBar{0, 0, {}}))
                      .signals_ahead({true, true, false, false});
  strategy.look_ahead(bars);
  for (std::size_t i = 0; i + 1 < 200; ++i) strategy.update(bars[i]);
  try {
    strategy.update(bars[199]);
    ADD_FAILURE() << "no stop at bar 199";
  } catch (const Stop& e) {
    EXPECT_STREQ(e.what(), "stopped at its bar");
  }
}
}  // namespace
}  // namespace kavora::testing::docs
