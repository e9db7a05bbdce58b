// The plain document run and StrategySpec.run.
#include "spec/document_run.hpp"

#include "bind/args.hpp"
#include "classes/bar_checks.hpp"
#include "classes/snapshots.hpp"
#include "spec/eval/eval.hpp"
#include "spec/strategy_spec.hpp"
#include "spec/text/diagnostics.hpp"
#include "strategies/single_asset.hpp"
#include "strategy/run_bars.hpp"
#include "strategy/run_report.hpp"

namespace kavora::py::spec {

using bind::Ref;

errors::ModuleError build_err(std::string message) {
  return errors::spec_failure(kavora::spec::diagnostics::report(message));
}

namespace {

// The loop over the built document. A single document on the paper account
// runs its one strategy itself (the document form only forwards each call
// to it), so the loop makes no virtual call a bar.
template <class W>
backtest::RunReport drive_document(kavora::spec::RunnableStrategy& built, std::vector<snapshot::Snapshot>&& bars,
                                   W& account, interrupts::InterruptSlot& slot, bool live) {
  using Single = kavora::spec::RunnableDocument<strategies::DynSingleStrategy>;
  // Only the paper account gets the direct path; for the other account types this branch is not
  // compiled at all.
  if constexpr (std::is_same_v<W, wallet::paper::PaperWallet>) {
    // The pointer cast yields null for any other document shape. The bars are moved only inside
    // the taken branch, so they are still intact for the general call below.
    if (auto* single = dynamic_cast<Single*>(&built))
      return strategy::run_unlocked(strategy::RunBars(std::move(bars)), single->inner().inner(), account, slot, live);
  }
  return strategy::run_unlocked(strategy::RunBars(std::move(bars)), static_cast<kavora::strategy::Strategy&>(built),
                                account, slot, live);
}

}  // namespace

// Takes the list by value because the run consumes its bars. The universe is checked before
// anything is built, so a document that does not fit the bars fails without a strategy or a trade.
template <class W>
backtest::RunReport run_spec(const kavora::spec::StrategySpec& doc, classes::RunList list, W& account) {
  std::vector<snapshot::Snapshot>& bars = list.bars;
  if (auto known = kavora::spec::validate_universe(doc, bars); !known) throw build_err(std::move(known).error());
  // Read before the loop, so the strategy is sized on the equity the account starts with.
  const double seed = account.equity();
  // Stays valid after the bars are moved out, since `list` itself lives until the function
  // returns.
  const market::SchemaPtr& schema = list.schema;
  // A stop inside the build or the bars (a per-symbol build, a strict
  // universe missing a symbol) is a SpecError.
  return errors::catch_stop(
      [&] {
        auto built = doc.try_build(schema, std::nullopt, seed);
        if (!built) throw build_err(std::move(built).error());
        // Carries an interruption out of the loop, which runs without the interpreter lock; it
        // becomes a Python exception only after the loop has returned.
        interrupts::InterruptSlot slot;
        constexpr bool live = std::is_same_v<W, wallet::Wallet> || std::is_same_v<W, strategy::LiveSleeve>;
        backtest::RunReport report = drive_document(**built, std::move(bars), account, slot, live);
        // Set before either raise below, so a partial report attached to an exception has its
        // warmup too.
        report.warmup_bars = kavora::spec::warmup_of(**built, report);
        if constexpr (live) strategy::raise_with_report(slot, report);
        return interrupts::raise_if_interrupted(slot, std::move(report));
      },
      errors::spec_error());
}

// The template body is in this file and the header declares these same forms `extern`. A new
// account type needs a line in both places, or its callers fail to link.
template backtest::RunReport run_spec(const kavora::spec::StrategySpec&, classes::RunList, wallet::paper::PaperWallet&);
template backtest::RunReport run_spec(const kavora::spec::StrategySpec&, classes::RunList, PaperSleeve&);
template backtest::RunReport run_spec(const kavora::spec::StrategySpec&, classes::RunList, wallet::Wallet&);
template backtest::RunReport run_spec(const kavora::spec::StrategySpec&, classes::RunList, strategy::LiveSleeve&);

// `extern` is needed because a namespace-scope `const` array is otherwise local to its file.
extern const char kSpecRunDoc[] =
    "run($self, wallet, snapshots)\n--\n\n"
    "Drive the document over `snapshots` against `wallet` and return the full\n"
    "`RunReport`.\n\n"
    "`snapshots` is any iterable of `Snapshot` objects (or dicts of symbol to\n"
    "`Atom` / `Candle`), one per bar. Every document shape trades the wallet it is\n"
    "handed: the wallet's equity seeds the strategy, and costs installed on it with\n"
    "`set_costs_for` apply. Positions the account already holds are treated as the\n"
    "user's own and left untouched; the run trades a sleeve on top of them.\n\n"
    "The interpreter lock is released while the bars run; Ctrl-C stops the run\n"
    "(checked every 4096 bars) and raises in place of the report.";

constexpr bind::Params<2> kSpecRun{"run", {"wallet", "snapshots"}, 2};

Ref spec_run_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kSpecRun.fast(args, nargs, kwnames);
  // Held for the whole run, because `doc` refers into the Python object while other threads may
  // run.
  bind::SharedBorrow borrow(spec_borrow(self));
  const kavora::spec::StrategySpec& doc = spec_document(self);
  // Converted before the wallet is taken, so a bad snapshot raises with the account untouched.
  classes::RunList bars = classes::run_list(a[1]);
  // The empty `owned` list makes every existing holding the user's own, which puts the run behind
  // a sleeve. The driver is compiled for each account type but called once, so moving `bars` is
  // sound. The last callback reads `bars` by reference and so has to run before the driver empties
  // it.
  backtest::RunReport report = with_document_account(
      a[0], {}, [&](auto& account) { return run_spec(doc, std::move(bars), account); }, {},
      [&bars](const market::Symbol& s) { return strategy::first_close_in(bars.bars, s); });
  // Comes before the return because wrapping consumes the report.
  classes::warn_wrong_side_level(report);
  return strategy::wrap_run_report(std::move(report));
}

}  // namespace kavora::py::spec
