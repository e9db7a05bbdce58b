// The multi-output constructors: each returns a `MultiIndicator` whose
// update yields one value per named line.
//
// `adx`, `dmi` and `aroon` read the candle itself (candle root). `macd`,
// `linreg` and `bollinger` copy their source's chain: a candle chain is
// lifted onto atoms, a constant becomes a Value leaf over atoms, atom,
// identity and snapshot chains keep their root. `keltner` needs the bar
// behind its source and takes it through require_candle_source (atom root).
// `donchian` pairs copies of `high` and `low` into one root, lifting a
// candle pair onto atoms. None builds a fused form: the bare-leaf hint is
// ignored.
#include "constructors/multi_output.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/entry.hpp"
#include "carriers/multi.hpp"
#include "classes/multi_indicator.hpp"
#include "convert/arguments.hpp"
#include "constructors/sources.hpp"
#include "indicators/trend/aroon.hpp"
#include "indicators/bands/bollinger.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/bands/keltner.hpp"
#include "indicators/trend/linreg.hpp"
#include "indicators/oscillators/macd.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "indicators/node/window_size.hpp"

namespace kavora::py::constructors {

using convert::ensure_period;
using convert::ensure_window;

using bind::Ref;

namespace {

// The root type a chain reads. The generic builders below use it to instantiate a node on the root
// of the chain they are handed, which is known only at run time.
template <class C>
using InputOf = typename C::Input;

// The shared exit of these constructors, turning a boxed node into the Python object.
Ref wrap(carriers::AnyMulti m) { return classes::wrap_multi_indicator(std::move(m)); }

// ---- over the candle itself ----

constexpr bind::Params<1> kAdx{"adx", {"period"}, 0};
// The last number counts the leading parameters that must be given. It is 0 here because `period`
// has a default, and it has to agree with the defaults used in the body and shown in the
// docstring.
constexpr bind::Params<1> kDmi{"dmi", {"period"}, 0};
constexpr bind::Params<1> kAroon{"aroon", {"period"}, 0};

// Reads the sole argument of `adx`, `dmi` and `aroon`: an omitted period becomes 14, and an
// explicit zero is refused. The default sits here, so changing it affects all three.
std::uint64_t candle_period(const bind::Args<1>& a) {
  const std::uint64_t period = count_arg(a[0], "period", 14);
  ensure_period(period);
  return period;
}

// There is no source argument to copy or dispatch on, so the root is fixed to `Candle` at compile
// time.
Ref adx(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::uint64_t period = candle_period(kAdx.fast(args, nargs, kwnames));
  return wrap(carriers::box_multi(indicators::Adx<Candle>(candle_itself(), period)));
}

Ref dmi(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::uint64_t period = candle_period(kDmi.fast(args, nargs, kwnames));
  return wrap(carriers::box_multi(indicators::Dmi<Candle>(candle_itself(), period)));
}

// Adds a size check to the zero test. With the default of 14 it asks whether 15 bars fit at two
// extreme entries each. The comparison with the maximum has to come first, because `period + 1`
// would wrap to 0 there and a window of no bars would be measured instead.
Ref aroon(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::uint64_t period = candle_period(kAroon.fast(args, nargs, kwnames));
  // Its windows hold period + 1 bars: the largest period has no such window.
  if (period == std::numeric_limits<std::uint64_t>::max() ||
      !indicators::window_fits(period + 1, 2 * sizeof(indicators::ExtremeEntry)))
    bind::raise_value_error(
        fmt::format("window period {} is too large: its window would need more memory than this machine has", period));
  return wrap(carriers::box_multi(indicators::Aroon<Candle>(candle_itself(), period)));
}

// ---- over a source of values ----

constexpr bind::Params<4> kMacd{"macd", {"source", "fast_period", "slow_period", "signal_period"}, 1};
// Only `source` is required, here and for `macd` and `bollinger`.
constexpr bind::Params<2> kLinReg{"linreg", {"source", "period"}, 1};
constexpr bind::Params<3> kBollinger{"bollinger", {"source", "period", "k"}, 1};

// Converts all arguments first, then checks them, then copies the source. Conversion errors
// therefore win over range errors: a wrongly typed `signal_period` is reported before a zero
// `fast_period`.
Ref macd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kMacd.fast(args, nargs, kwnames);
  IndicatorArg src(a[0], "source");
  const std::uint64_t fast = count_arg(a[1], "fast_period", 12);
  const std::uint64_t slow = count_arg(a[2], "slow_period", 26);
  const std::uint64_t signal = count_arg(a[3], "signal_period", 9);
  ensure_period(fast);
  ensure_period(slow);
  ensure_period(signal);
  // The check of the three periods together runs after each has passed the zero test and before
  // `copy_of`, so a refused call never pays for copying a chain.
  refuse(indicators::macd_check(fast, slow, signal));
  // The builder is generic because the root is settled only when the source is inspected. It runs
  // inside this call, so capturing the periods by reference is sound.
  return wrap(over_value_source(copy_of(src), [&](auto chain) {
    return carriers::box_multi(indicators::Macd<InputOf<decltype(chain)>>(std::move(chain), fast, slow, signal));
  }));
}

Ref linreg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kLinReg.fast(args, nargs, kwnames);
  IndicatorArg src(a[0], "source");
  const std::uint64_t period = count_arg(a[1], "period", 20);
  // Also covers zero, which is why `ensure_period` is not called here.
  if (period < 2) bind::raise_value_error("period must be at least 2 (a single point has no slope)");
  // Two doubles are counted per bar: with 8-byte doubles, the default period of 20 is measured as
  // 320 bytes.
  ensure_window("window", period, 2 * sizeof(double));
  return wrap(over_value_source(copy_of(src), [&](auto chain) {
    return carriers::box_multi(indicators::LinReg<InputOf<decltype(chain)>>(std::move(chain), period));
  }));
}

