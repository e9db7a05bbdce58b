// The hooks of the strategy builders: a Strategy run over a list of
// snapshots through the same frame as Strategy.run (with the units the run
// already owns), require_factory, and one call of a per-symbol factory made
// from a Python callable, on this thread or on another without the lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/deferred.hpp"
#include "bind/entry.hpp"
#include "bind/gil.hpp"
#include "classes/snapshots.hpp"
#include "convert/columns.hpp"
#include "wallet/costs.hpp"
#include "strategy/inputs.hpp"
#include "strategy/run_frame.hpp"
#include "strategy/run_report.hpp"
#include "strategy/single_strategy.hpp"
#include "testing/hooks.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace strategy_hooks_detail {

constexpr bind::Params<4> kRunSnapshots{"run_strategy_snapshots", {"strategy", "wallet", "snapshots", "owned"}, 3};

Ref run_strategy_snapshots(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRunSnapshots.fast(args, nargs, kwnames);
  if (!strategy::is_strategy(a[0])) bind::raise_wrong_type(a[0], "Strategy", "strategy");
  std::vector<wallet::Units> owned;
  if (a.given(3)) {
    for (const Ref& item : bind::to_list(a[3], "owned")) {
      std::vector<Ref> pair = bind::to_list(item.get(), "owned");
      if (pair.size() != 2) bind::raise_type_error("owned: a list of (symbol, units) pairs");
      owned.push_back(
          wallet::Units{market::symbol(bind::to_str(pair[0].get(), "owned")), bind::to_f64(pair[1].get(), "owned")});
    }
  }
  bind::SharedBorrow borrow(strategy::strategy_borrow(a[0]));
  const strategy::StrategyBuilder& builder = strategy::strategy_builder(a[0]);
  strategy::RunBars bars(classes::snapshots_from_sequence(a[2]));
  backtest::RunReport report =
      strategy::run_frame<strategies::SingleAssetStrategy>(a[1], std::move(bars), owned,
                                                           [&](double equity) { return builder.materialize(equity); });
  return strategy::wrap_run_report(std::move(report));
}

constexpr bind::Params<5> kStates{"strategy_states", {"strategy", "candles", "boxed", "cut", "state"}, 3};

// The single-asset strategy a builder makes, fed the rows of `candles` (no
// account): its state document after each bar. At bar `cut` a fresh
// strategy takes over, restored from the document of the one before (or
// from `state`, a JSON text, when given). `boxed` builds the slots boxed.
Ref strategy_states(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kStates.fast(args, nargs, kwnames);
  if (!strategy::is_strategy(a[0])) bind::raise_wrong_type(a[0], "Strategy", "strategy");
  bind::SharedBorrow borrow(strategy::strategy_borrow(a[0]));
  const strategy::StrategyBuilder& builder = strategy::strategy_builder(a[0]);
  const bool boxed = bind::to_bool(a[2], "boxed");
  const bool has_cut = a.given(3) && a[3] != Py_None;
  const std::uint64_t cut = has_cut ? bind::to_u64(a[3], "cut") : 0;
  const std::optional<std::string> state =
      a.given(4) && a[4] != Py_None ? std::optional<std::string>(bind::to_str(a[4], "state")) : std::nullopt;
  strategy::RunBars rows(convert::columns_from_frame(a[1]), builder.symbol);
  strategies::SingleAssetStrategy engine = builder.materialize(1000.0, boxed);
  Ref out = bind::check(PyList_New(0));
  std::uint64_t i = 0;
  for (const Snapshot* bar = rows.next_in_place(); bar != nullptr; bar = rows.next_in_place(), ++i) {
    if (has_cut && i == cut) {
      const Json doc = state ? Json::parse(*state) : engine.state_document();
      engine = builder.materialize(1000.0, boxed);
      if (Status s = engine.restore_document(doc); !s) bind::raise_value_error(s.error());
    }
    engine.update(*bar);
    Ref text = bind::py_str(engine.state_document().dump());
    if (PyList_Append(out.get(), text.get()) < 0) bind::throw_error_set();
  }
  return out;
}

constexpr bind::Params<3> kRequire{"require_factory", {"value", "method", "returns"}, 3};

Ref require_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRequire.fast(args, nargs, kwnames);
  strategy::require_factory(a[0], bind::to_str(a[1], "method"), bind::to_str(a[2], "returns"));
  return bind::none();
}

