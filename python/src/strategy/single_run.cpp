// Strategy.run: the candle columns as lazily made one-entry bars, the run
// frame over the paper account (whole or behind a sleeve) and the report.
#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/error.hpp"
#include "bind/ref.hpp"
#include "classes/bar_checks.hpp"
#include "convert/columns.hpp"
#include "strategy/run_frame.hpp"
#include "strategy/run_report.hpp"
#include "strategy/single_strategy.hpp"

namespace kavora::py::strategy {

using bind::Ref;

namespace single_detail {

// The extern is needed: a const object at namespace scope is otherwise local to its file, and the
// method table in single_strategy.cpp refers to this text.
extern const char kRunDoc[] =
    "run($self, wallet, candles)\n--\n\n"
    "Drive the strategy over `candles` against `wallet` (a `PaperWallet`, an\n"
    "`OkxWallet`, or a `CoinbaseWallet`), returning the `RunReport`. `candles` is a\n"
    "DataFrame / dict of OHLCV columns (same shape as `Indicator.feed`). Passing\n"
    "an `OkxWallet` drives the strategy **live**, one bar at a time. The book is\n"
    "seeded to the wallet's opening equity, so book-anchored sizing reads\n"
    "meaningful numbers. The wallet is mutated in place (positions, blotter).\n"
    "\n"
    "Whatever the wallet already holds at start is treated as the user's own,\n"
    "externally-managed book: the strategy sizes against its own capital (cash +\n"
    "only the positions it opens) and never disturbs the pre-existing ones. A\n"
    "flat wallet is the common case and behaves exactly as before.";

// Bars that are no frame or dict of columns: what the run takes, and the
// road for a list of snapshots.
[[noreturn]] void refuse_bars(std::string_view symbol, PyObject* bars) {
  // type_name reports failure by its result, in which case the message falls back to neutral
  // words.
  std::string given;
  if (!bind::type_name(bars, given)) given = "another object";
  // {0} is the symbol and is repeated, {1} the type that was given; the doubled braces print as
  // single ones.
  bind::raise_type_error(fmt::format(
      "Strategy(\"{0}\").run reads the candles of `{0}` from a DataFrame or a dict of OHLCV columns (`close` "
      "required), and was given a {1}. Pass the frame of `{0}` (the one `Snapshot.from_frames` was given); for a "
      "list of snapshots, or of {{symbol: Candle}} dicts, write the rules as a document with `root: {0}` and run "
      "`ta.load_spec(text).run(wallet, bars)`",
      symbol, given));
}

constexpr bind::Params<2> kRun{"run", {"wallet", "candles"}, 2};

// Turns the candles into columns, the columns into bars, and lets run_frame drive a freshly
// materialized strategy over them. The builder is read through a const reference, so its chains
// are not advanced and the same Strategy can be run again.
Ref run_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRun.fast(args, nargs, kwnames);
  // Held until the method returns, because `builder` is a reference into the Python object and the
  // lambda below reads it from inside run_frame.
  bind::SharedBorrow borrow(strategy_borrow(self));
  const StrategyBuilder& builder = strategy_builder(self);
  if (!convert::is_frame_or_dict(a[1])) refuse_bars(builder.symbol.view(), a[1]);
  convert::CandleColumns columns = convert::columns_from_frame(a[1]);
  // Has to come before the next line, which moves the columns into the bars.
  classes::check_run_columns(a[1], columns);
  RunBars bars(std::move(columns), builder.symbol);
  // The strategy is made through a callback because its opening equity is known to run_frame and
  // not here.
  backtest::RunReport report =
      run_frame<strategies::SingleAssetStrategy>(a[0], std::move(bars), {},
                                                 [&](double equity) { return builder.materialize(equity); });
  // Reads the report, so it must run before the report is moved into its Python object.
  classes::warn_wrong_side_level(report);
  return wrap_run_report(std::move(report));
}

}  // namespace single_detail

}  // namespace kavora::py::strategy
