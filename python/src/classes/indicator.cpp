/*
 * Implements the Python Indicator object, a box around one chain that is either a plain constant
 * or a node fed sample by sample. Queries and update visit the chain's variant directly under a
 * borrow of the object. Operators copy the receiver and the other operand, join the copies into a
 * pair, build one node over them and wrap it as a new Indicator or Signal, so the operands keep
 * their own state. The named methods and the number slots share the same builders, and the type is
 * created once from a method table that lives as long as the process.
 */
#include "classes/indicator.hpp"

#include <bit>
#include <type_traits>
#include <typeinfo>
#include <cstdint>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "carriers/copy_session.hpp"
#include "classes/indicator_parts.hpp"
#include "classes/samples.hpp"
#include "classes/signal.hpp"
#include "indicators/operators/arithmetic.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/operators/crossing.hpp"
#include "indicators/operators/unary.hpp"
#include "indicators/control/unstable.hpp"
#include "indicators/control/unstable_instances.hpp"
#include "util/text.hpp"

namespace kavora::py::classes {

using bind::Ref;
using carriers::AnySignal;
using carriers::AnySource;
using indicators::Tolerance;

Py_hash_t identity_hash(PyObject* self) noexcept {
  // The address rotated by 4 bits (objects are 16-byte aligned), as the
  // interpreter hashes objects by identity.
  auto y = reinterpret_cast<std::uintptr_t>(self);
  // The low four bits, zero for an aligned object, move to the top instead of being lost: address
  // 0x7f10 becomes 0x7f1. Without the rotation, neighbouring objects would collide in the low bits
  // that dict and set use first.
  y = (y >> 4) | (y << (8 * sizeof(std::uintptr_t) - 4));
  auto h = static_cast<Py_hash_t>(y);
  return h == -1 ? -2 : h;
}

// An Indicator is tested for first, and its shared borrow lives as long as the operand, so the
// chain cannot be advanced between reading its origin and copying it. Anything else goes through
// the float conversion, which also accepts objects with __float__ or __index__ and may therefore
// run Python code.
Operand Operand::of(PyObject* obj) {
  Operand o;
  if (is_indicator(obj)) {
    o.borrow_ = std::make_unique<bind::SharedBorrow>(indicator_borrow(obj));
    o.indicator_ = obj;
    return o;
  }
  const double x = PyFloat_AsDouble(obj);
  // -1.0 is both a valid number and the conversion's error result, so only the pending exception
  // tells them apart. That exception is discarded first because a TypeError with one fixed message
  // replaces it, whatever went wrong.
  if (x == -1.0 && PyErr_Occurred()) {
    bind::discard_error();
    bind::raise_type_error("expected a kavora Indicator or a number");
  }
  o.constant_ = x;
  return o;
}

// Exactly one of constant_ and indicator_ is set by Operand::of, so an empty constant_ means
// indicator_ is valid.
AnySource Operand::copy() const {
  if (constant_) return AnySource::constant(*constant_);
  return indicator_data(indicator_).source;
}

std::uint64_t Operand::origin() const {
  return constant_ ? carriers::constant_origin(*constant_) : indicator_data(indicator_).source.origin();
}

namespace indicator_detail {

IndicatorData& data_of(PyObject* self) { return indicator_data(self); }
bind::BorrowFlag& flag_of(PyObject* self) { return indicator_borrow(self); }
// A negative state marks an exclusive borrow, such as an update in progress. The number slots ask
// this before borrowing, so that they can turn to the other operand instead.
bool can_share(PyObject* o) { return indicator_borrow(o).state >= 0; }

// The overload is picked by what the builder produced: a source becomes an Indicator and a signal
// a Signal. The Indicator gets the default hint, so later methods on it do not inherit the
// bare-leaf hint of the receiver.
Ref wrap_result(AnySource s) { return wrap_indicator(std::move(s)); }
Ref wrap_result(AnySignal s) { return wrap_signal(std::move(s)); }

Ref optional_float(const std::optional<double>& v) { return v ? bind::py_float(*v) : bind::none(); }

// ---- queries and update ----

constexpr bind::Params<1> kUpdate{"update", {"sample"}, 1};

// The float of one reading: the last one returned when it holds the same
// bits, else a new float that becomes the last one.
Ref reading(IndicatorData& d, double v) {
  PyObject* last = d.last_result.get();
  // Bits are compared instead of values because == would treat 0.0 and -0.0 as one reading and
  // would never match a NaN with itself.
  if (last != nullptr && std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(last)) == std::bit_cast<std::uint64_t>(v))
    return Ref::borrow(last);
  PyObject* f = PyFloat_FromDouble(v);
  if (f == nullptr) bind::throw_error_set();
  Py_INCREF(f);  // one reference kept, one returned
  // The old float is detached first and dropped last, so last_result already holds the new one
  // when the old reference goes away.
  PyObject* old = d.last_result.release();
  d.last_result = Ref::steal(f);
  Py_XDECREF(old);
  return Ref::steal(f);
}

// The exclusive borrow covers both the conversion of the sample and the step, so Python code run
// by the conversion cannot use or change this chain halfway through. The argument count and names
// are checked before the borrow is taken.
Ref update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* const sample = kUpdate.one(args, nargs, kwnames);
  bind::ExclusiveBorrow borrow(flag_of(self));
  IndicatorData& d = data_of(self);
  return std::visit(
      [&](auto& alt) -> Ref {
        using A = std::decay_t<decltype(alt)>;
        // A constant has nothing to advance, but the sample is still extracted and its result
        // dropped, so an argument that extraction refuses raises here too.
        if constexpr (std::is_same_v<A, double>) {
          (void)classes::extract_atom(sample);
          return reading(d, alt);
        } else {
          using I = typename A::Input;
          double v = 0.0;
          bool present = false;
          // The sample is converted to the Input type of this chain's alternative, which is how a
          // candle-rooted and a float-rooted chain each get their own kind of sample. When step
          // reports no value, v is not read, None is returned and last_result stays as it was.
          with_sample<I>(sample, [&](const I& in) { present = alt.step(in, v); });
          return present ? reading(d, v) : bind::none();
        }
      },
      d.source.variant());
}

