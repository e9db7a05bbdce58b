#pragma once
// Resumable runs on the caller's account: a document driven over one chunk
// of bars (or replayed over a gap without trading) against an account that
// lives on between calls, continuing from the state the previous call
// returned and returning the state the next one continues from.
//
// The account is the paper account itself, or a sleeve over it when it
// holds positions the run does not own; a venue account has no paper book
// underneath, so its state carries none. Each driver comes in two halves:
// the build, which reads the account's equity (the caller holds whatever
// lock guards the account's owner), and the rest, which touches nothing but
// the strategy and the account.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backtest/closeout.hpp"
#include "spec/runnable/runnable.hpp"
#include "spec/shape/shape.hpp"

namespace kavora::spec {

// What a resumable run trades, and the paper account underneath it (none
// for a venue account).
struct ResumeAccount {
  wallet::Wallet& trades;
  wallet::paper::PaperWallet* paper = nullptr;
};
ResumeAccount resume_account(wallet::paper::PaperWallet& account);

// Where a run stands: bars driven over its life, the last bar time and the
// bar of its ruin, if it was ruined.
struct RunPosition {
  std::uint64_t bars_seen = 0;
  std::optional<std::int64_t> last_bar;
  std::optional<std::uint64_t> ruin_bar;

  static RunPosition of(const std::optional<RunState>& state);
  // Counts the bars; the last bar's time, when it carries one, is the new last bar.
  void advance(std::span<const Snapshot> stretch);
  // Rows carry no time: only counted.
  void advance(const backtest::CandleRows& stretch);
};

// The end-of-chunk instruction of run_resumable's three arguments; a
// contradictory pair is refused with its message (flatten with rebalance is
// judged before the targets are looked at).
Result<backtest::Closeout> closeout_from(bool flatten, std::span<const std::pair<std::string, double>> hold,
                                         bool rebalance);

// A resumed chunk goes on after the bars its state has seen: the first of
// its bars that carries a time must be later than the state's last bar, or
// the stretch between would be driven (and traded) a second time. The pair
// of times (the bar's, the state's) when it is not; bars without a time,
// and states without a last bar, are not judged.
std::optional<std::pair<std::int64_t, std::int64_t>> replayed_bar(const std::optional<RunState>& state,
                                                                  std::span<const Snapshot> bars);
// The same as a refusal naming both times.
Status check_chunk_follows(const std::optional<RunState>& state, std::span<const Snapshot> bars);
// Why a resumed chunk cannot be judged at all (no bar of it carries a time,
// or the state has no last bar), so that bars the state has seen would be
// driven again unnoticed; none when it can be, or when nothing resumes.
std::optional<std::string> unjudged_chunk(const std::optional<RunState>& state, std::span<const Snapshot> bars);

// The state's checks and restores: version, kind, the strategy, that the
// chunk's bars come after the state's (check_chunk_follows), then the paper
// book (when there is one).
Status resume_into(RunnableStrategy& strategy, const RunState& state, std::span<const Snapshot> bars,
                   wallet::paper::PaperWallet* paper);

// The state after a stretch: the strategy's state and the paper book (JSON
// null without one).
RunState state_at(const RunnableStrategy& strategy, const RunPosition& at, const wallet::paper::PaperWallet* paper);

// One chunk on a restored strategy: the bars with trading on (the forced
// rebalance of a rebalance instruction on the last bar, or at once when
// there are no bars), the instruction settled at the chunk's end, and the
// new state. Fails only for a bar-less rebalance of a cold strategy, before
// anything is traded. A run already ruined goes on as the bar loop goes on
// after its ruin: the account advances and its fills reach the strategy,
// which is updated but never trades; every bar reads 0.0, the report's
// ruin bar is 0 and no instruction is settled.
Result<ChunkRun> drive_chunk(RunnableStrategy& strategy, std::span<const Snapshot> bars, ResumeAccount account,
                             RunPosition at, const backtest::Closeout& closeout);
Result<ChunkRun> drive_chunk(RunnableStrategy& strategy, backtest::CandleRows bars, ResumeAccount account,
                             RunPosition at, const backtest::Closeout& closeout);

// The bars with trading off (queued and resting orders still fill, ruin is
// not judged), counted into `at`; replay_chunk states the result.
void replay(RunnableStrategy& strategy, std::span<const Snapshot> bars, ResumeAccount account, RunPosition& at);
void replay(RunnableStrategy& strategy, backtest::CandleRows bars, ResumeAccount account, RunPosition& at);
RunState replay_chunk(RunnableStrategy& strategy, std::span<const Snapshot> bars, ResumeAccount account,
                      RunPosition at);

// The first half of a resumable chunk: without a state (and unless it is a
// bar-less rebalance), the universe check; then the build at the account's
// equity (at 1.0 for a ruined run's state, whose account may hold none),
// with the schema of the bars and no costs.
Result<std::unique_ptr<RunnableStrategy>> build_chunk(const StrategySpec& doc, std::span<const Snapshot> bars,
                                                      const wallet::Wallet& account,
                                                      const std::optional<RunState>& state,
                                                      const backtest::Closeout& closeout);
// The second half: the state restored, the chunk driven and settled.
Result<ChunkRun> continue_chunk(RunnableStrategy& strategy, std::span<const Snapshot> bars, ResumeAccount account,
                                const std::optional<RunState>& state, const backtest::Closeout& closeout);
// Both halves.
Result<ChunkRun> run_spec_resumable(const StrategySpec& doc, std::span<const Snapshot> bars, ResumeAccount account,
                                    const std::optional<RunState>& state, const backtest::Closeout& closeout);

// The warm-up over a gap: the build at the account's equity (no universe
// check), then the state restored and the bars replayed without trading.
Result<std::unique_ptr<RunnableStrategy>> build_warm_up(const StrategySpec& doc, std::span<const Snapshot> bars,
                                                        const wallet::Wallet& account,
                                                        const std::optional<RunState>& state);
Result<RunState> continue_warm_up(RunnableStrategy& strategy, std::span<const Snapshot> bars, ResumeAccount account,
                                  const std::optional<RunState>& state);
Result<RunState> warm_up_spec(const StrategySpec& doc, std::span<const Snapshot> bars, ResumeAccount account,
                              const std::optional<RunState>& state);

}  // namespace kavora::spec