// The warm-up of the chain a factory returns for `symbol`, and how many
// references were waiting to be released once the factory was dropped
// (the callable's, when the factory was dropped without the lock).
template <class Factory>
Ref factory_outcome(Factory factory, const market::Symbol& symbol, bool unlocked) {
  Count warm_up = 0;
  std::size_t waiting = 0;
  if (unlocked) {
    std::exception_ptr failure;
    {
      bind::GilRelease released;
      std::thread worker([&] {
        try {
          warm_up = factory(symbol).warm_up_bars();
        } catch (...) {
          failure = std::current_exception();
        }
        factory = nullptr;
      });
      worker.join();
      waiting = bind::deferred_release_count();
    }
    bind::apply_deferred_releases();
    if (failure) std::rethrow_exception(failure);
  } else {
    warm_up = factory(symbol).warm_up_bars();
  }
  return bind::tuple_of({bind::py_uint(warm_up), bind::py_uint(waiting)});
}

constexpr bind::Params<4> kCallFactory{"call_factory", {"callable", "symbol", "kind", "unlocked"}, 3};

Ref call_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCallFactory.fast(args, nargs, kwnames);
  const market::Symbol symbol = market::symbol(bind::to_str(a[1], "symbol"));
  const std::string_view kind = bind::to_str(a[2], "kind");
  const bool unlocked = a.given(3) && bind::to_bool(a[3], "unlocked");
  if (kind == "signal") return factory_outcome(strategy::signal_factory_from_callable(a[0]), symbol, unlocked);
  return factory_outcome(strategy::source_factory_from_callable(a[0]), symbol, unlocked);
}

// The engine alone over the same bars as a Strategy.run benchmark: the
// candles made into one-entry snapshots first (not timed), then the strategy
// built by `strategy` (a Strategy object) driven over them on a paper
// account of `funds` with a percentage commission of `commission`. Returns
// the seconds the loop took, the fill count and the calling thread's CPU
// seconds over the loop (what a loaded machine's time slicing leaves out).
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr bind::Params<4> kDriveTimed{"drive_timed", {"strategy", "candles", "funds", "commission"}, 4};

Ref drive_timed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kDriveTimed.fast(args, nargs, kwnames);
  if (!strategy::is_strategy(a[0])) bind::raise_wrong_type(a[0], "Strategy", "strategy");
  const strategy::StrategyBuilder& builder = strategy::strategy_builder(a[0]);
  const double funds = bind::to_f64(a[2], "funds");
  const double rate = bind::to_f64(a[3], "commission");
  strategy::RunBars rows(convert::columns_from_frame(a[1]), builder.symbol);
  std::vector<Snapshot> bars;
  bars.reserve(rows.size());
  for (auto s = rows.next(); s; s = rows.next()) {
    Snapshot own;
    own.push(s->entries().front().symbol, std::nullopt, s->entries().front().atom);
    bars.push_back(std::move(own));
  }
  strategies::SingleAssetStrategy engine = builder.materialize(funds);
  wallet::TradingCosts costs = wallet::TradingCosts::frictionless();
  costs.commission = std::make_unique<wallet::PercentageCommission>(rate);
  wallet::paper::PaperWallet account(funds, {}, std::move(costs));
  double seconds = 0.0, cpu_seconds = 0.0;
  std::size_t fills = 0;
  {
    bind::GilRelease released;
    backtest::SnapshotList list(bars);
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    backtest::RunReport r = backtest::drive_from(engine, account, list, false, std::nullopt);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_seconds = thread_cpu_seconds() - c0;
    fills = r.fills.size();
  }
  return bind::tuple_of({bind::py_float(seconds), bind::py_uint(fills), bind::py_float(cpu_seconds)});
}

PyMethodDef functions[] = {
    bind::fast_method<drive_timed>("drive_timed", "drive_timed(strategy, candles, funds, commission)\n--\n\n"),
    bind::fast_method<run_strategy_snapshots>(
        "run_strategy_snapshots", "run_strategy_snapshots(strategy, wallet, snapshots, owned=None)\n--\n\n"),
    bind::fast_method<strategy_states>("strategy_states",
                                       "strategy_states(strategy, candles, boxed, cut=None, state=None)\n--\n\n"),
    bind::fast_method<require_factory>("require_factory", "require_factory(value, method, returns)\n--\n\n"),
    bind::fast_method<call_factory>("call_factory", "call_factory(callable, symbol, kind, unlocked=False)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace strategy_hooks_detail

void fill_strategy_hooks(PyObject* module) { add_hooks(module, strategy_hooks_detail::functions); }

}  // namespace kavora::py::testing
