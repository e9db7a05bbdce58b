/*
 * Compiles the bar loop for the account interface and the paper account, each over a snapshot list
 * and over candle rows, and gives every pairing a plain drive overload. Callers of those overloads
 * need not include the loop's body.
 */
#include "backtest/candle_rows.hpp"
#include "backtest/drive_impl.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::backtest {

template RunReport drive_from<strategy::Strategy, wallet::Wallet, SnapshotList>(strategy::Strategy&, wallet::Wallet&,
                                                                                SnapshotList&, bool,
                                                                                const std::optional<ForcedRebalance>&);

// Naming the concrete account lets the loop's requires checks see that class's own optional calls,
// such as advance_into, and pick the branch at compile time.
template RunReport drive_from<strategy::Strategy, wallet::paper::PaperWallet, SnapshotList>(
    strategy::Strategy&, wallet::paper::PaperWallet&, SnapshotList&, bool, const std::optional<ForcedRebalance>&);

RunReport drive(strategy::Strategy& strategy, wallet::Wallet& wallet, std::span<const Snapshot> bars, bool no_trade,
                const std::optional<ForcedRebalance>& forced_rebalance) {
  // The list holds only a view, so the caller's snapshots must outlive the call. The loop empties
  // it through take_rest and walks it in chunks: 5000 bars go as 2048, 2048 and 904.
  SnapshotList list(bars);
  return drive_from(strategy, wallet, list, no_trade, forced_rebalance);
}

RunReport drive(strategy::Strategy& strategy, wallet::paper::PaperWallet& wallet, std::span<const Snapshot> bars,
                bool no_trade, const std::optional<ForcedRebalance>& forced_rebalance) {
  SnapshotList list(bars);
  return drive_from(strategy, wallet, list, no_trade, forced_rebalance);
}

// CandleRows has no take_rest or ahead_in_place, so the loop pulls one row at a time and never
// calls look_ahead.
template RunReport drive_from<strategy::Strategy, wallet::Wallet, CandleRows>(strategy::Strategy&, wallet::Wallet&,
                                                                              CandleRows&, bool,
                                                                              const std::optional<ForcedRebalance>&);

template RunReport drive_from<strategy::Strategy, wallet::paper::PaperWallet, CandleRows>(
    strategy::Strategy&, wallet::paper::PaperWallet&, CandleRows&, bool, const std::optional<ForcedRebalance>&);

RunReport drive(strategy::Strategy& strategy, wallet::Wallet& wallet, CandleRows bars, bool no_trade,
                const std::optional<ForcedRebalance>& forced_rebalance) {
  // The loop advances this call's own copy of the rows, so the caller's position stays put.
  return drive_from(strategy, wallet, bars, no_trade, forced_rebalance);
}

RunReport drive(strategy::Strategy& strategy, wallet::paper::PaperWallet& wallet, CandleRows bars, bool no_trade,
                const std::optional<ForcedRebalance>& forced_rebalance) {
  return drive_from(strategy, wallet, bars, no_trade, forced_rebalance);
}

}  // namespace kavora::backtest
