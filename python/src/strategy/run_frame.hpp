#pragma once
// The run frame every strategy run follows on either side of the bar loop:
// recognise the wallet, borrow it exclusively for the whole run, find what
// the account already holds (the external baseline, the user's own book),
// lend the account to a sleeve when there is one, build the engine strategy
// at the opening equity, run the loop with the interpreter lock released,
// raise a pending interrupt in place of the report and give the account
// back to the wallet object, whatever ends the run.
//
// Include this only where a run is instantiated (it brings the bar loop's
// body): run_frame<S>(wallet, bars, owned, build) with `build(opening
// equity) -> S` for the run's concrete engine strategy S.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "backtest/drive_impl.hpp"
#include "bind/deferred.hpp"
#include "bind/gil.hpp"
#include "errors/exceptions.hpp"
#include "interrupts/interrupts.hpp"
#include "strategy/run_bars.hpp"
#include "wallet/paper/paper_wallet.hpp"
#include "wallet/sleeve/sleeve_wallet.hpp"
#include "wallet/sleeve/wallet_ref.hpp"

namespace kavora::py::strategy {

inline constexpr const char* kWalletTypeError =
    "wallet must be a PaperWallet, an OkxWallet, a CoinbaseWallet, or a KrakenWallet";

using PaperSleeve = wallet::SleeveWallet<wallet::paper::PaperWallet>;
using LiveSleeve = wallet::SleeveWallet<wallet::WalletRef>;

// The engine account of a wallet object, lent to one run. Made with the
// lock held: TypeError kWalletTypeError for an object that is no wallet,
// WalletError kWalletInUse when the object is in use. The account
// runs whole when it holds nothing beyond `owned`, else behind a sleeve over
// the rest, while an inert account stands in the wallet object. The
// destructor (lock held) puts the account back and ends the borrow.
// `prepare`, when given, runs on the held account before its baseline is
// taken (a resumed run restores the account there); what it throws ends the
// borrow and passes through.
class WalletLoan {
 public:
  using Prepare = std::function<void(wallet::paper::PaperWallet&)>;
  // The close of a symbol on the run's first bar that prices it.
  using FirstClose = std::function<std::optional<double>(const market::Symbol&)>;
  // `live`: a live wallet is taken too (its account refreshed first, a
  // WalletError when that fails); otherwise it is a TypeError. A live
  // account's holdings that have no mark yet are marked at `first_close`
  // before its baseline is taken, so a sleeve's opening equity leaves them
  // out at their value rather than at 0.
  WalletLoan(PyObject* wallet, std::span<const wallet::Units> owned, const Prepare& prepare = {}, bool live = false,
             const FirstClose& first_close = {});
  ~WalletLoan();
  WalletLoan(const WalletLoan&) = delete;
  WalletLoan& operator=(const WalletLoan&) = delete;

  // Exactly one of the four is non-null.
  wallet::paper::PaperWallet* whole() noexcept { return sleeve_ ? nullptr : account_; }
  PaperSleeve* sleeve() noexcept { return sleeve_ ? &*sleeve_ : nullptr; }
  wallet::Wallet* live_whole() noexcept { return live_ && !live_sleeve_ ? live_.get() : nullptr; }
  LiveSleeve* live_sleeve() noexcept { return live_sleeve_ ? &*live_sleeve_ : nullptr; }
  // The equity of the account driven: for a sleeve, net of the baseline.
  double opening_equity() const;

 private:
  PyObject* wallet_;
  wallet::paper::PaperWallet* account_ = nullptr;
  std::optional<PaperSleeve> sleeve_;
  // A live account taken out of its object for the run (an inert stand-in
  // holds its place), and the sleeve over it when it holds more than `owned`.
  std::unique_ptr<wallet::Wallet> live_;
  std::optional<LiveSleeve> live_sleeve_;

  void take_live(std::span<const wallet::Units> owned, const FirstClose& first_close);
};

// The bar loop over `bars` with the interpreter lock released (taken back
// for the signal checks and by any Python factory for its own calls);
// references released without the lock meanwhile are released once it is
// back. Call with the lock held; returns with it held.
// A stop inside the loop (a strict universe missing a symbol, a Python
// factory that failed, a chain that cannot tell which asset to read) is a
// SpecError with the stop's message.
template <class S, class W>
backtest::RunReport run_unlocked(RunBars bars, S& strategy, W& account, interrupts::InterruptSlot& slot,
                                 bool every_bar = false) {
  interrupts::InterruptibleStream<RunBars> stream(std::move(bars), slot);
  if (every_bar) stream.check_every_bar();
  backtest::RunReport report;
  errors::catch_stop(
      [&] {
        try {
          {
            bind::GilRelease unlocked;
            report = backtest::drive_from(strategy, account, stream, false, std::nullopt);
          }
        } catch (...) {
          bind::apply_deferred_releases();
          throw;
        }
      },
      errors::spec_error());
  bind::apply_deferred_releases();
  return report;
}

// The engine strategy built at the opening equity: a stop there (an equity
// the strategy's own book cannot open with) is a WalletError with the
// stop's message.
template <class Build>
decltype(auto) build_at(Build& build, double equity) {
  return errors::catch_stop([&] { return build(equity); }, errors::wallet_error());
}

// With the lock held: when the slot holds an exception, it is raised with
// the partial report as its `report` attribute.
void raise_with_report(interrupts::InterruptSlot& slot, const backtest::RunReport& report);

template <class S, class Build>
backtest::RunReport run_frame(PyObject* wallet, RunBars bars, std::span<const wallet::Units> owned, Build&& build) {
  WalletLoan loan(wallet, owned, {}, true, [&bars](const market::Symbol& s) { return bars.first_close(s); });
  interrupts::InterruptSlot slot;
  backtest::RunReport report;
  if (auto* account = loan.whole()) {
    S strategy = build_at(build, loan.opening_equity());
    report = run_unlocked(std::move(bars), strategy, *account, slot);
  } else if (auto* sleeve = loan.sleeve()) {
    S strategy = build_at(build, loan.opening_equity());
    report = run_unlocked(std::move(bars), strategy, *sleeve, slot);
  } else {
    // Every live account reaches the loop through this one Wallet& path;
    // signals are checked before every bar, and an interrupt carries the
    // partial report, so the fills already made at the venue are seen.
    S strategy = build_at(build, loan.opening_equity());
    if (auto* live = loan.live_whole())
      report = run_unlocked(std::move(bars), strategy, *live, slot, true);
    else
      report = run_unlocked(std::move(bars), strategy, *loan.live_sleeve(), slot, true);
    raise_with_report(slot, report);
  }
  return interrupts::raise_if_interrupted(slot, std::move(report));
}

}  // namespace kavora::py::strategy
