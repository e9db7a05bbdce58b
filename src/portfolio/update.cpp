// The portfolio's bar update, its fill and refusal handlers, readiness,
// reset and attribution.
#include <cmath>
#include <map>
#include <optional>

#include "portfolio/mod.hpp"
#include "util/sat.hpp"

namespace kavora::portfolio {

namespace {

double signed_units(const wallet::Order& o) { return o.side == wallet::Side::Buy ? o.units : -o.units; }

// The child an id was handed to, if any (a record naming no child is none).
std::optional<std::size_t> owner_of(const PortfolioInner& in, OrderId id) {
  auto it = in.owners.find(id.value);
  if (it == in.owners.end() || it->second >= in.children()) return std::nullopt;
  return it->second;
}

struct Share {
  std::size_t child;
  double units;
};

// An account fill with no flow behind it, split among the children holding
// the symbol: the holders it reduces (on the other side of the fill) take it
// pro rata to their positions, up to their total; only the remainder goes
// to the others (or, without others, to the reduced ones again). One share
// per holder, in child order.
std::vector<Share> holder_shares(const PortfolioInner& in, const Symbol& symbol, double fill) {
  const std::size_t n = in.children();
  std::vector<double> held(n, 0.0);
  std::vector<bool> reduces(n, false);
  double reduced_total = 0.0, others_total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double pos = in.ledgers[i].units(symbol);
    if (!(std::fabs(pos) > kFlatUnits)) continue;
    held[i] = std::fabs(pos);
    reduces[i] = (pos > 0.0) != (fill > 0.0);
    (reduces[i] ? reduced_total : others_total) += held[i];
  }
  const double magnitude = std::fabs(fill);
  const bool any_reduced = reduced_total > kFlatUnits;
  const double first = !any_reduced ? 0.0 : magnitude < reduced_total ? magnitude : reduced_total;
  const double rest = magnitude - first;
  const bool rest_to_others = others_total > kFlatUnits;
  const double direction = fill > 0.0 ? 1.0 : -1.0;
  std::vector<Share> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (held[i] == 0.0) continue;
    double u = 0.0;
    if (reduces[i]) {
      u = first * (held[i] / reduced_total);
      if (!rest_to_others && rest > kFlatUnits) u += rest * (held[i] / reduced_total);
    } else if (rest > kFlatUnits) {
      u = rest * (held[i] / others_total);
    }
    out.push_back(Share{i, direction * u});
  }
  return out;
}

// Books `fill` signed units of an account order without a flow behind it
// into the holders' ledgers (holder_shares), one child order per share,
// `commission` shared pro rata.
void split_among_holders(PortfolioInner& in, const wallet::Order& order, double fill, double commission,
                         wallet::Fills& out) {
  const double magnitude = std::fabs(fill);
  for (const Share& s : holder_shares(in, order.symbol, fill)) {
    if (!(std::fabs(s.units) > kFlatUnits)) continue;
    const double part = std::fabs(s.units) / magnitude;
    const double share = commission * part;
    in.ledgers[s.child].apply(order.symbol, s.units, order.price, share);
    wallet::Order child = order;
    child.units = std::fabs(s.units);
    child.id = in.issue_id(s.child);
    child.commission = share;
    child.requested_units = child.units;
    out.push_back(std::move(child));
  }
}

// A stop or take-profit fill: the resting leg's child takes it, as far as
// the leg reaches (what is left of it, and no more than the child holds on
// the side the fill reduces, so a leg never turns its child around); its
// level is gone once it fills. What the account filled beyond that (a leg
// that fired again before it was withdrawn, or one larger than its child's
// position by then) is the holders', so every account fill is booked.
void book_protective(PortfolioInner& in, const wallet::Order& order, double fill, wallet::Fills& out) {
  const double magnitude = std::fabs(fill);
  double rest = fill;
  double rest_commission = order.commission;
  if (auto it = in.protective_owner.find(order.symbol); it != in.protective_owner.end()) {
    std::optional<RestingLeg>& leg = order.kind == wallet::OrderKind::Stop ? it->second.stop : it->second.take_profit;
    if (leg && leg->idx < in.children()) {
      const std::size_t owner = leg->idx;
      const double pos = in.ledgers[owner].units(order.symbol);
      const double held = (pos > 0.0) != (fill > 0.0) ? std::fabs(pos) : 0.0;
      double take = magnitude;
      if (leg->units < take) take = leg->units;
      if (held < take) take = held;
      if (take > kFlatUnits) {
        const double units = fill > 0.0 ? take : -take;
        const double commission = take == magnitude ? order.commission : order.commission * (take / magnitude);
        in.ledgers[owner].apply(order.symbol, units, order.price, commission);
        // A level that took off only part of its child stays, so the bar
        // update settles the rest (settle_crossed).
        const bool spent = !(std::fabs(in.ledgers[owner].units(order.symbol)) > kFlatUnits);
        if (spent && owner < in.protective.size()) in.protective[owner].erase(order.symbol);
        leg->units -= take;
        if (!(leg->units > kFlatUnits)) leg.reset();
        wallet::Order child = order;
        child.units = take;
        child.id = in.issue_id(owner);
        child.commission = commission;
        child.requested_units = take;
        out.push_back(std::move(child));
        rest = fill - units;
        rest_commission = order.commission - commission;
      }
    }
  }
  if (std::fabs(rest) > kFlatUnits) split_among_holders(in, order, rest, rest_commission, out);
}

