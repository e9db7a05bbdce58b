// Private hooks of kavora._testing for the indicator classes: multi-output
// indicators built before their public constructors exist, a multi-output
// stand-in that counts its advances, the bar count of a shared cell, and a
// borrow held across a Python call (as a re-entrant call would find it).
#include <array>
#include <cstdint>
#include <memory>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "carriers/copy_session.hpp"
#include "carriers/multi.hpp"
#include "classes/indicator.hpp"
#include "classes/multi_indicator.hpp"
#include "classes/signal.hpp"
#include "classes/str_source.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/operators/arithmetic.hpp"
#include "classes/schema.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "indicators/leaves/get.hpp"
#include "indicators/oscillators/macd.hpp"
#include "testing/hooks.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace indicator_hooks_detail {

// A source chain of a multi-output node that reads values: a candle-rooted
// source lifted onto atoms, a constant as a Value leaf over atoms.
template <class F>
auto over_value_source(const carriers::AnySource& src, F&& build) {
  // The visitor below moves out of this local copy, so building a node does not empty the chain
  // that the Python object still holds.
  carriers::AnySource copy = carriers::session_copy(src);
  // std::visit needs one result type for all alternatives, hence the explicit AnyMulti while build
  // is instantiated once per chain type.
  return std::visit(
      [&](auto&& alt) -> carriers::AnyMulti {
        using A = std::decay_t<decltype(alt)>;
        // A bare double is not a chain and has no Input type for build to read, so it has to be
        // turned into one first.
        if constexpr (std::is_same_v<A, double>) {
          return build(carriers::const_to_atom_source(alt));
        } else if constexpr (std::is_same_v<A, carriers::RealChain<market::Candle>>) {
          // After the lift the chain's Input is market::Atom, so build is not instantiated with a
          // candle-rooted chain.
          return build(
              carriers::RealChain<market::Atom>(runtime::erase(carriers::AtomOverCandle<double>(std::move(alt)))));
        } else {
          // What is left is already a chain and keeps its own Input.
          return build(std::move(alt));
        }
      },
      std::move(copy.variant()));
}

// The trailing number is how many leading arguments are required: all four here, against 0 of 1
// for counting_multi and 2 of 3 for get_str, which test the optional one with given().
constexpr bind::Params<4> kMacd{"macd", {"source", "fast", "slow", "signal"}, 4};

// The type test has to precede indicator_borrow and indicator_data, which take a[0] as an
// Indicator. The periods are converted before the borrow starts, so a bad argument raises with
// nothing held.
Ref macd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kMacd.fast(args, nargs, kwnames);
  if (!classes::is_indicator(a[0])) bind::raise_wrong_type(a[0], "Indicator", "source");
  const Count fast = bind::to_u64(a[1], "fast"), slow = bind::to_u64(a[2], "slow"),
              signal = bind::to_u64(a[3], "signal");
  // One message covers the three periods, so it does not say which was zero. No order between fast
  // and slow is tested here: 26, 12, 9 passes this line just as 12, 26, 9 does.
  if (fast == 0 || slow == 0 || signal == 0) bind::raise_value_error("period must be greater than 0");
  // The shared borrow lasts until the function returns, so it covers copying the source chain as
  // well as building the node over it.
  bind::SharedBorrow borrow(classes::indicator_borrow(a[0]));
  return classes::wrap_multi_indicator(over_value_source(classes::indicator_data(a[0]).source, [&](auto chain) {
    using I = typename decltype(chain)::Input;
    // Macd is a template on its input type, which is read back from the chain; box_multi then
    // hides it, so each instantiation gives the same boxed kind.
    return carriers::box_multi(indicators::Macd<I>(std::move(chain), fast, slow, signal));
  }));
}

// There is no source parameter because the node is rooted directly on candles.
constexpr bind::Params<1> kAdx{"adx", {"period"}, 1};

Ref adx(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kAdx.fast(args, nargs, kwnames);
  const Count period = bind::to_u64(a[0], "period");
  if (period == 0) bind::raise_value_error("period must be greater than 0");
  // Identity hands each candle through unchanged, which gives Adx a chain with Candle as both its
  // input and its output.
  runtime::Chain<market::Candle, market::Candle> bars = runtime::erase(indicators::Identity<market::Candle>());
  return classes::wrap_multi_indicator(carriers::box_multi(indicators::Adx<market::Candle>(std::move(bars), period)));
}

// Lines "a" and "b", both the number of advances made so far by this node
// and every copy of it (one counter shared by all copies); no record while
// the input is negative.
struct CountRecord {
  double a = 0.0;
  double b = 0.0;
  static constexpr std::array<const char*, 2> kLines = {"a", "b"};
  // Index 0 gives a and any other index gives b, so k is not range checked.
  double line(std::size_t k) const noexcept { return k == 0 ? a : b; }
};

