#pragma once
// The bar loop: drives one strategy against one account over a sequence of
// snapshots into a RunReport. Per bar it lets the account observe every
// entry that names a symbol, advances it with the bar's candles (handing
// each fill to the strategy), hands on the logged refusals and any polled
// fills, updates the strategy, lets a ready strategy trade, and records the
// equity; a bar whose post-trade equity is at or below zero flattens the
// account and ends trading (ruin). The loop makes no interrupt check: a
// caller that must be stoppable feeds it from a source that ends early.
//
// drive is a template over the strategy, the account and the bar source; it
// is instantiated in drive.cpp over a list of snapshots for the strategy
// interface on the account interface and on the paper account (callers with
// other sources or concrete strategies include drive_impl.hpp).
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "backtest/run_report.hpp"
#include "snapshot/snapshot.hpp"
#include "strategy/strategy.hpp"

namespace kavora::wallet {
class Wallet;
namespace paper {
class PaperWallet;
}
}  // namespace kavora::wallet

namespace kavora::backtest {

// On bar `bar` a ready strategy trades with its forced rebalance armed,
// `hold` sitting it out.
struct ForcedRebalance {
  std::uint64_t bar = 0;
  std::vector<market::Symbol> hold;
};

// Bars from a list the caller keeps: each handed out as a new shared handle.
class SnapshotList {
 public:
  explicit SnapshotList(std::span<const Snapshot> bars) : bars_(bars) {}
  std::optional<Snapshot> next() {
    if (i_ >= bars_.size()) return std::nullopt;
    return bars_[i_++];
  }
  // The next bar where it lies in the list (null after the last), for a
  // loop that reads it before asking for another.
  const Snapshot* next_in_place() noexcept { return i_ < bars_.size() ? &bars_[i_++] : nullptr; }
  // Every bar not yet handed out, handed out at once: for a loop that walks
  // them in order.
  std::span<const Snapshot> take_rest() noexcept { return bars_.subspan(std::exchange(i_, bars_.size())); }
  std::size_t size() const noexcept { return bars_.size(); }

 private:
  std::span<const Snapshot> bars_;
  std::size_t i_ = 0;
};

// drive_from: the loop over any source: `next()` gives an optional Snapshot, or an
// optional (index, Snapshot) pair as the interruptible stream does; a
// `size()` reserves the curve once.
template <class S, class W, class Source>
RunReport drive_from(S& strategy, W& wallet, Source& bars, bool no_trade,
                     const std::optional<ForcedRebalance>& forced_rebalance);

RunReport drive(strategy::Strategy& strategy, wallet::Wallet& wallet, std::span<const Snapshot> bars,
                bool no_trade = false, const std::optional<ForcedRebalance>& forced_rebalance = std::nullopt);
// The same on the paper account, whose calls the loop makes directly.
RunReport drive(strategy::Strategy& strategy, wallet::paper::PaperWallet& wallet, std::span<const Snapshot> bars,
                bool no_trade = false, const std::optional<ForcedRebalance>& forced_rebalance = std::nullopt);

}  // namespace kavora::backtest