struct Crossing {
  std::size_t idx;
  double delta;  // the child's whole position, reversed
  double price;  // where its level fills alone: the level, or the open beyond it
  wallet::OrderKind kind;
};

// The children holding `symbol` whose own stop-loss or take-profit the
// candle reached, judged as the paper account judges a leg: by the child's
// side, the stop first, 1e-8 in favour of firing.
std::vector<Crossing> crossed_levels(const PortfolioInner& in, const Symbol& symbol, const market::Candle& c) {
  std::vector<Crossing> out;
  for (std::size_t i = 0; i < in.children() && i < in.protective.size(); ++i) {
    auto it = in.protective[i].find(symbol);
    if (it == in.protective[i].end()) continue;
    const double pos = in.ledgers[i].units(symbol);
    const ProtectiveIntent& p = it->second;
    const auto hit = [&](double price, wallet::OrderKind kind) { out.push_back(Crossing{i, -pos, price, kind}); };
    if (pos > kFlatUnits) {
      if (p.stop && *p.stop + kFlatUnits >= c.low) {
        hit(min_ignore_nan(*p.stop, c.open), wallet::OrderKind::Stop);
      } else if (p.take_profit && c.high >= *p.take_profit - kFlatUnits) {
        hit(max_ignore_nan(*p.take_profit, c.open), wallet::OrderKind::TakeProfit);
      }
    } else if (pos < -kFlatUnits) {
      if (p.stop && c.high >= *p.stop - kFlatUnits) {
        hit(max_ignore_nan(*p.stop, c.open), wallet::OrderKind::Stop);
      } else if (p.take_profit && *p.take_profit + kFlatUnits >= c.low) {
        hit(min_ignore_nan(*p.take_profit, c.open), wallet::OrderKind::TakeProfit);
      }
    }
  }
  return out;
}

// Settles every child whose level the bar crossed and that still holds
// (the account's leg, if it fired, has already been booked): the children
// selling and those buying cross among themselves at one price, the middle
// of the two sides' prices, as crossed child orders of their levels' kinds
// appended to `out`; what the larger side holds beyond that waits in
// `level_rest` for the account. Their levels are spent either way.
void settle_crossed(PortfolioInner& in, const Snapshot& bar, wallet::Fills& out) {
  in.level_rest.clear();
  bool any = false;
  for (const auto& m : in.protective) any = any || !m.empty();
  if (!any) return;
  std::map<Symbol, bool> seen;
  for (const auto& e : bar) {
    if (!e.symbol || !e.atom.candle || !seen.emplace(*e.symbol, true).second) continue;
    const Symbol& symbol = *e.symbol;
    const std::vector<Crossing> hits = crossed_levels(in, symbol, *e.atom.candle);
    if (hits.empty()) continue;
    double sells = 0.0, buys = 0.0, sold_at = 0.0, bought_at = 0.0, net = 0.0;
    PendingFlow flow{symbol, {}, 0.0};
    for (const Crossing& h : hits) {
      (h.delta < 0.0 ? sells : buys) += std::fabs(h.delta);
      (h.delta < 0.0 ? sold_at : bought_at) += std::fabs(h.delta) * h.price;
      net += h.delta;
      flow.legs.push_back(Leg{h.idx, h.delta, in.issue_id(h.idx)});
      in.protective[h.idx].erase(symbol);
    }
    flow.market_delta = net;
    const bool rest = std::fabs(net) > kFlatUnits;
    const double price = sells > 0.0 && buys > 0.0 ? (sold_at / sells + bought_at / buys) / 2.0
                         : sells > 0.0             ? sold_at / sells
                                                   : bought_at / buys;
    // Nothing crosses without both sides: the whole of it is the account's.
    wallet::Fills booked =
        sells > 0.0 && buys > 0.0 ? book(in.ledgers, flow, rest ? 0.0 : 1.0, price, price, 0.0) : wallet::Fills{};
    for (auto& o : booked) {
      for (const Crossing& h : hits)
        if (o.id == flow.legs[&h - hits.data()].id) o.kind = h.kind;
      out.push_back(std::move(o));
    }
    // Ids that carry no order are dropped with their owners.
    for (const Leg& l : flow.legs) {
      bool used = false;
      for (const auto& o : booked) used = used || o.id == l.id;
      if (!used) in.owners.erase(l.id.value);
    }
    if (!rest) continue;
    const double larger = sells > buys ? sells : buys;
    const double lesser = sells > buys ? buys : sells;
    const double f = (larger - lesser) / larger;
    PendingFlow left{symbol, {}, net};
    for (const Crossing& h : hits)
      if ((h.delta < 0.0) == (net < 0.0)) left.legs.push_back(Leg{h.idx, h.delta * f, OrderId()});
    in.level_rest[symbol] = std::move(left);
  }
}

}  // namespace

