/*
 * Exposes market::Atom to Python as `kavora.Atom`, a read-only object holding the C++ value in a
 * bind::Box. Both construction routes, the tuple-and-dict `atom_new` and the array-based
 * `atom_call`, meet in `make`, which checks the arguments and boxes the result. The getters turn
 * the optional fields back into Python objects, with `None` for an absent one, and `reduce` feeds
 * them to the constructor again for pickling. Comparison and hashing look at the time alone, so
 * they have to change together.
 */
#include "classes/atom.hpp"

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "classes/candle.hpp"
#include "classes/frequency.hpp"
#include "classes/overlay_info.hpp"
#include "util/hash.hpp"

namespace kavora::py::classes {

using bind::Ref;
using market::Atom;

namespace atom_detail {

const Atom& atom_of(PyObject* self) { return atom_value(self); }

// The order fixes the indexes `make` reads (0 candle, 1 overlays, 2 time) and must match the
// argument tuple built by `reduce`.
constexpr bind::Params<3> kNew{"Atom", {"candle", "overlays", "time"}, 0};

// The atom is filled as a local and boxed last, so a rejected argument leaves no half-built Python
// object.
Ref make(PyTypeObject* type, const bind::Args<3>& a) {
  Atom atom;
  if (a.given(0)) {
    if (!is_candle(a[0])) bind::raise_wrong_type(a[0], "Candle", "candle");
    atom.candle = candle_value(a[0]);
  }
  if (a.given(1)) {
    if (!is_overlay_info(a[1])) bind::raise_wrong_type(a[1], "OverlayInfo", "overlays");
    atom.overlays = overlay_info_value(a[1]);
  }
  if (a.given(2)) atom.time = market::Timestamp(bind::to_i64(a[2], "time"));
  // A time alone is not enough: `Atom(time=5)` raises ValueError. Type errors in the arguments are
  // raised before this test is reached.
  if (!atom.candle && !atom.overlays)
    bind::raise_value_error(
        "an Atom needs a candle, overlay values, or both \xe2\x80\x94 one with neither carries no data");
  return bind::make_box(type, std::move(atom));
}

Ref atom_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) { return make(type, kNew.tuple(args, kwargs)); }

Ref atom_call(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return make(type, kNew.fast(args, nargs, kwnames));
}

// The candle is boxed anew on each read, so two reads give distinct Python objects.
Ref get_candle(PyObject* self) {
  const Atom& a = atom_of(self);
  return a.candle ? wrap_candle(*a.candle) : bind::none();
}

Ref get_overlays(PyObject* self) {
  const Atom& a = atom_of(self);
  return a.overlays ? wrap_overlay_info(*a.overlays) : bind::none();
}

Ref get_time(PyObject* self) {
  const Atom& a = atom_of(self);
  return a.time ? bind::py_int(a.time->ms) : bind::none();
}

// Tests presence only: an atom whose candle holds NaN prices still answers True.
Ref get_is_priceable(PyObject* self) { return bind::py_bool(atom_of(self).candle.has_value()); }

// An absent field travels as `None` in its own position, which keeps the later ones from shifting.
Ref reduce(PyObject* self) {
  return bind::tuple_of({Ref::borrow(reinterpret_cast<PyObject*>(atom_type())),
                         bind::tuple_of({get_candle(self), get_overlays(self), get_time(self)})});
}

Ref repr(PyObject* self) {
  const Atom& a = atom_of(self);
  std::string candle = market::debug_string(a.candle);
  // The case with both fields has to come first, since either single test below would also match
  // it and drop the other field.
  if (a.overlays && a.time)
    return bind::py_str(fmt::format("Atom(candle={}, overlays={}, time={})", candle, a.overlays->debug(), a.time->ms));
  if (a.time) return bind::py_str(fmt::format("Atom(candle={}, time={})", candle, a.time->ms));
  if (a.overlays) return bind::py_str(fmt::format("Atom(candle={}, overlays={})", candle, a.overlays->debug()));
  return bind::py_str(fmt::format("Atom(candle={})", candle));
}

Py_hash_t hash(PyObject* self) { return atom_hash(atom_of(self)); }

// Atoms are ordered by time alone: two with the same time are equal even when their candles or
// overlays differ.
Ref compare(PyObject* self, PyObject* other, int op) {
  if (!is_atom(other)) {
    if (op == Py_EQ) return bind::py_bool(false);
    if (op == Py_NE) return bind::py_bool(true);
    // Leaves ordering against a foreign type to Python, which tries the other operand and then
    // raises TypeError.
    return bind::not_implemented();
  }
  // Absent time orders before every present one.
  const auto& a = atom_of(self).time;
  const auto& b = atom_of(other).time;
  // Comparing the optionals directly covers absence: no time against time 5 gives less, and two
  // absent times are equal.
  auto c = a <=> b;
  bool r = false;
  switch (op) {
    case Py_EQ: r = c == 0; break;
    case Py_NE: r = c != 0; break;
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

// The setters are null, so the attributes are read-only from Python; an atom used as a dict key
// keeps its hash.
PyGetSetDef getset[] = {
    {"candle", &bind::getter_entry<get_candle>, nullptr,
     "The bar, or `None` for an overlay-only atom \xe2\x80\x94 a series that is not a\n"
     "price (a funding rate, an open interest). Reading it is how a caller\n"
     "tells the two apart; everything that prices a bar must handle the\n"
     "`None`.",
     nullptr},
    {"overlays", &bind::getter_entry<get_overlays>, nullptr, nullptr, nullptr},
    {"time", &bind::getter_entry<get_time>, nullptr,
     "The bar-open time as a UTC millisecond epoch (an `int`), or `None`\n"
     "if the atom was constructed without one.",
     nullptr},
    {"is_priceable", &bind::getter_entry<get_is_priceable>, nullptr,
     "Whether this atom carries a bar and can therefore be priced.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "Atom(candle=None, overlays=None, time=None)\n--\n\n"
    "A single bar's full input to the indicator chain: an OHLCV `Candle` and,\n"
    "optionally, per-bar overlay values keyed by a shared `Schema`. Every\n"
    "candle-rooted indicator's `update()` accepts either a bare `Candle` (lifted\n"
    "to an atom with no overlays) or an `Atom` \xe2\x80\x94 pass an `Atom` when the chain\n"
    "includes a `get()` indicator that needs overlay context.\n";

// Hash and comparison are both given: a type that defines comparison without a hash becomes
// unhashable in Python.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, bind::slot(&bind::new_entry<atom_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Atom>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_hash, bind::slot(&bind::hash_entry<hash>)},
    {Py_tp_richcompare, bind::slot(&bind::compare_entry<compare>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python.
PyType_Spec spec = {"kavora.Atom", sizeof(bind::Box<Atom>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

bind::OnceCell cell;

}  // namespace atom_detail

// The type is built on demand, with `atom_call` passed beside the spec because the slots carry
// only `atom_new`.
PyTypeObject* atom_type() {
  return reinterpret_cast<PyTypeObject*>(atom_detail::cell.get(
      [] { return bind::make_heap_type(&atom_detail::spec, &bind::call_new_entry<atom_detail::atom_call>); }));
}

Ref wrap_atom(const Atom& a) { return bind::make_box(atom_type(), a); }
Ref wrap_atom(Atom&& a) { return bind::make_box(atom_type(), std::move(a)); }

// The leading 0 or 1 keeps a missing time apart from the epoch: no time feeds just 0, while time 0
// feeds 1 and then 0. Fields that `compare` ignores must stay out, or equal atoms could hash
// differently.
Py_hash_t atom_hash(const Atom& a) noexcept {
  hash::SipHasher13 h(0, 0);
  if (!a.time) {
    h.write_u64(0);
  } else {
    h.write_u64(1);
    h.write_i64(a.time->ms);
  }
  return python_hash(h.finish());
}

}  // namespace kavora::py::classes
