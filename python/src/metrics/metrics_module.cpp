// kavora.metrics: the module docstring, the record classes and one function
// per statistic. Each function converts its arguments in signature order
// (a failure carries the note naming the parameter), calls the engine and
// converts the result; nothing is computed here.
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "convert/columns.hpp"
#include "metrics/drawdowns.hpp"
#include "metrics/fill.hpp"
#include "metrics/metrics_module.hpp"
#include "metrics/records.hpp"
#include "metrics/returns.hpp"
#include "metrics/series.hpp"
#include "metrics/sharpe.hpp"
#include "metrics/tail.hpp"
#include "metrics/trade_list.hpp"
#include "metrics/trades.hpp"

namespace kavora::py::pymetrics {

using bind::Ref;
using kavora::metrics::DrawdownSegment;
using kavora::metrics::Trade;

// Turns one Python argument into a column of floats. A failure carries two names: the fixed label
// "series" in the message and the real parameter in the note added afterwards.
// `Arg<std::span<const double>>` calls this for equity curves and return series, so those errors
// share one form whichever metric was called.
convert::Column series_argument(PyObject* obj, const char* name) {
  try {
    return convert::Column::of(obj, "series");
  } catch (const bind::ErrorSet&) {
    // The Python error is still pending here, which is what lets the note be attached to it. This
    // call has to leave by throwing, because the function has no return after it. Other C++
    // exceptions, such as `std::bad_alloc`, are not caught and pass through without a note.
    bind::reraise_for_argument(name);
  }
}

namespace metrics_fn_detail {

// One converted argument, by the engine parameter's type.
template <class T>
struct Arg;
// Selected when the engine parameter is a series of doubles. The `Column` is a member rather than
// a temporary because `get()` hands out a span, which owns nothing, so the holder must live until
// the engine function has returned.
template <>
struct Arg<std::span<const double>> {
  // A float64 buffer is read in place: nothing runs Python code while the
  // statistic is computed, so the values cannot change under it.
  convert::Column v;
  Arg(PyObject* o, const char* name) : v(series_argument(o, name)) {}
  std::span<const double> get() const { return v.values(); }
};
// Takes the Python `Trade` objects and copies the records out through `to_trades`, which checks
// each item's type first. The vector is therefore independent of the caller's list. Empty input
// reaches the engine as an empty span, and the engine function decides what that means.
template <>
struct Arg<std::span<const Trade>> {
  std::vector<Trade> v;
  Arg(PyObject* o, const char* name) : v(to_trades(o, name)) {}
  std::span<const Trade> get() const { return v; }
};
// The same scheme for segments. The expected input is what `drawdown_segments` returned, as in
// `max_drawdown(drawdown_segments(curve))`. Passing the equity curve itself fails at its first
// item, since a float is not a `DrawdownSegment`.
template <>
struct Arg<std::span<const DrawdownSegment>> {
  std::vector<DrawdownSegment> v;
  Arg(PyObject* o, const char* name) : v(to_segments(o, name)) {}
  std::span<const DrawdownSegment> get() const { return v; }
};
// Holds the converted fills for `reconstruct_trades` and `exposure_ratio`. As with the other
// vector holders, the span from `get()` points into `v`, so it is valid only while this object
// exists.
template <>
struct Arg<std::span<const backtest::Fill>> {
  std::vector<backtest::Fill> v;
  Arg(PyObject* o, const char* name) : v(to_fills(o, name)) {}
  std::span<const backtest::Fill> get() const { return v; }
};
// Scalars are stored by value, so `get()` returns a copy with no lifetime concern. They still get
// a holder so that `invoke` can treat every parameter alike and convert all of them before the
// engine runs.
template <>
struct Arg<double> {
  double v;
  Arg(PyObject* o, const char* name) : v(bind::to_f64(o, name)) {}
  double get() const { return v; }
};
// Chosen purely by the engine parameter's type. If an engine signature changes from
// `std::uint64_t` to `double`, the conversion applied to the Python argument changes with it,
// without an edit in this file.
template <>
struct Arg<std::uint64_t> {
  std::uint64_t v;
  Arg(PyObject* o, const char* name) : v(bind::to_u64(o, name)) {}
  std::uint64_t get() const { return v; }
};
// Lets Python pass `None` where the engine takes an optional number. The argument must still be
// supplied in the call; this holder only gives `None` a meaning.
template <>
struct Arg<std::optional<double>> {
  std::optional<double> v;
  Arg(PyObject* o, const char* name) {
    // `None` leaves `v` empty, and the test comes first so that `None` never reaches the float
    // conversion. An explicit 0.0 is converted and stays distinct from `None`.
    if (o != Py_None) v = bind::to_f64(o, name);
  }
  std::optional<double> get() const { return v; }
};

// The `result` overloads turn an engine return value into a new Python object, picked by overload
// resolution inside `invoke`. An engine function should return exactly one of these types: a plain
// `int`, for instance, would convert equally well to `double` and to `std::uint64_t`, and the call
// would not compile.
Ref result(double x) { return bind::py_float(x); }
Ref result(std::uint64_t n) { return bind::py_uint(n); }
// The test is on whether a value is present, not on the value itself, so an engaged 0.0 becomes
// the float 0.0 and only an empty optional becomes `None`.
Ref result(const std::optional<double>& x) { return x ? bind::py_float(*x) : bind::none(); }
// Bar counts may be negative, so they go through `py_bars_held` instead of the unsigned
// conversion. A held time of 0 is a present value and gives 0, not `None`.
Ref result(const std::optional<kavora::metrics::BarsHeld>& x) { return x ? py_bars_held(*x) : bind::none(); }
Ref result(const std::vector<double>& v) { return bind::float_list(v); }
// Each record is copied into its own Python object, so the engine's vector can be destroyed as
// soon as `invoke` returns. The same holds for segments below.
Ref result(const std::vector<Trade>& v) { return wrap_trades(v); }
Ref result(const std::vector<DrawdownSegment>& v) { return wrap_segments(v); }

template <class R, class... A, std::size_t... I>
Ref invoke(R (*f)(A...), PyObject* const* values, const char* const* names, std::index_sequence<I...>) {
  // A braced list runs its initialisers left to right: signature order.
  std::tuple<Arg<A>...> args{Arg<A>(values[I], names[I])...};
  // The spans are taken only now, after the holders have been placed in the tuple, and `args`
  // stays alive until the engine call is over. Calling `get()` on a temporary holder instead would
  // leave a span pointing at freed storage.
  return result(f(std::get<I>(args).get()...));
}

// The entry point behind each row of `kMetricFunctions`. Descriptor `P` and engine function `F`
// are template arguments, so each pair becomes its own plain function with nothing to look up at
// run time. The number of names is checked against `F` by the compiler, but their order is not:
// swapping two names of the same type would compile and silently swap the numbers.
template <const auto& P, auto F>
Ref metric(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Under CPython's fastcall convention `args` holds the positional values followed by the keyword
  // values, with the keyword names in `kwnames`. The parsed result has one slot per parameter in
  // descriptor order, which is what `invoke` indexes. `a` must outlive the call below, because
  // `invoke` reads from its storage.
  auto a = P.fast(args, nargs, kwnames);
  return invoke(F, a.v.data(), P.params.data(), std::make_index_sequence<P.params.size()>{});
}

using Trades = std::span<const Trade>;
// `count_trades` returns all the tallies in one struct, for which there is no `result` overload,
// so each of these wrappers picks out one field and gives `metric` a function with a plain return
// type. Every call from Python converts the trade list and counts again; asking for wins and
// losses separately means two full passes.
std::uint64_t total_trades(Trades t) { return kavora::metrics::count_trades(t).total; }
std::uint64_t winning_trades(Trades t) { return kavora::metrics::count_trades(t).wins; }
std::uint64_t losing_trades(Trades t) { return kavora::metrics::count_trades(t).losses; }
std::uint64_t flat_trades(Trades t) { return kavora::metrics::count_trades(t).flat; }
std::uint64_t long_trades(Trades t) { return kavora::metrics::count_trades(t).longs; }
std::uint64_t short_trades(Trades t) { return kavora::metrics::count_trades(t).shorts; }
// Only the length is needed, yet the argument still goes through `Arg`, so each item is
// type-checked and a list containing anything else is refused rather than counted.
std::uint64_t drawdown_count(std::span<const DrawdownSegment> s) { return s.size(); }

// Each descriptor repeats three things that have to agree: the function name here and in its table
// row, the parameter names here and in the docstring's signature line, and the order of the engine
// function's parameters. By the docstring's formula, a curve of 110, 99 with an initial equity of
// 100 gives 0.1 and then (99 - 110) / 110 = -0.1.
constexpr bind::Params<2> kP_per_bar_returns{"per_bar_returns", {"equity_curve", "initial_equity"}, 2};
// Following the docstring, buying 10 units and then selling 15 of the same symbol yields one
// `Trade` of 10 units, and the remaining 5 become a new short leg. That leg produces no record
// until a later fill closes it, so open positions are absent from the trade statistics.
constexpr bind::Params<1> kP_reconstruct_trades{"reconstruct_trades", {"fills"}, 1};
// As the record fields are documented, the curve 100, 90, 80, 95, 100 gives one segment: peak bar
// 0, trough bar 2, depth 0.2, a peak-to-trough duration of 2 bars, and 3 bars under water (90, 80
// and 95).
constexpr bind::Params<1> kP_drawdown_segments{"drawdown_segments", {"equity_curve"}, 1};
constexpr bind::Params<1> kP_mean_return{"mean_return", {"returns"}, 1};
constexpr bind::Params<1> kP_median_return{"median_return", {"returns"}, 1};
constexpr bind::Params<1> kP_stddev_return{"stddev_return", {"returns"}, 1};
constexpr bind::Params<1> kP_best_return{"best_return", {"returns"}, 1};
constexpr bind::Params<1> kP_worst_return{"worst_return", {"returns"}, 1};
constexpr bind::Params<1> kP_positive_bars_ratio{"positive_bars_ratio", {"returns"}, 1};
constexpr bind::Params<1> kP_skewness{"skewness", {"returns"}, 1};
constexpr bind::Params<1> kP_kurtosis{"kurtosis", {"returns"}, 1};
constexpr bind::Params<2> kP_value_at_risk{"value_at_risk", {"returns", "confidence"}, 2};
constexpr bind::Params<2> kP_conditional_value_at_risk{"conditional_value_at_risk", {"returns", "confidence"}, 2};
// By the docstring, a 95th percentile of 0.03 and a 5th percentile of -0.02 give 0.03 / 0.02 =
// 1.5, meaning the upper tail is the larger one.
constexpr bind::Params<1> kP_tail_ratio{"tail_ratio", {"returns"}, 1};
constexpr bind::Params<2> kP_total_return{"total_return", {"equity_curve", "initial_equity"}, 2};
constexpr bind::Params<3> kP_cagr{"cagr", {"equity_curve", "initial_equity", "bars_per_year"}, 3};
constexpr bind::Params<2> kP_annualized_return{"annualized_return", {"returns", "bars_per_year"}, 2};
// The mean return scales with `bars_per_year` but the volatility with its square root. With 256
// bars per year, a per-bar mean of 0.001 becomes 0.256, while a per-bar deviation of 0.01 becomes
// 0.01 * 16 = 0.16.
constexpr bind::Params<2> kP_annualized_volatility{"annualized_volatility", {"returns", "bars_per_year"}, 2};
constexpr bind::Params<3> kP_sharpe{"sharpe", {"returns", "risk_free_rate", "bars_per_year"}, 3};
constexpr bind::Params<3> kP_sortino{"sortino", {"returns", "risk_free_rate", "bars_per_year"}, 3};
constexpr bind::Params<3> kP_calmar{"calmar", {"equity_curve", "initial_equity", "bars_per_year"}, 3};
constexpr bind::Params<2> kP_omega{"omega", {"returns", "threshold"}, 2};
// Takes the equity curve, not segments, because every bar enters the root mean square. For the
// curve 100, 80 the drawdowns are 0 and 0.2, so the index is sqrt(0.04 / 2), about 0.141.
constexpr bind::Params<1> kP_ulcer_index{"ulcer_index", {"equity_curve"}, 1};
constexpr bind::Params<4> kP_ulcer_performance_index{
    "ulcer_performance_index", {"equity_curve", "initial_equity", "risk_free_rate", "bars_per_year"}, 4};
constexpr bind::Params<4> kP_probabilistic_sharpe{"probabilistic_sharpe",
                                                  {"returns", "risk_free_rate", "bars_per_year", "benchmark_sharpe"},
                                                  4};
// The two shape inputs use the conventions of `skewness` and `kurtosis` in this module: biased
// skewness, and excess kurtosis with 3 already subtracted. A normal distribution is therefore
// passed as 0 and 0; passing a raw kurtosis of 3 would describe much fatter tails. The Sharpe is
// the annualized one, which is why `bars_per_year` is also needed.
constexpr bind::Params<6> kP_probabilistic_sharpe_from_stats{"probabilistic_sharpe_from_stats",
                                                             {"sharpe_annualized", "skewness_biased", "excess_kurtosis",
                                                              "n_returns", "bars_per_year", "benchmark_sharpe"},
                                                             6};
constexpr bind::Params<5> kP_deflated_sharpe{
    "deflated_sharpe", {"returns", "risk_free_rate", "bars_per_year", "n_trials", "trial_sharpe_variance"}, 5};
// Takes the same four sample statistics and `bars_per_year` as the probabilistic version, but
// `n_trials` and `trial_sharpe_variance` stand in place of an explicit `benchmark_sharpe`, since
// the benchmark is derived from them.
constexpr bind::Params<7> kP_deflated_sharpe_from_stats{"deflated_sharpe_from_stats",
                                                        {"sharpe_annualized", "skewness_biased", "excess_kurtosis",
                                                         "n_returns", "bars_per_year", "n_trials",
                                                         "trial_sharpe_variance"},
                                                        7};
constexpr bind::Params<2> kP_expected_max_sharpe{"expected_max_sharpe", {"n_trials", "trial_sharpe_variance"}, 2};
constexpr bind::Params<1> kP_max_drawdown{"max_drawdown", {"segments"}, 1};
// Measures the whole stretch below the peak, not the way down to the trough. For a segment with a
// duration of 2 bars and 3 bars under water, the figure that counts is 3.
constexpr bind::Params<1> kP_max_drawdown_duration{"max_drawdown_duration", {"segments"}, 1};
constexpr bind::Params<1> kP_average_drawdown{"average_drawdown", {"segments"}, 1};
constexpr bind::Params<1> kP_average_drawdown_duration{"average_drawdown_duration", {"segments"}, 1};
constexpr bind::Params<1> kP_drawdown_count{"drawdown_count", {"segments"}, 1};
// The segments do not tell how long the curve was, so the caller supplies `total_bars`. With 3
// bars under water out of 5 the ratio is 0.6.
constexpr bind::Params<2> kP_time_in_drawdown_ratio{"time_in_drawdown_ratio", {"segments", "total_bars"}, 2};
// Unlike the drawdown functions above, this takes the equity curve, since it also needs the total
// return. Starting from 100, the curve 100, 80, 130 returns 0.3 with a drawdown of 0.2, hence 1.5.
constexpr bind::Params<2> kP_recovery_factor{"recovery_factor", {"equity_curve", "initial_equity"}, 2};
constexpr bind::Params<1> kP_total_trades{"total_trades", {"trades"}, 1};
constexpr bind::Params<1> kP_winning_trades{"winning_trades", {"trades"}, 1};
constexpr bind::Params<1> kP_losing_trades{"losing_trades", {"trades"}, 1};
constexpr bind::Params<1> kP_flat_trades{"flat_trades", {"trades"}, 1};
constexpr bind::Params<1> kP_long_trades{"long_trades", {"trades"}, 1};
constexpr bind::Params<1> kP_short_trades{"short_trades", {"trades"}, 1};
constexpr bind::Params<1> kP_max_consecutive_wins{"max_consecutive_wins", {"trades"}, 1};
constexpr bind::Params<1> kP_max_consecutive_losses{"max_consecutive_losses", {"trades"}, 1};
constexpr bind::Params<1> kP_win_rate{"win_rate", {"trades"}, 1};
// Profit factor divides sums, while the payoff ratio below divides averages. PnLs of 30, -10 and
// -5 give 30 / 15 = 2 here but 30 / 7.5 = 4 there.
constexpr bind::Params<1> kP_profit_factor{"profit_factor", {"trades"}, 1};
constexpr bind::Params<1> kP_payoff_ratio{"payoff_ratio", {"trades"}, 1};
constexpr bind::Params<1> kP_expectancy{"expectancy", {"trades"}, 1};
// With a win rate p of 0.5 and a payoff ratio b of 2 the formula gives 0.5 - 0.5 / 2 = 0.25; with
// b at 0.5 it gives 0.5 - 1 = -0.5. The negative value is returned as it is, not cut off at zero.
constexpr bind::Params<1> kP_kelly_fraction{"kelly_fraction", {"trades"}, 1};
constexpr bind::Params<1> kP_average_win{"average_win", {"trades"}, 1};
constexpr bind::Params<1> kP_average_loss{"average_loss", {"trades"}, 1};
constexpr bind::Params<1> kP_largest_win{"largest_win", {"trades"}, 1};
constexpr bind::Params<1> kP_largest_loss{"largest_loss", {"trades"}, 1};
constexpr bind::Params<1> kP_average_trade_return{"average_trade_return", {"trades"}, 1};
constexpr bind::Params<1> kP_average_bars_held{"average_bars_held", {"trades"}, 1};
constexpr bind::Params<1> kP_min_bars_held{"min_bars_held", {"trades"}, 1};
constexpr bind::Params<1> kP_max_bars_held{"max_bars_held", {"trades"}, 1};
// Works from fills rather than closed trades, so a position that is still open counts. Symbols are
// netted separately: long 1 unit of one and short 1 unit of another is exposure, although the sum
// is 0.
constexpr bind::Params<2> kP_exposure_ratio{"exposure_ratio", {"fills", "total_bars"}, 2};

// In registration order, after the two unpickling helpers.
PyMethodDef kMetricFunctions[] = {
    bind::fast_method<metric<kP_per_bar_returns, &kavora::metrics::per_bar_returns>>(
        "per_bar_returns",
        "per_bar_returns(equity_curve, initial_equity)\n--\n\nPer-bar fractional return series: `(equity[i] - prev) / "
        "prev`, seeded from\n`initial_equity`. A bar whose previous equity is exactly 0.0 gets 0.0."),
    bind::fast_method<metric<kP_reconstruct_trades, &kavora::metrics::reconstruct_trades>>(
        "reconstruct_trades",
        "reconstruct_trades(fills)\n--\n\nWalk `fills` **per symbol**, each with its own signed position and "
        "a\nvolume-weighted entry, and emit one `Trade` per closed leg. A reversal fill closes\nthe current leg and "
        "reopens the remainder at the same fill price as a fresh trade;\nlegs never cross instruments (an "
        "opposite-side fill in another symbol opens its own\nleg rather than closing this one); trades come back in "
        "the order they closed. A\npartial close keeps the open remainder's entry price and bar."),
    bind::fast_method<metric<kP_drawdown_segments, &kavora::metrics::drawdown_segments>>(
        "drawdown_segments",
        "drawdown_segments(equity_curve)\n--\n\nBuild the drawdown segments of `equity_curve` — one entry per peak "
        "→\ntrough → recovery-or-end stretch below a prior peak. A monotone-non-decreasing curve produces\nan empty "
        "list."),
    bind::fast_method<metric<kP_mean_return, &kavora::metrics::mean_return>>(
        "mean_return", "mean_return(returns)\n--\n\nArithmetic mean of `returns`. `0.0` on empty input."),
    bind::fast_method<metric<kP_median_return, &kavora::metrics::median_return>>(
        "median_return", "median_return(returns)\n--\n\nMedian of `returns`. `0.0` on empty input."),
    bind::fast_method<metric<kP_stddev_return, &kavora::metrics::stddev_return>>(
        "stddev_return",
        "stddev_return(returns)\n--\n\nSample (Bessel-corrected, `ddof=1`) standard deviation of `returns`. `0.0` for "
        "fewer than two values."),
    bind::fast_method<metric<kP_best_return, &kavora::metrics::best_return>>(
        "best_return",
        "best_return(returns)\n--\n\nLargest single-bar return, or `0.0` on empty input. NaN values are skipped."),
    bind::fast_method<metric<kP_worst_return, &kavora::metrics::worst_return>>(
        "worst_return",
        "worst_return(returns)\n--\n\nSmallest single-bar return, or `0.0` on empty input. NaN values are skipped."),
    bind::fast_method<metric<kP_positive_bars_ratio, &kavora::metrics::positive_bars_ratio>>(
        "positive_bars_ratio",
        "positive_bars_ratio(returns)\n--\n\nFraction of bars with a strictly positive return. `0.0` on empty input."),
    bind::fast_method<metric<kP_skewness, &kavora::metrics::skewness>>(
        "skewness",
        "skewness(returns)\n--\n\nBiased (population) skewness `g1 = m3 / m2^(3/2)`. `None` on empty input or zero "
        "variance."),
    bind::fast_method<metric<kP_kurtosis, &kavora::metrics::kurtosis>>(
        "kurtosis",
        "kurtosis(returns)\n--\n\nBiased excess kurtosis `g2 = m4 / m2^2 − 3`. `None` on empty input or zero "
        "variance."),
    bind::fast_method<metric<kP_value_at_risk, &kavora::metrics::value_at_risk>>(
        "value_at_risk",
        "value_at_risk(returns, confidence)\n--\n\nHistorical VaR at `confidence` (e.g. `0.95`) as a positive loss "
        "fraction. `0.0` on empty input."),
    bind::fast_method<metric<kP_conditional_value_at_risk, &kavora::metrics::conditional_value_at_risk>>(
        "conditional_value_at_risk",
        "conditional_value_at_risk(returns, confidence)\n--\n\nHistorical Conditional VaR (Expected Shortfall) at "
        "`confidence` as a\npositive loss fraction. `0.0` on empty input."),
    bind::fast_method<metric<kP_tail_ratio, &kavora::metrics::tail_ratio>>(
        "tail_ratio",
        "tail_ratio(returns)\n--\n\n`|P95| / |P5|` — a coarse symmetry check on the tails. `None` on empty input or "
        "when P5 is zero or not finite."),
    bind::fast_method<metric<kP_total_return, &kavora::metrics::total_return>>(
        "total_return",
        "total_return(equity_curve, initial_equity)\n--\n\nTotal return as a fraction: `(final - initial) / initial`. "
        "`0.0` when `initial_equity` is 0."),
    bind::fast_method<metric<kP_cagr, &kavora::metrics::cagr>>(
        "cagr",
        "cagr(equity_curve, initial_equity, bars_per_year)\n--\n\nCompound annual growth rate as a fraction. `None` on "
        "an empty curve, a non-positive\n`initial_equity` or `bars_per_year`, or a negative final equity."),
    bind::fast_method<metric<kP_annualized_return, &kavora::metrics::annualized_return>>(
        "annualized_return",
        "annualized_return(returns, bars_per_year)\n--\n\nArithmetic mean of `returns` scaled by `bars_per_year`."),
    bind::fast_method<metric<kP_annualized_volatility, &kavora::metrics::annualized_volatility>>(
        "annualized_volatility",
        "annualized_volatility(returns, bars_per_year)\n--\n\nSample stddev of `returns` scaled by "
        "`sqrt(bars_per_year)`."),
    bind::fast_method<metric<kP_sharpe, &kavora::metrics::sharpe>>(
        "sharpe",
        "sharpe(returns, risk_free_rate, bars_per_year)\n--\n\nAnnualized Sharpe ratio. `None` unless the annualized "
        "volatility is positive and finite."),
    bind::fast_method<metric<kP_sortino, &kavora::metrics::sortino>>(
        "sortino",
        "sortino(returns, risk_free_rate, bars_per_year)\n--\n\nAnnualized Sortino ratio (downside deviation, `n` "
        "divisor). `None` unless the\nannualized downside deviation is positive and finite."),
    bind::fast_method<metric<kP_calmar, &kavora::metrics::calmar>>(
        "calmar",
        "calmar(equity_curve, initial_equity, bars_per_year)\n--\n\nCalmar ratio: `cagr / max_drawdown`. `None` when "
        "either is undefined or the drawdown is zero."),
    bind::fast_method<metric<kP_omega, &kavora::metrics::omega>>(
        "omega",
        "omega(returns, threshold)\n--\n\nOmega ratio at `threshold`. `None` unless the losses below `threshold` are "
        "positive and finite."),
    bind::fast_method<metric<kP_ulcer_index, &kavora::metrics::ulcer_index>>(
        "ulcer_index",
        "ulcer_index(equity_curve)\n--\n\nThe Ulcer Index of `equity_curve`, in fractional form: the root mean square "
        "of the\ndrawdowns from the running peak. `0.0` on a monotone non-decreasing curve."),
    bind::fast_method<metric<kP_ulcer_performance_index, &kavora::metrics::ulcer_performance_index>>(
        "ulcer_performance_index",
        "ulcer_performance_index(equity_curve, initial_equity, risk_free_rate, bars_per_year)\n--\n\nUlcer Performance "
        "Index: `(cagr − risk_free_rate) / ulcer_index`. `None` when either\ninput is degenerate."),
    bind::fast_method<metric<kP_probabilistic_sharpe, &kavora::metrics::probabilistic_sharpe>>(
        "probabilistic_sharpe",
        "probabilistic_sharpe(returns, risk_free_rate, bars_per_year, benchmark_sharpe)\n--\n\nProbabilistic Sharpe "
        "Ratio (Bailey & López de Prado, 2012): the probability\nthat the true Sharpe of the return-generating process "
        "exceeds\n`benchmark_sharpe` (annualized), given the observed Sharpe over `returns`\nand the empirical "
        "skewness + kurtosis."),
    bind::fast_method<metric<kP_probabilistic_sharpe_from_stats, &kavora::metrics::probabilistic_sharpe_from_stats>>(
        "probabilistic_sharpe_from_stats",
        "probabilistic_sharpe_from_stats(sharpe_annualized, skewness_biased, excess_kurtosis, n_returns, "
        "bars_per_year, benchmark_sharpe)\n--\n\nThe Probabilistic Sharpe Ratio computed from pre-aggregated "
        "statistics —\nuse when the Sharpe / skew / kurtosis are already known (e.g. a summary\nrow from a grid) and "
        "re-scanning the returns vector would be wasted work."),
    bind::fast_method<metric<kP_deflated_sharpe, &kavora::metrics::deflated_sharpe>>(
        "deflated_sharpe",
        "deflated_sharpe(returns, risk_free_rate, bars_per_year, n_trials, trial_sharpe_variance)\n--\n\nDeflated "
        "Sharpe Ratio (Bailey & López de Prado, 2014): the PSR against the\nselection-bias-adjusted benchmark `E[max "
        "SR]` across `n_trials` candidates."),
    bind::fast_method<metric<kP_deflated_sharpe_from_stats, &kavora::metrics::deflated_sharpe_from_stats>>(
        "deflated_sharpe_from_stats",
        "deflated_sharpe_from_stats(sharpe_annualized, skewness_biased, excess_kurtosis, n_returns, bars_per_year, "
        "n_trials, trial_sharpe_variance)\n--\n\nThe Deflated Sharpe Ratio computed from pre-aggregated statistics — "
        "the\nstats-only twin of `deflated_sharpe`."),
    bind::fast_method<metric<kP_expected_max_sharpe, &kavora::metrics::expected_max_sharpe>>(
        "expected_max_sharpe",
        "expected_max_sharpe(n_trials, trial_sharpe_variance)\n--\n\nThe expected **maximum** annualized Sharpe under "
        "a normal null across\n`n_trials` independent trials whose Sharpe estimates have "
        "variance\n`trial_sharpe_variance`. `None` for fewer than two trials or an unusable variance."),
    bind::fast_method<metric<kP_max_drawdown, &kavora::metrics::max_drawdown>>(
        "max_drawdown",
        "max_drawdown(segments)\n--\n\nDeepest drawdown in `segments`, as a fraction. `0.0` on empty input."),
    bind::fast_method<metric<kP_max_drawdown_duration, &kavora::metrics::max_drawdown_duration>>(
        "max_drawdown_duration",
        "max_drawdown_duration(segments)\n--\n\nThe **longest** time spent below a prior peak, in bars — the worst "
        "recovery\nstretch across `segments`. `0` on empty input."),
    bind::fast_method<metric<kP_average_drawdown, &kavora::metrics::average_drawdown>>(
        "average_drawdown",
        "average_drawdown(segments)\n--\n\nMean drawdown depth across all segments; `None` on empty input."),
    bind::fast_method<metric<kP_average_drawdown_duration, &kavora::metrics::average_drawdown_duration>>(
        "average_drawdown_duration",
        "average_drawdown_duration(segments)\n--\n\nMean time spent below a prior peak, in bars, across all segments; "
        "`None` on\nempty input. Measures peak → recovery, matching `max_drawdown_duration`, not peak → trough."),
    bind::fast_method<metric<kP_drawdown_count, &drawdown_count>>(
        "drawdown_count", "drawdown_count(segments)\n--\n\nNumber of drawdown segments."),
    bind::fast_method<metric<kP_time_in_drawdown_ratio, &kavora::metrics::time_in_drawdown_ratio>>(
        "time_in_drawdown_ratio",
        "time_in_drawdown_ratio(segments, total_bars)\n--\n\nFraction of bars spent below a prior peak. `0.0` when "
        "`total_bars` is 0."),
    bind::fast_method<metric<kP_recovery_factor, &kavora::metrics::recovery_factor>>(
        "recovery_factor",
        "recovery_factor(equity_curve, initial_equity)\n--\n\n`total_return / max_drawdown` — the non-annualized "
        "cousin of Calmar.\n`None` when the max drawdown is zero."),
    bind::fast_method<metric<kP_total_trades, &total_trades>>(
        "total_trades", "total_trades(trades)\n--\n\nCount of closed round-trip trades."),
    bind::fast_method<metric<kP_winning_trades, &winning_trades>>(
        "winning_trades", "winning_trades(trades)\n--\n\nCount of trades with strictly positive PnL."),
    bind::fast_method<metric<kP_losing_trades, &losing_trades>>(
        "losing_trades", "losing_trades(trades)\n--\n\nCount of trades with strictly negative PnL."),
    bind::fast_method<metric<kP_flat_trades, &flat_trades>>(
        "flat_trades", "flat_trades(trades)\n--\n\nCount of trades with exactly zero PnL."),
    bind::fast_method<metric<kP_long_trades, &long_trades>>(
        "long_trades", "long_trades(trades)\n--\n\nCount of trades entered on the long side."),
    bind::fast_method<metric<kP_short_trades, &short_trades>>(
        "short_trades", "short_trades(trades)\n--\n\nCount of trades entered on the short side."),
    bind::fast_method<metric<kP_max_consecutive_wins, &kavora::metrics::max_consecutive_wins>>(
        "max_consecutive_wins", "max_consecutive_wins(trades)\n--\n\nLongest consecutive run of winning trades."),
    bind::fast_method<metric<kP_max_consecutive_losses, &kavora::metrics::max_consecutive_losses>>(
        "max_consecutive_losses", "max_consecutive_losses(trades)\n--\n\nLongest consecutive run of losing trades."),
    bind::fast_method<metric<kP_win_rate, &kavora::metrics::win_rate>>(
        "win_rate", "win_rate(trades)\n--\n\nFraction of trades with strictly positive PnL. `None` on empty input."),
    bind::fast_method<metric<kP_profit_factor, &kavora::metrics::profit_factor>>(
        "profit_factor",
        "profit_factor(trades)\n--\n\n`Σ winning_pnl / |Σ losing_pnl|`. `None` when there is no loss."),
    bind::fast_method<metric<kP_payoff_ratio, &kavora::metrics::payoff_ratio>>(
        "payoff_ratio", "payoff_ratio(trades)\n--\n\n`average_win / |average_loss|`. `None` unless both exist."),
    bind::fast_method<metric<kP_expectancy, &kavora::metrics::expectancy>>(
        "expectancy", "expectancy(trades)\n--\n\nMean PnL per trade. `None` on empty input."),
    bind::fast_method<metric<kP_kelly_fraction, &kavora::metrics::kelly_fraction>>(
        "kelly_fraction",
        "kelly_fraction(trades)\n--\n\nKelly-optimal fraction of bankroll per trade under the current win rate\nand "
        "payoff ratio (`p − (1 − p)/b`). Can be negative; `None` when either input is\nundefined or the payoff ratio "
        "is non-positive."),
    bind::fast_method<metric<kP_average_win, &kavora::metrics::average_win>>(
        "average_win", "average_win(trades)\n--\n\nMean PnL across winning trades. `None` without a win."),
    bind::fast_method<metric<kP_average_loss, &kavora::metrics::average_loss>>(
        "average_loss",
        "average_loss(trades)\n--\n\nMean PnL across losing trades (a negative number). `None` without a loss."),
    bind::fast_method<metric<kP_largest_win, &kavora::metrics::largest_win>>(
        "largest_win", "largest_win(trades)\n--\n\nLargest single-trade PnL. `None` without a win."),
    bind::fast_method<metric<kP_largest_loss, &kavora::metrics::largest_loss>>(
        "largest_loss", "largest_loss(trades)\n--\n\nMost-negative single-trade PnL. `None` without a loss."),
    bind::fast_method<metric<kP_average_trade_return, &kavora::metrics::average_trade_return>>(
        "average_trade_return",
        "average_trade_return(trades)\n--\n\nMean per-trade return as a fraction of the entry notional. `None` on "
        "empty input."),
    bind::fast_method<metric<kP_average_bars_held, &kavora::metrics::average_bars_held>>(
        "average_bars_held", "average_bars_held(trades)\n--\n\nMean bars-held across trades. `None` on empty input."),
    bind::fast_method<metric<kP_min_bars_held, &kavora::metrics::min_bars_held>>(
        "min_bars_held", "min_bars_held(trades)\n--\n\nShortest bars-held across trades. `None` on empty input."),
    bind::fast_method<metric<kP_max_bars_held, &kavora::metrics::max_bars_held>>(
        "max_bars_held", "max_bars_held(trades)\n--\n\nLongest bars-held across trades. `None` on empty input."),
    bind::fast_method<metric<kP_exposure_ratio, &kavora::metrics::exposure_ratio>>(
        "exposure_ratio",
        "exposure_ratio(fills, total_bars)\n--\n\nFraction of bars during which the wallet held a non-zero position: "
        "each symbol\nis netted on its own, and a bar counts when some symbol's net exceeds 1e-8 units.\n`0.0` when "
        "`total_bars` is 0."),
};

// Becomes the module's `__doc__` at registration. As an example of the treatment it describes,
// take equity going from 100 to 160 with a deposit of 50 in that period: (160 - 50) / 100 - 1 =
// 0.1, whereas the unadjusted curve would show a return of 0.6.
constexpr const char* kModuleDoc =
    "Standalone performance metrics, one function per metric.\n\n"
    "Every function assumes the equity curve is a closed system: all of its movement is\n"
    "profit and loss. A withdrawal is indistinguishable from a trading loss and a deposit\n"
    "from a gain, so unrecorded external flows silently corrupt total return, CAGR,\n"
    "Sharpe, Sortino and maximum drawdown. This module does no flow accounting: a caller\n"
    "whose account takes external flows must first neutralise them, the standard\n"
    "treatment being a chain-linked time-weighted return `r_i = (E_i - F_i) / E_{i-1} - 1`\n"
    "for a flow `F_i` landing in period `i`.";

}  // namespace metrics_fn_detail

// Publishes one attribute and lists it in `__all__`. `value` stays owned by the caller, because
// `PyObject_SetAttrString` takes its own reference. The list is not searched first, so adding a
// name twice would list it twice while the attribute keeps the later value.
void add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    // Only a missing attribute means that `__all__` has yet to be made. Any other error is passed
    // on, and the `AttributeError` has to be cleared before further Python calls are made.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) bind::throw_error_set();
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) bind::throw_error_set();
    // `owned` frees the new list if storing it on the module throws. On success the reference is
    // released back into `all`, so both paths arrive below with exactly one reference to take
    // over.
    Ref owned = Ref::steal(all);
    bind::check_status(PyObject_SetAttrString(module, "__all__", owned.get()));
    all = owned.release();
  }
  Ref list = Ref::steal(all);
  // The module may already carry an `__all__` of another kind, such as a tuple, which cannot be
  // appended to; that ends in a `TypeError` before anything is added.
  if (!PyList_Check(list.get())) bind::raise_type_error("`__all__` must be a list");
  bind::list_append(list.get(), bind::py_str(name));
  bind::check_status(PyObject_SetAttrString(module, name, value));
}

