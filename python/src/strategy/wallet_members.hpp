/*
 * Reads a wallet account and sends it orders on behalf of Python, through function templates that
 * each wallet class instantiates with its own accessor type. A call borrows the object first,
 * shared for reads and exclusive for orders, cancels and fill polling, then converts the
 * arguments, calls the account and turns the answer into a Python object. The borrow lasts until
 * the function returns, so it also covers Python code that a conversion may run, such as a
 * `__float__` method. Orders of all kinds end in wrap_ack, while cancels pass their status to the
 * accessor type and return None.
 */
#pragma once
// The members every wallet class shares, written once over how a class
// reaches its account. `A` gives:
//   static wallet::Wallet& account(PyObject* self);
//   static bind::BorrowFlag& flag(PyObject* self);
//   static market::Symbol symbol(PyObject* self, PyObject* obj);   // a str argument, noted "symbol"
//   static void cancel_status(const wallet::WalletStatus& s);      // raises what a refused cancel raises
// Every member takes its borrow before it converts an argument.
#include <optional>
#include <string_view>

#include "bind/args.hpp"
#include "bind/box.hpp"
#include "bind/convert.hpp"
#include "bind/error.hpp"
#include "classes/candle.hpp"
#include "strategy/order.hpp"
#include "strategy/wallet_protocol.hpp"
#include "wallet/wallet.hpp"

namespace kavora::py::strategy::members {

using bind::Ref;

// The `bar` of update: a Candle (or a subclass), or a price for a flat bar
// with volume 0 (the interpreter's own TypeError, without a note, otherwise).
inline market::Candle bar_arg(PyObject* obj) {
  if (classes::is_candle(obj)) return classes::candle_value(obj);
  const double p = PyFloat_AsDouble(obj);
  // -1.0 is both a legal number and the failure value of PyFloat_AsDouble; only a pending Python
  // error tells the two apart.
  if (p == -1.0 && PyErr_Occurred()) bind::throw_error_set();
  // A price of 100 becomes a bar whose four prices are all 100.
  return market::Candle{p, p, p, p, 0.0};
}

template <class A>
Ref get_funds(PyObject* self) {
  bind::SharedBorrow b(A::flag(self));
  return bind::py_float(A::account(self).funds());
}

template <class A>
Ref get_equity(PyObject* self) {
  bind::SharedBorrow b(A::flag(self));
  return bind::py_float(A::account(self).equity());
}

template <class A>
Ref get_can_short(PyObject* self) {
  bind::SharedBorrow b(A::flag(self));
  return bind::py_bool(A::account(self).can_short());
}

template <class A>
Ref get_quote_ccy(PyObject* self) {
  bind::SharedBorrow b(A::flag(self));
  const auto q = A::account(self).quote_ccy();
  // An account without a quote currency answers None, not an empty string.
  return q ? bind::py_str(*q) : bind::none();
}

template <class A>
Ref get_data_sources(PyObject* self) {
  bind::SharedBorrow b(A::flag(self));
  const auto names = A::account(self).data_sources();
  // The list is made at its final length and each slot is then filled once by index, so the loop
  // bound and the length must stay the same.
  Ref out = bind::new_list(static_cast<Py_ssize_t>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_str(names[i]));
  return out;
}

inline constexpr bind::Params<1> kPosition{"position", {"symbol"}, 1};
template <class A>
Ref position(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::SharedBorrow b(A::flag(self));
  auto a = kPosition.fast(args, nargs, kwnames);
  // Only the units of the position are handed out, as a float.
  return bind::py_float(A::account(self).position(A::symbol(self, a[0])).units);
}

inline constexpr bind::Params<1> kPrice{"price", {"symbol"}, 1};
template <class A>
Ref price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::SharedBorrow b(A::flag(self));
  auto a = kPrice.fast(args, nargs, kwnames);
  const std::optional<double> p = A::account(self).price(A::symbol(self, a[0]));
  // The test is on the optional, not on the number, so a price of 0.0 would still come back as 0.0
  // and only a missing price as None.
  return p ? bind::py_float(*p) : bind::none();
}

inline constexpr bind::Params<3> kSet{"set", {"symbol", "side", "size"}, 3};
// Arguments are converted in the order symbol, side, size, and the first bad one decides which
// error the caller sees. The account is reached only after all of them have passed, so a
// conversion error leaves it without an order.
template <class A>
Ref set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::ExclusiveBorrow b(A::flag(self));
  auto a = kSet.fast(args, nargs, kwnames);
  market::Symbol symbol = A::symbol(self, a[0]);
  const std::string_view side = bind::to_str(a[1], "side");
  const wallet::Side s = parse_side(side);
  const wallet::Size size = coerce_size(a[2]);
  return wrap_ack(A::account(self).set(std::move(symbol), s, size));
}

