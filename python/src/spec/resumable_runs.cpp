#include "spec/resumable_runs.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/deferred.hpp"
#include "bind/gil.hpp"
#include "interrupts/interrupts.hpp"
#include "classes/bar_checks.hpp"
#include "classes/snapshots.hpp"
#include "errors/exceptions.hpp"
#include "live/spot_wallets.hpp"
#include "spec/document_run.hpp"
#include "spec/eval/eval.hpp"
#include "spec/run_state.hpp"
#include "spec/runnable/resumable.hpp"
#include "spec/strategy_spec.hpp"
#include "strategy/paper_wallet.hpp"
#include "strategy/run_frame.hpp"
#include "strategy/run_report.hpp"

namespace kavora::py::spec {

using bind::Ref;
using kavora::spec::ResumeAccount;
using kavora::spec::RunState;
using snapshot::Snapshot;

const char* const kRunResumableDoc =
    "run_resumable($self, wallet, snapshots, *, resume=None, flatten=False, hold=None, rebalance=False)\n--\n\n"
    "Drives the document over one chunk of `snapshots` against `wallet` and returns `(report, state)`:\n"
    "the chunk's RunReport and the RunState the next chunk continues from, passed back as `resume=`.\n"
    "Chunks chained this way give exactly the run that never stopped.\n\n"
    "With `resume`, the strategy continues from the state and a PaperWallet's book is restored from it\n"
    "first (so the chunk starts from the state's book whatever the wallet held); a call that fails puts\n"
    "the wallet's book back as it was. A chunk whose first timed bar is not after the state's last bar is\n"
    "refused with ValueError before anything is touched: its bars would be traded a second time.\n\n"
    "At the chunk's end: `flatten=True` closes the run's open positions; `hold={symbol: units}` settles\n"
    "the named symbols to those absolute signed targets; `rebalance=True` forces the document's rebalance\n"
    "on the last bar (its orders fill at the next chunk's first open), or at once against the current\n"
    "marks when no bars are passed, the `hold` symbols sitting it out and settled to their own targets.\n"
    "Positions the account holds beyond the state's are the user's own and left untouched.\n\n"
    "A live wallet is refreshed from the venue instead (the state's book is null for it).\n\n"
    "Ctrl-C stops the chunk (checked every 4096 bars): a PaperWallet is put back as it was before the\n"
    "call and KeyboardInterrupt is raised, so the last state returned still resumes.";

const char* const kWarmUpDoc =
    "warm_up($self, wallet, snapshots, resume=None)\n--\n\n"
    "Replays `snapshots` (a pause's bars) through the document against `wallet` without trading and returns\n"
    "the RunState to resume from. The indicators warm up and the account is marked to every bar; orders\n"
    "already queued or resting in it fill as usual, but the strategy places none, and a marked equity at or\n"
    "below zero ends nothing. With `resume`, the replay continues from that state (a PaperWallet's book is\n"
    "restored from it first); bars that start at or before the state's last bar are refused with ValueError.\n"
    "Ctrl-C stops the replay as it stops run_resumable: the wallet is put back and KeyboardInterrupt is raised.";

namespace resumable_detail {

constexpr bind::Params<6> kResumableArgs{"run_resumable",
                                         {"wallet", "snapshots", "resume", "flatten", "hold", "rebalance"},
                                         2,
                                         2};
constexpr bind::Params<3> kWarmUpArgs{"warm_up", {"wallet", "snapshots", "resume"}, 2, 3};

// `resume` is None or a RunState; its state is copied once the bars are converted.
void check_resume_arg(PyObject* obj) {
  if (obj != nullptr && obj != Py_None && !is_run_state(obj)) bind::raise_wrong_type(obj, "RunState", "resume");
}
std::optional<RunState> resume_copy(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return run_state_value(obj);
}

bool flag_arg(PyObject* obj, const char* name) { return obj != nullptr && bind::to_bool(obj, name); }

// The targets of `hold`: str keys, values through float(); the items are
// taken first, so a value's conversion cannot change what is walked.
std::vector<std::pair<std::string, double>> hold_arg(PyObject* obj) {
  std::vector<std::pair<std::string, double>> out;
  if (obj == nullptr || obj == Py_None) return out;
  if (!PyDict_Check(obj)) bind::raise_wrong_type(obj, "dict", "hold");
  Ref items = bind::check(PyDict_Items(obj));
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    if (!PyUnicode_Check(key)) bind::raise_wrong_type(key, "str", "hold");
    std::string name(bind::to_str(key, "hold"));
    out.emplace_back(std::move(name), bind::to_f64(PyTuple_GET_ITEM(item, 1), "hold"));
  }
  return out;
}

[[noreturn]] void raise_spec(std::string message) { throw build_err(std::move(message)); }

// The positions the run owned when the state was saved (none without one);
// the state is judged here, before the wallet is looked at.
std::vector<wallet::Units> owned_at_resume(const kavora::spec::StrategySpec& doc, std::span<const Snapshot> bars,
                                           const std::optional<RunState>& state) {
  if (!state) return {};
  auto owned = doc.positions_at_resume(kavora::spec::schema_from_snapshots(bars), state);
  if (!owned) raise_spec(std::move(owned).error());
  return std::move(*owned);
}

// The chunk's strategy, watched for Ctrl-C: before bars 0, 4096, 8192, ...
// it takes the interpreter lock and runs the signal handlers, and one that
// raised ends the chunk there (its exception kept in the slot).
class WatchedStrategy final : public kavora::spec::RunnableStrategy {
 public:
  WatchedStrategy(kavora::spec::RunnableStrategy& inner, interrupts::InterruptSlot& slot) : inner_(inner), slot_(slot) {
    if (const auto& symbols = inner.traded_symbols()) set_traded_symbols(*symbols);
  }

