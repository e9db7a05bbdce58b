#pragma once
// DocumentForm<Inner>: a strategy built from a document, held as the one
// strategy it wraps. Every operation goes to the inner strategy; the state
// slots save and restore the inner strategy's state document, so a run of it
// can be saved and resumed.
#include <optional>
#include <span>
#include <utility>

#include "runtime/state.hpp"
#include "strategies/chains.hpp"
#include "strategy/strategy.hpp"

namespace kavora::strategies {

template <class Inner>
class DocumentForm : public strategy::Strategy {
 public:
  explicit DocumentForm(Inner inner) : inner_(std::move(inner)) {}

  void update(const Snapshot& bar) override { inner_.update(bar); }
  void look_ahead(std::span<const Snapshot> bars) override {
    if constexpr (requires(Inner & i, std::span<const Snapshot> b) { i.look_ahead(b); }) inner_.look_ahead(bars);
  }
  void trade(wallet::Wallet& wallet) override { inner_.trade(wallet); }
  void on_fill(const wallet::Order& order) override { inner_.on_fill(order); }
  void on_reject(const wallet::Rejection& r) override { inner_.on_reject(r); }
  bool is_ready() override { return inner_.is_ready(); }
  std::optional<strategy::Attribution> take_attribution() override { return inner_.take_attribution(); }
  void force_rebalance(const strategy::HoldList& hold) override { inner_.force_rebalance(hold); }
  void reset() override { inner_.reset(); }
  // The strategy's own floats (its book, its position's sizing) round-trip
  // like those of its chains: sealed with their "non_finite" records.
  Json save_state() const override {
    return runtime::state::save_sealed([&] { return inner_.state_document(); });
  }
  Status load_state(const Json& state) override {
    return runtime::state::load_restored(state, [&](const Json& s) { return inner_.restore_document(s); });
  }

  // The warm-up figures of the chains the inner strategy counts.
  Count stable_bars() const requires requires(const Inner& i) { i.chain_bars(Bars::Stable); }
  { return inner_.chain_bars(Bars::Stable); }
  Count warm_up_bars() const requires requires(const Inner& i) { i.chain_bars(Bars::WarmUp); }
  { return inner_.chain_bars(Bars::WarmUp); }

  Inner& inner() noexcept { return inner_; }
  const Inner& inner() const noexcept { return inner_; }

 private:
  Inner inner_;
};

}  // namespace kavora::strategies
