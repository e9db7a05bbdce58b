#include "portfolio/mod.hpp"

#include <cmath>

#include <fmt/format.h>

#include "strategies/leg_trader.hpp"
#include "util/stop.hpp"
#include "wallet/wallet.hpp"

namespace kavora::portfolio {

namespace {

bool is_finite_positive(double x) { return x > 0.0 && std::isfinite(x); }

double sum_in_order(const std::vector<double>& xs) {
  double s = 0.0;
  for (double x : xs) s += x;
  return s;
}

// The symbols of per-child maps in first-appearance order, children first.
template <class Map>
std::vector<Symbol> symbols_in_child_order(const std::vector<Map>& maps) {
  std::vector<Symbol> out;
  std::map<Symbol, bool> seen;
  for (const auto& m : maps)
    for (const auto& [sym, _] : m)
      if (seen.emplace(sym, true).second) out.push_back(sym);
  return out;
}

}  // namespace

// ---- builder ----

PortfolioBuilder PortfolioBuilder::add_child(std::string name, std::unique_ptr<strategy::Strategy> strategy,
                                             std::vector<std::string> symbols) && {
  children_.push_back(PortfolioChild{std::move(name), std::move(strategy), std::move(symbols)});
  return std::move(*this);
}

PortfolioBuilder PortfolioBuilder::weight_policy(std::unique_ptr<WeightPolicy> policy) && {
  policy_ = std::move(policy);
  return std::move(*this);
}

PortfolioBuilder PortfolioBuilder::weight_shares(std::vector<RealChain> shares) && {
  share_indicators_ = std::move(shares);
  return std::move(*this);
}

PortfolioBuilder PortfolioBuilder::rebalance_on(BoolChain gate) && {
  rebalance_ = std::move(gate);
  return std::move(*this);
}

PortfolioBuilder PortfolioBuilder::position_rebalancer(std::unique_ptr<PositionRebalancer> rebalancer) && {
  rebalancer_ = std::move(rebalancer);
  return std::move(*this);
}

PortfolioBuilder PortfolioBuilder::with_initial_equity(double equity) && {
  if (!(equity > 0.0)) stop("PortfolioBuilder::with_initial_equity: equity must be strictly positive");
  initial_equity_ = equity;
  return std::move(*this);
}

PortfolioBuilder PortfolioBuilder::with_book(shadow::Book book) && {
  book_source_ = std::move(book);
  return std::move(*this);
}

Portfolio PortfolioBuilder::build() && {
  const std::size_t n = children_.size();
  if (n == 0) stop("PortfolioBuilder::build: at least one child strategy must be added");
  if (!share_indicators_.empty() && share_indicators_.size() != n)
    stop(fmt::format("PortfolioBuilder::build: {} share indicators supplied for {} children", share_indicators_.size(),
                     n));
  std::unique_ptr<WeightPolicy> policy = policy_ ? std::move(policy_) : std::make_unique<EqualWeight>();
  const std::vector<double> weights = policy->weights(n);
  if (weights.size() != n)
    stop(fmt::format("PortfolioBuilder::build: policy returned {} weights for {} children", weights.size(), n));
  const double total = sum_in_order(weights);
  std::vector<double> cash(n, 0.0);
  if (is_finite_positive(total)) {
    for (std::size_t i = 0; i < n; ++i) cash[i] = initial_equity_ * weights[i] / total;
  } else {
    cash[0] = initial_equity_;
  }
  auto inner = std::make_shared<InnerCell>(PortfolioInner::fresh(std::move(cash)));
  BoolChain gate = rebalance_ ? std::move(*rebalance_) : strategies::constant_bool(false);
  shadow::Book book = book_source_ ? std::move(*book_source_) : shadow::Book(initial_equity_);
  std::unique_ptr<PositionRebalancer> rebalancer =
      rebalancer_ ? std::move(rebalancer_) : std::make_unique<Proportional>();
  return Portfolio(std::move(children_), std::move(inner), std::move(policy), std::move(gate),
                   std::move(share_indicators_), std::move(rebalancer), std::move(book));
}

Portfolio::Portfolio(std::vector<PortfolioChild> children, std::shared_ptr<InnerCell> inner,
                     std::unique_ptr<WeightPolicy> policy, BoolChain rebalance, std::vector<RealChain> share_indicators,
                     std::unique_ptr<PositionRebalancer> rebalancer, shadow::Book agg_book)
    : children_(std::move(children)),
      inner_(std::move(inner)),
      policy_(std::move(policy)),
      rebalance_(std::move(rebalance)),
      share_indicators_(std::move(share_indicators)),
      rebalancer_(std::move(rebalancer)),
      agg_book_(std::move(agg_book)) {}

// ---- trade step ----

void Portfolio::force_rebalance(const HoldList& hold) { strategies::arm_rebalance(forced_rebalance_, hold); }

void Portfolio::trade(wallet::Wallet& account) {
  locked([&](PortfolioInner& in) {
    in.can_short = account.can_short();
    in.data_sources = account.data_sources();
    in.deployment = account.deployment();
    // Every marked symbol's entry is refreshed here, before any child asks
    // for a fit, so the map keeps its nodes from step to step.
    for (const auto& [sym, _] : in.marks) {
      in.leverage[sym] = account.leverage(sym);
      in.costs[sym] = account.costs_for(sym);
    }
    // Dust a cut fill left a ledger goes once neither the account nor any
    // ledger holds more of the symbol.
    std::vector<Symbol> dust;
    for (const Ledger& l : in.ledgers)
      for (const auto& [sym, u] : l.positions)
        if (!(std::fabs(u) > kFlatUnits)) dust.push_back(sym);
    for (const Symbol& sym : dust) {
      bool beyond = false;
      for (const Ledger& l : in.ledgers) beyond = beyond || std::fabs(l.units(sym)) > kFlatUnits;
      if (beyond || account.position(sym).units != 0.0) continue;
      for (Ledger& l : in.ledgers) l.positions.erase(sym);
    }
  });
  for (std::size_t i = 0; i < children_.size(); ++i) {
    strategy::Strategy& child = *children_[i].strategy;
    if (!child.is_ready()) continue;
    LedgerWallet handle(inner_, i);
    child.trade(handle);
  }
  // What the bar's crossed levels left the children goes to the account
  // with this step's netted orders, whatever the children asked for.
  locked([](PortfolioInner& in) {
    for (const auto& [s, flow] : in.level_rest)
      for (const Leg& l : flow.legs) {
        auto [it, added] = in.intents[l.idx].try_emplace(s);
        if (!added) in.owners.erase(it->second.id.value);
        it->second = Intent{in.ledger(l.idx).units(s) + l.delta, in.issue_id(l.idx)};
      }
    in.level_rest.clear();
  });
  const std::optional<bool> gate = rebalance_.value();
  if (gate && *gate) {
    rebalance_now({});
  } else if (forced_rebalance_) {
    const std::vector<Symbol> hold = *forced_rebalance_;
    rebalance_now(hold);
  }
  wallet::Fills immediate;
  locked([&](PortfolioInner& in) {
    send_netted(account, in, immediate);
    place_protective(account, in);
    // The account's costs are read afresh at every trade step.
    in.costs.clear();
  });
  // No account of the system fills a netted order at once; one that does
  // has its fill booked against the flow just recorded, as a later fill is.
  for (const auto& o : immediate) on_fill(o);
  locked([](PortfolioInner& in) { in.forget_settled_owners(); });
}

void Portfolio::send_netted(wallet::Wallet& account, PortfolioInner& in, wallet::Fills& immediate) {
  const std::size_t n = in.intents.size();
  for (const Symbol& s : symbols_in_child_order(in.intents)) {
    PendingFlow flow{s, {}, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
      auto it = in.intents[i].find(s);
      if (it == in.intents[i].end()) continue;
      const double delta = it->second.target - in.ledger(i).units(s);
      if (std::fabs(delta) > kFlatUnits) flow.legs.push_back(Leg{i, delta, it->second.id});
    }
    if (flow.legs.empty()) continue;
    double net = 0.0;
    for (const Leg& l : flow.legs) net += l.delta;
    flow.market_delta = net;
    if (!(std::fabs(net) > kFlatUnits)) {
      in.pending[s] = std::move(flow);
      continue;
    }
    const double held = account.position(s).units;
    const double equity = account.equity();
    const double mark = in.mark(s).value_or(0.0);
    const double target = held + net;
    // A value fraction is resolved at the next open and scales every buy
    // leg with it; a child covering a short must buy back exactly what it
    // holds, so a flow with such a leg is sent in units.
    bool covers = false;
    for (const Leg& l : flow.legs) covers = covers || (l.delta > 0.0 && in.ledger(l.idx).units(s) < -kFlatUnits);
    wallet::Request answer =
        (net > 0.0 && target > 0.0 && equity > 0.0 && mark > 0.0 && !covers)
            ? account.set(s, wallet::Side::Buy,
                          wallet::Size::value_fraction(target * mark / equity / account.deployment()))
            : account.set_position(wallet::Units{s, target});
    if (!answer) {
      for (const Leg& l : flow.legs)
        in.refusals.push_back(wallet::Rejection{l.id, s, answer.error(), wallet::OrderKind::Market});
      continue;
    }
    if (const wallet::Order* filled = answer->order()) immediate.push_back(*filled);
    in.pending[s] = std::move(flow);
  }
  for (auto& m : in.intents) m.clear();
}

void Portfolio::place_protective(wallet::Wallet& account, PortfolioInner& in) {
  struct Candidate {
    double level;
    double size;
    std::size_t owner;
  };
  const std::size_t n = in.protective.size();
  std::vector<Symbol> symbols = symbols_in_child_order(in.protective);
  // A symbol whose legs still rest at the account but that no child asks to
  // protect any more (its level filled, or was cancelled) is visited too,
  // so the legs are withdrawn before they can fire again.
  if (!in.protective_owner.empty()) {
    std::map<Symbol, bool> listed;
    for (const Symbol& s : symbols) listed.emplace(s, true);
    for (const auto& [sym, _] : in.protective_owner)
      if (listed.emplace(sym, true).second) symbols.push_back(sym);
  }
  for (const Symbol& p : symbols) {
    const double held = account.position(p).units;
    const auto withdraw = [&] {
      in.protective_owner.erase(p);
      (void)account.cancel_protective(p);
    };
    if (!(std::fabs(held) > kFlatUnits)) {
      withdraw();
      continue;
    }
    // Of the eligible children's levels, the nearest stop-loss and the
    // nearest take-profit rest, each sized to its own child's position.
    std::optional<Candidate> stop_choice, target_choice;
    const std::optional<double> m = in.mark(p);
    auto consider = [&](std::optional<Candidate>& choice, const Candidate& c) {
      if (!choice) {
        choice = c;
        return;
      }
      const double ref = m ? *m : c.level;
      if (std::fabs(choice->level - ref) > std::fabs(c.level - ref)) choice = c;
    };
    // The market orders just sent fill at the next open, before a leg can
    // fire: a child whose flow closes or reverses its position then has
    // nothing left for its leg to protect, and one whose flow shrinks it is
    // protected for what it keeps, so a leg never outgrows its child.
    const auto flow = in.pending.find(p);
    for (std::size_t i = 0; i < n; ++i) {
      const double pos = in.ledger(i).units(p);
      if (!(std::fabs(pos) > kFlatUnits) || (pos > 0.0) != (held > 0.0)) continue;
      auto it = in.protective[i].find(p);
      if (it == in.protective[i].end()) continue;
      double kept = pos;
      if (flow != in.pending.end())
        for (const Leg& l : flow->second.legs)
          if (l.idx == i) kept = pos + l.delta;
      if (!(std::fabs(kept) > kFlatUnits) || (kept > 0.0) != (pos > 0.0)) continue;
      const double size = std::fabs(kept) < std::fabs(pos) ? std::fabs(kept) : std::fabs(pos);
      if (it->second.stop) consider(stop_choice, Candidate{*it->second.stop, size, i});
      if (it->second.take_profit) consider(target_choice, Candidate{*it->second.take_profit, size, i});
    }
    if (!stop_choice && !target_choice) {
      withdraw();
      continue;
    }
    // A leg takes off no more than the account holds on its side, now and
    // once the flow just sent has filled (a venue refuses a reduce-only leg
    // larger than the position). What a crossed level leaves a child beyond
    // it is settled at the next bar update (settle_crossed).
    double room = std::fabs(held);
    if (flow != in.pending.end()) {
      const double after = held + flow->second.market_delta;
      room = (after > 0.0) != (held > 0.0) ? 0.0 : std::fabs(after) < room ? std::fabs(after) : room;
    }
    if (!(room > kFlatUnits)) {
      withdraw();
      continue;
    }
    for (std::optional<Candidate>* c : {&stop_choice, &target_choice})
      if (*c && (*c)->size > room) (*c)->size = room;
    // Only a leg the account took rests, so only its fill can come back.
    RestingLegs legs;
    (void)account.cancel_protective(p);
    if (stop_choice && account.set_stop(p, stop_choice->level, wallet::Size::units(stop_choice->size)))
      legs.stop = RestingLeg{stop_choice->owner, stop_choice->size};
    if (target_choice && account.set_take_profit(p, target_choice->level, wallet::Size::units(target_choice->size)))
      legs.take_profit = RestingLeg{target_choice->owner, target_choice->size};
    // A symbol with no leg taken keeps no record, as a restored state keeps none.
    if (legs.stop || legs.take_profit) {
      in.protective_owner[p] = legs;
    } else {
      in.protective_owner.erase(p);
    }
  }
}

// ---- rebalancing ----

void Portfolio::rebalance_now(const std::vector<Symbol>& hold) {
  const std::size_t n = children_.size();
  if (n == 0) return;
  std::vector<double> weights;
  if (!share_indicators_.empty()) {
    if (share_indicators_.size() != n)
      stop(fmt::format("Portfolio::rebalance_now: {} share indicators installed for {} children",
                       share_indicators_.size(), n));
    weights.reserve(n);
    for (const auto& s : share_indicators_) {
      const std::optional<double> v = s.value();
      double w = v ? *v : 0.0;
      if (std::isnan(w) || w < 0.0) w = 0.0;
      weights.push_back(w);
    }
    if (!(sum_in_order(weights) > 0.0)) weights = policy_->weights(n);
  } else {
    weights = policy_->weights(n);
  }
  if (weights.size() != n)
    stop(fmt::format("Portfolio::rebalance_now: got {} weights for {} children", weights.size(), n));
  const double total = sum_in_order(weights);
  if (!is_finite_positive(total)) return;
  const std::vector<double> shortfall = locked([&](PortfolioInner& in) {
    double e = 0.0;
    for (std::size_t i = 0; i < in.children(); ++i) e += in.child_equity(i);
    std::vector<double> targets(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) targets[i] = weights[i] * e / total;
    return in.rebalance_ledgers_to(targets);
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (!(shortfall[i] > 0.0)) continue;
    const std::vector<PositionInfo> list = locked([&](PortfolioInner& in) {
      std::vector<PositionInfo> out;
      for (const auto& [sym, u] : in.ledger(i).positions) {
        bool held_out = false;
        for (const auto& h : hold) held_out = held_out || h == sym;
        const std::optional<double> m = in.mark(sym);
        if (held_out || !m) continue;
        out.push_back(PositionInfo{sym, u, *m});
      }
      return out;
    });
    if (list.empty()) continue;
    const std::vector<wallet::Units> plan = rebalancer_->plan_scaledowns(shortfall[i], list);
    LedgerWallet handle(inner_, i);
    for (const auto& u : plan) (void)handle.set_position(u);
  }
}

}  // namespace kavora::portfolio
