#pragma once
// The module's exception classes and how engine outcomes become Python
// exceptions.
//
//   KavoraError (ValueError)  - the root every refusal of kavora can be caught by
//     SpecError               - a document that parses but cannot be used
//     WalletError             - an order or account operation the wallet refused
//     FetchError              - a data provider would not serve the request
//
// Engine stops: one an entry point catches (catch_stop) is a ValueError with
// the stop's message; one that escapes is PanicException (bind/error.hpp).
#include <string>
#include <type_traits>
#include <utility>

#include "bind/error.hpp"

namespace kavora::py::errors {

// Class accessors: create the class on first use, then return it.
PyObject* kavora_error();
PyObject* spec_error();
PyObject* wallet_error();
PyObject* fetch_error();

enum class ErrorKind { Spec, Wallet, Fetch };

// An error to raise through SpecError, WalletError or FetchError. Making one
// touches nothing of the interpreter (a worker thread may make it); the class
// is fetched and called with the message when the error is raised.
class ModuleError final : public bind::Raisable {
 public:
  ModuleError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  void restore() const noexcept override;

 private:
  ErrorKind kind_;
  std::string message_;
};

inline ModuleError spec_failure(std::string m) { return ModuleError(ErrorKind::Spec, std::move(m)); }
inline ModuleError wallet_failure(std::string m) { return ModuleError(ErrorKind::Wallet, std::move(m)); }
inline ModuleError fetch_failure(std::string m) { return ModuleError(ErrorKind::Fetch, std::move(m)); }

// Runs f; an engine stop (any C++ exception that is not a Python error, a
// raisable error value or memory exhaustion) is handed, as panic_message of
// the stop, to `raise_as`, which raises it as an error of its own.
template <class F, class R>
decltype(auto) on_stop(F&& f, R&& raise_as) {
  try {
    return std::forward<F>(f)();
  } catch (const bind::ErrorSet&) {
    throw;
  } catch (const bind::Raisable&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    raise_as(bind::panic_message(std::current_exception()));
    throw;  // raise_as raises; this is never reached
  }
}

// Runs f; an engine stop becomes `cls` (ValueError unless given) carrying
// panic_message of the stop.
template <class F>
decltype(auto) catch_stop(F&& f, PyObject* cls = PyExc_ValueError) {
  return on_stop(std::forward<F>(f), [cls](const std::string& message) { bind::raise(cls, message); });
}

// Runs f; an engine stop becomes a SpecError whose message is `message`
// of the stop's (a computation over a document, such as a sweep, whose
// failures read as the document's).
template <class F, class M>
decltype(auto) stop_as_spec_error(F&& f, M&& message) {
  return on_stop(std::forward<F>(f),
                 [&message](const std::string& text) { throw spec_failure(message(std::string(text))); });
}

}  // namespace kavora::py::errors
