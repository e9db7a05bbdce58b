// The derived-chain methods of Indicator: lookbacks, rolling extremes,
// running aggregates, element-wise transforms, exp and log. Each builds one
// node over the receiver by the source dispatch (fused over a bare leaf,
// else over a copy of the receiver's chain) and returns a new Indicator.
#include <optional>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "carriers/bare_leaf.hpp"
#include "classes/indicator.hpp"
#include "classes/indicator_parts.hpp"
#include "convert/arguments.hpp"
#include "indicators/operators/cumulative.hpp"
#include "indicators/operators/exp_log.hpp"
#include "indicators/operators/extreme.hpp"
#include "indicators/operators/lookback.hpp"
#include "indicators/operators/unary.hpp"

namespace kavora::py::classes {

using bind::Ref;

namespace indicator_derived_detail {

// The const view fits the shared borrow that the callers hold: deriving reads the receiver and
// never advances it.
const IndicatorData& data_of(PyObject* self) { return indicator_data(self); }

// The caller must already hold the shared borrow, since nothing is locked here. The receiver's own
// hint goes into the dispatch, but the new object is wrapped with the default hint, because its
// outermost node is no longer the receiver's leaf.
template <class Build>
Ref derive(PyObject* self, Build&& build) {
  const IndicatorData& d = data_of(self);
  return wrap_indicator(carriers::dispatch(d.hint, d.source, std::forward<Build>(build)));
}

// Op is fixed in the method table, so each transform has its own function and no operator is
// chosen at run time. The generic lambda lets the dispatch pass whichever source type it settles
// on.
template <class Op>
Ref unary(PyObject* self) {
  bind::SharedBorrow borrow(indicator_borrow(self));
  return derive(self, [](auto s) { return indicators::Unary<decltype(s), Op>(std::move(s)); });
}

// Takes no period, so there is no window to check; which running aggregate is kept depends on Op
// alone.
template <class Op>
Ref cumulative(PyObject* self) {
  bind::SharedBorrow borrow(indicator_borrow(self));
  return derive(self, [](auto s) { return indicators::Cumulative<decltype(s), Op>(std::move(s)); });
}

// The last number is how many arguments must be given. It is 0 for the four lookbacks, where an
// omitted period means 1, and 1 for the two rolling extremes, where leaving the period out is an
// error.
constexpr bind::Params<1> kLag{"lag", {"period"}, 0};
constexpr bind::Params<1> kDiff{"diff", {"period"}, 0};
constexpr bind::Params<1> kRatio{"ratio", {"period"}, 0};
constexpr bind::Params<1> kRoc{"roc", {"period"}, 0};
constexpr bind::Params<1> kRollingMax{"rolling_max", {"period"}, 1};
constexpr bind::Params<1> kRollingMin{"rolling_min", {"period"}, 1};

// The period argument: an omitted one is `fallback`; an explicit None is
// refused by the conversion like any other non-integer.
std::uint64_t period_arg(PyObject* obj, std::uint64_t fallback) { return obj ? bind::to_u64(obj, "period") : fallback; }

// P is a template argument so that each method parses with its own name and defaults. The period
// is fully checked before derive runs, so a refused period raises before a chain is copied or a
// node is built.
template <class Op, const bind::Params<1>& P>
Ref lookback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(indicator_borrow(self));
  // A null entry means the argument was left out, so lag() behaves like lag(1).
  const std::uint64_t period = period_arg(a[0], 1);
  convert::ensure_period(period);
  // The check receives the size of one stored entry as well as the count, because the cost of a
  // window depends on both. Where an optional double takes 16 bytes, a period of 20 describes 320
  // bytes.
  convert::ensure_window("lookback", period, sizeof(std::optional<double>));
  // Capturing by reference is fine here because the builder is used only during this call. The
  // cast to size_t comes after the checks on the full 64-bit value, so those checks see the number
  // the caller passed and not a shortened one.
  return derive(self, [&](auto s) {
    return indicators::Lookback<decltype(s), Op>(std::move(s), static_cast<std::size_t>(period));
  });
}

// Follows the same steps as lookback but builds an Extreme node, whose stored entries have another
// type and so another size.
template <class Op, const bind::Params<1>& P>
Ref rolling(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(indicator_borrow(self));
  // The fallback of 1 is not reached by rolling_max or rolling_min, because their parameter tables
  // make the period mandatory and parsing fails first.
  const std::uint64_t period = period_arg(a[0], 1);
  convert::ensure_period(period);
  // The size must be that of the entry type the Extreme node works with; if that type changes,
  // this argument has to change with it.
  convert::ensure_window("window", period, sizeof(indicators::ExtremeEntry));
  return derive(self, [&](auto s) {
    return indicators::Extreme<decltype(s), Op>(std::move(s), static_cast<std::size_t>(period));
  });
}

constexpr bind::Params<1> kLog{"log", {"base"}, 0};
constexpr bind::Params<1> kExp{"exp", {"base"}, 0};

// Exp and Log exist over boxed chains only; the bare leaf's own chain is used.
template <class Op, const bind::Params<1>& P>
Ref exp_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(indicator_borrow(self));
  // Only an omitted base selects the natural one. A given base goes through the float conversion,
  // so an explicit None is not a way to ask for the default.
  const double base = a[0] ? bind::to_f64(a[0], "base") : indicators::kEulerE;
  // The operator's own name is passed along so that one check can serve both log and exp. It runs
  // before the dispatch, so a refused base costs no copy of the chain.
  convert::ensure_base(Op::kName, base);
  // The hint is left out on purpose of the node type: ExpLog is parameterised by the chain's Input
  // and not by the chain's own type, so one node type per operator serves all chains with the same
  // input.
  return wrap_indicator(carriers::dispatch_boxed(data_of(self).source, [&](auto chain) {
    using I = typename decltype(chain)::Input;
    return indicators::ExpLog<I, Op>(std::move(chain), base);
  }));
}

}  // namespace indicator_derived_detail

