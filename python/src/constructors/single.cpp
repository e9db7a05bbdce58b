// The single-source constructors: moving averages, oscillators, rolling
// statistics and transforms of one `Indicator`. Each converts its arguments
// in signature order (the source under a shared borrow, then the numbers),
// checks them before anything is copied or built, and builds one node by
// the source dispatch: over the field's leaf for a bare candle field (candle
// root), over the identity leaf for a bare `identity()`, otherwise over a
// deep copy of the source's chain in its own root, a constant becoming a
// Value leaf over atoms (atom root).
#include "constructors/single.hpp"

#include <cstdint>

#include "bind/args.hpp"
#include "bind/entry.hpp"
#include "convert/arguments.hpp"
#include "constructors/sources.hpp"
#include "indicators/control/bars_since.hpp"
#include "indicators/oscillators/cci.hpp"
#include "indicators/averages/ema.hpp"
#include "indicators/operators/exp_log.hpp"
#include "indicators/averages/hma.hpp"
#include "indicators/stats/moments.hpp"
#include "indicators/stats/percentile.hpp"
#include "indicators/averages/rma.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "indicators/stats/stddev.hpp"
#include "indicators/oscillators/stochastic.hpp"
#include "indicators/stats/variance_ratio.hpp"
#include "indicators/averages/wma.hpp"

