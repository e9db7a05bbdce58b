/*
 * Computes the outside holdings a sleeve sets apart, and instantiates the sleeve template for two
 * account types.
 */
#include "wallet/sleeve/sleeve_wallet.hpp"

#include <cmath>

#include "wallet/paper/paper_wallet.hpp"
#include "wallet/sleeve/sleeve_wallet_impl.hpp"
#include "wallet/sleeve/wallet_ref.hpp"

namespace kavora::wallet {

Baseline external_baseline_net_of(const Wallet& account, const std::vector<Units>& owned) {
  Baseline base;
  for (const Units& u : account.positions()) base.insert_or_assign(u.symbol, u.units);
  for (const Units& u : owned) {
    // A symbol the account lacks starts at 0.0, so owning 2 gives -2.
    double& entry = base[u.symbol];
    entry = entry - u.units;
  }
  // The negated test also drops NaN entries.
  std::erase_if(base, [](const auto& e) { return !(std::fabs(e.second) > 1e-8); });
  return base;
}

template class SleeveWallet<paper::PaperWallet>;
template class SleeveWallet<WalletRef>;

}  // namespace kavora::wallet