  void update(const Snapshot& bar) override {
    if ((bars_++ & 0xFFF) == 0) {
      bool raised;
      {
        bind::GilEnsure locked;
        raised = slot_.check_signals();
      }
      if (raised) bind::throw_error_set();
    }
    inner_.update(bar);
  }
  void trade(wallet::Wallet& wallet) override { inner_.trade(wallet); }
  void on_fill(const wallet::Order& order) override { inner_.on_fill(order); }
  void on_flatten_fill(const wallet::Order& order) override { inner_.on_flatten_fill(order); }
  void on_reject(const wallet::Rejection& r) override { inner_.on_reject(r); }
  bool is_ready() override { return inner_.is_ready(); }
  std::optional<kavora::strategy::Attribution> take_attribution() override { return inner_.take_attribution(); }
  void force_rebalance(const kavora::strategy::HoldList& hold) override { inner_.force_rebalance(hold); }
  void reset() override { inner_.reset(); }
  Json save_state() const override { return inner_.save_state(); }
  Status load_state(const Json& state) override { return inner_.load_state(state); }
  Count stable_bars() const override { return inner_.stable_bars(); }
  Count warm_up_bars() const override { return inner_.warm_up_bars(); }
  std::vector<wallet::Units> owned_positions() const override { return inner_.owned_positions(); }
  std::string_view spec_kind() const override { return inner_.spec_kind(); }
  std::optional<shadow::Book> own_book() const override { return inner_.own_book(); }

 private:
  kavora::spec::RunnableStrategy& inner_;
  interrupts::InterruptSlot& slot_;
  std::uint64_t bars_ = 0;
};

ResumeAccount loan_account(strategy::WalletLoan& loan) {
  if (auto* sleeve = loan.sleeve()) return ResumeAccount{*sleeve, &sleeve->inner()};
  if (auto* paper = loan.whole()) return kavora::spec::resume_account(*paper);
  if (auto* live = loan.live_whole()) return ResumeAccount{*live, nullptr};
  return ResumeAccount{*loan.live_sleeve(), nullptr};
}

// A chunk that starts at or before the last bar of the state it resumes
// would drive that stretch a second time (on a live account, send its
// orders to the venue again), so it is refused before the wallet is touched.
void refuse_replayed_chunk(PyObject* wallet, std::span<const Snapshot> bars, const std::optional<RunState>& state) {
  const auto replayed = kavora::spec::replayed_bar(state, bars);
  if (!replayed) {
    if (const auto blind = kavora::spec::unjudged_chunk(state, bars))
      if (PyErr_WarnEx(PyExc_RuntimeWarning, blind->c_str(), 1) < 0) bind::throw_error_set();
    return;
  }
  if (live::is_live_wallet(wallet))
    bind::raise_value_error("a live wallet cannot replay bars: the chunk's first bar (" +
                            std::to_string(replayed->first) + ") is not after the state's last_bar (" +
                            std::to_string(replayed->second) + "), and its orders would be sent to the venue again");
  bind::raise_value_error(kavora::spec::check_chunk_follows(state, bars).error());
}

// Lends the wallet to a resumed run: `build(account)` with the lock held,
// then `go(strategy, account)` without it, the strategy watched for Ctrl-C.
// A PaperWallet's book is restored from the state before its holdings are
// read, and the book it held before the call is put back when the build or
// the driver fails (both fail before the first bar) and when Ctrl-C stops
// the chunk, so such a call leaves the wallet as it was and the caller's
// last state still resumes.
template <class Build, class Go>
auto lend_resumed(PyObject* wallet, std::span<const Snapshot> bars, std::span<const wallet::Units> owned,
                  const std::optional<RunState>& state, Build&& build, Go&& go) {
  std::optional<Json> kept;
  strategy::WalletLoan::Prepare prepare = [&](wallet::paper::PaperWallet& account) {
    Json before = account.snapshot_state();
    if (state) {
      if (auto r = account.restore_state(state->wallet); !r)
        throw errors::spec_failure("!resume > wallet > " + r.error());
    }
    kept = std::move(before);
  };
  using Outcome = decltype(go(std::declval<kavora::spec::RunnableStrategy&>(), std::declval<ResumeAccount>()));
  std::optional<Outcome> outcome;
  interrupts::InterruptSlot slot;
  try {
    strategy::WalletLoan loan(wallet, owned, prepare, true,
                              [bars](const market::Symbol& s) { return strategy::first_close_in(bars, s); });
    // A venue account has no paper book underneath: its state's book is null.
    const ResumeAccount account = loan_account(loan);
    // A stop inside the build or the bars is a SpecError.
    errors::catch_stop(
        [&] {
          auto built = build(account);
          if (!built) {
            outcome.emplace(fail(std::move(built).error()));
            return;
          }
          WatchedStrategy watched(**built, slot);
          try {
            bind::GilRelease unlocked;
            outcome.emplace(go(watched, account));
          } catch (...) {
            bind::apply_deferred_releases();
            throw;
          }
          bind::apply_deferred_releases();
        },
        errors::spec_error());
  } catch (...) {
    // Whatever ends the chunk early (Ctrl-C, a stop inside the bars, the
    // caller's own error) leaves the wallet as it was before the call.
    if (kept) (void)strategy::paper_account(wallet).restore_state(*kept);
    if (slot.holds()) interrupts::raise_if_interrupted(slot, 0);
    throw;
  }
  if (!*outcome) {
    if (kept && state) (void)strategy::paper_account(wallet).restore_state(*kept);
    raise_spec(std::move(*outcome).error());
  }
  return std::move(**outcome);
}

}  // namespace resumable_detail

