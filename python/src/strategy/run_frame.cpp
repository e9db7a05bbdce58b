/*
 * Lends a wallet's account to one run and takes it back afterwards, whether the run ends normally
 * or by an exception. The constructor marks the wallet object as in use, then keeps the account
 * whole or puts it behind a sleeve when there is a baseline to leave out; the destructor undoes
 * these steps in reverse. Paper accounts are worked on in place unless a sleeve needs them, while
 * live ones are always swapped out. A pending interrupt is raised here with the partial report
 * attached.
 */
#include "strategy/run_frame.hpp"

#include "bind/error.hpp"
#include "errors/exceptions.hpp"
#include "live/spot_wallets.hpp"
#include "strategy/paper_wallet.hpp"
#include "strategy/run_report.hpp"
#include "util/stop.hpp"

namespace kavora::py::strategy {

WalletLoan::WalletLoan(PyObject* wallet, std::span<const wallet::Units> owned, const Prepare& prepare, bool live,
                       const FirstClose& first_close)
    : wallet_(wallet) {
  if (live && live::is_live_wallet(wallet)) {
    take_live(owned, first_close);
    return;
  }
  if (!is_paper_wallet(wallet)) bind::raise_type_error(kWalletTypeError);
  bind::BorrowFlag& flag = paper_borrow(wallet);
  if (flag.state != 0) throw errors::wallet_failure(kWalletInUse);
  wallet::paper::PaperWallet& account = paper_account(wallet);
  flag.state = -1;
  // Keeps the wallet object alive during the run; `account_` points into it.
  Py_INCREF(wallet_);
  account_ = &account;
  try {
    if (prepare) prepare(account);
    wallet::Baseline baseline =
        wallet::external_baseline_net_of(account, std::vector<wallet::Units>(owned.begin(), owned.end()));
    if (baseline.empty()) return;
    sleeve_.emplace(std::move(account), std::move(baseline));
    account = wallet::paper::PaperWallet(0.0);
  } catch (...) {
    // The destructor does not run when a constructor throws, so everything done so far is undone
    // here.
    if (sleeve_) {
      account = std::move(*sleeve_).into_inner();
      sleeve_.reset();
    }
    flag.state = 0;
    Py_DECREF(wallet_);
    throw;
  }
}

void WalletLoan::take_live(std::span<const wallet::Units> owned, const FirstClose& first_close) {
  bind::BorrowFlag& flag = live::live_flag(wallet_);
  if (flag.state != 0) throw errors::wallet_failure(kWalletInUse);
  flag.state = -1;
  Py_INCREF(wallet_);
  try {
    // The account as the venue has it now, with the lock held: a failure
    // raises and the wallet stays usable.
    auto& account = live::live_account(wallet_);
    if (auto r = account.refresh_account(); !r) throw errors::wallet_failure(r.error().display());
    if (first_close)
      for (const wallet::Units& u : account.positions())
        if (!account.price(u.symbol))
          if (auto close = first_close(u.symbol)) account.core.marks.insert_or_assign(u.symbol, *close);
    wallet::Baseline baseline =
        wallet::external_baseline_net_of(account, std::vector<wallet::Units>(owned.begin(), owned.end()));
    live_ = live::swap_in_placeholder(wallet_);
    if (!baseline.empty()) live_sleeve_.emplace(wallet::WalletRef(*live_), std::move(baseline));
  } catch (...) {
    if (live_) live::put_back(wallet_, std::move(live_));
    flag.state = 0;
    Py_DECREF(wallet_);
    throw;
  }
}

WalletLoan::~WalletLoan() {
  if (live_) {
    // The sleeve refers to the account in `live_`, so it has to go before that account is handed
    // back.
    live_sleeve_.reset();
    live::put_back(wallet_, std::move(live_));
    live::live_flag(wallet_).state = 0;
    Py_DECREF(wallet_);
    return;
  }
  if (sleeve_) {
    *account_ = std::move(*sleeve_).into_inner();
    sleeve_.reset();
  }
  paper_borrow(wallet_).state = 0;
  Py_DECREF(wallet_);
}

void raise_with_report(interrupts::InterruptSlot& slot, const backtest::RunReport& report) {
  bind::FetchedError e = slot.take();
  if (!e) return;
  bind::Ref partial = wrap_run_report(report);
  // Failing to attach the report must not hide the interrupt, so that second error is dropped.
  if (e.value() != nullptr && PyObject_SetAttrString(e.value(), "report", partial.get()) != 0) PyErr_Clear();
  e.restore();
  bind::throw_error_set();
}

double WalletLoan::opening_equity() const {
  // Tested before `live_`, which is also set when there is a live sleeve.
  if (live_sleeve_) return live_sleeve_->equity();
  if (live_) return live_->equity();
  return sleeve_ ? sleeve_->equity() : account_->equity();
}

}  // namespace kavora::py::strategy
