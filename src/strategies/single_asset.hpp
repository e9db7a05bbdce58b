#pragma once
// SingleAssetStrategy: one symbol traded long and short from four signal
// chains, a sizing chain, a rebalance gate and up to four protective-level
// chains, through the leg trader. DynSingleStrategy: the document-built form,
// whose state slots save and restore the strategy's state document.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "shadow/book.hpp"
#include "shadow/position.hpp"
#include "strategies/chains.hpp"
#include "strategies/document_form.hpp"
#include "strategies/leg_trader.hpp"
#include "strategy/strategy.hpp"

namespace kavora::strategies {

class SingleAssetStrategy final : public strategy::Strategy {
 public:
  // Stops with "initial_equity must be strictly positive" unless it is > 0.
  static SingleAssetStrategy with_initial_equity(Symbol symbol, double initial_equity);
  // Long on the first bar at a value fraction of 1.0, then held.
  static SingleAssetStrategy buy_and_hold(Symbol symbol);

  SingleAssetStrategy(SingleAssetStrategy&&) noexcept = default;
  SingleAssetStrategy& operator=(SingleAssetStrategy&&) noexcept = default;

  // Builder steps: each replaces one part and forgets the warm-up count.
  SingleAssetStrategy long_on(BoolChain enter, BoolChain exit) &&;
  SingleAssetStrategy short_on(BoolChain enter, BoolChain exit) &&;
  SingleAssetStrategy position_sizing(RealChain sizing) &&;
  SingleAssetStrategy rebalance_on(BoolChain gate) &&;
  // The four signal slots, in the order update advances them.
  enum class Signal : std::uint8_t { Long, CloseLong, Short, CloseShort };
  // Declares that the chain of `second` was built exactly as that of
  // `first` (first < second): the same nodes over the same parts, fed the
  // same bars, advancing nothing another chain reads. While the two hold
  // equal states only `first` is advanced and read for both, and its state
  // is saved for both; restoring them from different states drives each
  // again, as two chains would. A later long_on or short_on that replaces
  // either forgets the declaration.
  SingleAssetStrategy twin_signals(Signal first, Signal second) &&;
  // Declares which signal slots' chains read nothing but the bars (no
  // book, position or account field, no shared cell): look_ahead may run
  // those over the bars to come in column form. A later long_on or
  // short_on that replaces a slot forgets it.
  SingleAssetStrategy signals_ahead(std::array<bool, 4> slots) &&;
  // Declares that the chains of `first` and `second` (first < second) are
  // comparisons whose left operands were built exactly alike (the same
  // nodes over the same parts, reading only the bars): while both run
  // ahead and those operands hold equal states, look_ahead computes that
  // operand's column once for both. A later long_on or short_on that
  // replaces either forgets the declaration.
  SingleAssetStrategy share_left_operand(Signal first, Signal second) &&;
  // Declares that the chains of `first` and `second` (first < second) are
  // crossings holding their averages in one cell, each slot run ahead
  // (signals_ahead): look_ahead runs the two together, the averages once a
  // bar, or neither (one alone would part them from the cell). A later
  // long_on or short_on that replaces either forgets the declaration.
  SingleAssetStrategy cross_together(Signal first, Signal second) &&;
  SingleAssetStrategy long_stop_loss(RealChain level) &&;
  SingleAssetStrategy long_take_profit(RealChain level) &&;
  SingleAssetStrategy short_stop_loss(RealChain level) &&;
  SingleAssetStrategy short_take_profit(RealChain level) &&;

  void update(const Snapshot& bar) override;
  // Runs the slots declared bar-only (and not a twin) over `bars` at once,
  // each on a copy swapped in once its column is complete; the next
  // updates read what they gave, one bar each. A slot whose column stops
  // is left to its updates, which meet the stop on its own bar.
  void look_ahead(std::span<const Snapshot> bars) override;
  // A bar whose yielded values send nothing returns at once.
  void trade(wallet::Wallet& wallet) override {
    if (yielded_ok_ && quiet()) return;
    trade_asking(wallet);
  }
  void on_fill(const wallet::Order& order) override;
  bool is_ready() override { return bars_seen_ >= warm_up_count(); }
  void force_rebalance(const HoldList& hold) override;
  void reset() override;

