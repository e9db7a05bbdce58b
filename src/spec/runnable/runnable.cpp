/*
 * Drives a strategy over bars on a paper account, either made for the call or lent by the caller.
 * Both warmed overloads share one template that installs costs, restores any state, replays the
 * warm-up prefix and passes the remaining bars to drive_chunk; the plain drives are the same path
 * with a warm-up of zero. The run position is handed along these steps, so bars replayed in the
 * warm-up count towards the run's life.
 */
#include "spec/runnable/runnable.hpp"

#include <type_traits>

#include "spec/runnable/resumable.hpp"
#include "market/symbol.hpp"
#include "util/stop.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::spec {

std::optional<std::int64_t> bar_time(const Snapshot& bar) {
  for (const auto& e : bar.entries())
    if (e.atom.time) return e.atom.time->ms;
  return std::nullopt;
}

backtest::RunReport RunnableStrategy::drive(std::span<const Snapshot> bars, const CostsList& costs,
                                            double initial_funds) {
  auto run = drive_resumable_warmed(bars, 0, costs, initial_funds, std::nullopt, backtest::Closeout::keep());
  // With no state there is nothing to restore, and keeping positions asks for no rebalance, so
  // neither source of failure applies.
  if (!run) stop("drive with no resume state cannot fail");
  return std::move(run->report);
}

Result<ChunkRun> RunnableStrategy::drive_resumable(std::span<const Snapshot> bars, const CostsList& costs,
                                                   double initial_funds, const std::optional<RunState>& resume,
                                                   const backtest::Closeout& closeout) {
  return drive_resumable_warmed(bars, 0, costs, initial_funds, resume, closeout);
}

namespace {

// The warmed chunk over either kind of bars: a list of snapshots or candle rows.
template <class Bars>
Result<ChunkRun> drive_warmed(RunnableStrategy& strategy, Bars bars, std::uint64_t warm_up, const CostsList& costs,
                              double initial_funds, const std::optional<RunState>& resume,
                              const backtest::Closeout& closeout) {
  // The account dies with this call; what the next chunk needs from it has to travel in the
  // returned state.
  wallet::paper::PaperWallet account(initial_funds);
  for (const auto& [name, bundle] : costs) {
    // The paper account installs any costs; the status is always success.
    (void)account.set_costs_for(market::symbol(name), bundle.clone());
  }
  const std::size_t n = bars.size();
  // Clamped so that the split below stays in range: with 30 bars, a warm-up of 5 replays 5 and
  // trades 25, while a warm-up of 50 replays all 30 and leaves an empty chunk to settle.
  const std::size_t w = warm_up < n ? static_cast<std::size_t>(warm_up) : n;
  // Candle rows carry no times, so only a list of snapshots is judged.
  std::span<const Snapshot> timed;
  if constexpr (std::is_same_v<Bars, std::span<const Snapshot>>) timed = bars;
  // Restoring comes before the replay, so that the warm-up bars continue from the saved state
  // instead of being overwritten by it.
  if (resume) KAVORA_TRY(resume_into(strategy, *resume, timed, &account));
  RunPosition at = RunPosition::of(resume);
  // Advances the position in place: a state with 100 bars seen and a warm-up of 5 enters
  // drive_chunk at 105.
  if (w > 0) replay(strategy, bars.first(w), resume_account(account), at);
  return drive_chunk(strategy, bars.subspan(w), resume_account(account), at, closeout);
}

}  // namespace

Result<ChunkRun> RunnableStrategy::drive_resumable_warmed(std::span<const Snapshot> bars, std::uint64_t warm_up,
                                                          const CostsList& costs, double initial_funds,
                                                          const std::optional<RunState>& resume,
                                                          const backtest::Closeout& closeout) {
  return drive_warmed(*this, bars, warm_up, costs, initial_funds, resume, closeout);
}

Result<ChunkRun> RunnableStrategy::drive_resumable_warmed(backtest::CandleRows bars, std::uint64_t warm_up,
                                                          const CostsList& costs, double initial_funds,
                                                          const std::optional<RunState>& resume,
                                                          const backtest::Closeout& closeout) {
  return drive_warmed(*this, std::move(bars), warm_up, costs, initial_funds, resume, closeout);
}

// The position starts from zero, but the account is used as it stands: no costs are installed and
// no state is restored here, so the caller sets it up beforehand.
ChunkRun drive_over(RunnableStrategy& strategy, std::span<const Snapshot> bars, wallet::paper::PaperWallet& account) {
  auto run = drive_chunk(strategy, bars, resume_account(account), RunPosition{}, backtest::Closeout::keep());
  if (!run) stop("a chunk without a rebalance cannot fail");
  return std::move(*run);
}

}  // namespace kavora::spec
