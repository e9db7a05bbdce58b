#include "strategy/run_frame.hpp"

#include "bind/error.hpp"
#include "strategy/paper_wallet.hpp"
#include "util/stop.hpp"

namespace kavora::py::strategy {

WalletLoan::WalletLoan(PyObject* wallet, std::span<const wallet::Units> owned, const Prepare& prepare)
    : wallet_(wallet) {
  if (!is_paper_wallet(wallet)) bind::raise_type_error(kWalletTypeError);
  bind::BorrowFlag& flag = paper_borrow(wallet);
  if (flag.state != 0) stop("Already borrowed");
  wallet::paper::PaperWallet& account = paper_account(wallet);
  flag.state = -1;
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
    if (sleeve_) {
      account = std::move(*sleeve_).into_inner();
      sleeve_.reset();
    }
    flag.state = 0;
    Py_DECREF(wallet_);
    throw;
  }
}

WalletLoan::~WalletLoan() {
  if (sleeve_) {
    *account_ = std::move(*sleeve_).into_inner();
    sleeve_.reset();
  }
  paper_borrow(wallet_).state = 0;
  Py_DECREF(wallet_);
}

double WalletLoan::opening_equity() const { return sleeve_ ? sleeve_->equity() : account_->equity(); }

}  // namespace kavora::py::strategy
