/*
 * Runs a strategy over one chunk of bars at a time and packs what the next chunk needs into a
 * RunState. Control goes from build_chunk or build_warm_up through resume_into, which restores a
 * saved state, to drive_chunk, which trades, or to replay, which runs the same loop with trading
 * off; state_at then saves the outcome. A RunPosition travels along and carries the bar count, the
 * last bar time and the ruin bar from chunk to chunk. A state has to be restored before its bars
 * are driven, and those bars must lie after the ones it has seen.
 */
#include "spec/runnable/resumable.hpp"

#include <cmath>

#include <fmt/format.h>

#include "backtest/drive.hpp"
#include "market/symbol.hpp"
#include "spec/eval/eval.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::spec {

namespace {

constexpr const char* kFlattenAndRebalance =
    "flatten=True and rebalance=True contradict each other — a forced rebalance resizes the book the flatten "
    "would then close. Pass one or the other.";
constexpr const char* kFlattenAndHold =
    "flatten=True and hold=... are the same instruction — flatten is hold at 0.0 for every open position. Pass one "
    "or the other.";

// The bar loop on what the run trades: on the paper account itself through
// its own overload, whose calls the loop makes directly.
template <class Bars>
backtest::RunReport drive_resumed(RunnableStrategy& strategy, ResumeAccount account, Bars bars, bool no_trade,
                                  const std::optional<backtest::ForcedRebalance>& forced) {
  // Orders go to trades, while paper is the account whose state is saved, and the two may be
  // different objects. The paper overload may stand in only when both name the same one, hence the
  // comparison of addresses after the cast to Wallet.
  if (account.paper != nullptr && &account.trades == static_cast<wallet::Wallet*>(account.paper))
    return backtest::drive(strategy, *account.paper, bars, no_trade, forced);
  return backtest::drive(strategy, account.trades, bars, no_trade, forced);
}

// A chunk of a run ruined before it: the loop with trading off, read as
// the bars after a ruin read (see drive_chunk).
template <class Bars>
ChunkRun drive_ruined(RunnableStrategy& strategy, Bars bars, ResumeAccount account, RunPosition at) {
  // The position has to read the bars before they are moved into the loop.
  at.advance(bars);
  backtest::RunReport report = drive_resumed(strategy, account, std::move(bars), true, std::nullopt);
  // The loop's own equity figures are overwritten: the start, each point of the curve and each
  // attribution row become zero, whatever the account reports.
  report.initial_equity = 0.0;
  for (double& e : report.equity_curve) e = 0.0;
  // The report counts bars from the start of the chunk, so 0 says that the chunk was ruined from
  // its first bar. The position keeps the original ruin bar, counted over the entire run, and
  // passes it on to the next state.
  report.ruin_bar = 0;
  if (report.attribution)
    for (auto& row : report.attribution->equity)
      for (double& v : row) v = 0.0;
  return ChunkRun{std::move(report), state_at(strategy, at, account.paper)};
}

template <class Bars>
Result<ChunkRun> drive_chunk_of(RunnableStrategy& strategy, Bars bars, ResumeAccount account, RunPosition at,
                                const backtest::Closeout& closeout) {
  // A run ruined in an earlier chunk takes its own path, on which the closeout is not applied.
  if (at.ruin_bar) return drive_ruined(strategy, std::move(bars), account, std::move(at));
  const strategy::HoldList hold = backtest::forced_rebalance_hold(closeout);
  // The length and the starting count are taken now because the bars are moved away and the
  // position advances before either is used again.
  const std::size_t n = bars.size();
  const std::uint64_t start = at.bars_seen;
  backtest::RunReport report;
  // A rebalance without bars has no last bar to be tied to, and n - 1 would wrap around to a huge
  // index, so it is done apart from the loop.
  if (hold && n == 0) {
    auto r = backtest::rebalance_without_bars(strategy, account.trades, *hold);
    if (!r) return fail(std::move(r).error());
    report = std::move(*r);
  } else if (hold) {
    at.advance(bars);
    // The forced rebalance is tied to the last bar of the chunk, index 4 when there are 5 bars.
    report = drive_resumed(strategy, account, std::move(bars), false, backtest::ForcedRebalance{n - 1, *hold});
  } else {
    at.advance(bars);
    report = drive_resumed(strategy, account, std::move(bars), false, std::nullopt);
  }
  // The report's index is relative to the chunk and is shifted to count over the entire run: with
  // 100 bars seen before and a ruin at index 7, the position stores 107.
  if (report.ruin_bar) at.ruin_bar = sat_add(start, *report.ruin_bar);
  // The closeout comes before state_at so that the saved strategy and wallet include what it did.
  // An empty chunk passes index 0, again to keep n - 1 from wrapping.
  backtest::apply_closeout(strategy, account.trades, closeout, report, n == 0 ? 0 : n - 1);
  return ChunkRun{std::move(report), state_at(strategy, at, account.paper)};
}

// The report is dropped because a replay is run for the state it leaves in the strategy. The
// caller's position is moved forward in place, whereas drive_chunk works on a copy.
template <class Bars>
void replay_of(RunnableStrategy& strategy, Bars bars, ResumeAccount account, RunPosition& at) {
  at.advance(bars);
  (void)drive_resumed(strategy, account, std::move(bars), true, std::nullopt);
}

}  // namespace

