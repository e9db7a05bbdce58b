/*
 * Exposes market::Candle to Python as `kavora.Candle`, five doubles in a read-only box. Calls
 * arrive through `candle_new` or `candle_call`, and both hand `make` a plain array of five objects
 * in constructor order. The getters, `median` and `typical` compute from the boxed value, and
 * `reduce` passes the same five fields back to the constructor for pickling.
 */
#include "classes/candle.hpp"

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "util/text.hpp"

namespace kavora::py::classes {

using bind::Ref;
using market::Candle;

namespace candle_detail {

const Candle& self_of(PyObject* self) { return candle_value(self); }

// `make` reads these by position, so the order here, in `make` and in `reduce` must agree.
constexpr bind::Params<5> kNew{"Candle", {"open", "high", "low", "close", "volume"}, 5};

// A float as it is, anything else through the float conversion.
double field(PyObject* obj, const char* name) {
  // PyFloat_AS_DOUBLE does no type check of its own. The exact test also sends float subclasses
  // through the conversion, along with ints and the rest.
  if (PyFloat_CheckExact(obj)) [[likely]]
    return PyFloat_AS_DOUBLE(obj);
  return bind::to_f64(obj, name);
}

// Expects five readable objects at `a`. Values are not range-checked: NaN, negative prices or a
// high below the low are accepted here, and the run checks in bar_checks.cpp warn about them
// later.
Ref make(PyTypeObject* type, PyObject* const* a) {
  Candle c;
  c.open = field(a[0], "open");
  c.high = field(a[1], "high");
  c.low = field(a[2], "low");
  c.close = field(a[3], "close");
  c.volume = field(a[4], "volume");
  return bind::make_box(type, c);
}

Ref candle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The parsed arguments are a temporary that lives until the end of this full expression, so the
  // pointer stays valid throughout `make`. Storing the pointer first and calling `make` afterwards
  // would leave it dangling.
  return make(type, kNew.tuple(args, kwargs).v.data());
}

// Five values by position (the call of every per-row loop) are read in place.
Ref candle_call(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Both conditions are needed: `Candle(1, 2, 0.5, 1.5, volume=10)` has four positional values and
  // one keyword, so it goes through `kNew`, as does a wrong count.
  if (kwnames == nullptr && nargs == 5) [[likely]]
    return make(type, args);
  return make(type, kNew.fast(args, nargs, kwnames).v.data());
}

Ref candle_repr(PyObject* self) {
  const Candle& c = self_of(self);
  using text::plain_float;
  return bind::py_str(fmt::format("Candle(open={}, high={}, low={}, close={}, volume={})", plain_float(c.open),
                                  plain_float(c.high), plain_float(c.low), plain_float(c.close),
                                  plain_float(c.volume)));
}

Ref get_open(PyObject* self) { return bind::py_float(self_of(self).open); }
Ref get_high(PyObject* self) { return bind::py_float(self_of(self).high); }
Ref get_low(PyObject* self) { return bind::py_float(self_of(self).low); }
Ref get_close(PyObject* self) { return bind::py_float(self_of(self).close); }
Ref get_volume(PyObject* self) { return bind::py_float(self_of(self).volume); }

// High 12 and low 10 give 11; open and close play no part.
Ref median(PyObject* self) {
  const Candle& c = self_of(self);
  return bind::py_float((c.high + c.low) * 0.5);
}

// High 12, low 10 and close 11 give 33 / 3 = 11.
Ref typical(PyObject* self) {
  const Candle& c = self_of(self);
  return bind::py_float((c.high + c.low + c.close) / 3.0);
}

// The fields travel as Python floats, which are doubles too, so unpickling restores them without
// rounding.
Ref reduce(PyObject* self) {
  const Candle& c = self_of(self);
  Ref args = bind::tuple_of({bind::py_float(c.open), bind::py_float(c.high), bind::py_float(c.low),
                             bind::py_float(c.close), bind::py_float(c.volume)});
  return bind::tuple_of({Ref::borrow(reinterpret_cast<PyObject*>(candle_type())), args});
}

PyMethodDef methods[] = {
    bind::noargs_method<median>("median", "median($self)\n--\n\nMedian price, `(high + low) / 2`."),
    bind::noargs_method<typical>("typical", "typical($self)\n--\n\nTypical price, `(high + low + close) / 3`."),
    bind::noargs_method<reduce>(
        "__reduce__",
        "__reduce__($self)\n--\n\nPickle support: name the constructor and the five fields, so that a "
        "`Candle` can be pickled and deep-copied, and so cross process boundaries (worker processes, "
        "multiprocessing queues)."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"open", &bind::getter_entry<get_open>, nullptr, nullptr, nullptr},
    {"high", &bind::getter_entry<get_high>, nullptr, nullptr, nullptr},
    {"low", &bind::getter_entry<get_low>, nullptr, nullptr, nullptr},
    {"close", &bind::getter_entry<get_close>, nullptr, nullptr, nullptr},
    {"volume", &bind::getter_entry<get_volume>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With no hash or comparison slot, Candle keeps Python's identity-based defaults: two candles with
// the same five values are not equal.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Candle(open, high, low, close, volume)\n--\n\nA single OHLCV bar.")},
    {Py_tp_new, bind::slot(&bind::new_entry<candle_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Candle>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<candle_repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = {"kavora.Candle", sizeof(bind::Box<Candle>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                    slots};

bind::OnceCell cell;

}  // namespace candle_detail

// Builds the type on demand; `candle_call` is passed here because the slots carry only
// `candle_new`.
PyTypeObject* candle_type() {
  return reinterpret_cast<PyTypeObject*>(candle_detail::cell.get(
      [] { return bind::make_heap_type(&candle_detail::spec, &bind::call_new_entry<candle_detail::candle_call>); }));
}

// The box holds its own copy, so the caller's candle may go away afterwards.
Ref wrap_candle(const Candle& c) { return bind::make_box(candle_type(), c); }

}  // namespace kavora::py::classes
