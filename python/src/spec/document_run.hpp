#pragma once
// Document runs against a wallet object: the wallet protocol (the account
// whole, or behind a sleeve over what the run does not own), the SpecError
// of a failed validation or build with its trail on a line of its own, and
// run_spec, the plain run of a document over its bars on the paper account
// or a sleeve over it.
//
// A document entry point converts its snapshots first (classes::run_list),
// then calls with_document_account with a driver that takes either account:
//
//   auto report = with_document_account(wallet, owned, [&](auto& account) {
//     return run_spec(doc, std::move(bars), account);
//   });
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backtest/run_report.hpp"
#include "classes/bar_checks.hpp"
#include "errors/exceptions.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/shape/shape.hpp"
#include "strategy/run_frame.hpp"

namespace kavora::py::spec {

using strategy::PaperSleeve;

// SpecError carrying `message`, its leading "!tag > " segments moved to a
// line of their own after "at: ".
errors::ModuleError build_err(std::string message);

// The wallet protocol: `drive(account)` on the wallet object's account, or
// on a sleeve over it when the account holds more than `owned`; the account
// is back in the object whatever the driver does. `prepare` runs on the held
// account before the baseline is taken; `first_close` marks a live account's
// unmarked holdings first. TypeError "wallet must be a
// PaperWallet, an OkxWallet, a CoinbaseWallet, or a KrakenWallet" for an
// object that is no wallet (a live one is refreshed first and driven through
// one Wallet& path, whole or behind a sleeve), PanicException "Already borrowed" for a wallet
// in use.
template <class Drive>
decltype(auto) with_document_account(PyObject* wallet, std::span<const wallet::Units> owned, Drive&& drive,
                                     const strategy::WalletLoan::Prepare& prepare = {},
                                     const strategy::WalletLoan::FirstClose& first_close = {}) {
  strategy::WalletLoan loan(wallet, owned, prepare, true, first_close);
  if (auto* account = loan.whole()) return drive(*account);
  if (auto* sleeve = loan.sleeve()) return drive(*sleeve);
  if (auto* live = loan.live_whole()) return drive(*live);
  return drive(*loan.live_sleeve());
}

// The plain run, with the interpreter lock held on entry and exit: the
// universe checked, the strategy built at the account's equity over the
// schema the conversion found, the bars driven with the lock released and
// Ctrl-C checked every 4096 bars (the interrupting exception raised in place
// of the report; on a live account every bar, the exception carrying the
// partial report). Instantiated for the paper account, the sleeve over it, a
// live account and a sleeve over one.
template <class W>
backtest::RunReport run_spec(const kavora::spec::StrategySpec& doc, classes::RunList bars, W& account);

extern template backtest::RunReport run_spec(const kavora::spec::StrategySpec&, classes::RunList,
                                             wallet::paper::PaperWallet&);
extern template backtest::RunReport run_spec(const kavora::spec::StrategySpec&, classes::RunList, PaperSleeve&);
extern template backtest::RunReport run_spec(const kavora::spec::StrategySpec&, classes::RunList, wallet::Wallet&);
extern template backtest::RunReport run_spec(const kavora::spec::StrategySpec&, classes::RunList,
                                             strategy::LiveSleeve&);

}  // namespace kavora::py::spec