  // The state document (13 members) and its restore.
  // The largest stable_bars or warm_up_bars of the chains readiness counts,
  // computed afresh.
  Count chain_bars(Bars which) const;

  Json state_document() const;
  Status restore_document(const Json& state);

  const Symbol& symbol() const noexcept { return symbol_; }
  const shadow::Book& book() const noexcept { return book_; }
  const shadow::Position& position() const noexcept { return position_; }
  std::uint64_t bars_seen() const noexcept { return bars_seen_; }

 private:
  SingleAssetStrategy(Symbol symbol, double initial_equity);
  Count warm_up_count() {
    return warm_up_.get([&] { return chain_bars(Bars::Stable); });
  }
  // The candle of the strategy's symbol in the bar (or of its one priced
  // entry): a bar of one entry naming the symbol's own text is read at once.
  const Candle* find_bar(const Snapshot& bar) {
    if (bar.size() == 1) {
      const snapshot::Entry& e = bar.entries().front();
      if (e.symbol && &e.symbol->text() == &symbol_.text()) return e.atom.candle ? &*e.atom.candle : nullptr;
    }
    return find_bar_by_search(bar);
  }
  [[gnu::noinline]] const Candle* find_bar_by_search(const Snapshot& bar);
  // Slot k of an update: its twin's yield, the row it was run ahead to (on
  // a bar looked ahead), or a step of its chain.
  template <bool Ahead>
  [[gnu::always_inline]] inline void step_slot(std::size_t k, const Snapshot& bar);
  // The chains an update steps after the signal slots (chains_after_slots_):
  // the levels', the sizing's and the gate's that are not constant.
  [[gnu::noinline]] void update_after_slots(const Snapshot& bar);
  // The protective levels' chains of an update (when there are any).
  void update_levels(const Snapshot& bar);
  // What the chains hold now, for a trade after anything but an update.
  [[gnu::noinline]] void ask_chains();
  // Whether the leg trader would send nothing from what the chains yielded:
  // no sizing, or no true signal, rebalance, forced rebalance or level.
  bool quiet() const noexcept {
    const Yielded& y = yielded_;
    // (The four signals are tested as one word.)
    std::uint32_t signals = 0;
    static_assert(sizeof(y.signals) == sizeof(signals));
    std::memcpy(&signals, y.signals.data(), sizeof(signals));
    return !y.sizing || !(signals != 0 || y.rebalance || forced_hold_ ||
                          (has_levels_ && (y.levels[0] || y.levels[1] || y.levels[2] || y.levels[3])));
  }
  // Whether the leg trader would send nothing although a signal is true:
  // no level, rebalance or forced rebalance, and each true signal an entry
  // to the side held already or an exit from a side not held.
  bool holds_course() const noexcept {
    const Yielded& y = yielded_;
    if (has_levels_ || y.rebalance || forced_hold_) return false;
    const bool is_long = is_long_units(size_), is_short = is_short_units(size_);
    return !((y.signals[0] && !is_long) || (y.signals[2] && !is_short) || (y.signals[1] && is_long) ||
             (y.signals[3] && is_short));
  }
  // trade after anything but an update, or on a bar that may send orders.
  [[gnu::noinline]] void trade_asking(wallet::Wallet& wallet);
  // trade's orders from what the chains yielded (kept out of its bars
  // without any).
  [[gnu::noinline]] void trade_yielded(wallet::Wallet& wallet);
  // The chain slot k (a Signal) reads: its twin's while the two are twins.
  const BoolChain& signal(std::size_t k) const;
  void forget_twins(std::size_t a, std::size_t b);
  // Each twinned slot takes a copy of the chain it stood for (its state).
  void separate_twins();
  // Learns whether sizing_, rebalance_ and the signal chains are constant
  // leaves and, if so, sets their values among what the chains yielded.
  void note_constants();