void Portfolio::deliver(const wallet::Fills& orders, bool crossed, std::uint64_t row) {
  for (const auto& o : orders) {
    const std::optional<std::size_t> child = locked([&](PortfolioInner& in) {
      std::optional<std::size_t> c = owner_of(in, o.id);
      in.owners.erase(o.id.value);
      return c;
    });
    if (!child) continue;
    attribution_.fills.push_back(strategy::ChildFill{*child, row, crossed, o});
    children_[*child].strategy->on_fill(o);
  }
}

void Portfolio::update(const Snapshot& bar) {
  std::vector<std::pair<std::size_t, wallet::Rejection>> refused;
  wallet::Fills crossed;
  locked([&](PortfolioInner& in) {
    in.candles.clear();
    for (const auto& e : bar) {
      if (!e.symbol || !e.atom.candle) continue;
      in.marks[*e.symbol] = e.atom.candle->close;
      in.candles.insert_or_assign(*e.symbol, *e.atom.candle);
    }
    // The bar's opens (a later entry's winning), made only for a bar that
    // books a flow.
    std::optional<std::map<Symbol, double>> opens;
    const auto open_of = [&](const Symbol& s) -> const double* {
      if (!opens) {
        opens.emplace();
        for (const auto& e : bar)
          if (e.symbol && e.atom.candle) (*opens)[*e.symbol] = e.atom.candle->open;
      }
      auto o = opens->find(s);
      return o == opens->end() ? nullptr : &o->second;
    };
    std::vector<wallet::Rejection> queue = std::move(in.refusals);
    in.refusals.clear();
    for (auto& r : queue)
      if (auto c = owner_of(in, r.id)) refused.emplace_back(*c, std::move(r));
    for (auto it = in.pending.begin(); it != in.pending.end();) {
      if (std::fabs(it->second.market_delta) > kFlatUnits) {
        ++it;
        continue;
      }
      const PendingFlow flow = std::move(it->second);
      it = in.pending.erase(it);
      double price = 0.0;
      if (const double* o = open_of(flow.symbol)) {
        price = *o;
      } else if (auto m = in.mark(flow.symbol)) {
        price = *m;
      }
      for (auto& o : book(in.ledgers, flow, 1.0, price, price, 0.0)) crossed.push_back(std::move(o));
    }
    settle_crossed(in, bar, crossed);
  });
  for (const auto& [child, r] : refused) children_[child].strategy->on_reject(r);
  deliver(crossed, true, attribution_.equity.size());
  locked([](PortfolioInner& in) { in.forget_settled_owners(); });
  for (auto& c : children_) c.strategy->update(bar);
  const std::vector<std::pair<double, double>> pairs = locked([&](PortfolioInner& in) {
    std::vector<std::pair<double, double>> out;
    out.reserve(in.children());
    for (std::size_t i = 0; i < in.children(); ++i) out.emplace_back(in.child_equity(i), in.ledgers[i].cash);
    return out;
  });
  std::vector<double> row;
  row.reserve(pairs.size());
  double total = 0.0;
  for (const auto& [e, _] : pairs) {
    row.push_back(e);
    total += e;
  }
  attribution_.equity.push_back(std::move(row));
  agg_book_.mark_equity(total);
  for (auto& s : share_indicators_) (void)s.update(bar);
  (void)rebalance_.update(bar);
  policy_->observe(pairs);
  bars_seen_ = sat_add(bars_seen_, 1);
}

