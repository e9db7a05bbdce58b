// The whole-bar constructors. The candle-rooted ones build their node over
// the identity leaf over candles (the node reads the candle it is fed);
// `sar` builds over the current-bar leaf of the fed atom and is atom-rooted.
// None takes a source; every parameter is checked before anything is built.
#include "constructors/whole_bar.hpp"

#include <cstdint>

#include "bind/args.hpp"
#include "bind/entry.hpp"
#include "convert/arguments.hpp"
#include "constructors/sources.hpp"
#include "indicators/bar/ad_line.hpp"
#include "indicators/bar/mfi.hpp"
#include "indicators/bar/obv.hpp"
#include "indicators/bar/range_vol.hpp"
#include "indicators/trend/sar.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "indicators/bar/true_range.hpp"
#include "indicators/bar/vwap.hpp"
#include "indicators/oscillators/williams_r.hpp"

namespace kavora::py::constructors {

using convert::ensure_period;
using convert::ensure_window;

using bind::Ref;

namespace {

// Last step of the constructors whose node reads candles: the node is moved into a box and wrapped
// as a Python indicator. sar does not come through here because its node is built over Atom.
template <class Node>
Ref candle_rooted(Node node) {
  return classes::wrap_indicator(carriers::box(std::move(node)));
}

// `period` (omitted: `fallback`, when there is one), refused at 0.
std::uint64_t period_of(const bind::Args<1>& a, const std::uint64_t* fallback) {
  // A null `fallback` selects the count_arg form without a default, which makes the period a
  // required argument.
  const std::uint64_t period = fallback ? count_arg(a[0], "period", *fallback) : count_arg(a[0], "period");
  ensure_period(period);
  return period;
}

// Passed by address to period_of. The signatures in the docstrings below spell out 14 as text, so
// a change here must be repeated there.
constexpr std::uint64_t kDefaultPeriod = 14;

// In these tables the last number is the count of arguments the caller must supply: 0 where the
// constructor has a default for each parameter, 1 where the period has none. It has to agree with
// the fallback given to period_of.
constexpr bind::Params<1> kAtr{"atr", {"period"}, 0};
constexpr bind::Params<1> kMfi{"mfi", {"period"}, 0};
constexpr bind::Params<1> kWilliamsR{"williams_r", {"period"}, 0};
constexpr bind::Params<1> kVwap{"vwap", {"period"}, 1};
constexpr bind::Params<1> kParkinson{"parkinson", {"period"}, 1};
constexpr bind::Params<1> kGarmanKlass{"garman_klass", {"period"}, 1};
constexpr bind::Params<1> kRogersSatchell{"rogers_satchell", {"period"}, 1};
constexpr bind::Params<2> kSar{"sar", {"step", "max"}, 0};

Ref atr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::uint64_t period = period_of(kAtr.fast(args, nargs, kwnames), &kDefaultPeriod);
  return candle_rooted(indicators::Atr<Candle>(candle_itself(), period));
}

Ref mfi(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::uint64_t period = period_of(kMfi.fast(args, nargs, kwnames), &kDefaultPeriod);
  // Budgets two doubles a bar, so the default period of 14 asks for 14 * 16 = 224 bytes. The check
  // must stay ahead of the node's construction, so that an impossible window becomes a ValueError.
  ensure_window("window", period, 2 * sizeof(double));
  return candle_rooted(indicators::Mfi<Candle>(candle_itself(), period));
}

Ref williams_r(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::uint64_t period = period_of(kWilliamsR.fast(args, nargs, kwnames), &kDefaultPeriod);
  // Two entries a bar are budgeted, since %R needs both the highest high and the lowest low of the
  // period.
  ensure_window("window", period, 2 * sizeof(indicators::ExtremeEntry));
  return candle_rooted(indicators::WilliamsR<Candle>(candle_itself(), period));
}

Ref vwap(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // No fallback here: a rolling VWAP has no default period, in line with the 1 in kVwap.
  const std::uint64_t period = period_of(kVwap.fast(args, nargs, kwnames), nullptr);
  ensure_window("window", period, 2 * sizeof(double));
  return candle_rooted(indicators::Vwap<Candle>(candle_itself(), period));
}

// One body for the three range estimators. `Est` picks the formula and `P` the argument table; P
// is a reference template parameter, so the table must have static storage, and each pair becomes
// a separate function that can be registered on its own.
template <class Est, const bind::Params<1>& P>
Ref range_vol(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::uint64_t period = period_of(P.fast(args, nargs, kwnames), nullptr);
  // period_of has already refused 0; this applies the further limits that the estimators share.
  refuse(indicators::range_vol_check(period));
  return candle_rooted(indicators::RangeVol<Candle, Est>(candle_itself(), period));
}

// These three take no arguments, so there is nothing to check before the node is built.
Ref obv(PyObject*) { return candle_rooted(indicators::Obv<Candle>(candle_itself())); }
Ref ad(PyObject*) { return candle_rooted(indicators::Ad<Candle>(candle_itself())); }
Ref true_range(PyObject*) { return candle_rooted(indicators::TrueRange<Candle>(candle_itself())); }

Ref sar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kSar.fast(args, nargs, kwnames);
  const double step = float_arg(a[0], "step", 0.02);
  const double max = float_arg(a[1], "max", 0.2);
  // Both values are checked together after the defaults are filled in, so sar(step=0.5) is tested
  // as the pair 0.5 and 0.2.
  refuse(indicators::sar_check(step, max));
  return classes::wrap_indicator(carriers::box(indicators::Sar<Atom>(atom_candle(), step, max)));
}

}  // namespace

