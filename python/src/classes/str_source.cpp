/*
 * Implements two Python classes that each box one native source: StrSource, holding either a
 * string chain or a plain constant, and AtomSource, holding a chain that yields atoms. A method
 * call parses its arguments if it takes them, finds the box behind `self`, then visits the stored
 * variant so that the concrete chain does the work. Methods that advance or clear state borrow the
 * box exclusively, while the value and bar-count getters share it. Comparing a StrSource runs
 * neither operand; it copies both chains into a new Signal. Python code cannot instantiate either
 * class, so objects enter through the wrap functions, which create the type object on first use.
 */
#include "classes/str_source.hpp"

#include <memory>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "carriers/copy_session.hpp"
#include "classes/atom.hpp"
#include "classes/samples.hpp"
#include "classes/signal.hpp"
#include "indicators/operators/compare.hpp"
#include "util/text.hpp"

namespace kavora::py::classes {

using bind::Ref;
using carriers::AnyAtomSource;
using carriers::AnyStrSource;
using market::SharedStr;

namespace str_source_detail {

// ---- StrSource ----

AnyStrSource& str_of(PyObject* self) { return str_source_data(self); }
// The flag sits in the same box as the source. Take it before touching the variant: shared to read
// or copy, exclusive to update or reset.
bind::BorrowFlag& str_flag(PyObject* self) { return str_source_borrow(self); }

// Two kinds of emptiness become `None`: a missing optional and an optional holding a null string
// pointer. Hence the double dereference below, first through the optional and then through the
// pointer.
Ref optional_str(const std::optional<SharedStr>& s) {
  if (!s || !*s) return bind::none();
  return bind::py_str(**s);
}

// Reads the latest string without feeding a sample. The variant's SharedStr alternative is the
// constant itself, so it is returned directly, while a chain is asked for its own value().
std::optional<SharedStr> current(const AnyStrSource& s) {
  return std::visit(
      [](const auto& alt) -> std::optional<SharedStr> {
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, SharedStr>) {
          return alt;
        } else {
          return alt.value();
        }
      },
      s.variant());
}

// Asks a chain for a bar count through `f`, and answers 0 for a constant, which needs no bars. The
// `if constexpr` matters: `f` is not instantiated for SharedStr, so callers can pass a lambda that
// uses methods only chains have.
template <class F>
Count count_of(const AnyStrSource& s, F&& f) {
  return std::visit(
      [&](const auto& alt) -> Count {
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, SharedStr>) {
          return 0;
        } else {
          return f(alt);
        }
      },
      s.variant());
}

// Serves the update methods of both classes, which take the same single required argument.
constexpr bind::Params<1> kUpdate{"update", {"sample"}, 1};

// Feeds one sample and returns the string that results. The exclusive borrow lasts until the
// return value has been built, so nothing else can borrow this box while the chain changes.
Ref str_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kUpdate.fast(args, nargs, kwnames);
  bind::ExclusiveBorrow borrow(str_flag(self));
  return std::visit(
      [&](auto& alt) -> Ref {
        using A = std::decay_t<decltype(alt)>;
        // A constant has no state to advance. The sample still goes through the atom conversion,
        // with the result dropped, so the argument is handled as an atom here too and not simply
        // ignored.
        if constexpr (std::is_same_v<A, SharedStr>) {
          (void)classes::extract_atom(a[0]);
          return optional_str(alt);
        } else {
          using I = typename A::Input;
          // The sample reaches the chain only inside the callback, in the input type the chain
          // declares, so the result has to be carried out through `out`. It starts empty, and an
          // empty result is returned as `None`.
          std::optional<SharedStr> out;
          with_sample<I>(a[0], [&](const I& in) { out = alt.update(in); });
          return optional_str(out);
        }
      },
      str_of(self).variant());
}

Ref str_value(PyObject* self) {
  bind::SharedBorrow borrow(str_flag(self));
  return optional_str(current(str_of(self)));
}

// Tests the same two conditions as optional_str, so this is True exactly when value() would return
// something other than `None`. A change to one must be made to the other.
Ref str_is_ready(PyObject* self) {
  bind::SharedBorrow borrow(str_flag(self));
  const auto v = current(str_of(self));
  return bind::py_bool(v && *v);
}