namespace kavora::py::constructors {

using convert::ensure_base;
using convert::ensure_period;
using convert::ensure_window;

using bind::Ref;

namespace {

// The root type of a chain, used by each builder to create its node on the same root as the chain
// it receives.
template <class C>
using InputOf = typename C::Input;

// Bytes counted per bar for a node that keeps plain values in its window. It feeds the memory
// check only and does not size any storage.
constexpr std::size_t kValueSlot = sizeof(double);
// The same for a node that tracks a rolling extreme, whose entries are larger units than a bare
// number.
constexpr std::size_t kExtremeSlot = sizeof(indicators::ExtremeEntry);

// The common course of `name(source, period)`: the source, the period
// (omitted: `fallback` when there is one), the zero test, the node's own
// check, then build(chain, period) by the source dispatch.
template <class Check, class Build>
Ref source_period(const bind::Args<2>& a, const std::uint64_t* fallback, Check&& check, Build&& build) {
  IndicatorArg src(a[0], "source");
  // A null `fallback` selects the form of `count_arg` without a default. The constructor's
  // parameter table must agree: two required arguments with null, one with a fallback.
  const std::uint64_t period = fallback ? count_arg(a[1], "period", *fallback) : count_arg(a[1], "period");
  ensure_period(period);
  // Runs after the zero test, so no check passed in ever has to deal with a period of zero. It
  // also runs before the source is copied.
  check(period);
  // `build` is instantiated for each root the dispatch can produce and is called with the one at
  // hand. It runs before this function returns, so the captured references stay valid.
  return classes::wrap_indicator(over_source(src, [&](auto chain) { return build(std::move(chain), period); }));
}

// The check of a node holding windows of `slot_bytes` per period.
auto window_of(std::size_t slot_bytes) {
  // `slot_bytes` is captured by value because the closure outlives this function; a reference to
  // the parameter would dangle by the time `source_period` calls it.
  return [slot_bytes](std::uint64_t period) { ensure_window("window", period, slot_bytes); };
}
// For nodes that need no size check. The zero test in `source_period` still applies to them.
auto no_window() {
  return [](std::uint64_t) {};
}

// Named constants and not literals, because `source_period` takes the fallback by address and null
// means there is none.
constexpr std::uint64_t k14 = 14;
constexpr std::uint64_t k20 = 20;

// ---- moving averages ----

constexpr bind::Params<2> kSma{"sma", {"source", "period"}, 2};
// Both arguments are required for the moving averages, matching the null fallback in their bodies.
constexpr bind::Params<2> kEma{"ema", {"source", "period"}, 2};
constexpr bind::Params<2> kWma{"wma", {"source", "period"}, 2};
constexpr bind::Params<2> kRma{"rma", {"source", "period"}, 2};
constexpr bind::Params<2> kHma{"hma", {"source", "period"}, 2};

// The pattern of most constructors here: parse, name the fallback, name the check, and give a
// builder. A period of 20 is measured as 20 doubles, or 160 bytes at 8 bytes each.
Ref sma(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(kSma.fast(args, nargs, kwnames), nullptr, window_of(kValueSlot), [](auto chain, Count p) {
    return indicators::Sma<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// Uses the node's own check in place of a window measurement.
Ref ema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(
      kEma.fast(args, nargs, kwnames), nullptr, [](Count p) { refuse(indicators::ema_check(p)); },
      [](auto chain, Count p) { return indicators::Ema<InputOf<decltype(chain)>>(std::move(chain), p); });
}

Ref wma(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(kWma.fast(args, nargs, kwnames), nullptr, window_of(kValueSlot), [](auto chain, Count p) {
    return indicators::Wma<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// No window is measured, since Wilder smoothing carries a running average forward and does not
// look back over stored bars.
Ref rma(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(kRma.fast(args, nargs, kwnames), nullptr, no_window(), [](auto chain, Count p) {
    return indicators::Rma<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// The check measures the full `period`, which is the longest of the spans a Hull average works
// with.
Ref hma(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(kHma.fast(args, nargs, kwnames), nullptr, window_of(kValueSlot), [](auto chain, Count p) {
    return indicators::Hma<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// ---- oscillators ----

constexpr bind::Params<2> kRsi{"rsi", {"source", "period"}, 1};
// `period` is optional for the oscillators, so only one argument is required. This count and the
// fallback passed below belong together.
constexpr bind::Params<2> kCci{"cci", {"source", "period"}, 1};
constexpr bind::Params<2> kStochastic{"stochastic", {"source", "period"}, 1};
constexpr bind::Params<3> kStochRsi{"stoch_rsi", {"source", "rsi_period", "stoch_period"}, 1};

// An omitted period becomes 14. Like `rma` it takes no window check.
Ref rsi(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(kRsi.fast(args, nargs, kwnames), &k14, no_window(), [](auto chain, Count p) {
    return indicators::Rsi<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// Falls back to 20, not to the 14 of its neighbours. The mean deviation needs the values of the
// window themselves, hence one value slot per bar.
Ref cci(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(kCci.fast(args, nargs, kwnames), &k20, window_of(kValueSlot), [](auto chain, Count p) {
    return indicators::Cci<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// Counts two extreme entries per bar, because %K relates the value to both the highest and the
// lowest of the window. The default period of 14 is therefore measured as 28 entries.
Ref stochastic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(kStochastic.fast(args, nargs, kwnames), &k14, window_of(2 * kExtremeSlot),
                       [](auto chain, Count p) {
                         return indicators::Stochastic<InputOf<decltype(chain)>>(std::move(chain), p);
                       });
}

// Follows the same course as `source_period`, written out because there are two periods. Both are
// converted before either is tested, so a wrongly typed `stoch_period` is reported ahead of a zero
// `rsi_period`.
Ref stoch_rsi(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kStochRsi.fast(args, nargs, kwnames);
  IndicatorArg src(a[0], "source");
  const std::uint64_t rsi_period = count_arg(a[1], "rsi_period", 14);
  const std::uint64_t stoch_period = count_arg(a[2], "stoch_period", 14);
  ensure_period(rsi_period);
  ensure_period(stoch_period);
  // Only the stochastic stage is measured, with the same slot size as in `stochastic`. The RSI
  // stage gets the zero test alone, just as in `rsi`.
  ensure_window("window", stoch_period, 2 * kExtremeSlot);
  return classes::wrap_indicator(over_source(src, [&](auto chain) {
    // Both stages are built here over a single copy of the source's chain.
    return indicators::make_stoch_rsi<InputOf<decltype(chain)>>(std::move(chain), rsi_period, stoch_period);
  }));
}

// ---- rolling statistics ----

constexpr bind::Params<2> kStdDev{"stddev", {"source", "period"}, 2};
constexpr bind::Params<2> kZScore{"zscore", {"source", "period"}, 2};
constexpr bind::Params<2> kSkewness{"skewness", {"source", "period"}, 2};
constexpr bind::Params<2> kKurtosis{"kurtosis", {"source", "period"}, 2};
constexpr bind::Params<2> kPercentileRank{"percentile_rank", {"source", "period"}, 2};
// The third argument is optional, here and for `variance_ratio`, with the defaults 0.5 and 2
// supplied in the bodies.
constexpr bind::Params<3> kPercentile{"percentile", {"source", "period", "pct"}, 2};
constexpr bind::Params<3> kVarianceRatio{"variance_ratio", {"source", "period", "lag"}, 2};

// Shared by `stddev` and `zscore`. A z-score divides by the rolling standard deviation, so the two
// accept the same periods.
auto stats_check() {
  return [](Count p) { refuse(indicators::stddev_check(p)); };
}

Ref stddev(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(kStdDev.fast(args, nargs, kwnames), nullptr, stats_check(), [](auto chain, Count p) {
    return indicators::StdDev<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// Differs from `stddev` only in the node it builds; the limits on the period are the same.
Ref zscore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(kZScore.fast(args, nargs, kwnames), nullptr, stats_check(), [](auto chain, Count p) {
    return indicators::ZScore<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// Known to Python as `skewness`; the longer name is internal to this file. It shares
// `moments_check` with the kurtosis below.
Ref skewness_indicator(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(
      kSkewness.fast(args, nargs, kwnames), nullptr, [](Count p) { refuse(indicators::moments_check(p)); },
      [](auto chain, Count p) { return indicators::Skewness<InputOf<decltype(chain)>>(std::move(chain), p); });
}

// Known to Python as `kurtosis`. The builder passes the node through unadjusted, so no 3 is
// subtracted at this level.
Ref kurtosis_indicator(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(
      kKurtosis.fast(args, nargs, kwnames), nullptr, [](Count p) { refuse(indicators::moments_check(p)); },
      [](auto chain, Count p) { return indicators::Kurtosis<InputOf<decltype(chain)>>(std::move(chain), p); });
}

// Has a check of its own, separate from the one of `percentile`, which also needs the quantile.
Ref percentile_rank(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(
      kPercentileRank.fast(args, nargs, kwnames), nullptr,
      [](Count p) { refuse(indicators::percentile_rank_check(p)); },
      [](auto chain, Count p) { return indicators::PercentileRank<InputOf<decltype(chain)>>(std::move(chain), p); });
}

// Written out because of its third argument. `pct` is converted before the period is tested, so a
// wrongly typed `pct` is reported even when the period is zero.
Ref percentile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kPercentile.fast(args, nargs, kwnames);
  IndicatorArg src(a[0], "source");
  const std::uint64_t period = count_arg(a[1], "period");
  const double pct = float_arg(a[2], "pct", 0.5);
  ensure_period(period);
  // The pct range, then the window size.
  refuse(indicators::percentile_check(period, pct));
  return classes::wrap_indicator(over_source(src, [&](auto chain) {
    return indicators::Percentile<InputOf<decltype(chain)>>(std::move(chain), period, pct);
  }));
}

// Takes no separate zero test: the `period < 2` comparison covers it. That comparison must stay on
// the left of the `||`, since `period - 2` would wrap to a huge number for 0 or 1 and pass. With a
// lag of 2, a period of 4 passes (4 - 2 is not below 2) and a period of 3 is refused (1 is below
// 2).
Ref variance_ratio(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kVarianceRatio.fast(args, nargs, kwnames);
  IndicatorArg src(a[0], "source");
  const std::uint64_t period = count_arg(a[1], "period");
  const std::uint64_t lag = count_arg(a[2], "lag", 2);
  // Tested before the period, because the period's lower bound is derived from the lag.
  if (lag < 2) bind::raise_value_error("lag must be at least 2");
  // period >= lag + 2, compared without overflowing lag + 2.
  if (period < 2 || period - 2 < lag)
    bind::raise_value_error("period must be at least lag + 2 (need >1 overlapping block)");
  // Reached only with a lag of at least 2 and a period of at least 4, so the node's check can rely
  // on the relation between them.
  refuse(indicators::variance_ratio_check(period, lag));
  return classes::wrap_indicator(over_source(src, [&](auto chain) {
    return indicators::VarianceRatio<InputOf<decltype(chain)>>(std::move(chain), period, lag);
  }));
}

// ---- bars since a rolling extreme ----

constexpr bind::Params<2> kBarsSinceHigh{"bars_since_high", {"source", "period"}, 2};
// Both arguments are required, as the null fallback in the bodies expects.
constexpr bind::Params<2> kBarsSinceLow{"bars_since_low", {"source", "period"}, 2};

// Shared by the high and the low variant, so both accept the same periods.
auto extreme_check() {
  return [](Count p) { refuse(indicators::bars_since_extreme_check(p)); };
}

// For a period of 5 whose highest value was set two bars ago the reading is 2. The largest
// possible reading is 4, since an older extreme has left the window.
Ref bars_since_high(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(kBarsSinceHigh.fast(args, nargs, kwnames), nullptr, extreme_check(), [](auto chain, Count p) {
    return indicators::BarsSinceHigh<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// The mirror image of `bars_since_high`: it differs only in the node built, so a change to one
// usually belongs in the other.
Ref bars_since_low(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return source_period(kBarsSinceLow.fast(args, nargs, kwnames), nullptr, extreme_check(), [](auto chain, Count p) {
    return indicators::BarsSinceLow<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// ---- transforms ----

constexpr bind::Params<2> kExp{"exp", {"source", "base"}, 1};
// Only `source` is required; an omitted `base` becomes e in `transform`.
constexpr bind::Params<2> kLog{"log", {"source", "base"}, 1};

// The common body of `exp` and `log`. `Op` picks the direction at compile time, while `name` is
// the Python name handed to the base check. Each caller must pass a matching pair.
template <class Op>
Ref transform(const char* name, const bind::Args<2>& a) {
  IndicatorArg src(a[0], "source");
  const double base = float_arg(a[1], "base", indicators::kEulerE);
  // The base is checked once, here, and not per bar. A base of 1 has to be refused because its
  // logarithm is 0: `log` would divide by it, and `exp` would give 1 for each input.
  ensure_base(name, base);
  return classes::wrap_indicator(over_source(src, [&](auto chain) {
    return indicators::ExpLog<InputOf<decltype(chain)>, Op>(std::move(chain), base);
  }));
}

// Inside this namespace an unqualified `exp` means this function, and likewise `log` below. Code
// added here that wants the math function has to write `std::exp`.
Ref exp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return transform<indicators::ExpOp>("exp", kExp.fast(args, nargs, kwnames));
}

Ref log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return transform<indicators::LogOp>("log", kLog.fast(args, nargs, kwnames));
}

}  // namespace

// The definitions stand outside the anonymous namespace so that other translation units can refer
// to them, while the functions they bind stay private. In each docstring the part before `--` is
// the signature Python displays; it has to be kept in step with the parameter tables by hand.
PyMethodDef sma_def = bind::fast_method<sma>(
    "sma", "sma(source, period)\n--\n\nSimple moving average of `source` over `period`.");
PyMethodDef ema_def = bind::fast_method<ema>(
    "ema", "ema(source, period)\n--\n\nExponential moving average of `source` over `period`.");
PyMethodDef rma_def = bind::fast_method<rma>(
    "rma", "rma(source, period)\n--\n\nWilder (running) moving average of `source` over `period`.");
PyMethodDef wma_def = bind::fast_method<wma>(
    "wma", "wma(source, period)\n--\n\nWeighted moving average of `source` over `period`.");
PyMethodDef hma_def = bind::fast_method<hma>(
    "hma", "hma(source, period)\n--\n\nHull moving average of `source` over `period`.");
// The default shown here repeats `k14`.
PyMethodDef rsi_def = bind::fast_method<rsi>(
    "rsi",
    "rsi(source, period=14)\n--\n\nRelative strength index of `source` over `period` (Wilder's 14 by default).");
PyMethodDef stddev_def = bind::fast_method<stddev>(
    "stddev", "stddev(source, period)\n--\n\nRolling standard deviation of `source` over `period`.");
// The Python name is the string, not the C++ function's name, which differs for this definition
// and the next.
PyMethodDef skewness_def = bind::fast_method<skewness_indicator>(
    "skewness",
    "skewness(source, period)\n--\n\n"
    "Rolling population skewness (standardized 3rd moment) of `source` over `period`.");
PyMethodDef kurtosis_def = bind::fast_method<kurtosis_indicator>(
    "kurtosis",
    "kurtosis(source, period)\n--\n\n"
    "Rolling population kurtosis (standardized 4th moment) of `source` over `period`.\n\n"
    "The raw moment, not the excess: normally distributed data reads about\n"
    "`3.0`, not `0.0`.");
PyMethodDef zscore_def = bind::fast_method<zscore>(
    "zscore", "zscore(source, period)\n--\n\nRolling z-score of `source` over `period`: `(x - mean) / stddev`.");
// Worked example of the interpolation: for five samples 10, 20, 30, 40, 50 and a `pct` of 0.8 the
// position is 0.8 * 4 = 3.2 counted from zero, so the result is 40 + 0.2 * 10 = 42.
PyMethodDef percentile_def = bind::fast_method<percentile>(
    "percentile",
    "percentile(source, period, pct=0.5)\n--\n\n"
    "The `pct`-quantile of `source` over the trailing `period` bars: `pct=0.5`\n"
    "is the rolling median, `0.8` the 80th percentile. Interpolates linearly\n"
    "between the two bracketing samples (type 7, the NumPy default) — the same\n"
    "convention as `kavora.metrics.value_at_risk`. `None` until the window is\n"
    "full.\n\n"
    "An adaptive threshold instead of a fixed `70`:\n\n"
    "    r = ta.rsi(ta.close(), 14)\n"
    "    overbought = r.gt(ta.percentile(ta.rsi(ta.close(), 14), 252, 0.8))\n\n"
    "For the extremes (`pct` of `0.0` or `1.0`) prefer `rolling_max` /\n"
    "`rolling_min`, which are O(1).");
// For example, with a period of 4 and a window of 1, 3, 4, 2 the newest value 2 has two values at
// or below it, itself included, so the rank is 2 / 4 = 0.5. Counting itself is why the rank never
// reaches 0.
PyMethodDef percentile_rank_def = bind::fast_method<percentile_rank>(
    "percentile_rank",
    "percentile_rank(source, period)\n--\n\n"
    "Where the current reading sits in its own trailing `period`-bar distribution: `count(v <= x) / period`, in "
    "`(0, 1]`. A fresh high reads `1.0`, a fresh low `1/period`.");
PyMethodDef bars_since_high_def = bind::fast_method<bars_since_high>(
    "bars_since_high",
    "bars_since_high(source, period)\n--\n\n"
    "Bars elapsed since `source` last set a new `period`-bar high \xe2\x80\x94 `0` on the bar that sets it, up to "
    "`period - 1`. `None` until the window is full.");
PyMethodDef bars_since_low_def = bind::fast_method<bars_since_low>(
    "bars_since_low",
    "bars_since_low(source, period)\n--\n\nBars elapsed since `source` last set a new `period`-bar low.");
// The default lag of 2 repeats the one in `variance_ratio`, where the two lower bounds are
// enforced. With that lag the smallest accepted period is 4.
PyMethodDef variance_ratio_def = bind::fast_method<variance_ratio>(
    "variance_ratio",
    "variance_ratio(source, period, lag=2)\n--\n\n"
    "Lo-MacKinlay variance ratio of the first differences of `source`: a\n"
    "regime classifier reading `1.0` under the random-walk null, above `1.0`\n"
    "in a trending (positively autocorrelated) regime and below `1.0` in a\n"
    "mean-reverting one.\n\n"
    "`period` is the retained window and `lag` the aggregation horizon; `lag`\n"
    "must be at least 2 and `period` at least `lag + 2`. Unlike the other\n"
    "indicators it recomputes over the whole window every bar (O(`period`),\n"
    "not O(1)). A dispersion-free window (constant one-period returns) reads\n"
    "`1.0`.");
PyMethodDef stochastic_def = bind::fast_method<stochastic>(
    "stochastic", "stochastic(source, period=14)\n--\n\nStochastic %K of `source` over `period` (14 by default).");
// The 20 repeats `k20`, the fallback passed in `cci`.
PyMethodDef cci_def = bind::fast_method<cci>(
    "cci", "cci(source, period=20)\n--\n\nCommodity channel index of `source` over `period` (Lambert's 20 by default).");
// The default is written as `...` because the real one, e, is not a literal; Python still parses
// it as a valid signature.
PyMethodDef log_def = bind::fast_method<log>(
    "log",
    "log(source, base=...)\n--\n\n"
    "Logarithm of `source` in `base` (defaults to natural log, `e`). Emits\n"
    "`None` on samples where the source's output is non-positive. Raises\n"
    "`ValueError` if `base` is not a finite positive number distinct from `1.0`.");
// A hex escape takes in as many hex digits as follow it, so the space after the last escaped byte
// must stay; text starting with a letter from a to f directly behind it would change the
// character.
PyMethodDef exp_def = bind::fast_method<exp>(
    "exp",
    "exp(source, base=...)\n--\n\n"
    "Exponential of `source` in `base` \xe2\x80\x94 `base^x`, the inverse of `log`\n"
    "(defaults to the natural exponential, `e`). Emits `None` on samples whose\n"
    "result overflows the finite range. Raises `ValueError` if `base` is not a\n"
    "finite positive number distinct from `1.0`.");
// Both defaults repeat the 14s in `stoch_rsi`.
PyMethodDef stoch_rsi_def = bind::fast_method<stoch_rsi>(
    "stoch_rsi",
    "stoch_rsi(source, rsi_period=14, stoch_period=14)\n--\n\n"
    "Stochastic RSI: the stochastic transform over an RSI of `source`. Sugar for\n"
    "`stochastic(rsi(source, rsi_period), stoch_period)`.");

}  // namespace kavora::py::constructors