Ref run_resumable(const kavora::spec::StrategySpec& doc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace resumable_detail;
  auto a = kResumableArgs.fast(args, nargs, kwnames);
  check_resume_arg(a[2]);
  const bool flatten = flag_arg(a[3], "flatten");
  const auto hold = hold_arg(a[4]);
  const bool rebalance = flag_arg(a[5], "rebalance");

  const std::vector<Snapshot> bars = classes::run_snapshots(a[1]);
  const std::optional<RunState> state = resume_copy(a[2]);
  auto closeout = kavora::spec::closeout_from(flatten, hold, rebalance);
  if (!closeout) bind::raise_value_error(closeout.error());
  const auto owned = owned_at_resume(doc, bars, state);
  refuse_replayed_chunk(a[0], bars, state);

  kavora::spec::ChunkRun run = lend_resumed(
      a[0], bars, owned, state,
      [&](const ResumeAccount& account) {
        return kavora::spec::build_chunk(doc, bars, account.trades, state, *closeout);
      },
      [&](kavora::spec::RunnableStrategy& strategy, const ResumeAccount& account) {
        return kavora::spec::continue_chunk(strategy, bars, account, state, *closeout);
      });
  classes::warn_wrong_side_level(run.report);
  Ref state_obj = wrap_run_state(std::move(run.state));
  Ref report = strategy::wrap_run_report(std::move(run.report));
  return bind::tuple_of({std::move(report), std::move(state_obj)});
}

Ref warm_up(const kavora::spec::StrategySpec& doc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace resumable_detail;
  auto a = kWarmUpArgs.fast(args, nargs, kwnames);
  check_resume_arg(a[2]);
  const std::vector<Snapshot> bars = classes::run_snapshots(a[1]);
  const std::optional<RunState> state = resume_copy(a[2]);
  const auto owned = owned_at_resume(doc, bars, state);
  refuse_replayed_chunk(a[0], bars, state);

  RunState out = lend_resumed(
      a[0], bars, owned, state,
      [&](const ResumeAccount& account) { return kavora::spec::build_warm_up(doc, bars, account.trades, state); },
      [&](kavora::spec::RunnableStrategy& strategy, const ResumeAccount& account) {
        return kavora::spec::continue_warm_up(strategy, bars, account, state);
      });
  return wrap_run_state(std::move(out));
}

Ref spec_run_resumable_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::SharedBorrow borrow(spec_borrow(self));
  return run_resumable(spec_document(self), args, nargs, kwnames);
}

Ref spec_warm_up_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::SharedBorrow borrow(spec_borrow(self));
  return warm_up(spec_document(self), args, nargs, kwnames);
}

}  // namespace kavora::py::spec