// A constant has a value from the start, without any update; a chain answers with its own
// optional. Nothing is advanced, so callers need only a shared borrow.
std::optional<double> current(const AnySource& s) {
  return std::visit(
      [](const auto& alt) -> std::optional<double> {
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, double>) {
          return alt;
        } else {
          return alt.value();
        }
      },
      s.variant());
}

// A constant needs no samples, hence 0. The plain double must be split off at compile time,
// because it has no warm_up_bars member to call.
Count warm_up_of(const AnySource& s) {
  return std::visit(
      [](const auto& alt) -> Count {
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, double>) {
          return 0;
        } else {
          return alt.warm_up_bars();
        }
      },
      s.variant());
}

Count unstable_of(const AnySource& s) {
  return std::visit(
      [](const auto& alt) -> Count {
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, double>) {
          return 0;
        } else {
          return alt.unstable_bars();
        }
      },
      s.variant());
}

Ref value(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return optional_float(current(data_of(self).source));
}

// Readiness is taken from the current value and not from a count of samples, so this is true
// exactly when value() would return a float.
Ref is_ready(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return bind::py_bool(current(data_of(self).source).has_value());
}

Ref warm_up_bars(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return bind::py_uint(warm_up_of(data_of(self).source));
}

Ref unstable_bars(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return bind::py_uint(unstable_of(data_of(self).source));
}

// Both counts are read under one borrow and from the same source, so they describe the same chain.
// A constant gives 0 + 0 = 0.
Ref stable_bars(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  const AnySource& s = data_of(self).source;
  return bind::py_uint(sat_add(warm_up_of(s), unstable_of(s)));
}

// Only the chain is reset. last_result may stay, because reading compares its bits before handing
// it out again, so an old float can never stand in for a different value.
Ref reset(PyObject* self) {
  bind::ExclusiveBorrow borrow(flag_of(self));
  std::visit(
      [](auto& alt) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(alt)>, double>) alt.reset();
      },
      data_of(self).source.variant());
  return bind::none();
}

Ref repr(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  const std::optional<double> v = current(data_of(self).source);
  return bind::py_str(v ? "Indicator(value=" + text::plain_float(*v) + ")" : std::string("Indicator(value=None)"));
}

// Hashing by address matches the identity equality that compare_slot leaves to Python. A hash
// taken from the current value would change with update and lose the object inside a dict or set.
Py_hash_t hash(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return identity_hash(self);
}

// ---- two-operand methods ----

