/*
 * Carries out an end-of-chunk closeout on the account and files its fills and refusals in a
 * RunReport through the bar loop's own detail helpers. rebalance_without_bars trades once and
 * builds a new report; apply_closeout amends the report of a chunk already run, so it must come
 * after the loop.
 */
#include "backtest/closeout.hpp"

#include <fmt/format.h>

#include "backtest/drive_impl.hpp"
#include "wallet/wallet.hpp"

namespace kavora::backtest {

const char* const kNotWarmedUp =
    "the strategy has not finished warming up, so it has no sizing target to rebalance to — drive the missing "
    "bars first (a resumed state carries the warm-up with it), or pass the bars along with the instruction";

strategy::HoldList forced_rebalance_hold(const Closeout& closeout) {
  // Absent and empty differ: a Rebalance without targets gives an empty list, while the other
  // kinds give nullopt, the value that disarms force_rebalance.
  if (closeout.kind != Closeout::Kind::Rebalance) return std::nullopt;
  std::vector<market::Symbol> held;
  held.reserve(closeout.targets.size());
  for (const auto& [sym, units] : closeout.targets) held.push_back(sym);  // the map is in symbol order
  return held;
}

Result<RunReport> rebalance_without_bars(strategy::Strategy& strategy, wallet::Wallet& wallet,
                                         const std::vector<market::Symbol>& hold) {
  if (!strategy.is_ready()) return fail(fmt::format("!rebalance > {}", kNotWarmedUp));
  RunReport report;
  report.initial_equity = wallet.equity();
  // Armed around this single trade, as on the loop's forced bar, then cleared so the strategy does
  // not stay armed for later chunks.
  strategy.force_rebalance(hold);
  strategy.trade(wallet);
  strategy.force_rebalance(std::nullopt);
  // No bar advances here, so settle_pending supplies the fills, and all are filed under bar 0.
  detail::record_fills(strategy, wallet.settle_pending(), 0, report.fills);
  detail::record_rejections(strategy, wallet, 0, report.rejections);
  report.carry_coverage = wallet.carry_coverage();
  report.attribution = strategy.take_attribution();
  return report;
}

void apply_closeout(strategy::Strategy& strategy, wallet::Wallet& wallet, const Closeout& closeout, RunReport& report,
                    std::uint64_t bar) {
  // A ruined chunk was already flattened by the loop and its curve ends at zero, which the equity
  // rewrite below would overwrite.
  if (closeout.kind == Closeout::Kind::Keep || report.ruin_bar) return;
  wallet::Fills orders;
  if (closeout.kind == Closeout::Kind::Flatten) {
    orders = wallet.flatten();
  } else {
    // Hold and Rebalance share this path: targets A 2 and B -1 make two calls, and symbols outside
    // the map get none.
    for (const auto& [sym, units] : closeout.targets) {
      wallet::Fills f = wallet.settle_position(sym, units);
      for (auto& o : f) orders.push_back(std::move(o));
    }
  }
  // The settlement comes after the last bar's update, as a ruin's flatten does.
  detail::record_flatten(strategy, std::move(orders), bar, report.fills);
  detail::record_rejections(strategy, wallet, bar, report.rejections);
  // Replaces the last point, keeping one per bar.
  if (!report.equity_curve.empty()) report.equity_curve.back() = wallet.equity();
  // The attribution was taken with the chunk: the settlement's child fills
  // join it on the last bar, whose row then reads the children after them.
  if (report.attribution)
    if (std::optional<strategy::Attribution> settled = strategy.take_attribution()) {
      for (strategy::ChildFill& f : settled->fills) {
        f.bar = bar;
        report.attribution->fills.push_back(std::move(f));
      }
      // Calling back() on an empty vector is undefined, so both sides need a row.
      if (!settled->equity.empty() && !report.attribution->equity.empty())
        report.attribution->equity.back() = std::move(settled->equity.back());
    }
}

}  // namespace kavora::backtest
