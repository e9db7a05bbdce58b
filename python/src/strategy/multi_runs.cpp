// The run methods of the multi-symbol builders and the portfolio: the
// snapshots are converted whole before the wallet is looked at, then the
// run frame builds the engine strategy at the opening equity and drives it
// with the interpreter lock released.
#include "strategy/multi_runs.hpp"

#include "bind/args.hpp"
#include "classes/bar_checks.hpp"
#include "classes/snapshots.hpp"
#include "strategy/basket_strategy.hpp"
#include "strategy/multi_asset_strategy.hpp"
#include "strategy/pairs_strategy.hpp"
#include "strategy/portfolio.hpp"
#include "strategy/run_frame.hpp"
#include "strategy/run_report.hpp"

namespace kavora::py::strategy {

using bind::Ref;

namespace multi_runs_detail {

// One signature serves the four run methods. Both arguments are required, and the order of the
// names fixes the indexes used below: a[0] is the wallet, a[1] the snapshots.
constexpr bind::Params<2> kRun{"run", {"wallet", "snapshots"}, 2};

// The run of engine strategy S built by `builder.materialize`, the builder
// shared-borrowed for the whole call.
template <class S, class B>
Ref run_of(bind::BorrowFlag& flag, const B& builder, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // This only sorts the arguments into their slots, so a missing or unknown argument ends the call
  // before the builder is borrowed or a snapshot is read.
  auto a = kRun.fast(args, nargs, kwnames);
  // The borrow lasts until the function returns or throws. `builder` is a reference into the
  // Python object, and the lambda below still reads it while the run frame is at work.
  bind::SharedBorrow borrow(flag);
  // Converting before the wallet is touched means that a bad bar, even the last of a thousand,
  // raises with the account unchanged. An iterator passed as `snapshots` is used up here.
  RunBars bars(classes::run_snapshots(a[1]));
  // The builder needs the opening equity, which is known only once the run frame has opened the
  // wallet, so it goes in as a callback rather than as a finished strategy. Each call materializes
  // anew, so two runs of one builder share no engine strategy. The multi-asset builder takes
  // references to Python callables there, so the callback has to run with the interpreter lock
  // held.
  backtest::RunReport report =
      run_frame<S>(a[0], std::move(bars), {}, [&](double equity) { return builder.materialize(equity); });
  // The check reads the report, so it has to come before the move on the next line.
  classes::warn_wrong_side_level(report);
  return wrap_run_report(std::move(report));
}

}  // namespace multi_runs_detail

Ref run_pairs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return multi_runs_detail::run_of<strategies::PairsStrategy>(pairs_borrow(self), pairs_builder(self), args, nargs,
                                                              kwnames);
}

// The shared borrow outlasts the calls into the Python factories, which happen in the middle of
// the run.
Ref run_multi_asset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return multi_runs_detail::run_of<strategies::MultiAssetStrategy>(multi_asset_borrow(self), multi_asset_builder(self),
                                                                   args, nargs, kwnames);
}

Ref run_basket(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return multi_runs_detail::run_of<strategies::BasketStrategy>(basket_borrow(self), basket_builder(self), args, nargs,
                                                               kwnames);
}

// The portfolio's description plays the builder's part here: run_of asks only for a `materialize`
// that takes the equity and returns the engine type.
Ref run_portfolio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return multi_runs_detail::run_of<portfolio::Portfolio>(portfolio_borrow(self), portfolio_spec(self), args, nargs,
                                                         kwnames);
}

// CPython splits this text at the "--" line: what precedes it becomes the method's text signature,
// the rest its `__doc__`. The first line must therefore keep this exact shape and match kRun.
extern const char kPairsRunDoc[] =
    "run($self, wallet, snapshots)\n--\n\n"
    "Drive the pair over `snapshots` against `wallet` (a `PaperWallet`),\n"
    "returning the `RunReport`. `snapshots` is an iterable of `Snapshot`s or of\n"
    "dicts `{symbol: Atom | Candle}`, each bar carrying both legs (or either).\n"
    "Each fill is booked into its leg; a fill on another symbol is only\n"
    "recorded. Positions the wallet already holds are left alone: the pair\n"
    "trades the rest of the account. The wallet is mutated in place.";

extern const char kMultiAssetRunDoc[] =
    "run($self, wallet, snapshots)\n--\n\n"
    "Drive the strategy over `snapshots` against `wallet` (a `PaperWallet`),\n"
    "returning the `RunReport`. `snapshots` is an iterable of `Snapshot`s or of\n"
    "dicts `{symbol: Atom | Candle}`. Each symbol's factories are called once,\n"
    "on the first bar that carries it, with the interpreter lock taken for the\n"
    "call; the rest of the loop runs without it. The wallet is mutated in place.";

extern const char kBasketRunDoc[] =
    "run($self, wallet, snapshots)\n--\n\n"
    "Drive the basket over `snapshots` against `wallet` (a `PaperWallet`),\n"
    "returning the `RunReport`. `snapshots` is an iterable of `Snapshot`s or of\n"
    "dicts `{symbol: Atom | Candle}`. The score and size factories are called\n"
    "once per symbol, on the first bar that takes it into the basket. The\n"
    "wallet is mutated in place.";

extern const char kPortfolioRunDoc[] =
    "run($self, wallet, snapshots)\n--\n\n"
    "Drive every child over `snapshots` on the one account of `wallet` (a\n"
    "`PaperWallet`), returning the `RunReport`; its `attribution` gives each\n"
    "child's equity per bar and its share of every fill. A portfolio that cannot\n"
    "be built (no child, weights that do not fit) is refused before any bar,\n"
    "with the wallet as it was.";

}  // namespace kavora::py::strategy