// The copies of `self` and `other`, made in one session, joined left and
// right in one domain (self on the left unless reflected).
carriers::Pair join(PyObject* self, const Operand& other, bool self_left) {
  // The session must be open before either copy is made and stay open until both are paired. The
  // receiver's borrow is held by the caller and the other operand's by the Operand itself.
  carriers::CopySession session;
  AnySource mine = data_of(self).source;
  AnySource theirs = other.copy();
  // For 10 - x the receiver is x and self_left is false, so the pair is (10, x). Keeping the
  // receiver on the left would compute x - 10.
  return self_left ? carriers::pair(std::move(mine), std::move(theirs))
                   : carriers::pair(std::move(theirs), std::move(mine));
}

template <class Op>
auto arithmetic() {
  // The lambda is generic because the concrete chain types are known only once box_pair opens the
  // pair; Combine is then instantiated for exactly those two types.
  return [](auto l, auto r) { return indicators::Combine<decltype(l), decltype(r), Op>(std::move(l), std::move(r)); };
}

template <class Op>
auto comparison(Tolerance tol) {
  // Unlike arithmetic, the operator object carries state. The tolerance is captured by value, so
  // the builder does not depend on the caller's local variable.
  return [tol](auto l, auto r) {
    return indicators::Combine<decltype(l), decltype(r), Op>(std::move(l), std::move(r), Op{tol});
  };
}

// The operator of a result: its builder's type, one per operator.
template <class Build>
std::uint64_t operator_key() noexcept {
  // Each operator instantiates its own lambda type, while x + y and x.add(y) share
  // arithmetic<AddOp> and thus one key. The hash_code of a type may differ between runs of a
  // program, so keys, and the origins derived from them, must not be stored or compared across
  // processes.
  return static_cast<std::uint64_t>(typeid(std::decay_t<Build>).hash_code());
}

// `salt` carries the operator's parameters (a comparison's epsilon).
template <class Build>
Ref binary(PyObject* self, const Operand& other, bool self_left, Build&& build, std::uint64_t salt = 0) {
  // Both origins are read from the operands themselves, not from the joined result, which gets an
  // origin of its own derived from them below.
  const std::uint64_t mine = data_of(self).source.origin();
  const std::uint64_t theirs = other.origin();
  auto result = carriers::box_pair(join(self, other, self_left), std::forward<Build>(build));
  // The origins are swapped in step with the chains in join, so x - 10 and 10 - x pass their
  // origins in opposite order to derived_origin.
  const std::uint64_t left = self_left ? mine : theirs, right = self_left ? theirs : mine;
  result.set_origin(carriers::derived_origin(operator_key<Build>(), salt, left, right));
  // Only a comparison or crossing yields a Signal, and only a Signal records which two origins it
  // was built from. The test is made at compile time because set_operands is called on that type
  // alone.
  if constexpr (std::is_same_v<decltype(result), AnySignal>) result.set_operands(left, right);
  return wrap_result(std::move(result));
}

// The salt of a comparison's epsilon (none given, or its bits).
std::uint64_t epsilon_salt(const std::optional<double>& epsilon) noexcept {
  // With no epsilon the salt is a fixed marker; otherwise it is the exact bits, so 0.5 gives
  // 0x3fe0000000000000. The tolerance is not part of the builder's type, so without this salt
  // a.gt(b, 0.1) and a.gt(b, 0.2) would pass identical inputs to derived_origin.
  return epsilon ? std::bit_cast<std::uint64_t>(*epsilon) : 0x6e6f6e65ULL;
}

constexpr bind::Params<1> kAdd{"add", {"other"}, 1};
constexpr bind::Params<1> kSub{"sub", {"other"}, 1};
constexpr bind::Params<1> kMul{"mul", {"other"}, 1};
constexpr bind::Params<1> kDiv{"div", {"other"}, 1};
constexpr bind::Params<1> kPow{"pow", {"other"}, 1};
constexpr bind::Params<1> kMax{"max", {"other"}, 1};
constexpr bind::Params<1> kMin{"min", {"other"}, 1};
constexpr bind::Params<1> kCrossesAbove{"crosses_above", {"other"}, 1};
constexpr bind::Params<1> kCrossesBelow{"crosses_below", {"other"}, 1};

// P is a template parameter because a method table entry holds only a function pointer, so each
// method needs its own instantiation to know its name and parameters. The receiver is borrowed
// before Operand::of, whose float conversion may run Python code; that code then cannot advance
// the receiver.
template <class Op, const bind::Params<1>& P>
Ref arithmetic_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(flag_of(self));
  Operand other = Operand::of(a[0]);
  return binary(self, other, true, arithmetic<Op>());
}

