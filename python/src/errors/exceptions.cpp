/*
 * Creates the Python exception classes on first request and turns a stored ModuleError into a
 * pending Python exception. Each accessor goes through build, which fills that class's own cell
 * and resolves the base class on the way, so asking for SpecError first also creates KavoraError.
 * ModuleError::restore picks the accessor by kind, calls the class with the message and sets the
 * result as the current error.
 */
#include "errors/exceptions.hpp"

#include "bind/once_cell.hpp"
#include "util/stop.hpp"

namespace kavora::py::errors {

namespace {

bind::OnceCell kavora_cell, spec_cell, wallet_cell, fetch_cell;

constexpr const char* kKavoraDoc =
    "Base class for every error condition kavora raises.\n\n"
    "Subclasses `ValueError`, so existing `except ValueError` handlers are unaffected. Catch this to mean "
    "\"kavora refused something\" without caring which layer did.";
constexpr const char* kSpecDoc =
    "A strategy or cost document that parses but cannot be used.\n\n"
    "Raised by `load_spec`, `optimize`, and every `run`/`evaluate` that builds a document first: an unknown "
    "`!get` column, a slot handed the wrong type, `!portfolio_book` outside a portfolio. The message carries "
    "the spec layer's `!tag > ` breadcrumb, so the path to the offending node is in the text.";
constexpr const char* kWalletDoc =
    "An order or account operation the wallet refused.\n\n"
    "Insufficient funds, a short on a spot account, a debit that would take the balance negative, or a live "
    "venue's REST failure. Distinct from `SpecError` because it is a property of the account at this moment, "
    "not of the strategy \xe2\x80\x94 the same order may well succeed on the next bar.";
constexpr const char* kFetchDoc =
    "A data provider would not serve the request.\n\n"
    "An unknown symbol, a cadence the venue does not publish, a rate limit, a transport failure. Raised only "
    "once the provider has been consulted; a malformed `since=` string is a plain `ValueError`, since kavora "
    "rejects that before any request goes out.";

// The base comes as a function, not an object, so it is looked up only while the cell is being
// filled. A failed creation ends in a stop, not a null return.
PyObject* build(bind::OnceCell& cell, const char* full_name, const char* doc, PyObject* (*base)()) {
  return cell.get([&] {
    PyObject* b = base();
    PyObject* cls = PyErr_NewExceptionWithDoc(full_name, doc, b, nullptr);
    if (!cls) {
      // The pending error is what the stop carries; it cannot surface beside it.
      PyErr_Clear();
      stop("Failed to initialize new exception type.");
    }
    return cls;
  });
}

PyObject* value_error() { return PyExc_ValueError; }

}  // namespace

PyObject* kavora_error() { return build(kavora_cell, "kavora.KavoraError", kKavoraDoc, value_error); }
PyObject* spec_error() { return build(spec_cell, "kavora.SpecError", kSpecDoc, kavora_error); }
PyObject* wallet_error() { return build(wallet_cell, "kavora.WalletError", kWalletDoc, kavora_error); }
PyObject* fetch_error() { return build(fetch_cell, "kavora.FetchError", kFetchDoc, kavora_error); }

// Needs the interpreter, unlike constructing the error. Being noexcept, it must let nothing
// escape, or the process terminates.
void ModuleError::restore() const noexcept {
  try {
    // Every ErrorKind needs a case here; a kind without one would leave cls null for the call
    // below.
    PyObject* cls = nullptr;
    switch (kind_) {
      case ErrorKind::Spec: cls = spec_error(); break;
      case ErrorKind::Wallet: cls = wallet_error(); break;
      case ErrorKind::Fetch: cls = fetch_error(); break;
    }
    bind::Ref msg = bind::py_str(message_);
    bind::Ref exc = bind::check(PyObject_CallOneArg(cls, msg.get()));
    // The value is already an instance of this type, so Python keeps it and does not call the
    // class again.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  } catch (...) {
    // If building the message or the instance fails, that failure becomes the pending error
    // instead.
    bind::set_error_from_current_exception();
  }
}

}  // namespace kavora::py::errors
