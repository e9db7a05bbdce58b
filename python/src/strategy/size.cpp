// The Python class Size: how much an order trades, in one of four kinds.
#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "strategy/order.hpp"
#include "util/text.hpp"

namespace kavora::py::strategy {

using bind::Ref;
using wallet::Size;
using wallet::SizeKind;

namespace size_detail {

// Indexed by the numeric value of SizeKind, so the order here must follow the enumerators.
// kind_name reads it forwards and rebuild searches it backwards; moving an entry would rename the
// kind in the getters, in repr and in existing pickles at once.
constexpr const char* kKindNames[] = {"units", "funds_frac", "value_frac", "position_frac"};

const char* kind_name(SizeKind k) { return kKindNames[static_cast<int>(k)]; }

const Size& held(PyObject* self) { return bind::value_of<Size>(self); }

// The body of the four static constructors. The kind is fixed at compile time, so each
// instantiation has its own parameter table: `Size.units` takes a keyword `units`, the other three
// take `fraction`. The number is stored as converted; its range is not examined at this point.
template <SizeKind K>
Ref make(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr bind::Params<1> kParams{kKindNames[static_cast<int>(K)],
                                           {K == SizeKind::Units ? "units" : "fraction"},
                                           1};
  auto a = kParams.fast(args, nargs, kwnames);
  return wrap_size(Size{K, bind::to_f64(a[0], kParams.params[0])});
}

Ref get_kind(PyObject* self) { return bind::py_str(kind_name(held(self).kind)); }
Ref get_value(PyObject* self) { return bind::py_float(held(self).value); }

// The kind name is also the name of the static constructor, so the text reads as the call that
// makes an equal object: a FundsFraction of 0.5 prints as Size.funds_frac(0.5).
Ref repr(PyObject* self) {
  const Size& s = held(self);
  return bind::py_str(fmt::format("Size.{}({})", kind_name(s.kind), text::plain_float(s.value)));
}

// The type cannot be called to make an object, so pickling names a module function instead. The
// result is pickle's pair of a callable and its argument tuple, and `rebuild` below must accept
// exactly these two values in this order.
Ref reduce(PyObject* self) {
  const Size& s = held(self);
  Ref rebuild = bind::import("kavora");
  rebuild = bind::getattr(rebuild.get(), "_rebuild_size");
  return bind::tuple_of({rebuild, bind::tuple_of({bind::py_str(kind_name(s.kind)), bind::py_float(s.value)})});
}

// METH_STATIC makes the interpreter pass no instance, which is why `make` ignores its first
// parameter.
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

template <SizeKind K>
constexpr PyMethodDef static_ctor(const char* name, const char* doc) {
  // PyMethodDef has one function pointer type for every calling convention. The flags in kStatic
  // tell the interpreter the real signature, so the cast and the flags have to agree.
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bind::fast_entry<make<K>>)),
                     kStatic, doc};
}

PyMethodDef methods[] = {
    static_ctor<SizeKind::Units>("units", "units(units)\n--\n\nAn absolute number of units."),
    static_ctor<SizeKind::FundsFraction>(
        "funds_frac",
        "funds_frac(fraction)\n--\n\nA fraction of available funds (cash), converted to units at the price."),
    static_ctor<SizeKind::ValueFraction>(
        "value_frac", "value_frac(fraction)\n--\n\nA fraction of total equity, converted to units at the price."),
    static_ctor<SizeKind::PositionFraction>(
        "position_frac", "position_frac(fraction)\n--\n\nA fraction of the symbol's current position (adjust-only)."),
    bind::noargs_method<reduce>("__reduce__",
                                "__reduce__($self)\n--\n\nPickle support: `kavora._rebuild_size` with the kind and "
                                "the value."),
    {nullptr, nullptr, 0, nullptr},
};

// The setter slots are null, which makes both attributes read-only from Python and keeps a Size
// constant once made.
PyGetSetDef getset[] = {
    {"kind", &bind::getter_entry<get_kind>, nullptr,
     "The kind: \"units\", \"funds_frac\", \"value_frac\" or \"position_frac\".", nullptr},
    {"value", &bind::getter_entry<get_value>, nullptr, "The number the constructor was handed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("How much to trade: a bare number is units, or use the relative constructors.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Size>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Calling `Size(...)` from Python is a TypeError; objects come from the static constructors or
// from `_rebuild_size`. Without the BASETYPE flag the class cannot be subclassed either.
PyType_Spec spec = {"kavora.Size", sizeof(bind::Box<Size>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

bind::OnceCell cell;

constexpr bind::Params<2> kRebuild{"_rebuild_size", {"kind", "value"}, 2};

Ref rebuild(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebuild.fast(args, nargs, kwnames);
  const std::string_view kind = bind::to_str(a[0], "kind");
  const double value = bind::to_f64(a[1], "value");
  // The index of the matching name is the enumerator's value: "value_frac" matches at i = 2 and
  // becomes SizeKind 2. The bound 4 is the length of kKindNames, so a new kind must change both.
  for (int i = 0; i < 4; ++i)
    if (kind == kKindNames[i]) return wrap_size(Size{static_cast<SizeKind>(i), value});
  bind::raise_value_error(fmt::format("_rebuild_size: unknown kind {}", text::debug_str(kind)));
}

}  // namespace size_detail

PyTypeObject* size_type() {
  return reinterpret_cast<PyTypeObject*>(
      size_detail::cell.get([] { return bind::make_heap_type(&size_detail::spec); }));
}

// Null means "not a Size" and sets no Python error, so a caller can go on to try another
// conversion. The pointer leads into the Python object and is good only while that object lives.
const Size* size_if(PyObject* obj) { return bind::is_instance(obj, size_type()) ? &size_detail::held(obj) : nullptr; }

// The strict counterpart of coerce_size: a bare number is refused here with a TypeError.
Size extract_size(PyObject* obj, const char* name) {
  if (bind::is_instance(obj, size_type())) return size_detail::held(obj);
  std::string got;
  if (!bind::type_name(obj, got)) got = "<unknown>";
  PyErr_SetString(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Size'", got).c_str());
  // Works on the TypeError just set, adding the argument's name, and does not return; that is why
  // no return statement follows.
  bind::reraise_for_argument(name);
}

Ref wrap_size(Size s) { return bind::make_box(size_type(), s); }

PyMethodDef rebuild_size_def =
    bind::fast_method<size_detail::rebuild>("_rebuild_size",
                                            "_rebuild_size(kind, value)\n--\n\nRebuild a `Size` from `kind` + `value` "
                                            "— the inverse of the\ngetters of the same "
                                            "names.");

}  // namespace kavora::py::strategy
