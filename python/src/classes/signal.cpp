/*
 * Wraps a boolean chain of the engine in a Python object and builds new chains from existing ones.
 * Each object is a box around an AnySignal variant; methods take the box's borrow flag first,
 * shared to read or copy and exclusive to step or reset, then reach the concrete chain through
 * std::visit. Logic methods and operators copy their operands, put the copies in SignalBox nodes
 * and hand the combined chain to wrap_signal, which boxes it as a new object. The Python type
 * itself is made on first use, by signal_type.
 */
#include "classes/signal.hpp"

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "carriers/copy_session.hpp"
#include "classes/indicator_parts.hpp"
#include "classes/samples.hpp"
#include "indicators/operators/logic.hpp"
#include "indicators/operators/logic_edge.hpp"
#include "indicators/node/signal_box.hpp"
#include "indicators/control/unstable_instances.hpp"

namespace kavora::py::classes {

using bind::Ref;
using carriers::AnySignal;

namespace signal_detail {

// Casts without a type check, so the caller must already know that the object is a Signal: self is
// one by the method call, other operands must pass is_signal first.
AnySignal& data_of(PyObject* self) { return signal_data(self); }
bind::BorrowFlag& flag_of(PyObject* self) { return signal_borrow(self); }
// A negative state marks an exclusive borrow. Zero or more still admits readers, so this test
// predicts whether a SharedBorrow would succeed.
bool can_share(PyObject* o) { return signal_borrow(o).state >= 0; }

// A chain has no value until it first produces one; here that becomes false, so Python sees a
// plain bool and cannot tell warming up from a real false.
bool truth(const std::optional<bool>& v) { return v.value_or(false); }

// The last number is how many arguments are required; the first string names the function and the
// braces name its parameters.
constexpr bind::Params<1> kUpdate{"update", {"sample"}, 1};

// The sample is converted to the input type of whichever chain the variant holds, so the same
// method takes different Python types for different signals. The exclusive borrow lasts through
// both conversion and step.
Ref update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* const sample = kUpdate.one(args, nargs, kwnames);
  bind::ExclusiveBorrow borrow(flag_of(self));
  return std::visit(
      [&](auto& chain) {
        using I = typename std::decay_t<decltype(chain)>::Input;
        bool out = false;
        // step returns false when it has no output for this sample. The result is then forced to
        // false, whatever step may have left in out, which matches how truth reads a missing
        // value.
        with_sample<I>(sample, [&](const I& in) {
          if (!chain.step(in, out)) out = false;
        });
        return bind::py_bool(out);
      },
      data_of(self).variant());
}

// Reads the value stored by the last step, so repeated calls give the same answer until the signal
// is updated or reset.
Ref is_true(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return bind::py_bool(std::visit([](const auto& c) { return truth(c.value()); }, data_of(self).variant()));
}

Ref warm_up_bars(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return bind::py_uint(std::visit([](const auto& c) { return c.warm_up_bars(); }, data_of(self).variant()));
}

Ref unstable_bars(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return bind::py_uint(std::visit([](const auto& c) { return c.unstable_bars(); }, data_of(self).variant()));
}

// Derived from the two counts above under a single borrow: a warm-up of 14 and 100 unstable bars
// give 114.
Ref stable_bars(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return bind::py_uint(
      std::visit([](const auto& c) { return sat_add(c.warm_up_bars(), c.unstable_bars()); }, data_of(self).variant()));
}

// Changes the chain in place, hence the exclusive borrow. Chains already built from this signal
// hold their own copies.
Ref reset(PyObject* self) {
  bind::ExclusiveBorrow borrow(flag_of(self));
  std::visit([](auto& c) { c.reset(); }, data_of(self).variant());
  return bind::none();
}

// Shows value=false for a missing value too, in line with is_true.
Ref repr(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  const bool on = std::visit([](const auto& c) { return truth(c.value()); }, data_of(self).variant());
  return bind::py_str(on ? "Signal(value=true)" : "Signal(value=false)");
}

// ---- logic ----

template <class Op>
Ref logic(PyObject* self, PyObject* other) {
  // Both borrows are shared, so the two operands may be the same object, as in s & s.
  bind::SharedBorrow mine(flag_of(self));
  bind::SharedBorrow theirs(flag_of(other));
  // Both operands are copied within one CopySession, and the lambda ends that session before the
  // copies are combined. The copies are then moved along, so the operands keep their own chains.
  carriers::SignalPair p = [&] {
    carriers::CopySession session;
    AnySignal l = data_of(self);
    AnySignal r = data_of(other);
    return carriers::signal_pair(std::move(l), std::move(r));
  }();
  // The input type is taken from the left chain and used for both boxes, so signal_pair has to
  // deliver two chains that read the same kind of sample.
  return wrap_signal(carriers::box_signal_pair(std::move(p), [](auto l, auto r) {
    using I = typename decltype(l)::Input;
    using Box = indicators::SignalBox<I>;
    return indicators::Combine<Box, Box, Op>(Box(std::move(l)), Box(std::move(r)));
  }));
}

constexpr bind::Params<1> kAnd{"and_", {"other"}, 1};
constexpr bind::Params<1> kOr{"or_", {"other"}, 1};
constexpr bind::Params<1> kXor{"xor_", {"other"}, 1};

// P is a reference template argument, which needs an object with static storage; that is why the
// parameter lists above are namespace constants. The type check must precede logic, which casts
// its operand unchecked.
template <class Op, const bind::Params<1>& P>
Ref logic_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  if (!is_signal(a[0])) bind::raise_wrong_type(a[0], "Signal", "other");
  return logic<Op>(self, a[0]);
}

