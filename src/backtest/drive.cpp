#include "backtest/drive_impl.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::backtest {

template RunReport drive_from<strategy::Strategy, wallet::Wallet, SnapshotList>(
    strategy::Strategy&, wallet::Wallet&, SnapshotList&, bool, const std::optional<ForcedRebalance>&);

template RunReport drive_from<strategy::Strategy, wallet::paper::PaperWallet, SnapshotList>(
    strategy::Strategy&, wallet::paper::PaperWallet&, SnapshotList&, bool, const std::optional<ForcedRebalance>&);

RunReport drive(strategy::Strategy& strategy, wallet::Wallet& wallet, std::span<const Snapshot> bars, bool no_trade,
                const std::optional<ForcedRebalance>& forced_rebalance) {
  SnapshotList list(bars);
  return drive_from(strategy, wallet, list, no_trade, forced_rebalance);
}

RunReport drive(strategy::Strategy& strategy, wallet::paper::PaperWallet& wallet, std::span<const Snapshot> bars,
                bool no_trade, const std::optional<ForcedRebalance>& forced_rebalance) {
  SnapshotList list(bars);
  return drive_from(strategy, wallet, list, no_trade, forced_rebalance);
}

}  // namespace kavora::backtest