Ref str_warm_up_bars(PyObject* self) {
  bind::SharedBorrow borrow(str_flag(self));
  return bind::py_uint(count_of(str_of(self), [](const auto& c) { return c.warm_up_bars(); }));
}

Ref str_unstable_bars(PyObject* self) {
  bind::SharedBorrow borrow(str_flag(self));
  return bind::py_uint(count_of(str_of(self), [](const auto& c) { return c.unstable_bars(); }));
}

// Adds both counts within one visit, so they come from the same chain: 5 warm-up bars and 3
// unstable bars give 8. A constant gives 0.
Ref str_stable_bars(PyObject* self) {
  bind::SharedBorrow borrow(str_flag(self));
  return bind::py_uint(
      count_of(str_of(self), [](const auto& c) { return sat_add(c.warm_up_bars(), c.unstable_bars()); }));
}

// Clears the chain's state in place. The constant is skipped because a SharedStr has nothing to
// reset and its string must survive.
Ref str_reset(PyObject* self) {
  bind::ExclusiveBorrow borrow(str_flag(self));
  std::visit(
      [](auto& alt) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(alt)>, SharedStr>) alt.reset();
      },
      str_of(self).variant());
  return bind::none();
}

// Prints an empty value as a bare None, whereas real text passes through debug_str first.
Ref str_repr(PyObject* self) {
  bind::SharedBorrow borrow(str_flag(self));
  const auto v = current(str_of(self));
  if (!v || !*v) return bind::py_str("StrSource(value=None)");
  return bind::py_str("StrSource(value=" + text::debug_str(**v) + ")");
}

// The other operand of eq / ne: a StrSource (under a shared borrow) or a str.
class StrOperand {
 public:
  // Accepts either kind of operand and raises TypeError for anything else. For a StrSource the
  // borrow is taken here and kept until this object is destroyed, so the source stays readable
  // from the check through to copy(). It is a shared borrow, which lets `s.eq(s)` hold the same
  // box twice.
  explicit StrOperand(PyObject* obj) {
    if (is_str_source(obj)) {
      borrow_ = std::make_unique<bind::SharedBorrow>(str_source_borrow(obj));
      source_ = obj;
      return;
    }
    std::string_view text;
    if (!bind::str_view(obj, text)) bind::raise_type_error("expected a StrSource or a str for string comparison");
    text_ = market::make_str(text);
  }
  // Gives the comparison a carrier of its own, whichever operand came in: a copy of the boxed
  // source, or the text lifted to a constant.
  AnyStrSource copy() const { return source_ ? str_source_data(source_) : AnyStrSource::constant(text_); }

 private:
  // Holds no reference count. The pointer is valid because the caller's argument array keeps the
  // object alive during the call, so a StrOperand must not outlive that call.
  PyObject* source_ = nullptr;
  // Held by pointer because a borrow is needed only for a StrSource; it stays null for a plain
  // str.
  std::unique_ptr<bind::SharedBorrow> borrow_;
  SharedStr text_;
};

// One parameter table per method, so that each carries its own method name. They are
// namespace-scope constants because str_compare takes them as template reference arguments, which
// need static storage.
constexpr bind::Params<1> kEq{"eq", {"other"}, 1};
constexpr bind::Params<1> kNe{"ne", {"other"}, 1};

// Builds the Signal for both eq and ne; only `Op` and the parameter table differ. The Signal owns
// copies, so feeding it later does not advance the two operands.
template <class Op, const bind::Params<1>& P>
Ref str_compare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(str_flag(self));
  StrOperand other(a[0]);
  // The lambda limits the CopySession to the copying and pairing. Both copies must be made in the
  // same session, so that a cell shared by the two operands is still one cell in the copies.
  carriers::StrPair p = [&] {
    carriers::CopySession session;
    AnyStrSource theirs = other.copy();
    AnyStrSource mine = str_of(self);
    return carriers::str_pair(std::move(mine), std::move(theirs));
  }();
  return wrap_signal(std::visit(
      [](auto&& s) {
        using C = decltype(s.left);
        // `C` serves for both sides because str_pair returns them with a common chain type. Since
        // `s.left` names a member, decltype gives its declared type and not a reference, so
        // Combine stores the chains by value.
        return carriers::box(indicators::Combine<C, C, Op>(std::move(s.left), std::move(s.right)));
      },
      std::move(p)));
}

