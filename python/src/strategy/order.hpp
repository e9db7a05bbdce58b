#pragma once
// The order vocabulary of Python: the classes Size and Order, their
// unpickling helpers, and the order-side rule every order method uses.
#include <string_view>
#include <vector>

#include "bind/box.hpp"
#include "wallet/types.hpp"

namespace kavora::py::strategy {

PyTypeObject* size_type();
PyTypeObject* order_type();

// The Size a value holds; TypeError "'T' object cannot be converted to
// 'Size'", noted with `name`, for anything that is not a Size.
wallet::Size extract_size(PyObject* obj, const char* name);
// The Size a value holds, or null (no error) when it is not a Size.
const wallet::Size* size_if(PyObject* obj);

bind::Ref wrap_size(wallet::Size s);
// A new Order object holding a copy of the engine order.
bind::Ref wrap_order(const wallet::Order& o);
// A list of new Order objects, in order.
bind::Ref wrap_orders(const std::vector<wallet::Order>& orders);

// "buy" / "long" and "sell" / "short", ASCII case ignored; anything else is
// ValueError "side must be 'buy' or 'sell'".
wallet::Side parse_side(std::string_view text);

extern PyMethodDef rebuild_size_def;
extern PyMethodDef rebuild_order_def;

}  // namespace kavora::py::strategy