constexpr bind::Params<2> kGt{"gt", {"other", "epsilon"}, 1};
constexpr bind::Params<2> kLt{"lt", {"other", "epsilon"}, 1};
constexpr bind::Params<2> kGe{"ge", {"other", "epsilon"}, 1};
constexpr bind::Params<2> kLe{"le", {"other", "epsilon"}, 1};
constexpr bind::Params<2> kEq{"eq", {"other", "epsilon"}, 1};
constexpr bind::Params<2> kNe{"ne", {"other", "epsilon"}, 1};

template <class Op, const bind::Params<2>& P>
Ref comparison_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(flag_of(self));
  std::optional<double> epsilon;
  // Epsilon is converted before the other operand, so when both are bad the error about epsilon is
  // the one raised. If it is not given, the optional stays empty for both the tolerance and the
  // salt.
  if (a.given(1)) epsilon = bind::to_f64(a[1], "epsilon");
  Operand other = Operand::of(a[0]);
  return binary(self, other, true, comparison<Op>(Tolerance::of(epsilon)), epsilon_salt(epsilon));
}

template <bool Above, const bind::Params<1>& P>
Ref crossing_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(flag_of(self));
  Operand other = Operand::of(a[0]);
  // This lambda belongs to the crossing_method instantiation, so its type differs between above
  // and below. That keeps their operator keys apart even though both use the default salt of 0.
  return binary(self, other, true, [](auto l, auto r) {
    if constexpr (Above) {
      return indicators::CrossesAbove<decltype(l), decltype(r)>(std::move(l), std::move(r));
    } else {
      return indicators::CrossesBelow<decltype(l), decltype(r)>(std::move(l), std::move(r));
    }
  });
}

constexpr bind::Params<1> kAbove{"above", {"level"}, 1};
constexpr bind::Params<1> kBelow{"below", {"level"}, 1};

// self against a Value leaf of `level` fed the same input; no unification.
template <class Op, const bind::Params<1>& P>
Ref level_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(flag_of(self));
  const double level = bind::to_f64(a[0], "level");
  // There is only one chain to copy, so no session shared with a second operand is needed, and the
  // level is validated before the copy is made.
  AnySource mine = carriers::session_copy(data_of(self).source);
  // The level leaf takes its Input type from the chain, so both sides of the comparison accept the
  // same sample, candle or float. The tolerance is the default one, since these methods have no
  // epsilon parameter.
  return wrap_result(carriers::visit_rooted(std::move(mine), [&](auto chain) {
    using C = decltype(chain);
    using I = typename C::Input;
    return carriers::box(indicators::Combine<C, indicators::Value<I>, Op>(std::move(chain), indicators::Value<I>(level),
                                                                          Op{Tolerance::defaults()}));
  }));
}

constexpr bind::Params<2> kClamp{"clamp", {"lower", "upper"}, 2};

Ref clamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kClamp.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(flag_of(self));
  Operand lower = Operand::of(a[0]);
  // The lower bound is applied first and the upper bound last, so the upper one wins. With bounds
  // 10 and 20, a value of 25 stays 25 after the max and becomes 20 after the min. With the bounds
  // inverted to 20 and 10, a value of 15 becomes 20 and then 10.
  AnySource bounded_below = carriers::box_pair(join(self, lower, true), arithmetic<indicators::MaxOp>());
  Operand upper = Operand::of(a[1]);
  // The lambda limits the session to the copy and the pairing, as join does. Only the upper bound
  // is copied here; bounded_below is already a chain of our own and is moved.
  carriers::Pair p = [&] {
    carriers::CopySession session;
    return carriers::pair(std::move(bounded_below), upper.copy());
  }();
  return wrap_result(carriers::box_pair(std::move(p), arithmetic<indicators::MinOp>()));
}

// ---- one-source methods over the bare-leaf hint ----

Ref abs_method(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  const IndicatorData& d = data_of(self);
  return wrap_result(carriers::dispatch(d.hint, d.source, [](auto s) {
    return indicators::Unary<decltype(s), indicators::AbsOp>(std::move(s));
  }));
}

Ref unstable_method(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  const IndicatorData& d = data_of(self);
  return wrap_result(
      carriers::dispatch(d.hint, d.source, [](auto s) { return indicators::Unstable<decltype(s)>(std::move(s)); }));
}

