#pragma once
// DynPortfolio: the runnable form of a built portfolio document. The engine
// portfolio does the bar-by-bar work; this adds the warm-up and stable-bar
// counts fixed at build and the account-level positions the children's
// ledgers net to.
#include <vector>

#include "portfolio/mod.hpp"
#include "util/sat.hpp"
#include "wallet/types.hpp"

namespace kavora::spec {

class DynPortfolio final : public strategy::Strategy {
 public:
  DynPortfolio(kavora::portfolio::Portfolio inner, Count stable_bars, Count warm_up_bars)
      : inner_(std::move(inner)), stable_bars_(stable_bars), warm_up_bars_(warm_up_bars) {}

  void update(const Snapshot& bar) override { inner_.update(bar); }
  void trade(wallet::Wallet& wallet) override { inner_.trade(wallet); }
  void on_fill(const wallet::Order& order) override { inner_.on_fill(order); }
  void on_flatten_fill(const wallet::Order& order) override { inner_.on_flatten_fill(order); }
  void on_reject(const wallet::Rejection& r) override { inner_.on_reject(r); }
  bool is_ready() override { return inner_.is_ready(); }
  std::optional<strategy::Attribution> take_attribution() override { return inner_.take_attribution(); }
  void force_rebalance(const strategy::HoldList& hold) override { inner_.force_rebalance(hold); }
  void reset() override { inner_.reset(); }
  Json save_state() const override { return inner_.save_state(); }
  Status load_state(const Json& state) override { return inner_.restore_state(state); }

  Count stable_bars() const noexcept { return stable_bars_; }
  Count warm_up_bars() const noexcept { return warm_up_bars_; }

  // Every symbol's units summed over the ledgers in child order, under the
  // portfolio lock; the totals beyond 1e-8 in magnitude, by symbol text.
  // A poisoned lock stops with "portfolio lock poisoned".
  std::vector<wallet::Units> owned_positions() const;

  const kavora::portfolio::Portfolio& inner() const noexcept { return inner_; }
  kavora::portfolio::Portfolio& inner() noexcept { return inner_; }

 private:
  kavora::portfolio::Portfolio inner_;
  Count stable_bars_;
  Count warm_up_bars_;
};

}  // namespace kavora::spec