// In each docstring the part before `--` is the signature line that CPython exposes as
// `__text_signature__`. The all-null entry ends the table and must stay last.
PyMethodDef str_methods[] = {
    bind::fast_method<str_update>("update",
                                  "update($self, sample)\n--\n\n"
                                  "Feed the next sample; returns the current string, or `None` while\n"
                                  "warming up. Always accepts an `Atom` (or a `Candle`, lifted to an\n"
                                  "overlay-free atom — which makes an overlay-reading source yield\n"
                                  "`None`)."),
    bind::noargs_method<str_value>("value", "value($self)\n--\n\nThe most recent value, without advancing state."),
    bind::noargs_method<str_is_ready>("is_ready", "is_ready($self)\n--\n\n"),
    bind::noargs_method<str_warm_up_bars>("warm_up_bars", "warm_up_bars($self)\n--\n\n"),
    bind::noargs_method<str_unstable_bars>("unstable_bars", "unstable_bars($self)\n--\n\n"),
    bind::noargs_method<str_stable_bars>("stable_bars", "stable_bars($self)\n--\n\n"),
    bind::noargs_method<str_reset>("reset", "reset($self)\n--\n\n"),
    bind::fast_method<str_compare<indicators::StrEqOp, kEq>>(
        "eq",
        "eq($self, other)\n--\n\n"
        "`self == other` — build a boolean signal that fires when both string\n"
        "sources agree. `other` may be another `StrSource` or a Python `str`\n"
        "(lifted to a `ValueStr` constant)."),
    bind::fast_method<str_compare<indicators::StrNeOp, kNe>>(
        "ne", "ne($self, other)\n--\n\n`self != other` — the string counterpart to `eq`."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kStrDoc =
    "A string-valued source (`-> str`, shared and immutable). Produced by `get_str()` for a\n"
    "`Str`-typed overlay column and `value_str()` for a string literal;\n"
    "consumed by its own `eq()` / `ne()` to build a boolean signal.\n\n"
    "Distinct from `Indicator` because a real-valued signal chain has no notion\n"
    "of a string output — the only thing you can do with a `StrSource` is\n"
    "compare it (against another `StrSource` or a Python `str`). All string\n"
    "sources are atom-rooted: `get_str()` reads an overlay slot, and\n"
    "`value_str()`'s constant ignores its input.";

PyType_Slot str_slots[] = {
    {Py_tp_doc, const_cast<char*>(kStrDoc)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<AnyStrSource>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<str_repr>)},
    {Py_tp_methods, str_methods},
    {0, nullptr},
};

// Instances are exactly one Box in size. With instantiation disallowed and no base-type flag,
// Python can neither create an object whose box was never filled nor subclass the type.
PyType_Spec str_spec = {"kavora.StrSource", sizeof(bind::Box<AnyStrSource>), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, str_slots};

bind::OnceCell str_cell;

// ---- AtomSource ----

AnyAtomSource& atoms_of(PyObject* self) { return atom_source_data(self); }
bind::BorrowFlag& atoms_flag(PyObject* self) { return atom_source_borrow(self); }

// An empty optional becomes `None`; otherwise the atom is wrapped as a new Python object.
Ref optional_atom(const std::optional<market::Atom>& a) { return a ? wrap_atom(*a) : bind::none(); }

Ref atoms_value(PyObject* self) {
  bind::SharedBorrow borrow(atoms_flag(self));
  return optional_atom(std::visit([](const auto& c) { return c.value(); }, atoms_of(self).variant()));
}

// The chain's declared input decides which sample is expected: an Atom for an atom root, a
// Snapshot for a `pick()` root. Unlike str_update there is no constant alternative, so every
// variant member is updated the same way.
Ref atoms_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kUpdate.fast(args, nargs, kwnames);
  bind::ExclusiveBorrow borrow(atoms_flag(self));
  return std::visit(
      [&](auto& chain) {
        using I = typename std::decay_t<decltype(chain)>::Input;
        std::optional<market::Atom> out;
        with_sample<I>(a[0], [&](const I& in) { out = chain.update(in); });
        return optional_atom(out);
      },
      atoms_of(self).variant());
}

