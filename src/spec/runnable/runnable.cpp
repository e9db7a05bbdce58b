#include "spec/runnable/runnable.hpp"

#include "backtest/drive.hpp"
#include "market/symbol.hpp"
#include "util/stop.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::spec {

namespace {

// Where a run stands: bars driven over its life and the last bar time.
struct RunPosition {
  std::uint64_t bars_seen = 0;
  std::optional<std::int64_t> last_bar;

  void advance(std::span<const Snapshot> stretch) {
    bars_seen += stretch.size();
    if (!stretch.empty())
      if (auto t = bar_time(stretch.back())) last_bar = t;
  }
};

RunState chunk_state(const RunnableStrategy& strategy, const RunPosition& at,
                  const wallet::paper::PaperWallet& account) {
  return RunState{kRunStateVersion, std::string(strategy.spec_kind()), at.last_bar, at.bars_seen,
                  strategy.save_state(), account.snapshot_state()};
}

}  // namespace

std::optional<std::int64_t> bar_time(const Snapshot& bar) {
  for (const auto& e : bar.entries())
    if (e.atom.time) return e.atom.time->ms;
  return std::nullopt;
}

backtest::RunReport RunnableStrategy::drive(std::span<const Snapshot> bars, const CostsList& costs,
                                            double initial_funds) {
  auto run = drive_resumable_warmed(bars, 0, costs, initial_funds, std::nullopt, backtest::Closeout::keep());
  if (!run) stop("drive with no resume state cannot fail");
  return std::move(run->report);
}

Result<ChunkRun> RunnableStrategy::drive_resumable(std::span<const Snapshot> bars, const CostsList& costs,
                                                   double initial_funds, const std::optional<RunState>& resume,
                                                   const backtest::Closeout& closeout) {
  return drive_resumable_warmed(bars, 0, costs, initial_funds, resume, closeout);
}

Result<ChunkRun> RunnableStrategy::drive_resumable_warmed(std::span<const Snapshot> bars, std::uint64_t warm_up,
                                                          const CostsList& costs, double initial_funds,
                                                          const std::optional<RunState>& resume,
                                                          const backtest::Closeout& closeout) {
  wallet::paper::PaperWallet account(initial_funds);
  for (const auto& [name, bundle] : costs) {
    // The paper account installs any costs; the status is always success.
    (void)account.set_costs_for(market::symbol(name), bundle.clone());
  }
  const std::size_t n = bars.size();
  const std::size_t w = warm_up < n ? static_cast<std::size_t>(warm_up) : n;

  RunPosition at;
  if (resume) {
    KAVORA_TRY(check_resumable(*resume, spec_kind()));
    if (auto r = restore_state(resume->strategy); !r) return fail("!resume > strategy > " + r.error());
    if (auto r = account.restore_state(resume->wallet); !r) return fail("!resume > wallet > " + r.error());
    at = RunPosition{resume->bars_seen, resume->last_bar};
  }

  const auto prefix = bars.first(w);
  const auto rest = bars.subspan(w);
  if (w > 0) {
    (void)backtest::drive(*this, account, prefix, true);
    at.advance(prefix);
  }

  const strategy::HoldList hold = backtest::forced_rebalance_hold(closeout);
  backtest::RunReport report;
  if (hold && rest.empty()) {
    auto r = backtest::rebalance_without_bars(*this, account, *hold);
    if (!r) return fail(std::move(r).error());
    report = std::move(*r);
  } else if (hold) {
    report = backtest::drive(*this, account, rest, false, backtest::ForcedRebalance{rest.size() - 1, *hold});
  } else {
    report = backtest::drive(*this, account, rest, false);
  }
  at.advance(rest);

  backtest::apply_closeout(*this, account, closeout, report, rest.empty() ? 0 : rest.size() - 1);
  return ChunkRun{std::move(report), chunk_state(*this, at, account)};
}

ChunkRun drive_over(RunnableStrategy& strategy, std::span<const Snapshot> bars, wallet::paper::PaperWallet& account) {
  backtest::RunReport report = backtest::drive(strategy, account, bars, false);
  RunPosition at;
  at.advance(bars);
  return ChunkRun{std::move(report), chunk_state(strategy, at, account)};
}

}  // namespace kavora::spec