inline constexpr bind::Params<2> kSetPosition{"set_position", {"symbol", "target"}, 2};
// The target is a plain number of units; unlike the size of `set`, it cannot be a Size object.
template <class A>
Ref set_position(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::ExclusiveBorrow b(A::flag(self));
  auto a = kSetPosition.fast(args, nargs, kwnames);
  market::Symbol symbol = A::symbol(self, a[0]);
  const double target = bind::to_f64(a[1], "target");
  return wrap_ack(A::account(self).set_position(wallet::Units{std::move(symbol), target}));
}

inline constexpr bind::Params<1> kClose{"close", {"symbol"}, 1};
// Closing is a target position of 0.0 units, so it takes the same path through the account as
// set_position and gives the same kinds of answer.
template <class A>
Ref close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::ExclusiveBorrow b(A::flag(self));
  auto a = kClose.fast(args, nargs, kwnames);
  return wrap_ack(A::account(self).set_position(wallet::Units{A::symbol(self, a[0]), 0.0}));
}

// set_stop and set_take_profit: the size must be a Size; None is the whole position.
template <class A, bool TakeProfit>
Ref protective(PyObject* self, const bind::Args<3>& a) {
  // The borrow is held by the caller, set_stop or set_take_profit, for the whole of this function;
  // calling it without one would touch the account unguarded.
  market::Symbol symbol = A::symbol(self, a[0]);
  const double trigger = bind::to_f64(a[1], "trigger");
  // A bare number raises TypeError here, although `set` and `set_limit` read it as units. Left
  // out, the size is position_fraction(1.0), a fraction of 1.
  const wallet::Size size = a.given(2) ? extract_size(a[2], "size") : wallet::Size::position_fraction(1.0);
  wallet::Wallet& w = A::account(self);
  // Only the chosen branch is evaluated, so the symbol is moved from once even though both
  // branches name it.
  return wrap_ack(TakeProfit ? w.set_take_profit(std::move(symbol), trigger, size)
                             : w.set_stop(std::move(symbol), trigger, size));
}

// The trailing 2 is the number of required arguments: symbol and trigger must be given, size may
// be left out.
inline constexpr bind::Params<3> kSetStop{"set_stop", {"symbol", "trigger", "size"}, 2};
template <class A>
Ref set_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::ExclusiveBorrow b(A::flag(self));
  return protective<A, false>(self, kSetStop.fast(args, nargs, kwnames));
}

inline constexpr bind::Params<3> kSetTakeProfit{"set_take_profit", {"symbol", "trigger", "size"}, 2};
template <class A>
Ref set_take_profit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::ExclusiveBorrow b(A::flag(self));
  return protective<A, true>(self, kSetTakeProfit.fast(args, nargs, kwnames));
}

inline constexpr bind::Params<4> kSetLimit{"set_limit", {"symbol", "side", "size", "limit"}, 4};
// The limit is converted before the side text is parsed and the size coerced, so with several bad
// arguments a bad limit is reported ahead of an unknown side or a bad size.
template <class A>
Ref set_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::ExclusiveBorrow b(A::flag(self));
  auto a = kSetLimit.fast(args, nargs, kwnames);
  market::Symbol symbol = A::symbol(self, a[0]);
  const std::string_view side = bind::to_str(a[1], "side");
  const double limit = bind::to_f64(a[3], "limit");
  const wallet::Side s = parse_side(side);
  const wallet::Size size = coerce_size(a[2]);
  return wrap_ack(A::account(self).set_limit(std::move(symbol), s, size, limit));
}

inline constexpr bind::Params<1> kCancel{"cancel", {"id"}, 1};
template <class A>
Ref cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::ExclusiveBorrow b(A::flag(self));
  auto a = kCancel.fast(args, nargs, kwnames);
  // The id is read as an unsigned 64-bit integer. A refusal is raised by cancel_status, so
  // reaching the return below means that the cancel was not refused.
  A::cancel_status(A::account(self).cancel(wallet::OrderId(bind::to_u64(a[0], "id"))));
  return bind::none();
}

inline constexpr bind::Params<1> kCancelLimit{"cancel_limit", {"symbol"}, 1};
template <class A>
Ref cancel_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::ExclusiveBorrow b(A::flag(self));
  auto a = kCancelLimit.fast(args, nargs, kwnames);
  A::cancel_status(A::account(self).cancel_limit(A::symbol(self, a[0])));
  return bind::none();
}

inline constexpr bind::Params<1> kCancelProtective{"cancel_protective", {"symbol"}, 1};
template <class A>
Ref cancel_protective(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::ExclusiveBorrow b(A::flag(self));
  auto a = kCancelProtective.fast(args, nargs, kwnames);
  A::cancel_status(A::account(self).cancel_protective(A::symbol(self, a[0])));
  return bind::none();
}

// Takes the exclusive borrow, unlike the getters: polling counts as an operation on the account,
// not as a plain read.
template <class A>
Ref poll_fills(PyObject* self) {
  bind::ExclusiveBorrow b(A::flag(self));
  return wrap_orders(A::account(self).poll_fills());
}

}  // namespace kavora::py::strategy::members