// The definitions sit outside the unnamed namespace because the header declares them extern. In
// each docstring the first line up to the "--" marker is what CPython exposes as the text
// signature; it is only text and does not set any default.
PyMethodDef atr_def = bind::fast_method<atr>(
    "atr",
    "atr(period=14)\n--\n\n"
    "Average true range over `period` (Wilder's 14 by default; consumes the full bar).");
// The estimator and its argument table must be paired by hand here and in the next two
// definitions, as the compiler would accept a mismatched pair.
PyMethodDef parkinson_def = bind::fast_method<range_vol<indicators::ParkinsonEst, kParkinson>>(
    "parkinson", "parkinson(period)\n--\n\nParkinson high/low range volatility estimator over `period`.");
PyMethodDef garman_klass_def = bind::fast_method<range_vol<indicators::GarmanKlassEst, kGarmanKlass>>(
    "garman_klass", "garman_klass(period)\n--\n\nGarman-Klass OHLC volatility estimator over `period`.");
PyMethodDef rogers_satchell_def = bind::fast_method<range_vol<indicators::RogersSatchellEst, kRogersSatchell>>(
    "rogers_satchell",
    "rogers_satchell(period)\n--\n\nRogers-Satchell drift-independent OHLC volatility estimator over `period`.");
PyMethodDef mfi_def = bind::fast_method<mfi>(
    "mfi", "mfi(period=14)\n--\n\nMoney-flow index over `period` (14 by default; consumes the full bar).");
PyMethodDef williams_r_def = bind::fast_method<williams_r>(
    "williams_r",
    "williams_r(period=14)\n--\n\nWilliams %R over `period` (14 by default; consumes the full bar).");
PyMethodDef obv_def = bind::noargs_method<obv>("obv", "obv()\n--\n\nOn-balance volume (cumulative; reset to re-anchor).");
PyMethodDef vwap_def =
    bind::fast_method<vwap>("vwap", "vwap(period)\n--\n\nVolume-weighted average price over `period` (rolling).");
PyMethodDef ad_def =
    bind::noargs_method<ad>("ad", "ad()\n--\n\nChaikin accumulation/distribution line (cumulative).");
PyMethodDef true_range_def =
    bind::noargs_method<true_range>("true_range", "true_range()\n--\n\nTrue range of the current bar.");
// The defaults shown here repeat the 0.02 and 0.2 passed to float_arg in sar and must be kept
// equal to them.
PyMethodDef sar_def = bind::fast_method<sar>(
    "sar", "sar(step=0.02, max=0.2)\n--\n\nParabolic SAR. `step` is the acceleration increment, `max` its cap.");

}  // namespace kavora::py::constructors