wallet::Fills Portfolio::book_fill(const wallet::Order& order) {
  return locked([&](PortfolioInner& in) {
    wallet::Fills out;
    const double fill = signed_units(order);
    if (order.kind == wallet::OrderKind::Stop || order.kind == wallet::OrderKind::TakeProfit) {
      book_protective(in, order, fill, out);
      return out;
    }
    if (auto it = in.pending.find(order.symbol); it != in.pending.end()) {
      const PendingFlow flow = std::move(it->second);
      in.pending.erase(it);
      double ratio = 1.0;
      bool against = false;
      if (std::fabs(flow.market_delta) > kFlatUnits) {
        ratio = fill / flow.market_delta;
        if (!(ratio > 0.0)) {
          ratio = 0.0;
          against = std::fabs(fill) > kFlatUnits;
        }
      }
      out = book(in.ledgers, flow, ratio, order.price, order.price, against ? 0.0 : order.commission);
      if (!against) return out;
      // A netted buy is a target order sized at the next open, so a price
      // move can turn it into a sell: none of the flow filled, yet the
      // account moved, and the children holding the symbol carry that.
    }
    split_among_holders(in, order, fill, order.commission, out);
    return out;
  });
}

// A fill before the bar's update belongs to the row that update appends.
void Portfolio::on_fill(const wallet::Order& order) { deliver(book_fill(order), false, attribution_.equity.size()); }

void Portfolio::on_flatten_fill(const wallet::Order& order) {
  const std::size_t rows = attribution_.equity.size();
  deliver(book_fill(order), false, rows == 0 ? 0 : rows - 1);
  // The last row reads the children after the fill (a row of its own when
  // the rows were taken already, for the taker to put in their place).
  std::vector<double> row = locked([](PortfolioInner& in) {
    std::vector<double> out;
    out.reserve(in.children());
    for (std::size_t i = 0; i < in.children(); ++i) out.push_back(in.child_equity(i));
    return out;
  });
  if (rows == 0) {
    attribution_.equity.push_back(std::move(row));
  } else {
    attribution_.equity.back() = std::move(row);
  }
}

void Portfolio::on_reject(const wallet::Rejection& rejection) {
  const auto pairs = locked([&](PortfolioInner& in) {
    std::vector<std::pair<std::size_t, wallet::Rejection>> out;
    if (auto it = in.pending.find(rejection.symbol); it != in.pending.end()) {
      const PendingFlow flow = std::move(it->second);
      in.pending.erase(it);
      for (const Leg& l : flow.legs)
        if (auto c = owner_of(in, l.id))
          out.emplace_back(*c, wallet::Rejection{l.id, rejection.symbol, rejection.error, rejection.kind});
    } else if (auto p = in.protective_owner.find(rejection.symbol); p != in.protective_owner.end()) {
      // The refused leg's child; a refusal of another kind goes to the
      // child of the stop, else of the take-profit.
      const RestingLegs& legs = p->second;
      const std::optional<RestingLeg>& leg = rejection.kind == wallet::OrderKind::TakeProfit ? legs.take_profit
                                             : rejection.kind == wallet::OrderKind::Stop || legs.stop
                                                 ? legs.stop
                                                 : legs.take_profit;
      if (leg && leg->idx < in.children()) out.emplace_back(leg->idx, rejection);
    }
    return out;
  });
  for (const auto& [child, r] : pairs) children_[child].strategy->on_reject(r);
}

bool Portfolio::is_ready() {
  for (const auto& s : share_indicators_)
    if (bars_seen_ < s.stable_bars()) return false;
  if (bars_seen_ < policy_->warm_up_bars()) return false;
  if (bars_seen_ < rebalance_.stable_bars()) return false;
  for (auto& c : children_)
    if (!c.strategy->is_ready()) return false;
  return true;
}

void Portfolio::reset() {
  for (auto& c : children_) c.strategy->reset();
  policy_->reset();
  rebalance_.reset();
  forced_rebalance_.reset();
  for (auto& s : share_indicators_) s.reset();
  agg_book_.reset();
  locked([](PortfolioInner& in) { in = PortfolioInner::fresh(std::move(in.initial_cash)); });
  bars_seen_ = 0;
  attribution_.fills.clear();
  attribution_.equity.clear();
}

std::optional<strategy::Attribution> Portfolio::take_attribution() {
  strategy::Attribution a;
  a.names.reserve(children_.size());
  for (const auto& c : children_) a.names.push_back(c.name);
  a.fills = std::move(attribution_.fills);
  a.equity = std::move(attribution_.equity);
  attribution_.fills.clear();
  attribution_.equity.clear();
  return a;
}

}  // namespace kavora::portfolio