// ---- protocol slots ----

// The shared procedure of the two-operand number slots.
template <class Op>
Ref arithmetic_slot(PyObject* l, PyObject* r) {
  // The interpreter calls a number slot when either operand is an Indicator, so the left one
  // cannot be assumed to be ours. Once a usable Indicator is found, an unsuitable partner raises
  // TypeError from Operand::of instead of giving Python another type to try.
  if (is_indicator(l) && can_share(l)) {
    bind::SharedBorrow borrow(flag_of(l));
    Operand other = Operand::of(r);
    return binary(l, other, true, arithmetic<Op>());
  }
  if (is_indicator(r) && can_share(r)) {
    bind::SharedBorrow borrow(flag_of(r));
    Operand other = Operand::of(l);
    // The receiver is the right operand here, as in 2 / x, and passing false keeps 2 as the left
    // side of the division.
    return binary(r, other, false, arithmetic<Op>());
  }
  return bind::not_implemented();
}

// The interpreter calls these slots directly through C function pointers, where a C++ exception
// must not escape, so each body runs inside bind::guard.
PyObject* add_slot(PyObject* l, PyObject* r) {
  return bind::guard([&] { return arithmetic_slot<indicators::AddOp>(l, r); });
}
PyObject* sub_slot(PyObject* l, PyObject* r) {
  return bind::guard([&] { return arithmetic_slot<indicators::SubOp>(l, r); });
}
PyObject* mul_slot(PyObject* l, PyObject* r) {
  return bind::guard([&] { return arithmetic_slot<indicators::MulOp>(l, r); });
}
PyObject* div_slot(PyObject* l, PyObject* r) {
  return bind::guard([&] { return arithmetic_slot<indicators::DivOp>(l, r); });
}
PyObject* pow_slot(PyObject* l, PyObject* r, PyObject* m) {
  return bind::guard([&]() -> Ref {
    // Python passes None as the third argument for x ** y and for two-argument pow. With a real
    // modulus, pow(x, 2, 5) raises ValueError, while a call whose base and exponent are not usable
    // Indicators is left to the other types.
    if (m != Py_None) {
      if ((is_indicator(l) && can_share(l)) || (is_indicator(r) && can_share(r)))
        bind::raise_value_error("three-argument pow() is not supported on an Indicator");
      return bind::not_implemented();
    }
    return arithmetic_slot<indicators::PowOp>(l, r);
  });
}
PyObject* abs_slot(PyObject* self) {
  return bind::guard([&] { return abs_method(self); });
}

Ref compare_slot(PyObject* self, PyObject* other, int op) {
  // When neither side answers, Python falls back to identity. This returns before any borrow is
  // taken, so == also works while the object is exclusively borrowed.
  if (op == Py_EQ) return bind::not_implemented();
  if (op == Py_NE) {
    // != is answered as the negation of a full == comparison, so the other operand's own __eq__ is
    // consulted and the two operators cannot disagree. The result may be any object, hence the
    // truth test, which can itself fail with a negative value.
    Ref eq = bind::check(PyObject_RichCompare(self, other, Py_EQ));
    const int truth = PyObject_IsTrue(eq.get());
    if (truth < 0) bind::throw_error_set();
    return bind::py_bool(truth == 0);
  }
  bind::SharedBorrow borrow(flag_of(self));
  // For 5 < x Python calls this with x as self and the mirrored operator, so self is always the
  // left side. A partner that is neither an Indicator nor a number raises here instead of
  // returning NotImplemented.
  Operand o = Operand::of(other);
  const Tolerance tol = Tolerance::defaults();
  // The operators' default tolerance, as `gt` and its twins give without an epsilon.
  const std::uint64_t salt = epsilon_salt(std::nullopt);
  switch (op) {
    case Py_LT: return binary(self, o, true, comparison<indicators::LtOp>(tol), salt);
    case Py_LE: return binary(self, o, true, comparison<indicators::LeOp>(tol), salt);
    case Py_GT: return binary(self, o, true, comparison<indicators::GtOp>(tol), salt);
    // EQ and NE have returned above, so the one operator left for the default case is >=.
    default: return binary(self, o, true, comparison<indicators::GeOp>(tol), salt);
  }
}

// ---- the type ----