Ref atoms_warm_up_bars(PyObject* self) {
  bind::SharedBorrow borrow(atoms_flag(self));
  return bind::py_uint(std::visit([](const auto& c) { return c.warm_up_bars(); }, atoms_of(self).variant()));
}

Ref atoms_unstable_bars(PyObject* self) {
  bind::SharedBorrow borrow(atoms_flag(self));
  return bind::py_uint(std::visit([](const auto& c) { return c.unstable_bars(); }, atoms_of(self).variant()));
}

Ref atoms_stable_bars(PyObject* self) {
  bind::SharedBorrow borrow(atoms_flag(self));
  return bind::py_uint(
      std::visit([](const auto& c) { return sat_add(c.warm_up_bars(), c.unstable_bars()); }, atoms_of(self).variant()));
}

Ref atoms_reset(PyObject* self) {
  bind::ExclusiveBorrow borrow(atoms_flag(self));
  std::visit([](auto& c) { c.reset(); }, atoms_of(self).variant());
  return bind::none();
}

// Reports which kind of sample the source must be fed, not its current atom.
Ref atoms_repr(PyObject* self) {
  return bind::py_str(atoms_of(self).form() == AnyAtomSource::Form::Snapshot ? "AtomSource(root=snapshot)"
                                                                             : "AtomSource(root=atom)");
}

PyMethodDef atom_methods[] = {
    bind::noargs_method<atoms_value>("value", "value($self)\n--\n\nThe most recent atom, without advancing state."),
    bind::fast_method<atoms_update>("update",
                                    "update($self, sample)\n--\n\n"
                                    "Feed the next sample. Pass an `Atom` for an atom-rooted source (the\n"
                                    "trivial identity), a `Snapshot` for a `pick()`-rooted one."),
    bind::noargs_method<atoms_warm_up_bars>("warm_up_bars", "warm_up_bars($self)\n--\n\n"),
    bind::noargs_method<atoms_unstable_bars>("unstable_bars", "unstable_bars($self)\n--\n\n"),
    bind::noargs_method<atoms_stable_bars>("stable_bars", "stable_bars($self)\n--\n\n"),
    bind::noargs_method<atoms_reset>("reset", "reset($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kAtomDoc =
    "A source that emits one `Atom` per bar: the step between a raw `Snapshot`\n"
    "(all assets of a bar) and a scalar leaf such as `close()`.\n\n"
    "`pick()` returns one, rooted on `Snapshot`; every atom-input leaf\n"
    "constructor (the candle fields, the calendar fields, `get` and its typed\n"
    "variants) accepts it as its optional `source=` argument and then reads the\n"
    "picked asset instead of a lone atom:\n\n"
    "    btc_close = ta.close(source=ta.pick(\"BTC\"))\n"
    "    spread = ta.close(source=ta.pick(\"BTC\")) - ta.close(source=ta.pick(\"ETH\"))\n\n"
    "Both are fed one `Snapshot` per bar.";

PyType_Slot atom_slots[] = {
    {Py_tp_doc, const_cast<char*>(kAtomDoc)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<AnyAtomSource>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<atoms_repr>)},
    {Py_tp_methods, atom_methods},
    {0, nullptr},
};

PyType_Spec atom_spec = {"kavora.AtomSource", sizeof(bind::Box<AnyAtomSource>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, atom_slots};

bind::OnceCell atom_cell;

}  // namespace str_source_detail

// The heap type is made the first time it is asked for and then reused from the cell.
// is_str_source also goes through here, so a mere type check may be what creates it.
PyTypeObject* str_source_type() {
  return reinterpret_cast<PyTypeObject*>(
      str_source_detail::str_cell.get([] { return bind::make_heap_type(&str_source_detail::str_spec); }));
}

// Takes the source by value and moves it into a new box, so the Python object becomes its owner.
Ref wrap_str_source(AnyStrSource s) { return bind::make_box(str_source_type(), std::move(s)); }

PyTypeObject* atom_source_type() {
  return reinterpret_cast<PyTypeObject*>(
      str_source_detail::atom_cell.get([] { return bind::make_heap_type(&str_source_detail::atom_spec); }));
}

Ref wrap_atom_source(AnyAtomSource s) { return bind::make_box(atom_source_type(), std::move(s)); }

}  // namespace kavora::py::classes