void append_derived_methods(std::vector<PyMethodDef>& t) {
  using namespace indicators;
  using namespace indicator_derived_detail;
  // The array is temporary, but its rows hold only pointers to string literals and functions, so
  // copying them into the table leaves nothing dangling.
  const PyMethodDef rows[] = {
      bind::noargs_method<unary<SignOp>>(
          "sign", "sign($self)\n--\n\nSign of `self`: `1` above zero, `-1` below, `0` at exactly zero."),
      bind::noargs_method<unary<SqrtOp>>("sqrt",
                                         "sqrt($self)\n--\n\nSquare root of `self` (`None` on negative samples)."),
      bind::noargs_method<unary<TanhOp>>(
          "tanh", "tanh($self)\n--\n\nHyperbolic tangent of `self`, squashing the real line into `(-1, 1)`."),
      bind::noargs_method<unary<SigmoidOp>>(
          "sigmoid", "sigmoid($self)\n--\n\nLogistic sigmoid of `self`, `1 / (1 + e**-x)`, squashing into `(0, 1)`."),
      bind::noargs_method<cumulative<AddOp>>("cum_sum",
                                             "cum_sum($self)\n--\n\n"
                                             "Running total of every value `self` has produced, from the first sample\n"
                                             "onward. Unbounded — no window."),
      bind::noargs_method<cumulative<MaxOp>>("cum_max",
                                             "cum_max($self)\n--\n\n"
                                             "Running maximum since the first sample — the unbounded\n"
                                             "`rolling_max`. `x / x.cum_max() - 1` is the\n"
                                             "drawdown of any series."),
      bind::noargs_method<cumulative<MinOp>>("cum_min",
                                             "cum_min($self)\n--\n\nRunning minimum since the first sample."),
      bind::fast_method<lookback<LagOp, kLag>>(
          "lag", "lag($self, period=1)\n--\n\n`self` delayed by `period` steps (one, the previous bar, by default)."),
      bind::fast_method<lookback<DiffOp, kDiff>>("diff",
                                                 "diff($self, period=1)\n--\n\n"
                                                 "Discrete difference over `period` steps (`x[t] - x[t-n]`); `period`\n"
                                                 "defaults to one, the first difference."),
      bind::fast_method<lookback<RatioOp, kRatio>>("ratio",
                                                   "ratio($self, period=1)\n--\n\n"
                                                   "Ratio to the value `period` steps ago (`x[t] / x[t-n]`); `period`\n"
                                                   "defaults to one bar."),
      bind::fast_method<lookback<RocOp, kRoc>>("roc",
                                               "roc($self, period=1)\n--\n\n"
                                               "Percentage rate of change over `period` steps; `period` defaults to\n"
                                               "one, so `roc()` is the per-bar return."),
      bind::fast_method<rolling<MaxOp, kRollingMax>>(
          "rolling_max", "rolling_max($self, period)\n--\n\nRolling maximum over `period` steps."),
      bind::fast_method<rolling<MinOp, kRollingMin>>(
          "rolling_min", "rolling_min($self, period)\n--\n\nRolling minimum over `period` steps."),
      bind::fast_method<exp_log<LogOp, kLog>>(
          "log",
          "log($self, base=...)\n--\n\n"
          "Logarithm of `self` in `base` (default: natural log, `e`). Emits `None`\n"
          "on samples where the input is non-positive."),
      bind::fast_method<exp_log<ExpOp, kExp>>("exp",
                                              "exp($self, base=...)\n--\n\n"
                                              "Exponential of `self` in `base` — `base^x`, the inverse of `log`\n"
                                              "(default: the natural exponential, `e`). Emits `None` on samples whose\n"
                                              "result overflows the finite range."),
  };
  // No null entry is added here, because the caller still appends a method of its own and then
  // closes the table. The insertion may move the vector's storage, so it has to happen before
  // anyone takes a pointer to the rows.
  t.insert(t.end(), std::begin(rows), std::end(rows));
}

}  // namespace kavora::py::classes
