#pragma once
// MultiAssetStrategy: the single-asset long/short decision run on its own
// for every symbol met in the data (and admitted by the universe). Each
// symbol gets its own signal, sizing and protective-level chains from the
// per-symbol factories, its own position and its own warm-up; all share one
// book, one rebalance gate and one forced-rebalance slot.
// DynMultiAssetStrategy: the document-built form, whose state slots save and
// restore the strategy's state document.
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "market/symbol_table.hpp"
#include "shadow/book.hpp"
#include "shadow/position.hpp"
#include "strategies/chains.hpp"
#include "strategies/document_form.hpp"
#include "strategies/discovery.hpp"
#include "strategies/factories.hpp"
#include "strategies/leg_trader.hpp"
#include "strategies/selection.hpp"
#include "strategy/strategy.hpp"

namespace kavora::strategies {

// One known symbol's chains, position and warm-up.
struct PerAssetState {
  // The bits of `fixed`: which signal and sizing chains are constant leaves.
  static constexpr std::uint8_t kLong = 1, kCloseLong = 2, kShort = 4, kCloseShort = 8, kSizing = 16;

  // First what every bar reads (update and trade), then the chains.
  std::uint64_t bars_seen = 0;
  // The largest stable_bars of the chains, taken when the state was built.
  Count warm_up = 0;
  // position.size() and whether the position has an entry price, read
  // again whenever the strategy changes the position, so that neither
  // update nor trade takes a lock for a position a bar leaves as it is.
  double held = 0.0;
  bool open = false;
  // The chains that are constant leaves (bits above): such a chain keeps
  // no state and yields its constant on every bar, so it is fed nothing
  // (note_constants, once the chains are built).
  std::uint8_t fixed = 0;
  // For a signal chain that boxes another (a missing reading counts as
  // false), the boxed chain, fed in its place: the box keeps nothing of its
  // own, and trade takes a missing reading as it takes a false one. Null
  // for any other chain. In the order of the bits above. They point into
  // this state's own chains, so the state moves but is never copied.
  struct Boxed {
    BoolChain* chains[4] = {};
    Boxed() = default;
    Boxed(const Boxed&) = delete;
    Boxed& operator=(const Boxed&) = delete;
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(Boxed&&) noexcept = default;
  } boxed{};
  // The chains' current values, as trade reads them: the signals that fire
  // (bits above), whether the sizing has a value and that value. Each
  // update keeps what the chains yield (a chain's value is its last
  // output), and a state built or restored reads them (read_values).
  std::uint8_t firing = 0;
  bool has_sizing = false;
  double sizing_value = 0.0;
  RealChain sizing;
  BoolChain long_, close_long, short_, close_short;
  shadow::Position position;
  // Last, as most strategies have none: what every bar reads comes first.
  LevelChains levels;  // long stop, long target, short stop, short target

  Count chain_bars(Bars which) const;
  void note_constants();
  // Feeds the bar to the signal and sizing chains that are not constant
  // and keeps what they yield.
  void update_values(const Snapshot& bar);
  // Reads the chains' current values.
  void read_values();
};
static_assert(std::is_nothrow_move_constructible_v<PerAssetState> && !std::is_copy_constructible_v<PerAssetState>);

class MultiAssetStrategy final : public strategy::Strategy {
 public:
  // Stops with "initial_equity must be strictly positive" unless it is > 0.
  static MultiAssetStrategy with_initial_equity(double initial_equity);

  MultiAssetStrategy(MultiAssetStrategy&&) noexcept = default;
  MultiAssetStrategy& operator=(MultiAssetStrategy&&) noexcept = default;

  // Builder steps: each replaces one part.
  MultiAssetStrategy long_on(SignalFactory enter, SignalFactory exit) &&;
  MultiAssetStrategy short_on(SignalFactory enter, SignalFactory exit) &&;
  MultiAssetStrategy position_sizing(SourceFactory sizing) &&;
  MultiAssetStrategy rebalance_on(BoolChain gate) &&;
  // Set directly by the builders that assemble a strategy.
  void set_universe(UniversePtr universe) { universe_ = std::move(universe); }
  void set_long_stop_factory(LevelFactory f) { level_factories_.factories[0] = std::move(f); }
  void set_long_target_factory(LevelFactory f) { level_factories_.factories[1] = std::move(f); }
  void set_short_stop_factory(LevelFactory f) { level_factories_.factories[2] = std::move(f); }
  void set_short_target_factory(LevelFactory f) { level_factories_.factories[3] = std::move(f); }

  // A new symbol's state, its factories called in slot order.
  PerAssetState build_state(const Symbol& symbol) const;

  void update(const Snapshot& bar) override;
  void trade(wallet::Wallet& wallet) override;
  void on_fill(const wallet::Order& order) override;
  bool is_ready() override;
  void force_rebalance(const HoldList& hold) override;
  void reset() override;

  // The state document ("book", "rebalance", "symbols") and its restore.
  Json state_document() const;
  Status restore_document(const Json& state);

  // The largest stable_bars or warm_up_bars of the rebalance gate and every
  // known symbol's chains.
  Count chain_bars(Bars which) const;

  const shadow::Book& book() const noexcept { return book_; }
  const market::SymbolTable<PerAssetState>& states() const noexcept { return states_; }

 private:
  explicit MultiAssetStrategy(double initial_equity);

  HoldList forced_hold_;
  // The bars updated since the strategy was made or reset (not saved: a
  // resumed chunk counts its own bars), to name a bar in an error.
  Count bars_updated_ = 0;
  SignalFactory long_factory_, close_long_factory_, short_factory_, close_short_factory_;
  SourceFactory sizing_factory_;
  // The known symbols in the order they were met, and their slots in symbol
  // order, the order every per-symbol loop takes.
  market::SymbolTable<PerAssetState> states_;
  std::vector<std::uint32_t> order_;
  // Whether some known symbol has a level chain.
  bool levels_in_use_ = false;
  BoolChain rebalance_;
  UniversePtr universe_;
  shadow::Book book_;
  // Kept between bars: each entry's slot in states_ and in the book's legs
  // (last bar's, the first guess for this bar's); scratch: each slot's
  // candle of the bar (null when none) and the symbols met for the first time.
  std::vector<std::uint32_t> entry_slots_, book_slots_;
  std::vector<const Candle*> slot_candles_;
  std::vector<Symbol> fresh_;
  LevelFactories level_factories_;
};

class DynMultiAssetStrategy final : public DocumentForm<MultiAssetStrategy> {
 public:
  using DocumentForm::DocumentForm;
};

}  // namespace kavora::strategies
