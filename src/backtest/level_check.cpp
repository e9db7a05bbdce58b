#include "backtest/level_check.hpp"

#include <map>

#include "wallet/paper/paper_wallet.hpp"
#include "wallet/sleeve/sleeve_wallet.hpp"

namespace kavora::backtest {

namespace {

using wallet::paper::Protective;

// The legs the paper account under `account` rests for `symbol`, if any.
const Protective* resting_legs(const wallet::Wallet& account, const market::Symbol& symbol) {
  const wallet::paper::PaperWallet* paper = dynamic_cast<const wallet::paper::PaperWallet*>(&account);
  if (paper == nullptr)
    if (const auto* sleeve = dynamic_cast<const wallet::SleeveWallet<wallet::paper::PaperWallet>*>(&account))
      paper = &sleeve->inner();
  if (paper == nullptr || paper->protective().empty()) return nullptr;
  const auto it = paper->protective().find(symbol);
  return it == paper->protective().end() ? nullptr : &it->second;
}

// Whether `level` lies on the wrong side of `fill` for a stop (or a
// take-profit) of a long (or a short): at the fill counts as wrong, a
// level that is not a number does not.
bool wrong_side(bool is_long, bool is_stop, double level, double fill) {
  return is_long == is_stop ? level >= fill : level <= fill;
}

}  // namespace

void note_wrong_side_levels(const wallet::Wallet& account, std::span<const Fill> bar_fills, std::uint64_t bar,
                            std::optional<WrongSideLevel>& finding) {
  // Per symbol: the signed units the bar's fills moved and its last fill.
  struct Moved {
    double units = 0.0;
    const wallet::Order* last = nullptr;
  };
  std::map<market::Symbol, Moved> moved;
  for (const Fill& f : bar_fills) {
    Moved& m = moved[f.order.symbol];
    m.units += f.order.side == wallet::Side::Buy ? f.order.units : -f.order.units;
    m.last = &f.order;
  }
  for (const auto& [symbol, m] : moved) {
    const double now = account.position(symbol).units;
    const bool is_long = now > 1e-8;
    if (!is_long && !(now < -1e-8)) continue;
    const double before = now - m.units;
    const bool opened = is_long ? !(before > 1e-8) : !(before < -1e-8);
    const bool entry_side = (m.last->side == wallet::Side::Buy) == is_long;
    if (!opened || !entry_side) continue;
    const Protective* legs = resting_legs(account, symbol);
    if (legs == nullptr) continue;
    const double fill = m.last->price;
    const wallet::paper::Leg* wrong = nullptr;
    bool is_stop = true;
    if (legs->stop && wrong_side(is_long, true, legs->stop->trigger, fill)) {
      wrong = &*legs->stop;
    } else if (legs->take_profit && wrong_side(is_long, false, legs->take_profit->trigger, fill)) {
      wrong = &*legs->take_profit;
      is_stop = false;
    }
    if (wrong == nullptr) continue;
    if (!finding) finding = WrongSideLevel{bar, symbol, is_long, is_stop, wrong->trigger, fill, 0};
    ++finding->count;
  }
}

}  // namespace kavora::backtest
