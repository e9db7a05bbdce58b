#pragma once
// The members every live wallet class shares, written once over the held
// LiveWallet; each class adds its constructors and its own docstrings.
#include "bind/args.hpp"
#include "bind/box.hpp"
#include "bind/entry.hpp"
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

// Method-table rows: a fast-call method, a method without arguments, a
// static constructor.
template <bind::FastFn F>
constexpr PyMethodDef m(const char* name, const char* doc) {
  return bind::fast_method<F>(name, doc);
}
template <bind::UnaryFn F>
constexpr PyMethodDef m0(const char* name, const char* doc) {
  return bind::noargs_method<F>(name, doc);
}
template <bind::FastFn F>
constexpr PyMethodDef static_m(const char* name, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bind::fast_entry<F>)),
                     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}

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