// A node over a SignalBox of a copy of self's chain.
template <class Build>
Ref over_box(PyObject* self, Build&& build) {
  bind::SharedBorrow borrow(flag_of(self));
  AnySignal copy = carriers::session_copy(data_of(self));
  return wrap_signal(carriers::box_signal(std::move(copy), [&](auto chain) {
    using I = typename decltype(chain)::Input;
    return build(indicators::SignalBox<I>(std::move(chain)));
  }));
}

Ref not_method(PyObject* self) {
  return over_box(self, [](auto b) { return indicators::Not<decltype(b)>(std::move(b)); });
}

Ref changed(PyObject* self) {
  return over_box(self, [](auto b) { return indicators::Change<decltype(b)>(std::move(b)); });
}

// Only the new outer node is an Unstable; the signal it was called on keeps reporting its own
// count.
Ref unstable(PyObject* self) {
  return over_box(self, [](auto b) { return indicators::Unstable<decltype(b)>(std::move(b)); });
}

// Python may call a number slot with the foreign operand on either side, so both are checked.
// NotImplemented lets the other operand's type try, and Python raises TypeError if that fails too.
// An exclusively borrowed operand takes this same path, whereas the named methods reach the borrow
// itself.
template <class Op>
PyObject* logic_slot(PyObject* l, PyObject* r) {
  return bind::guard([&]() -> Ref {
    if (is_signal(l) && is_signal(r) && can_share(l) && can_share(r)) return logic<Op>(l, r);
    return bind::not_implemented();
  });
}

PyObject* invert_slot(PyObject* self) {
  return bind::guard([&] { return not_method(self); });
}

// The feed entry must stay at index 1, because make_type fills in its docstring by position. The
// table is static and writable for that reason, and because the type's method descriptors keep
// pointing into it.
PyMethodDef methods[] = {
    bind::fast_method<update>("update",
                              "update($self, sample)\n--\n\n"
                              "Feed the next sample; returns the current boolean state. Pass a `Candle`\n"
                              "for a candle-rooted signal, a `float` for an identity-rooted one."),
    bind::fast_method<signal_feed>("feed", nullptr),
    bind::noargs_method<is_true>("is_true", "is_true($self)\n--\n\nThe most recent boolean state, without advancing."),
    bind::noargs_method<warm_up_bars>("warm_up_bars",
                                      "warm_up_bars($self)\n--\n\n"
                                      "The number of samples needed before the signal can produce a real state\n"
                                      "(it reads `False` while warming up)."),
    bind::noargs_method<unstable_bars>("unstable_bars",
                                       "unstable_bars($self)\n--\n\n"
                                       "Extra samples after warm-up before any recursive sources inside the\n"
                                       "signal have effectively converged; `0` for windowed ones."),
    bind::noargs_method<stable_bars>("stable_bars",
                                     "stable_bars($self)\n--\n\n"
                                     "`warm_up_bars() + unstable_bars()`: how much history to feed before\n"
                                     "trusting the signal."),
    bind::noargs_method<reset>("reset", "reset($self)\n--\n\nReset all internal state."),
    bind::fast_method<logic_method<indicators::AndOp, kAnd>>("and_", "and_($self, other)\n--\n\nLogical AND."),
    bind::fast_method<logic_method<indicators::OrOp, kOr>>("or_", "or_($self, other)\n--\n\nLogical OR."),
    bind::fast_method<logic_method<indicators::XorOp, kXor>>("xor_", "xor_($self, other)\n--\n\nLogical XOR."),
    bind::noargs_method<not_method>("not_", "not_($self)\n--\n\nLogical NOT."),
    bind::noargs_method<changed>(
        "changed", "changed($self)\n--\n\nFires on the single step where this signal toggles (either direction)."),
    bind::noargs_method<unstable>("unstable",
                                  "unstable($self)\n--\n\n"
                                  "Passthrough that forces this signal's reported `unstable_bars()` to\n"
                                  "`0`. Output and `warm_up_bars()` are unchanged; a downstream reader of\n"
                                  "`stable_bars()` (a strategy readiness gate) no longer waits for this\n"
                                  "subtree's IIR settling tail. Mirrors the free `unstable(x)` function; use\n"
                                  "to explicitly opt out of the safe default that waits for the tail."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kDoc =
    "A boolean signal. Combine signals with `&` / `|` / `^` / `~` (or the named\n"
    "`and_` / `or_` / `xor_` / `not_` / `changed` methods).";

// The slots and spec may be locals, as they are only read while the type is being built. The type
// disallows instantiation, so calling Signal() from Python raises TypeError and objects come from
// wrap_signal instead.
PyObject* make_type() {
  methods[1].ml_doc = kSignalFeedDoc;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_dealloc, bind::slot(&bind::box_dealloc<AnySignal>)},
      {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
      {Py_nb_and, bind::slot(&logic_slot<indicators::AndOp>)},
      {Py_nb_or, bind::slot(&logic_slot<indicators::OrOp>)},
      {Py_nb_xor, bind::slot(&logic_slot<indicators::XorOp>)},
      {Py_nb_invert, bind::slot(&invert_slot)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"kavora.Signal", sizeof(bind::Box<AnySignal>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return bind::make_heap_type(&spec);
}

bind::OnceCell cell;

}  // namespace signal_detail

// The first call builds the type and later calls return the same object, which is what makes the
// is_signal checks consistent.
PyTypeObject* signal_type() {
  return reinterpret_cast<PyTypeObject*>(signal_detail::cell.get([] { return signal_detail::make_type(); }));
}

Ref wrap_signal(AnySignal signal) { return bind::make_box(signal_type(), std::move(signal)); }

}  // namespace kavora::py::classes
