#pragma once
// Portfolio: several child strategies sharing one account. Each child trades
// a LedgerWallet onto its own notional ledger; the trade step nets the
// children's requests into at most one account order per symbol, keeps the
// children at their weights, and rests one protective level per symbol; the
// bar update books the account's fills and refusals back into the children
// and records the per-child attribution. PortfolioBuilder makes one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "portfolio/netting.hpp"
#include "portfolio/policy.hpp"
#include "shadow/book.hpp"
#include "strategies/chains.hpp"
#include "strategy/strategy.hpp"

namespace kavora::portfolio {

using strategies::BoolChain;
using strategies::RealChain;
using strategy::HoldList;

struct PortfolioChild {
  std::string name;
  std::unique_ptr<strategy::Strategy> strategy;
  // The symbols the child's document trades (sorted; none when not told),
  // kept in the state so that it resumes only the child trading them.
  std::vector<std::string> symbols;
};

struct RunAttribution {
  std::vector<strategy::ChildFill> fills;
  std::vector<std::vector<double>> equity;
};

extern const std::string kInnerPoisoned;  // "Portfolio inner lock poisoned"

class Portfolio final : public strategy::Strategy {
 public:
  void update(const Snapshot& bar) override;
  void trade(wallet::Wallet& account) override;
  void on_fill(const wallet::Order& order) override;
  // Booked as on_fill, its child fills on the last row recorded, which then
  // reads the children after it (a row of its own once the rows were taken).
  void on_flatten_fill(const wallet::Order& order) override;
  void on_reject(const wallet::Rejection& rejection) override;
  bool is_ready() override;
  std::optional<strategy::Attribution> take_attribution() override;
  void force_rebalance(const HoldList& hold) override;
  void reset() override;
  Json save_state() const override;
  Status load_state(const Json& state) override { return restore_state(state); }

  Status restore_state(const Json& state);
  // Brings the children back to their weights (symbols in `hold` sit out).
  void rebalance_now(const std::vector<Symbol>& hold);

  std::size_t size() const noexcept { return children_.size(); }
  const std::vector<PortfolioChild>& children() const noexcept { return children_; }
  const std::shared_ptr<InnerCell>& inner() const noexcept { return inner_; }
  const shadow::Book& agg_book() const noexcept { return agg_book_; }
  std::uint64_t bars_seen() const noexcept { return bars_seen_; }
  const HoldList& forced_rebalance() const noexcept { return forced_rebalance_; }
  const RunAttribution& attribution() const noexcept { return attribution_; }

 private:
  // The state document of save_state / restore_state, before sealing and
  // after restoring its non-finite floats.
  Json save_document() const;
  Status restore_document(const Json& state);
  friend class PortfolioBuilder;
  Portfolio(std::vector<PortfolioChild> children, std::shared_ptr<InnerCell> inner,
            std::unique_ptr<WeightPolicy> policy, BoolChain rebalance, std::vector<RealChain> share_indicators,
            std::unique_ptr<PositionRebalancer> rebalancer, shadow::Book agg_book);

  template <class F>
  decltype(auto) locked(F&& f) const {
    return inner_->with(std::forward<F>(f), kPortfolioPoisoned);
  }
  // Hands child orders to their owners (each id's record removed first),
  // each recorded on attribution row `row`.
  void deliver(const wallet::Fills& orders, bool crossed, std::uint64_t row);
  // The child orders of an account fill, booked into the ledgers.
  wallet::Fills book_fill(const wallet::Order& order);
  void send_netted(wallet::Wallet& account, PortfolioInner& in, wallet::Fills& immediate);
  void place_protective(wallet::Wallet& account, PortfolioInner& in);

  std::vector<PortfolioChild> children_;
  std::shared_ptr<InnerCell> inner_;
  std::unique_ptr<WeightPolicy> policy_;
  BoolChain rebalance_;
  HoldList forced_rebalance_;
  std::vector<RealChain> share_indicators_;
  std::unique_ptr<PositionRebalancer> rebalancer_;
  shadow::Book agg_book_;
  RunAttribution attribution_;
  std::uint64_t bars_seen_ = 0;
};

class PortfolioBuilder {
 public:
  PortfolioBuilder() = default;

  PortfolioBuilder add_child(std::string name, std::unique_ptr<strategy::Strategy> strategy,
                             std::vector<std::string> symbols = {}) &&;
  PortfolioBuilder weight_policy(std::unique_ptr<WeightPolicy> policy) &&;
  PortfolioBuilder weight_shares(std::vector<RealChain> shares) &&;
  PortfolioBuilder rebalance_on(BoolChain gate) &&;
  PortfolioBuilder position_rebalancer(std::unique_ptr<PositionRebalancer> rebalancer) &&;
  // Stops unless equity > 0.
  PortfolioBuilder with_initial_equity(double equity) &&;
  PortfolioBuilder with_book(shadow::Book book) &&;
  // Stops without children or with counts that do not fit them.
  Portfolio build() &&;

 private:
  std::vector<PortfolioChild> children_;
  std::vector<RealChain> share_indicators_;
  std::unique_ptr<WeightPolicy> policy_;
  double initial_equity_ = 1.0;
  std::optional<BoolChain> rebalance_;
  std::unique_ptr<PositionRebalancer> rebalancer_;
  std::optional<shadow::Book> book_source_;
};

}  // namespace kavora::portfolio
