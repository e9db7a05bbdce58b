// The control, event-clock and timeframe constructors: `if_else`, `every`,
// `latch`, `unstable`, `bars_since`, `resample`, `volume_bars` and
// `dollar_bars`. Each builds over copies of its arguments' chains (made in
// one CopySession) and leaves the argument objects unchanged.
#include "constructors/control.hpp"

#include <cstdint>
#include <optional>
#include <variant>

#include "bind/args.hpp"
#include "bind/entry.hpp"
#include "bind/error.hpp"
#include "carriers/atom_over_candle.hpp"
#include "carriers/bars_then.hpp"
#include "convert/arguments.hpp"
#include "constructors/sources.hpp"
#include "indicators/control/bars_since.hpp"
#include "indicators/leaves/every.hpp"
#include "indicators/control/if_else.hpp"
#include "indicators/timeframe/latch.hpp"
#include "indicators/node/signal_box.hpp"

namespace kavora::py::constructors {

using convert::ensure_period;

using bind::Ref;
using carriers::BoolChain;

namespace {

// ---- if_else ----

template <class I>
AnySource if_else_over(BoolChain<I> cond, RealChain<I> then, RealChain<I> otherwise) {
  return carriers::box(indicators::SignalIfElse<I>(indicators::SignalBox<I>(std::move(cond)), std::move(then),
                                                   std::move(otherwise)));
}

constexpr bind::Params<3> kIfElse{"if_else", {"cond", "then", "otherwise"}, 3};

Ref if_else(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kIfElse.fast(args, nargs, kwnames);
  SignalArg cond(a[0], "cond");
  IndicatorArg then(a[1], "then");
  IndicatorArg otherwise(a[2], "otherwise");
  // The three copies in one session: projections of one shared cell in
  // several arguments stay on one copied cell.
  std::optional<AnySource> t, o;
  std::optional<AnySignal> c;
  {
    carriers::CopySession session;
    t.emplace(then.source());
    o.emplace(otherwise.source());
    c.emplace(cond.signal());
  }
  carriers::Pair branches = carriers::pair(std::move(*t), std::move(*o));
  return classes::wrap_indicator(std::visit(
      [](auto&& cc, auto&& sides) -> AnySource {
        using CI = typename std::decay_t<decltype(cc)>::Input;
        using SI = typename std::decay_t<decltype(sides.left)>::Input;
        if constexpr (std::is_same_v<CI, SI>) {
          return if_else_over<CI>(std::move(cc), std::move(sides.left), std::move(sides.right));
        } else if constexpr (std::is_same_v<CI, Candle> && std::is_same_v<SI, Atom>) {
          return if_else_over<Atom>(runtime::erase(carriers::AtomOverCandle<bool>(std::move(cc))),
                                    std::move(sides.left), std::move(sides.right));
        } else if constexpr (std::is_same_v<CI, Atom> && std::is_same_v<SI, Candle>) {
          return if_else_over<Atom>(std::move(cc), lift(std::move(sides.left)), lift(std::move(sides.right)));
        } else {
          carriers::raise_domain_error();
        }
      },
      std::move(c->variant()), std::move(branches.variant())));
}

// ---- every ----

constexpr bind::Params<1> kEvery{"every", {"period"}, 1};

Ref every(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kEvery.fast(args, nargs, kwnames);
  const std::uint64_t period = count_arg(a[0], "period");
  ensure_period(period);
  return classes::wrap_signal(carriers::box(indicators::Every<Atom>(period)));
}

// ---- latch, unstable ----

constexpr bind::Params<1> kLatch{"latch", {"source"}, 1};

Ref latch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kLatch.fast(args, nargs, kwnames);
  if (classes::is_indicator(a[0])) {
    IndicatorArg src(a[0], "source");
    AnySource copy = copy_of(src);
    if (copy.is_constant()) return classes::wrap_indicator(std::move(copy));
    return classes::wrap_indicator(std::visit(
        [](auto&& chain) -> AnySource {
          using C = std::decay_t<decltype(chain)>;
          if constexpr (std::is_same_v<C, double>) {
            return AnySource::constant(chain);
          } else {
            return carriers::box(indicators::Latch<C>(std::move(chain)));
          }
        },
        std::move(copy.variant())));
  }
  if (classes::is_signal(a[0])) {
    SignalArg src(a[0], "source");
    return classes::wrap_signal(carriers::box_signal(carriers::session_copy(src.signal()), [](auto chain) {
      using I = typename decltype(chain)::Input;
      return indicators::SignalLatch<I>(indicators::SignalBox<I>(std::move(chain)));
    }));
  }
  bind::raise_type_error("latch() expects a kavora Indicator or Signal");
}

constexpr bind::Params<1> kUnstable{"unstable", {"arg"}, 1};

Ref unstable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kUnstable.fast(args, nargs, kwnames);
  if (!classes::is_indicator(a[0]) && !classes::is_signal(a[0]))
    bind::raise_type_error("unstable() expects a kavora Indicator or Signal");
  // Exactly what the object's own `unstable()` returns (the classes cannot
  // be subclassed, so this is their method).
  return bind::check(PyObject_CallMethod(a[0], "unstable", nullptr));
}

// ---- bars_since ----

constexpr bind::Params<1> kBarsSince{"bars_since", {"source"}, 1};

Ref bars_since(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kBarsSince.fast(args, nargs, kwnames);
  SignalArg src(a[0], "source");
  return classes::wrap_indicator(carriers::box_signal(carriers::session_copy(src.signal()), [](auto chain) {
    using I = typename decltype(chain)::Input;
    return indicators::BarsSince<I>(runtime::erase(indicators::SignalBox<I>(std::move(chain))));
  }));
}