// A record whose lines sit in one array and are read together through lines(), where CountRecord
// hands them out one at a time through line(k). Counting tells the two apart by the member v.
template <std::size_t Lines>
struct WideRecord {
  std::array<double, Lines> v{};
  // The names are built at compile time because their number depends on Lines: WideRecord<8> gets
  // l0 to l7, WideRecord<9> gets l0 to l8.
  static constexpr std::array<const char*, Lines> kLines = [] {
    std::array<const char*, Lines> n{};
    constexpr const char* names[] = {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9"};
    // There are ten names, so Lines may be at most 10. A larger value would read past the array
    // during constant evaluation and fail to compile.
    for (std::size_t i = 0; i < Lines; ++i) n[i] = names[i];
    return n;
  }();
  std::array<double, Lines> lines() const noexcept { return v; }
};

// A node with no source of its own, fed doubles directly. Copies share the advance counter but
// each keeps its own last record, so a copy's counts can jump when another copy is advanced.
template <class R>
class Counting {
 public:
  using Input = double;
  using Output = R;

  std::optional<R> update(double x) {
    // The count goes up before the sign is tested, so a negative input is still an advance. On a
    // fresh CountRecord node the inputs 5, -1, 5 give 1, no record, then 3.
    const double n = static_cast<double>(++*advances_);
    // Zero and NaN both fail this test and therefore produce a record.
    if (x < 0.0) {
      last_.reset();
    } else {
      R r;
      // Wide records carry multiples of the input instead of the count: x = 2 gives l0 = 2, l1 = 4
      // and l7 = 16, so a misplaced line shows up by its value.
      if constexpr (requires { r.v; }) {
        for (std::size_t k = 0; k < r.v.size(); ++k) r.v[k] = x * static_cast<double>(k + 1);
      } else {
        r.a = n;
        r.b = n;
      }
      last_ = r;
    }
    return last_;
  }
  // Reads the last result without advancing, so the counter stays put.
  std::optional<R> value() const { return last_; }
  Count warm_up_bars() const { return 1; }
  Count unstable_bars() const { return 0; }
  // Clears the record but leaves the shared counter alone: after three updates and a reset, the
  // next update counts 4.
  void reset() { last_.reset(); }

 private:
  // Copying the node copies this pointer, not the number. Separately constructed nodes each start
  // from 0. The increment is not atomic, so copies must not be advanced from different threads at
  // once.
  std::shared_ptr<std::uint64_t> advances_ = std::make_shared<std::uint64_t>(0);
  std::optional<R> last_;
};

constexpr bind::Params<1> kCounting{"counting_multi", {"lines"}, 0};

Ref counting_multi(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCounting.fast(args, nargs, kwnames);
  const std::uint64_t lines = a.given(0) ? bind::to_u64(a[0], "lines") : 0;
  // The line count is a template argument, so each width needs its own branch here. An omitted
  // argument and an explicit 0 both select the two-line CountRecord.
  if (lines == 0) return classes::wrap_multi_indicator(carriers::box_multi(Counting<CountRecord>()));
  if (lines == 9) return classes::wrap_multi_indicator(carriers::box_multi(Counting<WideRecord<9>>()));
  if (lines == 8) return classes::wrap_multi_indicator(carriers::box_multi(Counting<WideRecord<8>>()));
  bind::raise_value_error("lines must be 8 or 9");
}

constexpr bind::Params<1> kCellCount{"cell_count", {"handle"}, 1};

Ref cell_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCellCount.fast(args, nargs, kwnames);
  // shared_multi_data is defined for the shared handle class, so a plain MultiIndicator is refused
  // too.
  if (!classes::is_shared_multi_indicator(a[0])) bind::raise_wrong_type(a[0], "SharedMultiIndicator", "handle");
  return bind::py_uint(classes::shared_multi_data(a[0]).count());
}

constexpr bind::Params<3> kGetStr{"get_str", {"schema", "key", "source"}, 2};

// get_str(schema, key, source=None): the Str overlay reader over the atom it
// is fed, or over a copy of an AtomSource's chain.
Ref get_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kGetStr.fast(args, nargs, kwnames);
  if (!classes::is_schema(a[0])) bind::raise_wrong_type(a[0], "Schema", "schema");
  const market::SchemaPtr& schema = classes::schema_value(a[0]);
  const std::string_view key = bind::to_str(a[1], "key");
  // The key is looked up once, as a Str overlay, and the reader is then built on the resulting
  // index. A failed lookup surfaces here as a ValueError, before any node exists.
  auto index = indicators::get::resolve(*schema, key, market::OverlayType::Str);
  if (!index) bind::raise_value_error(index.error().message());
  if (!a.given(2)) {
    return classes::wrap_str_source(
        carriers::AnyStrSource(carriers::StrChain<market::Atom>(runtime::erase(indicators::GetStr<>(schema, *index)))));
  }
  if (!classes::is_atom_source(a[2])) bind::raise_wrong_type(a[2], "AtomSource", "source");
  // Held until return, so the source stays borrowed while its chain is copied and the reader is
  // built on the copy.
  bind::SharedBorrow borrow(classes::atom_source_borrow(a[2]));
  carriers::AnyAtomSource copy = carriers::session_copy(classes::atom_source_data(a[2]));
  // GetStr takes the concrete chain type as a template argument, so the visit picks one
  // instantiation per alternative of the atom source.
  return std::visit(
      [&](auto&& chain) {
        using C = std::decay_t<decltype(chain)>;
        return classes::wrap_str_source(
            carriers::AnyStrSource(runtime::erase(indicators::GetStr<C>(std::move(chain), schema, *index))));
      },
      std::move(copy.variant()));
}

