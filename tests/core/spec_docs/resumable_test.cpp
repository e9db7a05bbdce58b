// Resumable runs on the caller's account: the end-of-chunk instruction from
// its three arguments, chunks chained through the state's text into new
// accounts, a sleeve over holdings the run does not own, the checks made
// before a chunk, and the warm-up that replays bars without trading.
#include "fixtures.hpp"
#include "spec/runnable/resumable.hpp"
#include "wallet/paper/paper_wallet.hpp"
#include "wallet/sleeve/sleeve_wallet.hpp"

namespace kavora::testing::docs {
namespace {

using backtest::Closeout;
using spec::ChunkRun;
using spec::RunState;
using Kind = Closeout::Kind;

constexpr const char* kCrossDoc = "ma_crossover: {root: BTC, fast: 3, slow: 8}";
constexpr const char* kStoppedDoc =
    "root: BTC\nlong: {enter: !gt {lhs: !close, rhs: 0}, stop_loss: !sub {lhs: !close, rhs: 3}}";

ChunkRun chunk_on(const StrategySpec& doc, std::span<const Snap> bars, wallet::paper::PaperWallet& account,
                  const std::optional<RunState>& state = std::nullopt, const Closeout& closeout = Closeout::keep()) {
  auto r = spec::run_spec_resumable(doc, bars, spec::resume_account(account), state, closeout);
  EXPECT_TRUE(r.ok()) << error_of(r);
  return r ? std::move(*r) : ChunkRun{};
}

RunState warm_on(const StrategySpec& doc, std::span<const Snap> bars, wallet::paper::PaperWallet& account,
                 const std::optional<RunState>& state = std::nullopt) {
  auto r = spec::warm_up_spec(doc, bars, spec::resume_account(account), state);
  EXPECT_TRUE(r.ok()) << error_of(r);
  return r ? std::move(*r) : RunState{};
}

// The units of `symbol` in a saved paper book (0 when it holds none).
double held_units(const Json& book, const char* symbol) {
  const Json& p = book["positions"];
  auto it = p.find(symbol);
  return it == p.end() ? 0.0 : it->get<double>();
}

// A bar of BTC at `close` whose range reaches down to `low`.
Snap bar_at(double close, double low, std::int64_t day) {
  market::Atom a;
  a.candle = market::Candle{close, close + 1.0, low, close, 1000.0};
  a.time = time::Timestamp(1704067200000LL + day * 86400000LL);
  Snap s;
  s.push(market::Symbol("BTC"), std::nullopt, std::move(a));
  return s;
}

TEST(CloseoutFrom, TheThreeArgumentsTable) {
  using Hold = std::vector<std::pair<std::string, double>>;
  const Hold none;
  const Hold one{{"ETHUSDT", 1.5}};
  const Hold zero{{"BTCUSDT", 0.0}};
  const std::string both =
      "flatten=True and rebalance=True contradict each other — a forced rebalance resizes the book the flatten "
      "would then close. Pass one or the other.";
  const std::string same =
      "flatten=True and hold=... are the same instruction — flatten is hold at 0.0 for every open position. Pass "
      "one or the other.";
  struct Case {
    bool flatten;
    const Hold& hold;
    bool rebalance;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {false, none, false, Kind::Keep, ""},     {false, one, false, Kind::Hold, ""},
      {false, none, true, Kind::Rebalance, ""}, {false, one, true, Kind::Rebalance, ""},
      {true, none, false, Kind::Flatten, ""},   {true, zero, false, Kind::Keep, same},
      {true, none, true, Kind::Keep, both},     {true, one, true, Kind::Keep, both},
  };
  for (const auto& c : cases) {
    auto r = spec::closeout_from(c.flatten, c.hold, c.rebalance);
    EXPECT_EQ(error_of(r), c.message) << c.flatten << c.hold.size() << c.rebalance;
    if (!r) continue;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->targets.size(), c.kind == Kind::Keep || c.kind == Kind::Flatten ? 0u : c.hold.size());
  }
  // Targets come out in byte order of the names, whatever order they came in.
  auto r = spec::closeout_from(false, Hold{{"ethusdt", 1.0}, {"ETHUSDT", 2.0}, {"BTCUSDT", -1.0}}, false);
  std::vector<std::string> names;
  for (const auto& [sym, units] : r->targets) names.emplace_back(sym.view());
  EXPECT_EQ(names, (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "ethusdt"}));
}

