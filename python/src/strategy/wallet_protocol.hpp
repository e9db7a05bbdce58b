#pragma once
// What the wallet classes have in common: the abstract class
// `kavora.Wallet` that classifies them, the order-size coercion and the
// conversion of an account's answer to an order request.
#include "bind/ref.hpp"
#include "wallet/types.hpp"

namespace kavora::py::strategy {

// Creates `kavora.Wallet` through abc.ABCMeta, registers the wallet classes
// as its virtual subclasses and adds it to the module.
void register_wallet_protocol(PyObject* module);

// A Size object's size, else a float as units; anything else is TypeError
// "size must be a number of units or a Size".
wallet::Size coerce_size(PyObject* obj);

// None for a working request, a new Order for a filled one, WalletError
// with the refusal's text for a refused one.
bind::Ref wrap_ack(const wallet::Request& answer);

}  // namespace kavora::py::strategy