constexpr bind::Params<3> kHold{"hold_borrow", {"obj", "exclusive", "fn"}, 3};

// hold_borrow(obj, exclusive, fn): calls fn() while holding the borrow of an
// object of the indicator classes.
Ref hold_borrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kHold.fast(args, nargs, kwnames);
  // Stays null only on the path that raises, so the dereferences below are reached with a flag
  // set.
  bind::BorrowFlag* flag = nullptr;
  if (classes::is_indicator(a[0])) {
    flag = &classes::indicator_borrow(a[0]);
  } else if (classes::is_signal(a[0])) {
    flag = &classes::signal_borrow(a[0]);
  } else if (classes::is_str_source(a[0])) {
    flag = &classes::str_source_borrow(a[0]);
  } else if (classes::is_atom_source(a[0])) {
    flag = &classes::atom_source_borrow(a[0]);
  } else if (classes::is_multi_indicator(a[0])) {
    flag = &classes::multi_indicator_borrow(a[0]);
  } else {
    bind::raise_wrong_type(a[0], "an indicator class", "obj");
  }
  if (PyObject_IsTrue(a[1]) == 1) {
    // The guard is destroyed after the call's result has been checked, so fn runs entirely under
    // the borrow, and a call that fails releases it as well.
    bind::ExclusiveBorrow borrow(*flag);
    return bind::check(PyObject_CallNoArgs(a[2]));
  }
  bind::SharedBorrow borrow(*flag);
  return bind::check(PyObject_CallNoArgs(a[2]));
}

constexpr bind::Params<1> kDeepChain{"deep_chain", {"levels"}, 1};

// An identity-rooted Indicator of `levels` levels, sma(., 2) and (. + 1) in
// turn over identity(), built bottom-up in linear time (the public
// constructors copy their source, which makes a deep chain quadratic).
Ref deep_chain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kDeepChain.fast(args, nargs, kwnames);
  const Count levels = bind::to_u64(a[0], "levels");
  using Real = carriers::RealChain<double>;
  // The identity counts as level 1, so levels 0 and 1 both return it bare.
  Real c = runtime::erase(indicators::Identity<double>());
  // Even levels add the average and odd ones the addition: levels = 4 builds sma(sma(identity, 2)
  // + 1, 2).
  for (Count level = 2; level <= levels; ++level) {
    if (level % 2 == 0) {
      // Moving c hands the whole chain below to the new level, so each step costs the same
      // whatever the depth; c is then assigned the new top.
      c = runtime::erase(indicators::Sma<double>(std::move(c), 2));
    } else {
      c = runtime::erase(
          indicators::Combine<Real, indicators::Value<double>, indicators::AddOp>(std::move(c),
                                                                                  indicators::Value<double>(1.0)));
    }
  }
  return classes::wrap_indicator(carriers::AnySource(std::move(c)));
}

// CPython function objects keep a pointer to their PyMethodDef, so the table needs static storage.
// The text before the "--" line of each docstring becomes the function's signature for
// introspection, and the null entry ends the loop in fill_indicator_hooks.
PyMethodDef functions[] = {
    bind::fast_method<deep_chain>("deep_chain", "deep_chain(levels)\n--\n\n"),
    bind::fast_method<macd>("macd", "macd(source, fast, slow, signal)\n--\n\n"),
    bind::fast_method<adx>("adx", "adx(period)\n--\n\n"),
    bind::fast_method<counting_multi>("counting_multi", "counting_multi(lines=None)\n--\n\n"),
    bind::fast_method<cell_count>("cell_count", "cell_count(handle)\n--\n\n"),
    bind::fast_method<get_str>("get_str", "get_str(schema, key, source=None)\n--\n\n"),
    bind::fast_method<hold_borrow>("hold_borrow", "hold_borrow(obj, exclusive, fn)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace indicator_hooks_detail

void fill_indicator_hooks(PyObject* module) {
  // Passed to each function as its module name, which sets __module__.
  Ref name = bind::getattr(module, "__name__");
  for (PyMethodDef* def = indicator_hooks_detail::functions; def->ml_name; ++def) {
    Ref fn = bind::check(PyCFunction_NewEx(def, nullptr, name.get()));
    // PyModule_AddObjectRef takes its own reference, so fn may drop its one at the end of each
    // pass.
    bind::check_status(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
  }
}

}  // namespace kavora::py::testing
