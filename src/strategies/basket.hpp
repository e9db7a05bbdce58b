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
  const ScoreMap& scores() const noexcept { return scores_; }
  const ScoreMap& sizes() const noexcept { return sizes_; }
  std::vector<Symbol> known_symbols() const;
  // The symbol's shadow position, if the symbol is known.
  std::optional<shadow::Position> position(const Symbol& symbol) const;

 private:
  explicit BasketStrategy(double initial_equity);

  struct Leg {
    RealChain score;
    RealChain size;
    LevelChains levels;
    shadow::Position position;
    // position.size(), read again whenever this strategy changes the
    // position, so that trade takes no lock for it.
    double held = 0.0;
    // Where the symbol's entries of scores_ and sizes_ sit (null while it
    // has none): nodes of those maps keep their address, so a bar's values
    // are stored without a lookup.
    double* score_at = nullptr;
    double* size_at = nullptr;
  };
  void read_values(const Symbol& symbol, Leg& leg);
  // Marks each known symbol's pick in picked_; returns how many long and
  // short picks name symbols the basket does not know.
  std::pair<std::size_t, std::size_t> collect_picks();
  static constexpr std::uint8_t kNotPicked = 0, kPickedBuy = 1, kPickedSell = 2;

  HoldList forced_hold_;
  SourceFactory score_factory_, size_factory_;
  // The known symbols in the order they were met, and their slots in symbol
  // order, the order every per-symbol loop takes.
  market::SymbolTable<Leg> legs_;
  std::vector<std::uint32_t> order_;
  ScoreMap scores_, sizes_;
  DynSelection selection_;
  BoolChain rebalance_;
  UniversePtr universe_;
  shadow::Book book_;
  LevelFactories level_factories_;
  bool balance_sides_ = true;
  // Whether some known symbol has a level chain of each kind.
  bool levels_in_use_[4] = {false, false, false, false};
  // Scratch kept between bars: the bar's (symbol, candle) pairs, the symbols
  // met for the first time, each entry's slot, the side gross terms, the scored symbols, the
  // selection's flat decision and each slot's pick.
  std::vector<std::pair<Symbol, Candle>> bar_candles_;
  std::vector<Symbol> fresh_;
  std::vector<std::uint32_t> entry_slots_;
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