// Both members refer to the one account, which is the case drive_resumed recognizes and hands to
// the paper overload.
ResumeAccount resume_account(wallet::paper::PaperWallet& account) { return ResumeAccount{account, &account}; }

RunPosition RunPosition::of(const std::optional<RunState>& state) {
  if (!state) return {};
  return RunPosition{state->bars_seen, state->last_bar, state->ruin_bar};
}

void RunPosition::advance(std::span<const Snapshot> stretch) {
  bars_seen = sat_add(bars_seen, static_cast<std::uint64_t>(stretch.size()));
  // An empty stretch, or one whose final bar has no time, leaves last_bar at its earlier value
  // while the count still grows.
  if (!stretch.empty())
    if (auto t = bar_time(stretch.back())) last_bar = t;
}

// Candle rows add to the count only and leave last_bar untouched.
void RunPosition::advance(const backtest::CandleRows& stretch) {
  bars_seen = sat_add(bars_seen, static_cast<std::uint64_t>(stretch.size()));
}

Result<backtest::Closeout> closeout_from(bool flatten, std::span<const std::pair<std::string, double>> hold,
                                         bool rebalance) {
  if (flatten && rebalance) return fail(kFlattenAndRebalance);
  std::map<market::Symbol, double> targets;
  // A name given twice keeps its later amount: 1.0 followed by 2.0 for the same symbol leaves 2.0.
  for (const auto& [name, units] : hold) targets.insert_or_assign(market::symbol(name), units);
  // Targets may accompany a rebalance, even an empty set of them, but not a flatten, so this case
  // is settled before the targets are tested.
  if (rebalance) return backtest::Closeout::rebalance(std::move(targets));
  if (flatten) {
    if (!targets.empty()) return fail(kFlattenAndHold);
    return backtest::Closeout::flatten();
  }
  if (targets.empty()) return backtest::Closeout::keep();
  return backtest::Closeout::hold(std::move(targets));
}

std::optional<std::pair<std::int64_t, std::int64_t>> replayed_bar(const std::optional<RunState>& state,
                                                                  std::span<const Snapshot> bars) {
  if (!state || !state->last_bar) return std::nullopt;
  for (const Snapshot& bar : bars) {
    const std::optional<std::int64_t> t = bar_time(bar);
    if (!t) continue;
    // The first bar with a time decides alone, which relies on the bars being in time order. With
    // a last_bar of 100, a first time of 100 counts as replayed, since that bar was already seen,
    // and 101 does not.
    if (*t <= *state->last_bar) return std::pair{*t, *state->last_bar};
    return std::nullopt;
  }
  return std::nullopt;
}

Status check_chunk_follows(const std::optional<RunState>& state, std::span<const Snapshot> bars) {
  const auto replayed = replayed_bar(state, bars);
  if (!replayed) return {};
  return fail(
      fmt::format("a resumed run cannot replay bars: the chunk's first bar ({}) is not after the state's "
                  "last_bar ({}), and its bars would be traded a second time; pass only the bars after it",
                  replayed->first, replayed->second));
}

// Covers the cases in which replayed_bar has no times to compare and so finds nothing. The answer
// is a message and not a failure, which leaves it to the caller whether to go on; one bar with a
// time is enough to give none.
std::optional<std::string> unjudged_chunk(const std::optional<RunState>& state, std::span<const Snapshot> bars) {
  if (!state || bars.empty()) return std::nullopt;
  constexpr const char* kBlind =
      ", so repeated bars cannot be detected without times: bars the state has already seen would be traded a "
      "second time; give the bars their times to have a repeated chunk refused";
  if (!state->last_bar) return std::string("the resumed state has no last_bar (its bars carried no time)") + kBlind;
  for (const Snapshot& bar : bars)
    if (bar_time(bar)) return std::nullopt;
  return std::string("the chunk's bars carry no time") + kBlind;
}

Status resume_into(RunnableStrategy& strategy, const RunState& state, std::span<const Snapshot> bars,
                   wallet::paper::PaperWallet* paper) {
  KAVORA_TRY(check_resumable(state, strategy.spec_kind()));
  // Symbols are compared only when the strategy can name the ones it trades.
  if (const auto& symbols = strategy.traded_symbols()) KAVORA_TRY(check_same_symbols(state, *symbols));
  if (auto r = strategy.restore_state(state.strategy); !r) return fail("!resume > strategy > " + r.error());
  KAVORA_TRY(check_chunk_follows(state, bars));
  // The wallet is restored last, so a refused chunk leaves it as it was, though the strategy has
  // been overwritten by then. Without a paper account the saved wallet state is not read at all.
  if (paper != nullptr)
    if (auto r = paper->restore_state(state.wallet); !r) return fail("!resume > wallet > " + r.error());
  return {};
}

