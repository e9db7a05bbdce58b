// The Python class Fill and the fill-list conversion.
#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "metrics/fill.hpp"
#include "strategy/order.hpp"
#include "util/text.hpp"

namespace kavora::py::pymetrics {

using backtest::Fill;
using bind::Ref;

namespace fill_detail {

// Gives Python a Fill type it can construct, print and pickle, and converts engine fills to Python
// objects and back. Construction and to_fills both check the Python type of what they are given
// before reading the boxed C++ value. wrap_fill and wrap_fills go the other way, boxing engine
// fills for Python.
const Fill& held(PyObject* self) { return bind::value_of<Fill>(self); }

// Sets the TypeError first, because reraise_for_argument then works on the pending error to tie it
// to the argument name. It never returns, which lets fill_new read the order straight after the
// check.
[[noreturn]] void not_an_order(PyObject* obj, const char* name) {
  std::string got;
  if (!bind::type_name(obj, got)) got = "<unknown>";
  PyErr_SetString(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Order'", got).c_str());
  bind::reraise_for_argument(name);
}

constexpr bind::Params<2> kNew{"Fill", {"bar", "order"}, 2};

// Arguments are converted in order, so when both are bad the error is about bar.
Ref fill_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  Fill f;
  f.bar = bind::to_u64(a[0], "bar");
  // This check must come before value_of, which reads the object as a box holding an Order.
  if (!bind::is_instance(a[1], strategy::order_type())) not_an_order(a[1], "order");
  // The order is copied into the fill, so the Fill does not keep the Python Order alive.
  f.order = bind::value_of<wallet::Order>(a[1]);
  return bind::make_box(type, std::move(f));
}

Ref get_bar(PyObject* self) { return bind::py_uint(held(self).bar); }
Ref get_order(PyObject* self) { return strategy::wrap_order(held(self).order); }

Ref repr(PyObject* self) {
  const Fill& f = held(self);
  const wallet::Order& o = f.order;
  return bind::py_str(fmt::format("Fill(bar={}, order=Order(symbol='{}', side='{}', units={}, price={}, kind='{}'))",
                                  f.bar, o.symbol.text(), wallet::side_text(o.side), text::plain_float(o.units),
                                  text::plain_float(o.price), wallet::order_kind_text(o.kind)));
}

// Returns the type and its constructor arguments, so unpickling calls Fill(bar, order) and passes
// through the checks in fill_new. The tuple must keep the order of kNew, and the Order inside has
// to be picklable itself.
Ref reduce(PyObject* self) {
  const Fill& f = held(self);
  return bind::tuple_of({Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self))),
                         bind::tuple_of({bind::py_uint(f.bar), strategy::wrap_order(f.order)})});
}

PyMethodDef methods[] = {
    bind::noargs_method<reduce>("__reduce__", "__reduce__($self)\n--\n\nPickle support: `Fill(bar, order)`."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"bar", &bind::getter_entry<get_bar>, nullptr, "The bar index at which the order filled.", nullptr},
    {"order", &bind::getter_entry<get_order>, nullptr, "The filled order (a new `Order` on every read).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Fill(bar, order)\n--\n\nA bar-tagged order: an `Order` paired with the bar index "
                                  "at which it\nfilled.")},
    {Py_tp_new, bind::slot(&bind::new_entry<fill_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Fill>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Pickle finds the class by the module and name taken from "kavora.Fill", so renaming it breaks
// stored pickles.
PyType_Spec spec = {"kavora.Fill", sizeof(bind::Box<Fill>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

bind::OnceCell cell;

}  // namespace fill_detail

PyTypeObject* fill_type() {
  return reinterpret_cast<PyTypeObject*>(
      fill_detail::cell.get([] { return bind::make_heap_type(&fill_detail::spec); }));
}

Ref wrap_fill(const Fill& f) { return bind::make_box(fill_type(), f); }

Ref wrap_fills(std::span<const Fill> fills) {
  Ref out = bind::new_list(static_cast<Py_ssize_t>(fills.size()));
  for (std::size_t i = 0; i < fills.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), wrap_fill(fills[i]));
  return out;
}

// All or nothing: the first item that is not a Fill raises, and the fills copied so far are
// dropped. An empty sequence gives an empty vector.
std::vector<Fill> to_fills(PyObject* obj, const char* name) {
  const std::vector<Ref> items = bind::to_list(obj, name);
  std::vector<Fill> out;
  out.reserve(items.size());
  PyTypeObject* type = fill_type();
  for (const Ref& item : items) {
    if (!bind::is_instance(item.get(), type)) bind::raise_wrong_type(item.get(), "Fill", name);
    out.push_back(fill_detail::held(item.get()));
  }
  return out;
}

}  // namespace kavora::py::pymetrics