// Creates one built-in function per definition. CPython keeps a pointer to each `PyMethodDef` and
// does not copy it, so `defs` must have static storage. Exactly `n` entries are read and no
// terminating null row is expected, unlike the method tables of the record types.
void add_functions(PyObject* module, PyMethodDef* defs, std::size_t n) {
  Ref module_name = bind::getattr(module, "__name__");
  for (std::size_t i = 0; i < n; ++i) {
    // The null self means the functions receive a null first argument, which `metric` and the
    // rebuild helpers ignore. The module name becomes `__module__`, which pickle relies on to find
    // a function again by module and name.
    Ref fn = bind::check(PyCFunction_NewEx(&defs[i], nullptr, module_name.get()));
    add_to_module(module, defs[i].ml_name, fn.get());
  }
}

// Fills an already created module. The two type getters build their types on first use, so this is
// normally where that happens. An error at any step propagates at once and leaves the module
// partly filled.
void register_metrics_module(PyObject* module) {
  using namespace metrics_fn_detail;
  bind::check_status(PyObject_SetAttrString(module, "__doc__", bind::py_str(kModuleDoc).get()));
  add_to_module(module, "Trade", reinterpret_cast<PyObject*>(trade_type()));
  add_to_module(module, "DrawdownSegment", reinterpret_cast<PyObject*>(drawdown_segment_type()));
  // The rebuild helpers must stay registered under these exact names: `__reduce__` on the records
  // looks them up in the module, so pickling a `Trade` fails without them. Each definition is
  // passed as a table of one.
  add_functions(module, &rebuild_trade_def, 1);
  add_functions(module, &rebuild_drawdown_segment_def, 1);
  // The count comes from the array itself, so a new row in the table is registered without any
  // change here.
  add_functions(module, kMetricFunctions, std::size(kMetricFunctions));
}

}  // namespace kavora::py::pymetrics
