#pragma once
// BasketStrategy: the cross-sectional strategy. Every symbol met in the data
// (and admitted by the universe) gets a score chain, a size chain and its
// protective-level chains from the per-symbol factories; on rebalance bars a
// selection rule picks the longs and the shorts from the scores, new picks
// enter at their size as a value fraction (the long and the short gross
// balanced to each other), dropped symbols are closed and protective legs
// are rested. DynBasketStrategy: the document-built form, whose state slots
// save and restore the basket's state document.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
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

class BasketStrategy final : public strategy::Strategy {
 public:
  // Stops with "initial_equity must be strictly positive" unless it is > 0.
  static BasketStrategy with_initial_equity(double initial_equity);

  BasketStrategy(BasketStrategy&&) noexcept = default;
  BasketStrategy& operator=(BasketStrategy&&) noexcept = default;

  // Builder steps: each replaces one part.
  BasketStrategy scored_by(SourceFactory f) &&;
  BasketStrategy sized_by(SourceFactory f) &&;
  BasketStrategy rebalance_on(BoolChain gate) &&;
  BasketStrategy long_stop_loss(LevelFactory f) &&;
  BasketStrategy long_take_profit(LevelFactory f) &&;
  BasketStrategy short_stop_loss(LevelFactory f) &&;
  BasketStrategy short_take_profit(LevelFactory f) &&;
  BasketStrategy all_of(const std::vector<std::string>& names) &&;
  BasketStrategy any_of(const std::vector<std::string>& names) &&;
  // Set directly by the builders that assemble a basket.
  void set_selection(DynSelection selection) { selection_ = std::move(selection); }
  void set_balance_sides(bool on) noexcept { balance_sides_ = on; }
  void set_universe(UniversePtr universe) { universe_ = std::move(universe); }

  // Gives a symbol met for the first time its chains and position.
  void discover(const Symbol& symbol);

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
  // known symbol's chains, computed afresh.
  Count chain_bars(Bars which) const;

  const shadow::Book& book() const noexcept { return book_; }
  const ScoreMap& scores() const {
    sync_values();
    return scores_;
  }
  const ScoreMap& sizes() const {
    sync_values();
    return sizes_;
  }
  std::vector<Symbol> known_symbols() const;
  // The symbol's shadow position, if the symbol is known.
  std::optional<shadow::Position> position(const Symbol& symbol) const;

 private:
  explicit BasketStrategy(double initial_equity);

  // What update and trade read for every symbol, kept small so that many
  // legs share a cache line; the level chains (most baskets have none) sit
  // apart.
  struct Leg {
    RealChain score;
    RealChain size;
    shadow::Position position;
    // position.size() and whether the position has an entry price, read
    // again whenever this strategy changes the position, so that neither
    // loop takes a lock for a position a bar leaves as it is.
    double held = 0.0;
    bool open = false;
    // The chains' current values, present while score_at / size_at are
    // set: those point at the symbol's entries of scores_ and sizes_ (nodes
    // of those maps keep their address), which take the values only when
    // the maps are read (sync_values).
    double score_value = 0.0;
    double size_value = 0.0;
    double* score_at = nullptr;
    double* size_at = nullptr;
    // The size chain is a constant leaf (most baskets size so): it keeps no
    // state and yields size_value on every bar, so it is not fed.
    bool size_fixed = false;
    // Null when the symbol has no level chain.
    std::unique_ptr<LevelChains> levels;
  };
  void read_values(const Symbol& symbol, Leg& leg);
  // Writes the current values into scores_ and sizes_ when a bar has
  // changed them since.
  void sync_values() const;
  // Marks each known symbol's pick in picked_; returns how many long and
  // short picks name symbols the basket does not know.
  std::pair<std::size_t, std::size_t> collect_picks();
  static constexpr std::uint8_t kNotPicked = 0, kPickedBuy = 1, kPickedSell = 2;

  HoldList forced_hold_;
  // The bars updated since the strategy was made or reset (not saved: a
  // resumed chunk counts its own bars), to name a bar in an error.
  Count bars_updated_ = 0;
  SourceFactory score_factory_, size_factory_;
  // The known symbols in the order they were met, and their slots in symbol
  // order, the order every per-symbol loop takes.
  market::SymbolTable<Leg> legs_;
  std::vector<std::uint32_t> order_;
  ScoreMap scores_, sizes_;
  mutable bool values_synced_ = true;
  DynSelection selection_;
  BoolChain rebalance_;
  UniversePtr universe_;
  shadow::Book book_;
  LevelFactories level_factories_;
  bool balance_sides_ = true;
  // Whether some known symbol has a level chain of each kind.
  bool levels_in_use_[4] = {false, false, false, false};
  // Kept between bars: each entry's slot in legs_ and in the book's legs
  // (last bar's, the first guess for this bar's); scratch: the symbols met
  // for the first time, the side gross terms, the scored symbols, the
  // selection's flat decision and each slot's pick.
  std::vector<std::uint32_t> entry_slots_, book_slots_;
  std::vector<Symbol> fresh_;
  std::vector<double> long_terms_, short_terms_;
  std::vector<Scored> scored_;
  FlatSides flat_;
  std::vector<std::uint8_t> picked_;
};

class DynBasketStrategy final : public DocumentForm<BasketStrategy> {
 public:
  using DocumentForm::DocumentForm;
};

}  // namespace kavora::strategies
