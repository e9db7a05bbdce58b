#pragma once
// The Python class PaperWallet: one simulated account, traded by hand bar
// by bar or handed to a run.
#include "bind/box.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::py::strategy {

// What a PaperWallet object holds: the account, and the one-entry bar that
// `update` hands it, kept between calls so that feeding the same symbol bar
// after bar reuses its symbol and storage.
struct PaperHolder {
  wallet::paper::PaperWallet account;
  wallet::Bar bar;
};

PyTypeObject* paper_wallet_type();
inline bool is_paper_wallet(PyObject* o) { return bind::is_instance(o, paper_wallet_type()); }
// The account and its borrow flag (the object must be a PaperWallet); a run
// borrows the flag exclusively for as long as it trades the account.
inline wallet::paper::PaperWallet& paper_account(PyObject* o) { return bind::value_of<PaperHolder>(o).account; }
inline bind::BorrowFlag& paper_borrow(PyObject* o) { return bind::box_of<PaperHolder>(o)->borrow; }

// The WalletError text of a run handed a wallet object (paper or live) that
// another run or call holds.
inline constexpr const char* kWalletInUse =
    "Already borrowed: the wallet is in use by another run; wait for it to end, or run on a wallet of its own";

}  // namespace kavora::py::strategy