// Two chunks chained through the state's text, the second on a new account
// object, give the uninterrupted run bar for bar.
TEST(RunSpecResumable, ChunksThroughTheTextIntoANewAccountMatchOneRun) {
  const auto doc = load_ok(kCrossDoc);
  const auto bars = bars_of(200);
  wallet::paper::PaperWallet whole_account(10000.0);
  const ChunkRun whole = chunk_on(doc, bars, whole_account);
  ASSERT_GT(whole.report.fills.size(), 4u);

  wallet::paper::PaperWallet first_account(10000.0);
  const auto span = std::span<const Snap>(bars);
  const ChunkRun first = chunk_on(doc, span.first(90), first_account);
  auto state = RunState::from_text(first.state.to_text());
  ASSERT_TRUE(state.ok()) << state.error();
  wallet::paper::PaperWallet second_account(1.0);  // its book is the state's
  const ChunkRun second = chunk_on(doc, span.subspan(90), second_account, *state);

  std::vector<double> curve = first.report.equity_curve;
  curve.insert(curve.end(), second.report.equity_curve.begin(), second.report.equity_curve.end());
  std::vector<backtest::Fill> fills = first.report.fills;
  for (auto f : second.report.fills) {
    f.bar += 90;
    fills.push_back(f);
  }
  EXPECT_EQ(curve, whole.report.equity_curve);
  EXPECT_EQ(fills, whole.report.fills);
  EXPECT_EQ(second.state.to_text(), whole.state.to_text());
  EXPECT_EQ(second_account.snapshot_state(), whole_account.snapshot_state());
}

// Holdings the run does not own sit in the baseline of a sleeve: a flatten
// closes only the run's units and the state's book still holds the rest.
TEST(RunSpecResumable, ASleeveKeepsTheExternalHoldings) {
  const auto doc = load_ok("buy_and_hold: {root: BTC}");
  const auto bars = bars_of(20, {"BTC", "ETH"});
  wallet::paper::PaperWallet account(100000.0);
  wallet::Wallet& w = account;
  (void)w.update(market::Symbol("ETH"), *bars[0].entries()[1].atom.candle);
  ASSERT_TRUE(w.settle_position(market::Symbol("ETH"), 2.0).size() == 1u);

  const auto span = std::span<const Snap>(bars);
  wallet::Baseline baseline = wallet::external_baseline_net_of(account, {});
  wallet::SleeveWallet<wallet::paper::PaperWallet> sleeve(std::move(account), std::move(baseline));
  ASSERT_EQ(sleeve.baseline().size(), 1u);
  auto run =
      spec::run_spec_resumable(doc, span, spec::ResumeAccount{sleeve, nullptr}, std::nullopt, Closeout::flatten());
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->report.fills.back().order.symbol.view(), "BTC");
  EXPECT_NEAR(sleeve.inner().position(market::Symbol("ETH")).units, 2.0, 0.0);
  EXPECT_NEAR(sleeve.inner().position(market::Symbol("BTC")).units, 0.0, 0.0);
  EXPECT_TRUE(run->state.wallet.is_null());  // no paper book was named
}

TEST(RunSpecResumable, ChecksBeforeTheFirstBar) {
  const auto doc = load_ok(kCrossDoc);
  wallet::paper::PaperWallet account(10000.0);
  const std::span<const Snap> none;
  const auto err = [&](const std::optional<RunState>& st, const Closeout& c, std::span<const Snap> bars = {}) {
    return error_of(spec::run_spec_resumable(doc, bars, spec::resume_account(account), st, c));
  };
  // No bars and no state: the universe check, unless the instruction is a rebalance.
  EXPECT_TRUE(err(std::nullopt, Closeout::keep()).starts_with("the document trades symbol `BTC`"))
      << err(std::nullopt, Closeout::keep());
  EXPECT_EQ(err(std::nullopt, Closeout::rebalance({})), std::string("!rebalance > ") + backtest::kNotWarmedUp);
  // A warm state rebalances without bars: filled at once, bar 0, counters kept.
  const ChunkRun warm = chunk_on(doc, bars_of(30), account);
  auto bar_less =
      spec::run_spec_resumable(doc, none, spec::resume_account(account), warm.state, Closeout::rebalance({}));
  ASSERT_TRUE(bar_less.ok()) << bar_less.error();
  EXPECT_TRUE(bar_less->report.equity_curve.empty());
  EXPECT_EQ(bar_less->report.initial_equity, account.marked_equity());
  for (const auto& f : bar_less->report.fills) EXPECT_EQ(f.bar, 0u);
  EXPECT_EQ(bar_less->state.bars_seen, 30u);
  EXPECT_EQ(bar_less->state.last_bar, warm.state.last_bar);
  EXPECT_TRUE(bar_less->state.wallet["pending"].empty());
  // Zero equity is refused by the build.
  wallet::paper::PaperWallet broke(0.0);
  EXPECT_EQ(error_of(
                spec::run_spec_resumable(doc, bars_of(3), spec::resume_account(broke), std::nullopt, Closeout::keep())),
            "initial equity must be strictly positive, but the account reports 0");
}

