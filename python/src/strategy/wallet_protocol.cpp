/*
 * Builds the abstract class `kavora.Wallet` at run time and translates both ends of an order: a
 * Python size on the way in, the account's answer on the way out. The class holds no behaviour of
 * its own; its docstring is assembled from a table of names, and a second table supplies the
 * concrete types to register with it. The two conversions keep no state and are independent of
 * that set-up.
 */
#include "strategy/wallet_protocol.hpp"

#include <string>

#include "bind/error.hpp"
#include "errors/exceptions.hpp"
#include "strategy/order.hpp"
#include "strategy/paper_wallet.hpp"
#include "live/okx_wallet.hpp"
#include "live/spot_wallets.hpp"

namespace kavora::py::strategy {

using bind::Ref;

namespace protocol_detail {

// The common surface, in the order the class docstring lists it.
constexpr const char* kSurface[] = {
    "position",     "price",           "equity",        "funds",  "can_short",    "quote_ccy",
    "data_sources", "leverage",        "update",        "set",    "set_position", "close",
    "set_stop",     "set_take_profit", "set_limit",     "cancel", "cancel_limit", "cancel_protective",
    "poll_fills",   "snapshot_state",  "restore_state",
};

std::string wallet_doc() {
  std::string names;
  for (const char* n : kSurface) {
    // The separator goes in before each name but the first, giving "position, price, equity" with
    // no trailing comma.
    if (!names.empty()) names += ", ";
    names += n;
  }
  return "Anything `Strategy.run` / `StrategySpec.run` will trade into.\n\n"
         "The wallet classes are registered as virtual subclasses, so `isinstance(w, kavora.Wallet)` is the way "
         "to ask whether an object is one; the class mirrors the account interface they share.\n\n"
         "Common surface: " +
         names +
         ".\n\n"
         "This is a classification, not a base class to extend: a Python subclass is not one of the concrete "
         "wallets, and the run methods refuse it.";
}

// The wallet classes in registration order.
using TypeFn = PyTypeObject* (*)();
// Holds functions rather than type objects, so the table can be a compile-time constant and the
// types are asked for only when registration runs.
constexpr TypeFn kRegistered[] = {paper_wallet_type, live::okx_wallet_type, live::coinbase_wallet_type,
                                  live::kraken_wallet_type};

}  // namespace protocol_detail

// Does what a Python class statement with `metaclass=ABCMeta` and no bases would do: fill a
// namespace, then call the metaclass with name, bases and namespace. Any failing step throws
// before the class is added to the module.
void register_wallet_protocol(PyObject* module) {
  Ref ns = bind::check(PyDict_New());
  // Set by hand because the type machinery would otherwise take the module name from whichever
  // Python frame is running the import.
  bind::check_status(PyDict_SetItemString(ns.get(), "__module__", bind::py_str("kavora").get()));
  bind::check_status(PyDict_SetItemString(ns.get(), "__doc__", bind::py_str(protocol_detail::wallet_doc()).get()));
  Ref abc_meta = bind::import("abc");
  abc_meta = bind::getattr(abc_meta.get(), "ABCMeta");
  Ref bases = bind::check(PyTuple_New(0));
  Ref cls = bind::check(
      PyObject_CallFunctionObjArgs(abc_meta.get(), bind::py_str("Wallet").get(), bases.get(), ns.get(), nullptr));
  for (protocol_detail::TypeFn type : protocol_detail::kRegistered) {
    Ref registered = bind::check(PyObject_CallMethod(cls.get(), "register", "O", reinterpret_cast<PyObject*>(type())));
  }
  bind::check_status(PyObject_SetAttrString(module, "Wallet", cls.get()));
}

wallet::Size coerce_size(PyObject* obj) {
  // Tried first, so a Size keeps its kind; anything that gets past this line can only become
  // absolute units.
  if (const wallet::Size* s = size_if(obj)) return *s;
  // Accepts whatever Python can turn into a float, so an int, an object with `__float__` and even
  // True (1.0 unit) all pass.
  const double units = PyFloat_AsDouble(obj);
  if (units == -1.0 && PyErr_Occurred()) {
    // The conversion's own error is cleared first, so the caller sees one message whatever went
    // wrong inside the conversion.
    bind::discard_error();
    bind::raise_type_error("size must be a number of units or a Size");
  }
  return wallet::Size::units(units);
}

Ref wrap_ack(const wallet::Request& answer) {
  if (!answer) throw errors::wallet_failure(wallet::error_message(answer.error()));
  // A null order is not a failure: the request was accepted but has no fill to show yet. Refusals
  // have already left through the throw above.
  if (const wallet::Order* o = answer->order()) return wrap_order(*o);
  return bind::none();
}

}  // namespace kavora::py::strategy