Ref bollinger(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kBollinger.fast(args, nargs, kwnames);
  IndicatorArg src(a[0], "source");
  const std::uint64_t period = count_arg(a[1], "period", 20);
  const double k = float_arg(a[2], "k", 2.0);
  ensure_period(period);
  // Comes after the zero test and before the source is copied, so the node's own check is never
  // asked about a period of zero.
  refuse(indicators::bollinger_check(period));
  return wrap(over_value_source(copy_of(src), [&](auto chain) {
    return carriers::box_multi(indicators::Bollinger<InputOf<decltype(chain)>>(std::move(chain), period, k));
  }));
}

// ---- keltner: a source and the bar behind it ----

constexpr bind::Params<4> kKeltner{"keltner", {"source", "ema_period", "atr_period", "multiplier"}, 1};

// Unlike its neighbours it does not dispatch on the root. The bands need the bar's range besides
// the source's value, so both inputs must come from the same atom and the node is always built on
// `Atom`.
Ref keltner(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kKeltner.fast(args, nargs, kwnames);
  IndicatorArg src(a[0], "source");
  const std::uint64_t ema_period = count_arg(a[1], "ema_period", 20);
  const std::uint64_t atr_period = count_arg(a[2], "atr_period", 10);
  const double multiplier = float_arg(a[3], "multiplier", 2.0);
  ensure_period(ema_period);
  ensure_period(atr_period);
  refuse(indicators::keltner_check(ema_period, atr_period));
  // Runs once the periods are accepted. The result is typed as an atom chain, which is what lets
  // it share a node with `atom_candle()` below.
  RealChain<Atom> middle = require_candle_source(copy_of(src));
  return wrap(carriers::box_multi(
      indicators::Keltner<Atom>(std::move(middle), atom_candle(), ema_period, atr_period, multiplier)));
}

// ---- donchian: a high source and a low source ----

constexpr bind::Params<3> kDonchian{"donchian", {"high", "low", "period"}, 2};

// Using one `I` for both sides makes the compiler reject a node whose two sources read different
// roots.
template <class I>
carriers::AnyMulti donchian_over(RealChain<I> high, RealChain<I> low, std::uint64_t period) {
  return carriers::box_multi(indicators::Donchian<I>(std::move(high), std::move(low), period));
}

