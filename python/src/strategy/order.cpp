// The Python class Order (one filled order), the engine-order conversion and
// the order-side rule.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "strategy/order.hpp"
#include "util/text.hpp"

namespace kavora::py::strategy {

using bind::Ref;
using wallet::Order;
using wallet::OrderKind;
using wallet::Side;

namespace order_detail {

// Works byte by byte and ignores the locale. Only A to Z change, so 'B' (66) becomes 66 - 65 + 97
// = 98, 'b'; the bytes of a multi-byte UTF-8 character lie outside that range and pass through.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The position of a name is the numeric value of its OrderKind, because parse_kind casts the
// index. Reordering the enum or this list alone would silently give orders the wrong kind.
constexpr const char* kKinds[] = {"market", "stop", "take_profit", "limit", "liquidation"};

OrderKind parse_kind(std::string_view text) {
  const std::string k = ascii_lower(text);
  // The bound has to equal the length of kKinds. "Take_Profit" is lowered to "take_profit",
  // matches at i = 2 and gives the OrderKind of value 2; "take-profit", with a hyphen, matches
  // nothing and is refused.
  for (int i = 0; i < 5; ++i)
    if (k == kKinds[i]) return static_cast<OrderKind>(i);
  bind::raise_value_error("kind must be 'market', 'stop', 'take_profit', 'limit' or 'liquidation'");
}

// A reference into the Python object, valid while `self` is alive. The class has no setters, so
// the getters read it without a borrow.
const Order& held(PyObject* self) { return bind::value_of<Order>(self); }

// The larger of the two, a NaN on either side giving the other.
double requested_or_units(double requested, double units) {
  if (std::isnan(requested)) return units;
  // Needed because a comparison with NaN is false: a request of 3 against NaN units would
  // otherwise fall through to the NaN.
  if (std::isnan(units)) return requested;
  // A request below the units is raised to them: requested 2 with units 5 gives 5, which keeps
  // fill_ratio at or below 1 for positive units.
  return requested > units ? requested : units;
}

// Both the constructor and _rebuild_order: a[0..7] in signature order, the
// requested units absent (or None where allowed) meaning the units.
Order build(const bind::Args<8>& a, bool requested_optional) {
  // The arguments are converted in signature order, and the words in `side` and `kind` are checked
  // only after that. An unknown side together with units of the wrong type is therefore reported
  // as a units error. The views point into the caller's strings, which the arguments keep alive
  // for the call.
  const std::string_view symbol = bind::to_str(a[0], "symbol");
  const std::string_view side = bind::to_str(a[1], "side");
  const double units = bind::to_f64(a[2], "units");
  const double price = bind::to_f64(a[3], "price");
  const std::string_view kind = a[4] ? bind::to_str(a[4], "kind") : std::string_view("market");
  const std::uint64_t id = a[5] ? bind::to_u64(a[5], "id") : 0;
  const double commission = a[6] ? bind::to_f64(a[6], "commission") : 0.0;
  std::optional<double> requested;
  // An omitted argument is a null slot. None counts as omitted only for the constructor; from
  // _rebuild_order it goes to the number conversion like another value.
  if (a[7] && !(requested_optional && a[7] == Py_None)) requested = bind::to_f64(a[7], "requested_units");
  Order o;
  o.symbol = market::Symbol(symbol);
  o.side = parse_side(side);
  o.kind = parse_kind(kind);
  o.units = units;
  o.price = price;
  o.id = wallet::OrderId(id);
  o.commission = commission;
  o.requested_units = requested ? requested_or_units(*requested, units) : units;
  return o;
}

// The first 4 is the number of required arguments, the second the number that may be given by
// position; `kind` and those after it are keyword-only.
constexpr bind::Params<8> kNew{"Order",
                               {"symbol", "side", "units", "price", "kind", "id", "commission", "requested_units"},
                               4,
                               4};

Ref order_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  return bind::make_box(type, build(a, true));
}

// With all eight required, a pickle has to state each field and nothing is filled in from a
// default.
constexpr bind::Params<8> kRebuild{"_rebuild_order",
                                   {"symbol", "side", "units", "price", "kind", "id", "commission", "requested_units"},
                                   8};

Ref rebuild(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebuild.fast(args, nargs, kwnames);
  return wrap_order(build(a, false));
}

// A request that is zero, negative or NaN fails the test and gives 1.0, so there is no division by
// zero. Units 5 of 8 requested give 0.625.
double fill_ratio(const Order& o) { return o.requested_units > 0.0 ? o.units / o.requested_units : 1.0; }

Ref get_symbol(PyObject* self) { return bind::py_str(held(self).symbol.text()); }
Ref get_side(PyObject* self) { return bind::py_str(wallet::side_text(held(self).side)); }
Ref get_units(PyObject* self) { return bind::py_float(held(self).units); }
Ref get_price(PyObject* self) { return bind::py_float(held(self).price); }
Ref get_kind(PyObject* self) { return bind::py_str(wallet::order_kind_text(held(self).kind)); }
Ref get_id(PyObject* self) { return bind::py_uint(held(self).id.value); }
Ref get_commission(PyObject* self) { return bind::py_float(held(self).commission); }
Ref get_requested(PyObject* self) { return bind::py_float(held(self).requested_units); }
Ref get_fill_ratio(PyObject* self) { return bind::py_float(fill_ratio(held(self))); }
// Carries its own guard, since an order without a positive request has nothing to be measured
// against. The test is strict: 99 of 100 gives exactly the 0.99 limit and is not materially
// fitted, 98 of 100 is.
Ref get_fitted(PyObject* self) {
  const Order& o = held(self);
  return bind::py_bool(o.requested_units > 0.0 && o.units / o.requested_units < 0.99);
}
Ref get_signed(PyObject* self) {
  const Order& o = held(self);
  return bind::py_float(o.side == Side::Sell ? -o.units : o.units);
}

Ref repr(PyObject* self) {
  const Order& o = held(self);
  using text::plain_float;
  // Both stay empty while the field has its constructor default: no commission, and a request
  // equal to the units. Written as a negated equality, the tests still show a NaN.
  std::string commission, requested;
  if (!(o.commission == 0.0)) commission = ", commission=" + plain_float(o.commission);
  if (!(o.requested_units == o.units)) requested = ", requested_units=" + plain_float(o.requested_units);
  return bind::py_str(fmt::format("Order(symbol='{}', side='{}', units={}, price={}, kind='{}', id={}{}{})",
                                  o.symbol.text(), wallet::side_text(o.side), plain_float(o.units),
                                  plain_float(o.price), wallet::order_kind_text(o.kind), o.id.value, commission,
                                  requested));
}

// Pickle stores the function by reference and the tuple by value, then calls one with the other on
// loading. What side_text and order_kind_text return must therefore stay readable to parse_side
// and parse_kind, or saved orders stop loading.
Ref reduce(PyObject* self) {
  const Order& o = held(self);
  // One Ref serves for the module first and the function next; the assignment lets go of the
  // module.
  Ref rebuild = bind::import("kavora");
  rebuild = bind::getattr(rebuild.get(), "_rebuild_order");
  // The order has to follow kRebuild, because the tuple is passed by position.
  Ref args =
      bind::tuple_of({bind::py_str(o.symbol.text()), bind::py_str(wallet::side_text(o.side)), bind::py_float(o.units),
                      bind::py_float(o.price), bind::py_str(wallet::order_kind_text(o.kind)), bind::py_uint(o.id.value),
                      bind::py_float(o.commission), bind::py_float(o.requested_units)});
  return bind::tuple_of({rebuild, args});
}

PyMethodDef methods[] = {
    bind::noargs_method<reduce>("__reduce__",
                                "__reduce__($self)\n--\n\nPickle support: `kavora._rebuild_order` with every field."),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the attributes read-only. The descriptors CPython builds point back into
// this table, so it needs static storage, and the all-null row ends it.
PyGetSetDef getset[] = {
    {"symbol", &bind::getter_entry<get_symbol>, nullptr, "The instrument.", nullptr},
    {"side", &bind::getter_entry<get_side>, nullptr, "\"buy\" or \"sell\".", nullptr},
    {"units", &bind::getter_entry<get_units>, nullptr, "The units traded.", nullptr},
    {"price", &bind::getter_entry<get_price>, nullptr, "The per-unit fill price.", nullptr},
    {"kind", &bind::getter_entry<get_kind>, nullptr,
     "What produced the fill: \"market\", \"stop\", \"take_profit\", \"limit\" or \"liquidation\".", nullptr},
    {"id", &bind::getter_entry<get_id>, nullptr, "The id of the submission the fill belongs to.", nullptr},
    {"commission", &bind::getter_entry<get_commission>, nullptr,
     "The commission paid on the fill, in reference currency.", nullptr},
    {"requested_units", &bind::getter_entry<get_requested>, nullptr,
     "The units the order would have traded had the wallet not fitted it to the account.", nullptr},
    {"fill_ratio", &bind::getter_entry<get_fill_ratio>, nullptr,
     "`units / requested_units` when `requested_units > 0`, else 1.0.", nullptr},
    {"is_materially_fitted", &bind::getter_entry<get_fitted>, nullptr,
     "Whether the wallet cut the order below `MATERIALLY_FITTED` (0.99) of what it asked for.", nullptr},
    {"signed_units", &bind::getter_entry<get_signed>, nullptr, "`units` for a buy, `-units` for a sell.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Order(symbol, side, units, price, *, kind=\"market\", id=0, commission=0.0, "
                    "requested_units=None)\n--\n\nA filled order: `symbol`, `side` (\"buy\"/\"sell\"), and a positive "
                    "`units`.\n\n`price` is the per-unit fill price, `kind` what produced the fill, `id` the "
                    "submission it belongs to, `commission` what it cost, and `requested_units` what the order "
                    "asked for before the wallet fitted it to the account (never below `units`).")},
    {Py_tp_new, bind::slot(&bind::new_entry<order_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Order>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass Order, and the immutable flag stops it
// from setting attributes on the class.
PyType_Spec spec = {"kavora.Order", sizeof(bind::Box<Order>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

bind::OnceCell cell;

}  // namespace order_detail

// The text must match whole: "LONG" is accepted as a buy, while " buy" with a space, or an empty
// string, is refused.
Side parse_side(std::string_view text) {
  const std::string s = order_detail::ascii_lower(text);
  if (s == "buy" || s == "long") return Side::Buy;
  if (s == "sell" || s == "short") return Side::Sell;
  bind::raise_value_error("side must be 'buy' or 'sell'");
}

// The type is built on first request and kept in the cell, so that wrapped orders and instance
// checks share one type object.
PyTypeObject* order_type() {
  return reinterpret_cast<PyTypeObject*>(
      order_detail::cell.get([] { return bind::make_heap_type(&order_detail::spec); }));
}

Ref wrap_order(const Order& o) { return bind::make_box(order_type(), o); }

// The list is created at full length and filled slot by slot. If wrapping one order throws, the
// Ref frees the partly filled list. No orders give an empty list, not None.
Ref wrap_orders(const std::vector<Order>& orders) {
  Ref out = bind::new_list(static_cast<Py_ssize_t>(orders.size()));
  for (std::size_t i = 0; i < orders.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), wrap_order(orders[i]));
  return out;
}

// __reduce__ looks this function up on the `kavora` module by name, so it has to be registered
// there under exactly this one.
PyMethodDef rebuild_order_def = bind::fast_method<order_detail::rebuild>(
    "_rebuild_order",
    "_rebuild_order(symbol, side, units, price, kind, id, commission, requested_units)\n--\n\nRebuild an `Order` "
    "with every field positional.");

}  // namespace kavora::py::strategy