TEST(WarmUp, ReplaysWithoutTradingAndResumesCleanly) {
  const auto doc = load_ok(kStoppedDoc);
  // Open a stopped long, then replay a crash through the stop.
  wallet::paper::PaperWallet account(10000.0);
  const ChunkRun opened = chunk_on(doc, bars_of(4), account);
  ASSERT_FALSE(opened.state.wallet["positions"].empty()) << json::compact(opened.state.wallet);
  ASSERT_FALSE(opened.state.wallet["protective"].empty()) << json::compact(opened.state.wallet);
  const double close = account.bars().begin()->second.close;
  std::vector<Snap> crash{bar_at(close - 1.0, close - 40.0, 10), bar_at(close, close - 1.0, 11),
                          bar_at(close + 2.0, close, 12)};
  const std::size_t fills_before = account.fills().size();
  const RunState warmed = warm_on(doc, crash, account, opened.state);
  EXPECT_EQ(account.fills().size(), fills_before + 1);  // the stop, nothing the strategy asked for
  EXPECT_LE(std::fabs(held_units(warmed.wallet, "BTC")), 1e-8) << json::compact(warmed.wallet);
  EXPECT_TRUE(warmed.wallet["pending"].empty());
  EXPECT_EQ(warmed.bars_seen, 7u);
  EXPECT_EQ(warmed.last_bar, spec::bar_time(crash.back()));

  // The state resumes: the strategy enters again on the next bar it trades.
  const ChunkRun resumed = chunk_on(doc, std::vector<Snap>{bar_at(close, close - 1.0, 13)}, account, warmed);
  EXPECT_FALSE(resumed.state.wallet["pending"].empty()) << json::compact(resumed.state.wallet);

  // Chained warm-ups add their bars; an empty one keeps the counters.
  const RunState again = warm_on(doc, bars_of(5, {"BTC"}, true, 20), account, resumed.state);
  EXPECT_EQ(again.bars_seen, 13u);
  const RunState empty = warm_on(doc, {}, account, again);
  EXPECT_EQ(empty.bars_seen, 13u);
  EXPECT_EQ(empty.last_bar, again.last_bar);
}

TEST(WarmUp, RuinIsNotJudged) {
  // A short the document owns; the replay marks it far below zero.
  const auto doc = load_ok("root: BTC\nshort: {enter: !gt {lhs: !close, rhs: 0}}");
  wallet::paper::PaperWallet account(1000.0);
  const ChunkRun opened = chunk_on(doc, bars_of(4), account);
  const double held = held_units(opened.state.wallet, "BTC");
  ASSERT_LT(held, 0.0) << json::compact(opened.state.wallet);
  const double close = account.bars().begin()->second.close;
  std::vector<Snap> squeeze;
  for (int i = 0; i < 5; ++i) squeeze.push_back(bar_at(close * (3.0 + i), close, 20 + i));
  const std::size_t fills = account.fills().size();
  const std::size_t refusals = account.rejections().size();
  const RunState state = warm_on(doc, squeeze, account, opened.state);
  EXPECT_LT(account.marked_equity(), 0.0);
  // No flatten was tried: no fill and no refusal.
  EXPECT_EQ(account.fills().size(), fills);
  EXPECT_EQ(account.rejections().size(), refusals);
  EXPECT_EQ(state.bars_seen, 9u);
  EXPECT_EQ(held_units(state.wallet, "BTC"), held);  // nothing flattened
  EXPECT_TRUE(state.wallet["pending"].empty());      // nothing placed
}

TEST(WarmUp, BadStatesAndTheBuild) {
  const auto doc = load_ok(kCrossDoc);
  wallet::paper::PaperWallet account(10000.0);
  RunState st = chunk_on(doc, bars_of(10), account).state;
  st.format_version = 3;
  EXPECT_EQ(error_of(spec::warm_up_spec(doc, bars_of(3, {"BTC"}, true, 10), spec::resume_account(account), st)),
            "!resume > state format version 3 does not match this build's 2");
  st.format_version = 2;
  st.wallet = Json(nullptr);
  EXPECT_TRUE(error_of(spec::warm_up_spec(doc, bars_of(3, {"BTC"}, true, 10), spec::resume_account(account), st))
                  .starts_with("!resume > wallet > wallet: "));
  // No universe check: bars of another symbol replay.
  wallet::paper::PaperWallet fresh(10000.0);
  EXPECT_EQ(warm_on(doc, bars_of(3, {"ETH"}), fresh).bars_seen, 3u);
}

}  // namespace
}  // namespace kavora::testing::docs
