#pragma once
// RunnableStrategy: a document built into a strategy that can be driven
// over bars on a paper account made for the call, warmed up on a leading
// stretch without trading, resumed from a RunState, closed out at the end of
// a chunk, and saved into a new RunState from which the next chunk goes on.
// RunnableDocument<W> wraps one document-built strategy of a kind.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backtest/candle_rows.hpp"
#include "backtest/closeout.hpp"
#include "backtest/run_report.hpp"
#include "snapshot/snapshot.hpp"
#include "shadow/book.hpp"
#include "spec/runnable/run_state.hpp"
#include "strategy/strategy.hpp"
#include "util/sat.hpp"
#include "wallet/costs.hpp"
#include "wallet/types.hpp"

namespace kavora::wallet::paper {
class PaperWallet;
}

namespace kavora::spec {

using snapshot::Snapshot;

// Per-symbol costs for the run's account, installed in list order (a later
// entry for a symbol replaces an earlier one).
using CostsList = std::vector<std::pair<std::string, wallet::TradingCosts>>;

// A chunk's report (bar indices from the first bar after the warm-up
// prefix) and the state at the chunk's end.
struct ChunkRun {
  backtest::RunReport report;
  RunState state;
};

class RunnableStrategy : public strategy::Strategy {
 public:
  // The largest counts among the chains the strategy's readiness counts.
  virtual Count stable_bars() const = 0;
  virtual Count warm_up_bars() const = 0;
  // The positions the strategy's own book holds (|units| > 1e-8), by symbol.
  virtual std::vector<wallet::Units> owned_positions() const = 0;
  // "single", "pairs", "basket", "multi" or "portfolio".
  virtual std::string_view spec_kind() const = 0;
  // The strategy's own book, shared (none for a strategy without one).
  virtual std::optional<shadow::Book> own_book() const { return std::nullopt; }

  // The strategy's own state, as save_state / load_state write and read it.
  Status restore_state(const Json& state) { return load_state(state); }

  // The symbols its document trades (sorted), kept in its states so that a
  // state resumes only the document trading them; unknown for a strategy
  // built without a document, whose states name none and are not checked.
  const std::optional<std::vector<std::string>>& traded_symbols() const noexcept { return traded_symbols_; }
  void set_traded_symbols(std::vector<std::string> symbols) { traded_symbols_ = std::move(symbols); }

  // A run over every bar on a fresh account; it cannot fail.
  backtest::RunReport drive(std::span<const Snapshot> bars, const CostsList& costs, double initial_funds);
  Result<ChunkRun> drive_resumable(std::span<const Snapshot> bars, const CostsList& costs, double initial_funds,
                                   const std::optional<RunState>& resume, const backtest::Closeout& closeout);
  Result<ChunkRun> drive_resumable_warmed(std::span<const Snapshot> bars, std::uint64_t warm_up, const CostsList& costs,
                                          double initial_funds, const std::optional<RunState>& resume,
                                          const backtest::Closeout& closeout);
  // The same over candle rows read where they lie (no list of snapshots).
  Result<ChunkRun> drive_resumable_warmed(backtest::CandleRows bars, std::uint64_t warm_up, const CostsList& costs,
                                          double initial_funds, const std::optional<RunState>& resume,
                                          const backtest::Closeout& closeout);

 private:
  std::optional<std::vector<std::string>> traded_symbols_;
};

// Drives every bar on the caller's account and states the result.
ChunkRun drive_over(RunnableStrategy& strategy, std::span<const Snapshot> bars, wallet::paper::PaperWallet& account);

// The bar time of a snapshot: the first entry that carries a time.
std::optional<std::int64_t> bar_time(const Snapshot& bar);

// One document-built strategy of a kind (DynSingleStrategy, DynPairsStrategy,
// ...), every Strategy operation forwarded; `owned` reads the positions of
// the strategy's own book.
template <class W>
class RunnableDocument final : public RunnableStrategy {
 public:
  using Owned = std::vector<wallet::Units> (*)(const W&);
  RunnableDocument(W inner, std::string_view kind, Owned owned)
      : inner_(std::move(inner)), kind_(kind), owned_(owned) {}

  void update(const Snapshot& bar) override { inner_.update(bar); }
  void look_ahead(std::span<const Snapshot> bars) override { inner_.look_ahead(bars); }
  void trade(wallet::Wallet& wallet) override { inner_.trade(wallet); }
  void on_fill(const wallet::Order& order) override { inner_.on_fill(order); }
  void on_flatten_fill(const wallet::Order& order) override { inner_.on_flatten_fill(order); }
  void on_reject(const wallet::Rejection& r) override { inner_.on_reject(r); }
  bool is_ready() override { return inner_.is_ready(); }
  std::optional<strategy::Attribution> take_attribution() override { return inner_.take_attribution(); }
  void force_rebalance(const strategy::HoldList& hold) override { inner_.force_rebalance(hold); }
  void reset() override { inner_.reset(); }
  Json save_state() const override { return inner_.save_state(); }
  Status load_state(const Json& state) override { return inner_.load_state(state); }

  Count stable_bars() const override { return inner_.stable_bars(); }
  Count warm_up_bars() const override { return inner_.warm_up_bars(); }
  std::vector<wallet::Units> owned_positions() const override { return owned_(inner_); }
  std::string_view spec_kind() const override { return kind_; }
  std::optional<shadow::Book> own_book() const override {
    if constexpr (requires(const W& w) { w.inner().book(); }) {
      return inner_.inner().book();
    } else {
      return std::nullopt;
    }
  }

  W& inner() noexcept { return inner_; }
  const W& inner() const noexcept { return inner_; }

 private:
  W inner_;
  std::string_view kind_;  // one of the fixed kind words
  Owned owned_;
};

}  // namespace kavora::spec
