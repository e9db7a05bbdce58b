#include "backtest/level_check.hpp"

#include <map>

#include "wallet/paper/paper_wallet.hpp"
#include "wallet/sleeve/sleeve_wallet.hpp"

namespace kavora::backtest {

namespace {

using wallet::paper::PaperWallet;
using wallet::paper::Protective;

// The paper account under `account` (itself, or the one behind its
// sleeve), if it is one.
const PaperWallet* paper_under(const wallet::Wallet& account) {
  if (const auto* paper = dynamic_cast<const PaperWallet*>(&account)) return paper;
  if (const auto* sleeve = dynamic_cast<const wallet::SleeveWallet<PaperWallet>*>(&account)) return &sleeve->inner();
  return nullptr;
}

// Whether `level` lies on the wrong side of `fill` for a stop (or a
// take-profit) of a long (or a short): at the fill counts as wrong, a
// level that is not a number does not.
bool wrong_side(bool is_long, bool is_stop, double level, double fill) {
  return is_long == is_stop ? level >= fill : level <= fill;
}

// The judgement: the legs `paper` rests, the positions `account` shows (a
// sleeve's own units, where one stands over the paper account).
void note_levels(const PaperWallet& paper, const wallet::Wallet& account, std::span<const Fill> bar_fills,
                 std::uint64_t bar, std::optional<WrongSideLevel>& finding) {
  // Nothing to judge on an account that rests no legs (the usual bar).
  if (paper.protective().empty()) return;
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
    const auto at = paper.protective().find(symbol);
    if (at == paper.protective().end()) continue;
    const Protective& legs = at->second;
    const double fill = m.last->price;
    const wallet::paper::Leg* wrong = nullptr;
    bool is_stop = true;
    if (legs.stop && wrong_side(is_long, true, legs.stop->trigger, fill)) {
      wrong = &*legs.stop;
    } else if (legs.take_profit && wrong_side(is_long, false, legs.take_profit->trigger, fill)) {
      wrong = &*legs.take_profit;
      is_stop = false;
    }
    if (wrong == nullptr) continue;
    if (!finding) finding = WrongSideLevel{bar, symbol, is_long, is_stop, wrong->trigger, fill, 0};
    ++finding->count;
  }
}

}  // namespace

void note_wrong_side_levels(const wallet::Wallet& account, std::span<const Fill> bar_fills, std::uint64_t bar,
                            std::optional<WrongSideLevel>& finding) {
  if (const PaperWallet* paper = paper_under(account)) note_levels(*paper, account, bar_fills, bar, finding);
}

void note_wrong_side_levels(const PaperWallet& account, std::span<const Fill> bar_fills, std::uint64_t bar,
                            std::optional<WrongSideLevel>& finding) {
  note_levels(account, account, bar_fills, bar, finding);
}

}  // namespace kavora::backtest