constexpr const char* kDoc =
    "A scalar (`-> float`) indicator. Compose it with the fluent operator methods;\n"
    "build named indicators with the module-level constructors.\n\n"
    "An indicator is rooted either at a candle accessor (`close()`, `atr()`, …),\n"
    "in which case it consumes `Candle`s, or at `identity()`, in which case it\n"
    "consumes a raw value stream of `float`s.\n\n"
    "`+ - * /` build a new `Indicator`; `> < >= <=` build a `Signal`. Both accept\n"
    "a number on either side.\n\n"
    "**`==` is the one exception, and it is not elementwise.** `a == b` is\n"
    "Python's ordinary identity comparison, so two separately-built chains over\n"
    "the same source compare `False`. Overloading it would return a `Signal` —\n"
    "truthy, unhashable — and silently break `in`, `dict` and `set` for every\n"
    "indicator. Use `a.eq(b)` (and `a.ne(b)`) for the elementwise form; they take\n"
    "an `epsilon=` too, which is the reason the named `gt`/`lt`/`ge`/`le` twins\n"
    "exist alongside the operators.";

// The type keeps pointers into this array instead of copying it, so the array must live as long as
// the type and must not be resized once make_type has taken data(). A function-local static gives
// both: it is filled once, on the first call.
std::vector<PyMethodDef>& method_table() {
  static std::vector<PyMethodDef> table = [] {
    using namespace indicators;
    std::vector<PyMethodDef> t = {
        bind::fast_method<update>("update",
                                  "update($self, sample)\n--\n\n"
                                  "Feed the next sample; returns the current value, or `None` while warming\n"
                                  "up. Pass a `Candle` for a candle-rooted indicator, a `float` for an\n"
                                  "identity-rooted one."),
        bind::noargs_method<value>("value", "value($self)\n--\n\nThe most recent value, without advancing state."),
        bind::noargs_method<is_ready>(
            "is_ready", "is_ready($self)\n--\n\nWhether enough samples have been seen to produce a value."),
        bind::noargs_method<warm_up_bars>(
            "warm_up_bars",
            "warm_up_bars($self)\n--\n\nThe number of samples needed before the first value can appear."),
        bind::noargs_method<unstable_bars>("unstable_bars",
                                           "unstable_bars($self)\n--\n\n"
                                           "Extra samples after warm-up before a recursive indicator (EMA, RSI, …)\n"
                                           "has effectively converged; `0` for windowed indicators."),
        bind::noargs_method<stable_bars>("stable_bars",
                                         "stable_bars($self)\n--\n\n"
                                         "`warm_up_bars() + unstable_bars()`: how much history to feed before\n"
                                         "trusting the output."),
        bind::noargs_method<reset>("reset", "reset($self)\n--\n\nReset all internal state to freshly-constructed."),
        bind::fast_method<indicator_feed>("feed", kIndicatorFeedDoc),
        bind::fast_method<arithmetic_method<AddOp, kAdd>>(
            "add", "add($self, other)\n--\n\nPointwise `self + other` (`other` may be an Indicator or a number)."),
        bind::fast_method<arithmetic_method<SubOp, kSub>>("sub", "sub($self, other)\n--\n\nPointwise `self - other`."),
        bind::fast_method<arithmetic_method<MulOp, kMul>>("mul", "mul($self, other)\n--\n\nPointwise `self * other`."),
        bind::fast_method<arithmetic_method<DivOp, kDiv>>(
            "div", "div($self, other)\n--\n\nPointwise `self / other` (`None` on divide-by-zero)."),
        bind::fast_method<arithmetic_method<PowOp, kPow>>(
            "pow",
            "pow($self, other)\n--\n\n"
            "Pointwise `self ** other` (`None` where the result is not a finite real —\n"
            "a negative base at a fractional exponent, `0` to a negative power, or an\n"
            "overflow)."),
        bind::fast_method<arithmetic_method<MaxOp, kMax>>(
            "max",
            "max($self, other)\n--\n\n"
            "The larger of `self` and `other`, **bar by bar**.\n\n"
            "Not `rolling_max`, which maximises this one source over a window; this\n"
            "compares two sources against each other on the same bar."),
        bind::fast_method<arithmetic_method<MinOp, kMin>>(
            "min",
            "min($self, other)\n--\n\n"
            "The smaller of `self` and `other`, bar by bar — the twin of\n"
            "`max`."),
        bind::fast_method<clamp>("clamp",
                                 "clamp($self, lower, upper)\n--\n\n"
                                 "`self` held inside `[lower, upper]`.\n\n"
                                 "Both bounds may be indicators or scalars. Inverted bounds (`lower` above\n"
                                 "`upper`) collapse to `upper` — what the `min`-of-`max` form this stands\n"
                                 "for does, and the honest answer to a contradictory band."),
        bind::fast_method<comparison_method<GtOp, kGt>>("gt", "gt($self, other, epsilon=None)\n--\n\n"),
        bind::fast_method<comparison_method<LtOp, kLt>>("lt", "lt($self, other, epsilon=None)\n--\n\n"),
        bind::fast_method<comparison_method<GeOp, kGe>>("ge", "ge($self, other, epsilon=None)\n--\n\n"),
        bind::fast_method<comparison_method<LeOp, kLe>>("le", "le($self, other, epsilon=None)\n--\n\n"),
        bind::fast_method<comparison_method<EqOp, kEq>>("eq", "eq($self, other, epsilon=None)\n--\n\n"),
        bind::fast_method<comparison_method<NeOp, kNe>>("ne", "ne($self, other, epsilon=None)\n--\n\n"),
        bind::fast_method<level_method<GtOp, kAbove>>(
            "above", "above($self, level)\n--\n\n`self > level` for a constant level."),
        bind::fast_method<level_method<LtOp, kBelow>>(
            "below", "below($self, level)\n--\n\n`self < level` for a constant level."),
        bind::fast_method<crossing_method<true, kCrossesAbove>>(
            "crosses_above", "crosses_above($self, other)\n--\n\n`self` rises above `other` on this step."),
        bind::fast_method<crossing_method<false, kCrossesBelow>>(
            "crosses_below", "crosses_below($self, other)\n--\n\n`self` falls below `other` on this step."),
        bind::noargs_method<abs_method>("abs", "abs($self)\n--\n\nAbsolute value of `self`, pointwise."),
    };
    // The interpreter reads one contiguous array, so the derived methods have to be appended to
    // this table before the closing null entry.
    append_derived_methods(t);
    t.push_back(bind::noargs_method<unstable_method>(
        "unstable",
        "unstable($self)\n--\n\n"
        "Passthrough that forces this indicator's reported `unstable_bars()` to\n"
        "`0`. Output and `warm_up_bars()` are unchanged; a downstream reader of\n"
        "`stable_bars()` (a strategy readiness gate, an overlay trim) no longer\n"
        "waits for this subtree's IIR settling tail. Use to explicitly opt out of\n"
        "the safe default that waits for it."));
    // The entry with a null name ends the table. Anything pushed after it would never be seen, and
    // without it the interpreter would read past the end.
    t.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table;
}

// The slot array and the spec may live on the stack, because they are read only while the type is
// created. Defining the comparison slot makes it necessary to set a hash slot too; otherwise
// Python would mark the type unhashable.
PyObject* make_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_dealloc, bind::slot(&bind::box_dealloc<IndicatorData>)},
      {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
      {Py_tp_hash, bind::slot(&bind::hash_entry<hash>)},
      {Py_tp_richcompare, bind::slot(&bind::compare_entry<compare_slot>)},
      {Py_nb_add, bind::slot(&add_slot)},
      {Py_nb_subtract, bind::slot(&sub_slot)},
      {Py_nb_multiply, bind::slot(&mul_slot)},
      {Py_nb_true_divide, bind::slot(&div_slot)},
      {Py_nb_power, bind::slot(&pow_slot)},
      {Py_nb_absolute, bind::slot(&abs_slot)},
      {Py_tp_methods, method_table().data()},
      {0, nullptr},
  };
  // Calling the type from Python is disallowed and there is no tp_new slot, so a box always
  // arrives with a real source from wrap_indicator.
  PyType_Spec spec = {"kavora.Indicator", sizeof(bind::Box<IndicatorData>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return bind::make_heap_type(&spec);
}

bind::OnceCell cell;

}  // namespace indicator_detail

PyTypeObject* indicator_type() {
  return reinterpret_cast<PyTypeObject*>(indicator_detail::cell.get([] { return indicator_detail::make_type(); }));
}

// The initialiser follows the member order hint, source, last_result, which is not the parameter
// order. The last reading starts out empty, so the first update that yields a value makes a new
// float.
Ref wrap_indicator(AnySource source, carriers::BareLeaf hint) {
  return bind::make_box(indicator_type(), IndicatorData{std::move(hint), std::move(source), {}});
}

}  // namespace kavora::py::classes
