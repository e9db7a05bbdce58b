/*
 * Exposes market::Frequency to Python as a type whose objects each box one parsed value.
 * Construction parses a token, and str, repr and pickling all read it back through as_token, so
 * the three share one textual form. Equality and ordering use the C++ operators, while the hash is
 * computed from the unit and the multiplier. The type object is made on first use through a once
 * cell, and wrap_frequency boxes a value that C++ already holds without parsing anything.
 */
#include "classes/frequency.hpp"

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "util/hash.hpp"

namespace kavora::py::classes {

using bind::Ref;
using market::Frequency;

namespace frequency_detail {

constexpr bind::Params<1> kNew{"Frequency", {"token"}, 1};

Ref frequency_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  std::string_view token = bind::to_str(a[0], "token");
  auto f = Frequency::from_str(token);
  // A token that does not parse ends here as a ValueError carrying the parser's own error, so a
  // box is made only from a parsed value.
  if (!f) bind::raise_value_error(f.error());
  return bind::make_box(type, *f);
}

Ref frequency_str(PyObject* self) { return bind::py_str(frequency_value(self).as_token()); }

Ref frequency_repr(PyObject* self) { return bind::py_str("Frequency(\"" + frequency_value(self).as_token() + "\")"); }

// Pickle and copy rebuild the object by calling the type with this token, so as_token must keep
// producing text that from_str accepts. A frequency whose token is 4h reduces to (Frequency,
// ("4h",)).
Ref reduce(PyObject* self) {
  Ref args = bind::tuple_of({bind::py_str(frequency_value(self).as_token())});
  return bind::tuple_of({Ref::borrow(reinterpret_cast<PyObject*>(frequency_type())), args});
}

Py_hash_t hash(PyObject* self) { return frequency_hash(frequency_value(self)); }

Ref compare(PyObject* self, PyObject* other, int op) {
  // Against a foreign object, == and != give a definite answer, so Python does not ask the other
  // operand. The orderings return NotImplemented, which ends in a TypeError unless the other side
  // can compare.
  if (!is_frequency(other)) {
    if (op == Py_EQ) return bind::py_bool(false);
    if (op == Py_NE) return bind::py_bool(true);
    return bind::not_implemented();
  }
  const Frequency& a = frequency_value(self);
  const Frequency& b = frequency_value(other);
  auto c = a <=> b;
  bool r = false;
  switch (op) {
    // Equality goes through operator== and not through c == 0; the four orderings read only the
    // sign of c.
    case Py_EQ: r = a == b; break;
    case Py_NE: r = !(a == b); break;
    case Py_LT: r = c < 0; break;
    case Py_LE: r = c <= 0; break;
    case Py_GT: r = c > 0; break;
    case Py_GE: r = c >= 0; break;
  }
  return bind::py_bool(r);
}

PyMethodDef methods[] = {
    bind::noargs_method<reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kDoc =
    "Frequency(token)\n--\n\n"
    "A bar cadence: `1m`, `4h`, `1d`, `1w`, `1M`.\n\n"
    "Parsed from the canonical `N<unit>` token where `m` is minute, `h` hour,\n"
    "`d` day, `w` week, `M` month (uppercase, so lowercase `m` stays unambiguously\n"
    "\"minute\"). Round-trips through `str()` and `repr()`. Hashable and total-order\n"
    "sortable by duration (so `Frequency(\"120m\") > Frequency(\"1h\")` behaves the\n"
    "way you expect regardless of variant tag).";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, bind::slot(&bind::new_entry<frequency_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Frequency>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<frequency_repr>)},
    {Py_tp_str, bind::slot(&bind::unary_entry<frequency_str>)},
    {Py_tp_hash, bind::slot(&bind::hash_entry<hash>)},
    {Py_tp_richcompare, bind::slot(&bind::compare_entry<compare>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"kavora.Frequency", sizeof(bind::Box<Frequency>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                    slots};

bind::OnceCell cell;

}  // namespace frequency_detail

PyTypeObject* frequency_type() {
  return reinterpret_cast<PyTypeObject*>(
      frequency_detail::cell.get([] { return bind::make_heap_type(&frequency_detail::spec); }));
}

Ref wrap_frequency(const Frequency& f) { return bind::make_box(frequency_type(), f); }

Py_hash_t frequency_hash(const Frequency& f) noexcept {
  hash::SipHasher13 h(0, 0);
  h.write_u64(static_cast<std::uint64_t>(f.unit()));
  h.write_u32(f.multiplier());
  return python_hash(h.finish());
}

}  // namespace kavora::py::classes