// ---- bar aggregation ----

constexpr bind::Params<2> kResample{"resample", {"every", "inner"}, 2};

Ref resample(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kResample.fast(args, nargs, kwnames);
  const std::uint64_t every = count_arg(a[0], "every");
  IndicatorArg inner(a[1], "inner");
  if (every == 0) bind::raise_value_error("resample every must be greater than zero");
  RealChain<Atom> chain = require_candle_source(copy_of(inner));
  return classes::wrap_indicator(carriers::box(carriers::resample_then(every, std::move(chain))));
}

constexpr bind::Params<2> kVolumeBars{"volume_bars", {"threshold", "inner"}, 2};
constexpr bind::Params<2> kDollarBars{"dollar_bars", {"threshold", "inner"}, 2};

template <class M, const bind::Params<2>& P>
Ref accumulate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  const double threshold = float_arg(a[0], "threshold");
  IndicatorArg inner(a[1], "inner");
  RealChain<Atom> chain = accumulate_inner(P.name, inner, threshold);
  return classes::wrap_indicator(carriers::box(carriers::accumulate_then<M>(threshold, std::move(chain))));
}

}  // namespace

PyMethodDef bars_since_def = bind::fast_method<bars_since>(
    "bars_since",
    "bars_since(source)\n--\n\n"
    "Bars elapsed since `source` (a signal) last read true: `0` on the firing\n"
    "bar, `1` on the next, and so on.\n\n"
    "`None` until the signal has fired at least once, so every threshold\n"
    "against it reads false until then \xe2\x80\x94 the conservative answer in both\n"
    "directions: a never-fired signal cannot gate an entry in, and a clock\n"
    "that never started cannot time-stop a position out.\n\n"
    "Act only on a crossover that happened within the last 5 bars:\n\n"
    "    cross = ta.close().crosses_above(ta.sma(ta.close(), 50))\n"
    "    recent = ta.bars_since(cross).lt(ta.value(5.0))");
PyMethodDef resample_def = bind::fast_method<resample>(
    "resample",
    "resample(every, inner)\n--\n\n"
    "Run `inner` over count-based higher-timeframe bars: every `every` base\n"
    "candles make one bar (first open, highest high, lowest low, last close,\n"
    "summed volume), and `inner` advances once per finished bar.\n\n"
    "Fed atoms (or candles); the result is the inner value on the bar that\n"
    "finishes a higher-timeframe bar and `None` on the others \xe2\x80\x94 wrap it in\n"
    "`latch` to read the last finished value on every base bar. `inner` must be\n"
    "candle-rooted (e.g. `ta.sma(ta.close(), 20)`); an atom without a candle is\n"
    "not counted.\n\n"
    "    weekly_sma = ta.latch(ta.resample(5, ta.sma(ta.close(), 10)))");
PyMethodDef volume_bars_def = bind::fast_method<accumulate<indicators::VolumeMeasure, kVolumeBars>>(
    "volume_bars",
    "volume_bars(threshold, inner)\n--\n\n"
    "Aggregate base candles into one bar per `threshold` units of traded\n"
    "volume, and run `inner` (any candle-rooted Real source) over that\n"
    "stream: the information-driven sibling of `resample()`, identical in\n"
    "every respect except what closes a bar.\n\n"
    "    import kavora as ta\n"
    "    ema = ta.latch(ta.volume_bars(5000.0, ta.ema(ta.close(), 20)))");
PyMethodDef dollar_bars_def = bind::fast_method<accumulate<indicators::DollarMeasure, kDollarBars>>(
    "dollar_bars",
    "dollar_bars(threshold, inner)\n--\n\n"
    "Aggregate base candles into one bar per `threshold` units of traded\n"
    "notional (typical price times volume), and run `inner` over that stream;\n"
    "see `volume_bars`.\n\n"
    "    import kavora as ta\n"
    "    ema = ta.latch(ta.dollar_bars(1_000_000.0, ta.ema(ta.close(), 20)))");
PyMethodDef latch_def = bind::fast_method<latch>(
    "latch",
    "latch(source)\n--\n\n"
    "Hold the last present value of `source` (an `Indicator` or a `Signal`)\n"
    "and repeat it on the bars where `source` has none. `None` (for a\n"
    "signal: `False`) until the first value; a constant stays that constant.");
PyMethodDef unstable_def = bind::fast_method<unstable>(
    "unstable",
    "unstable(arg)\n--\n\n"
    "`arg.unstable()` for an `Indicator` or a `Signal`: a passthrough that\n"
    "reports `0` unstable bars, so readiness gates no longer wait for the\n"
    "settling tail of `arg`'s recursive averages.");
PyMethodDef if_else_def = bind::fast_method<if_else>(
    "if_else",
    "if_else(cond, then, otherwise)\n--\n\n"
    "Per bar, `then` where the signal `cond` reads true and `otherwise` where\n"
    "it reads false or has no value. All three advance on every bar. Both\n"
    "branches are `Indicator`s \xe2\x80\x94 write a constant branch with `value(x)`.");
PyMethodDef every_def = bind::fast_method<every>(
    "every",
    "every(period)\n--\n\n"
    "Signal: true on every `period`-th bar (the `period`-th, the `2 * period`-th,\n"
    "\xe2\x80\xa6) and false on the others; fed atoms or candles.");

}  // namespace kavora::py::constructors