  Symbol symbol_;
  // The signal chains by slot (Signal's order).
  std::array<BoolChain, 4> signals_;
  RealChain sizing_;
  BoolChain rebalance_;
  // The values of sizing_ and rebalance_ when each is a constant leaf,
  // which an update need not run (it changes nothing and yields its value):
  // what the chains yielded holds that value from the builder step on.
  std::optional<double> sizing_constant_;
  std::optional<bool> rebalance_constant_;
  // Whether each signal slot's chain is a constant leaf (its value is held
  // among what the chains yielded, as for the two above).
  std::array<bool, 4> signal_constant_{};
  std::optional<RealChain> long_stop_, long_target_, short_stop_, short_target_;
  // Whether any level chain is set (a builder step only ever sets one): with
  // none, every level an update or ask_chains yields is absent.
  bool has_levels_ = false;
  // has_levels_, or a sizing or gate that is not constant (note_constants).
  bool chains_after_slots_ = false;
  shadow::Position position_;
  // position_.size(), read again whenever this strategy changes the position
  // (the one place it changes), so a trade takes no lock for it.
  double size_ = 0.0;
  shadow::Book book_;
  std::uint64_t bars_seen_ = 0;
  HoldList forced_hold_;
  WarmUpCount warm_up_;
  // Slot k's declared twin (an earlier slot), or -1; and whether slot k
  // stands in its twin's state now (is not advanced itself).
  std::array<std::int8_t, 4> twin_of_{-1, -1, -1, -1};
  std::array<bool, 4> twinned_{};
  // What the chains yielded in the last update, for the trade that follows
  // it (held while yielded_ok_). Whatever else may change what a chain reads
  // (a fill, a reset, a restore, a builder step) drops it, and trade asks
  // the chains again.
  struct Yielded {
    std::optional<double> sizing;
    std::array<bool, 4> signals{};
    bool rebalance = false;
    std::array<std::optional<double>, 4> levels;
  };
  Yielded yielded_;
  bool yielded_ok_ = false;
  // The slots signals_ahead declared, and what the last look_ahead gave:
  // per slot run ahead, the yield of each bar (true only for a present
  // true reading) and what the chain held before them; the bars fed so
  // far of `len`.
  std::array<bool, 4> ahead_ok_{};
  struct Ahead {
    std::array<bool, 4> on{};
    std::array<std::vector<std::optional<bool>>, 4> rows;
    std::array<bool, 4> before{};
    std::size_t pos = 0;
    std::size_t len = 0;
  };
  Ahead ahead_;
  // Slot k's declared partner in a left operand (an earlier slot), or -1;
  // whether the partners' operands were found in equal states, and whether
  // that is known (they stay equal while both advance over the same bars;
  // a restore, or a stop between the two, asks again).
  std::array<std::int8_t, 4> operand_of_{-1, -1, -1, -1};
  std::array<bool, 4> operand_equal_{};
  bool operands_known_ = false;
  // Slot k's partner in a cell of averages (an earlier slot), or -1.
  std::array<std::int8_t, 4> crossing_of_{-1, -1, -1, -1};
  // Forgets the operand and crossing partners of slots a and b.
  void forget_operands(std::size_t a, std::size_t b) noexcept;
  // Notes what slot k gave before the run and sizes its rows for n bars.
  std::span<std::optional<bool>> start_rows(std::size_t k, std::size_t n);
  // Runs slot k ahead over `bars` on its own (a stop leaves it to its updates).
  void run_ahead(std::size_t k, std::span<const Snapshot> bars);
  // Drops what look_ahead gave (a reset, a restore, a builder step).
  void drop_ahead() noexcept { ahead_.len = ahead_.pos = 0; }
};

class DynSingleStrategy final : public DocumentForm<SingleAssetStrategy> {
 public:
  using DocumentForm::DocumentForm;
};

}  // namespace kavora::strategies
