/*
 * Builds rolling statistics that compare two sources over one period. A single template,
 * `pair_stat`, does the work for all three: the operation and the parameter table are its template
 * arguments, and the method definitions at the end bind each instance to its Python name.
 * Arguments are converted and checked first; only then are both chains copied, brought to a common
 * root and moved into one node, so a refused period costs no copy.
 */
#include "constructors/pairwise.hpp"

#include <cstdint>

#include "bind/args.hpp"
#include "bind/entry.hpp"
#include "convert/arguments.hpp"
#include "constructors/sources.hpp"
#include "indicators/stats/pairwise.hpp"

namespace kavora::py::constructors {

using convert::ensure_period;

using bind::Ref;

namespace {

// All three arguments are required, so `period` has no default. The tables are separate because
// each carries its own function name.
constexpr bind::Params<3> kBeta{"beta", {"lhs", "rhs", "period"}, 3};
constexpr bind::Params<3> kCovariance{"covariance", {"lhs", "rhs", "period"}, 3};
constexpr bind::Params<3> kCorrelation{"correlation", {"lhs", "rhs", "period"}, 3};

// lhs, rhs, period converted in that order; the period checks; then the
// copies of both chains (one session: projections of one cell stay on one
// copied cell) paired into their common root.
template <class Op, const bind::Params<3>& P>
Ref pair_stat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `P` is a reference to a table with static storage, which is what allows it to be a template
  // argument.
  auto a = P.fast(args, nargs, kwnames);
  IndicatorArg lhs(a[0], "lhs");
  IndicatorArg rhs(a[1], "rhs");
  const std::uint64_t period = count_arg(a[2], "period");
  ensure_period(period);
  refuse(indicators::pairwise_check(period));
  // The inner scope ends the copy session before the node is built. The two statements fix the
  // copying order, left before right.
  carriers::Pair legs = [&] {
    carriers::CopySession session;
    AnySource l = lhs.source();
    AnySource r = rhs.source();
    return carriers::pair(std::move(l), std::move(r));
  }();
  return classes::wrap_indicator(carriers::box_pair(std::move(legs), [&](auto l, auto r) {
    using I = typename decltype(l)::Input;
    // `I` is taken from the left chain alone; the right one has the same root once paired. Keep
    // the order of the two, because beta is not symmetric.
    return indicators::PairStat<I, Op>(std::move(l), std::move(r), period);
  }));
}

}  // namespace

PyMethodDef correlation_def = bind::fast_method<pair_stat<indicators::CorrelationOp, kCorrelation>>(
    "correlation",
    "correlation(lhs, rhs, period)\n--\n\n"
    "Rolling Pearson correlation between two Real sources over `period`, in\n"
    "`[-1, 1]`.\n\n"
    "Both operands must share an input domain (both candle-rooted, both\n"
    "value-rooted, or both snapshot-rooted). A dispersion-free window on\n"
    "either leg reads `0.0`.");
PyMethodDef covariance_def = bind::fast_method<pair_stat<indicators::CovarianceOp, kCovariance>>(
    "covariance",
    "covariance(lhs, rhs, period)\n--\n\n"
    "Rolling population covariance between two Real sources over `period` \xe2\x80\x94\n"
    "correlation without the normalisation, so it keeps the units and the\n"
    "magnitude of the two series.\n\n"
    "Both operands must share an input domain (both candle-rooted, both\n"
    "value-rooted, or both snapshot-rooted).");
// For example, if `lhs` moves exactly twice as much as `rhs`, beta reads 2.0; swapped, it reads
// 0.5. With noise in the data the two are no longer reciprocals.
PyMethodDef beta_def = bind::fast_method<pair_stat<indicators::BetaOp, kBeta>>(
    "beta",
    "beta(lhs, rhs, period)\n--\n\n"
    "Rolling beta of `lhs` against `rhs` over `period` \xe2\x80\x94 the least-squares slope\n"
    "explaining the first series by the second.\n\n"
    "The order is **asset, then benchmark**; swapping them gives a different\n"
    "number, not the reciprocal. Feed returns rather than prices unless you want\n"
    "the price-level relationship: this takes what it is handed and does not\n"
    "difference behind your back. A flat benchmark over the window reads `0.0`.");

}  // namespace kavora::py::constructors