Ref donchian(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kDonchian.fast(args, nargs, kwnames);
  IndicatorArg high(a[0], "high");
  IndicatorArg low(a[1], "low");
  const std::uint64_t period = count_arg(a[2], "period", 20);
  ensure_period(period);
  refuse(indicators::donchian_check(period));
  // The lambda, called on the spot, limits the copy session to the two copies and their pairing;
  // it is closed before the node is built. Both copies must be made in the same session, so that
  // state shared by `high` and `low` is not split into two. Separate statements also fix the
  // order, `high` before `low`, which function arguments would not guarantee.
  carriers::Pair sides = [&] {
    carriers::CopySession session;
    AnySource h = high.source();
    AnySource l = low.source();
    return carriers::pair(std::move(h), std::move(l));
  }();
  return wrap(std::visit(
      [&](auto&& s) -> carriers::AnyMulti {
        // Two candle chains are lifted together, so both sides still agree on a root. For example,
        // `donchian(high(), low())` ends up as `Donchian<Atom>`. The test is made at compile time
        // for each alternative, since `lift` is wanted for the candle pair alone.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, carriers::Sides<Candle>>) {
          return donchian_over<Atom>(lift(std::move(s.left)), lift(std::move(s.right)), period);
        } else {
          // Other pairs already share a root, which is deduced from the sides.
          return donchian_over(std::move(s.left), std::move(s.right), period);
        }
      },
      std::move(sides.variant())));
}

}  // namespace

// CPython reads the docstring up to `--` and the blank line as the signature shown by `help()` and
// `inspect`. It is plain text: the default of 14 is repeated by hand from `candle_period`, and the
// two must change together.
PyMethodDef adx_def = bind::fast_method<adx>(
    "adx",
    "adx(period=14)\n--\n\n"
    "Average directional index: {plus_di, minus_di, adx} (Wilder's 14 by default).");
PyMethodDef dmi_def = bind::fast_method<dmi>(
    "dmi",
    "dmi(period=14)\n--\n\n"
    "Directional movement index: {plus_di, minus_di} (Wilder's 14 by default).");
PyMethodDef aroon_def = bind::fast_method<aroon>(
    "aroon", "aroon(period=14)\n--\n\nAroon indicator: {up, down, oscillator} (14 by default).");
// The defaults 12, 26 and 9 repeat those in the `count_arg` calls of `macd`.
PyMethodDef macd_def = bind::fast_method<macd>(
    "macd",
    "macd(source, fast_period=12, slow_period=26, signal_period=9)\n--\n\n"
    "MACD of `source`: {macd, signal, histogram}.");
PyMethodDef bollinger_def = bind::fast_method<bollinger>(
    "bollinger",
    "bollinger(source, period=20, k=2.0)\n--\n\n"
    "Bollinger bands of `source`: {upper, middle, lower}, `k` stddevs wide.");
PyMethodDef keltner_def = bind::fast_method<keltner>(
    "keltner",
    "keltner(source, ema_period=20, atr_period=10, multiplier=2.0)\n--\n\n"
    "Keltner channels around an EMA of `source`: {upper, middle, lower}.");
// As an example of the three lines, a highest `high` of 110 and a lowest `low` of 90 give a
// `middle` of 100.
PyMethodDef donchian_def = bind::fast_method<donchian>(
    "donchian",
    "donchian(high, low, period=20)\n--\n\n"
    "Donchian channel from a `high` source and a `low` source:\n"
    "{upper, middle, lower}.\n\n"
    "`upper` is the highest `high` and `lower` the lowest `low` over `period`\n"
    "bars, `middle` their midpoint. Both sources must share one root domain\n"
    "(for example `high()` and `low()`). `period` defaults to 20.");
// `value` and `intercept` lie `period - 1` steps apart on the fitted line. With a period of 20, a
// slope of 0.5 and an intercept of 10, `value` is 10 + 19 * 0.5 = 19.5.
PyMethodDef linreg_def = bind::fast_method<linreg>(
    "linreg",
    "linreg(source, period=20)\n--\n\n"
    "Rolling least-squares fit of `source` against the bar index:\n"
    "{slope, intercept, value, r2}.\n\n"
    "`slope` is in source units per bar; `value` is the fit at the newest bar of\n"
    "the window and `intercept` the fit at the oldest; `r2` lies in `[0, 1]`.\n"
    "`period` must be at least 2.");

}  // namespace kavora::py::constructors
