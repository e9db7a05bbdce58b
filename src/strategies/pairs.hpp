#pragma once
// PairsStrategy: two symbols traded as one position on the spread
// close(left) - close(right); a long spread holds left long and right short.
// It watches its spread levels itself and closes both legs with market
// orders. DynPairsStrategy: the document-built form with state slots.
#include <cstdint>
#include <optional>

#include "shadow/book.hpp"
#include "shadow/position.hpp"
#include "strategies/chains.hpp"
#include "strategies/document_form.hpp"
#include "strategies/leg_trader.hpp"
#include "strategy/strategy.hpp"

namespace kavora::strategies {

class PairsStrategy final : public strategy::Strategy {
 public:
  // Stops with "initial_equity must be strictly positive" unless it is > 0.
  PairsStrategy(Symbol left, Symbol right, double initial_equity);
  PairsStrategy(PairsStrategy&&) noexcept = default;
  PairsStrategy& operator=(PairsStrategy&&) noexcept = default;

  PairsStrategy long_spread_on(BoolChain enter, BoolChain exit) &&;
  PairsStrategy short_spread_on(BoolChain enter, BoolChain exit) &&;
  PairsStrategy position_sizing(RealChain sizing) &&;
  PairsStrategy rebalance_on(BoolChain gate) &&;
  PairsStrategy long_spread_stop_loss(RealChain level) &&;
  PairsStrategy short_spread_stop_loss(RealChain level) &&;
  PairsStrategy long_spread_take_profit(RealChain level) &&;
  PairsStrategy short_spread_take_profit(RealChain level) &&;

  void update(const Snapshot& bar) override;
  void trade(wallet::Wallet& wallet) override;
  void on_fill(const wallet::Order& order) override;
  bool is_ready() override;
  void force_rebalance(const HoldList& hold) override;
  void reset() override;

  // The largest stable_bars or warm_up_bars of the chains readiness counts,
  // computed afresh.
  Count chain_bars(Bars which) const;

  Json state_document() const;
  Status restore_document(const Json& state);

  const Symbol& left() const noexcept { return left_; }
  const Symbol& right() const noexcept { return right_; }
  const shadow::Book& book() const noexcept { return book_; }
  const shadow::Position& left_position() const noexcept { return left_position_; }
  const shadow::Position& right_position() const noexcept { return right_position_; }
  std::uint64_t bars_seen() const noexcept { return bars_seen_; }

 private:
  Count warm_up_count();

  Symbol left_, right_;
  BoolChain long_enter_, long_exit_, short_enter_, short_exit_;
  RealChain spread_;
  RealChain sizing_;
  BoolChain rebalance_;
  std::optional<RealChain> long_stop_, long_target_, short_stop_, short_target_;
  shadow::Position left_position_, right_position_;
  shadow::Book book_;
  std::uint64_t bars_seen_ = 0;
  HoldList forced_hold_;
  WarmUpCount warm_up_;
};

class DynPairsStrategy final : public DocumentForm<PairsStrategy> {
 public:
  using DocumentForm::DocumentForm;
};

}  // namespace kavora::strategies
