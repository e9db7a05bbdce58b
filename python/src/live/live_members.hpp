#pragma once
// The members every live wallet class shares, written once over the held
// LiveWallet; each class adds its constructors and its own docstrings.
#include "bind/args.hpp"
#include "bind/box.hpp"
#include "live/okx_wallet.hpp"
#include "market/symbol.hpp"
#include "wallet/types.hpp"

namespace kavora::py::live::live_detail {

kavora::live::LiveWallet& account(PyObject* self);
bind::BorrowFlag& flag(PyObject* self);
market::Symbol symbol_arg(PyObject* obj);

// How the shared members reach the account; a live cancel the venue refused
// is a ValueError with the kind's text.
struct Access {
  static wallet::Wallet& account(PyObject* self) { return live_detail::account(self); }
  static bind::BorrowFlag& flag(PyObject* self) { return live_detail::flag(self); }
  static market::Symbol symbol(PyObject*, PyObject* obj) { return symbol_arg(obj); }
  static void cancel_status(const wallet::WalletStatus& s) {
    if (!s) bind::raise_value_error(wallet::error_message(s.error()));
  }
};

bind::Ref leverage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
bind::Ref errors(PyObject* self);
bind::Ref refresh_account(PyObject* self);
bind::Ref snapshot_state(PyObject* self);
bind::Ref restore_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
bind::Ref update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The wallet's connect and read time-outs from KAVORA_CONNECT_TIMEOUT and
// KAVORA_READ_TIMEOUT (seconds) when set.
net::HttpSettings settings_from_env(std::string ca_file);

}  // namespace kavora::py::live::live_detail