// The values are given by position and must follow the field order of RunState. Without a paper
// account the wallet is stored as null, and a strategy that cannot name its symbols stores an
// empty list.
RunState state_at(const RunnableStrategy& strategy, const RunPosition& at, const wallet::paper::PaperWallet* paper) {
  return RunState{kRunStateVersion,      std::string(strategy.spec_kind()),
                  at.last_bar,           at.bars_seen,
                  strategy.save_state(), paper != nullptr ? paper->snapshot_state() : Json(nullptr),
                  at.ruin_bar,           strategy.traded_symbols().value_or(std::vector<std::string>{})};
}

Result<ChunkRun> drive_chunk(RunnableStrategy& strategy, std::span<const Snapshot> bars, ResumeAccount account,
                             RunPosition at, const backtest::Closeout& closeout) {
  return drive_chunk_of(strategy, bars, account, at, closeout);
}

Result<ChunkRun> drive_chunk(RunnableStrategy& strategy, backtest::CandleRows bars, ResumeAccount account,
                             RunPosition at, const backtest::Closeout& closeout) {
  return drive_chunk_of(strategy, std::move(bars), account, at, closeout);
}

void replay(RunnableStrategy& strategy, std::span<const Snapshot> bars, ResumeAccount account, RunPosition& at) {
  replay_of(strategy, bars, account, at);
}

void replay(RunnableStrategy& strategy, backtest::CandleRows bars, ResumeAccount account, RunPosition& at) {
  replay_of(strategy, std::move(bars), account, at);
}

RunState replay_chunk(RunnableStrategy& strategy, std::span<const Snapshot> bars, ResumeAccount account,
                      RunPosition at) {
  replay(strategy, bars, account, at);
  return state_at(strategy, at, account.paper);
}

Result<std::unique_ptr<RunnableStrategy>> build_chunk(const StrategySpec& doc, std::span<const Snapshot> bars,
                                                      const wallet::Wallet& account,
                                                      const std::optional<RunState>& state,
                                                      const backtest::Closeout& closeout) {
  // The universe is checked for a fresh run only. A rebalance without bars is let through too,
  // since it has no bars to hold against the document.
  if (!state && (!bars.empty() || closeout.kind != backtest::Closeout::Kind::Rebalance))
    KAVORA_TRY(validate_universe(doc, bars));
  return build_warm_up(doc, bars, account, state);
}

Result<ChunkRun> continue_chunk(RunnableStrategy& strategy, std::span<const Snapshot> bars, ResumeAccount account,
                                const std::optional<RunState>& state, const backtest::Closeout& closeout) {
  if (state) KAVORA_TRY(resume_into(strategy, *state, bars, account.paper));
  // Counting goes on from the state: 100 bars seen before and a chunk of 5 give a new state with
  // 100 + 5 = 105.
  return drive_chunk(strategy, bars, account, RunPosition::of(state), closeout);
}

Result<ChunkRun> run_spec_resumable(const StrategySpec& doc, std::span<const Snapshot> bars, ResumeAccount account,
                                    const std::optional<RunState>& state, const backtest::Closeout& closeout) {
  // The build reads the equity of the account before continue_chunk restores the wallet, so for a
  // resumed run it is not yet the restored figure.
  auto strategy = build_chunk(doc, bars, account.trades, state, closeout);
  if (!strategy) return fail(std::move(strategy).error());
  return continue_chunk(**strategy, bars, account, state, closeout);
}

Result<std::unique_ptr<RunnableStrategy>> build_warm_up(const StrategySpec& doc, std::span<const Snapshot> bars,
                                                        const wallet::Wallet& account,
                                                        const std::optional<RunState>& state) {
  // A resumed strategy is restored whole from its state, so the equity of
  // the build is not what it goes on with: a ruined run never trades again,
  // and one whose chunk ended on a bar whose price is NaN (the account reads
  // NaN there) goes on as the one run goes on over that bar.
  const double marked = state && state->ruin_bar ? 1.0 : account.equity();
  // NaN is replaced only for a resumed run; a fresh build receives the account's equity as it is.
  const double equity = state && std::isnan(marked) ? 1.0 : marked;
  return doc.try_build(schema_from_snapshots(bars), std::nullopt, equity);
}

Result<RunState> continue_warm_up(RunnableStrategy& strategy, std::span<const Snapshot> bars, ResumeAccount account,
                                  const std::optional<RunState>& state) {
  if (state) KAVORA_TRY(resume_into(strategy, *state, bars, account.paper));
  // No closeout is applied here, and a ruin bar in the state passes through the position into the
  // new state unchanged.
  return replay_chunk(strategy, bars, account, RunPosition::of(state));
}

Result<RunState> warm_up_spec(const StrategySpec& doc, std::span<const Snapshot> bars, ResumeAccount account,
                              const std::optional<RunState>& state) {
  auto strategy = build_warm_up(doc, bars, account.trades, state);
  if (!strategy) return fail(std::move(strategy).error());
  return continue_warm_up(**strategy, bars, account, state);
}

}  // namespace kavora::spec
