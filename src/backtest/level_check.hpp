#pragma once
// Protective levels armed on the wrong side of the fill that opened their
// position, as the bar loop notes them in its report (see run_report.hpp).
#include <cstdint>
#include <optional>
#include <span>

#include "backtest/run_report.hpp"

namespace kavora::wallet {
class Wallet;
namespace paper {
class PaperWallet;
}
}  // namespace kavora::wallet

namespace kavora::backtest {

// Called after a bar's trading with the fills of that bar: for each symbol
// whose fills opened (or flipped) a position, the legs the account now
// rests for it are compared with the price of its last fill; the first
// wrong-side level is kept in `finding` and every such position counted.
// Accounts that do not show their legs (the live ones) are not judged.
void note_wrong_side_levels(const wallet::Wallet& account, std::span<const Fill> bar_fills, std::uint64_t bar,
                            std::optional<WrongSideLevel>& finding);
// The same on the paper account itself, without asking what it is.
void note_wrong_side_levels(const wallet::paper::PaperWallet& account, std::span<const Fill> bar_fills,
                            std::uint64_t bar, std::optional<WrongSideLevel>& finding);

}  // namespace kavora::backtest
