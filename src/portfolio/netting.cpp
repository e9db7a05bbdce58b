/*
 * Checks children's requests against their own ledgers and later splits the outcome of netted
 * flows back into those ledgers. A request that passes gets an id and is stored as an intent or a
 * protective level, with cash and units still untouched. They change when book applies a flow to
 * its legs, and a rebalance moves cash alone. The checks read the shared marks and leverage, so
 * these must be set before requests are recorded. An id links a request, its leg and the child
 * order made from it to one owner.
 */
#include "portfolio/netting.hpp"

#include <cmath>

#include <fmt/format.h>

#include "util/stop.hpp"

namespace kavora::portfolio {

namespace {

using wallet::Ack;
using wallet::MarkedTerms;
using wallet::Request;
using wallet::WalletError;

[[noreturn]] void no_such_child(std::size_t idx, std::size_t n) {
  stop(fmt::format("portfolio: child index {} outside the {} children", idx, n));
}

double larger(double a, double b) { return a > b ? a : b; }

}  // namespace

// The per-child vectors are sized alike because one child index addresses them together. The
// starting cash is moved in last, after the ledgers have been built from it.
PortfolioInner PortfolioInner::fresh(std::vector<double> initial_cash) {
  PortfolioInner in;
  const std::size_t n = initial_cash.size();
  in.ledgers.reserve(n);
  for (double c : initial_cash) in.ledgers.push_back(Ledger{c, {}});
  in.intents.resize(n);
  in.protective.resize(n);
  in.initial_cash = std::move(initial_cash);
  return in;
}

Ledger& PortfolioInner::ledger(std::size_t idx) {
  if (idx >= ledgers.size()) no_such_child(idx, ledgers.size());
  return ledgers[idx];
}

const Ledger& PortfolioInner::ledger(std::size_t idx) const {
  if (idx >= ledgers.size()) no_such_child(idx, ledgers.size());
  return ledgers[idx];
}

std::optional<double> PortfolioInner::mark(const Symbol& symbol) const {
  auto it = marks.find(symbol);
  if (it == marks.end()) return std::nullopt;
  return it->second;
}

OrderId PortfolioInner::issue_id(std::size_t idx) {
  const OrderId id(next_pf_id);
  next_pf_id += 1;
  owners[id.value] = idx;
  return id;
}

// Rebuilds the owner map from ids still referenced by pending legs and queued refusals. An id
// found only in the intents is dropped as well, so those must have become pending flows before
// this runs.
void PortfolioInner::forget_settled_owners() {
  if (owners.empty()) return;
  std::map<std::uint64_t, std::size_t> kept;
  const auto keep = [&](OrderId id) {
    if (auto it = owners.find(id.value); it != owners.end()) kept.insert(*it);
  };
  for (const auto& [_, flow] : pending)
    for (const Leg& l : flow.legs) keep(l.id);
  for (const auto& r : refusals) keep(r.id);
  owners = std::move(kept);
}

double PortfolioInner::child_equity(std::size_t idx) const {
  const Ledger& l = ledger(idx);
  MarkedTerms terms;
  for (const auto& [sym, u] : l.positions) terms.push(u * mark(sym).value_or(0.0));
  return terms.sum(l.cash);
}

WalletError PortfolioInner::refuse(std::size_t idx, const Symbol& symbol, WalletError error) {
  const OrderId id = issue_id(idx);
  refusals.push_back(wallet::Rejection{id, symbol, error, wallet::OrderKind::Market});
  return error;
}

// Works on an absolute target, so the move is derived from the units the ledger holds. Moves
// upward face a funds check; a target at or below the holding goes straight to its id.
Request PortfolioInner::record_intent(std::size_t idx, const Symbol& symbol, double target) {
  const Ledger& l = ledger(idx);
  if (idx >= intents.size()) no_such_child(idx, intents.size());
  // A size without a value asks for nothing: refused to this child alone,
  // so it never reaches another child's flow.
  if (!std::isfinite(target)) return wallet::refuse(refuse(idx, symbol, WalletError::NotFinite));
  const std::optional<double> m = mark(symbol);
  if (!m) return wallet::refuse(refuse(idx, symbol, WalletError::NoPrice));
  const double price = *m;
  if (!(price > 0.0)) return wallet::refuse(refuse(idx, symbol, WalletError::NonPositivePrice));
  const double held = l.units(symbol);
  const double cash = l.cash;
  double ceiling = 1.0;
  if (auto it = leverage.find(symbol); it != leverage.end() && it->second) ceiling = *it->second;
  const double delta = target - held;
  if (delta > 0.0) {
    if (ceiling <= 1.0) {
      // The tolerance absorbs rounding and scales with cash, with a floor of 1e-8. With cash 1000
      // it is 0.00001: buying 10 units at 100 passes, while 10.001 units cost 0.1 too much and are
      // refused.
      const double tol = larger(std::fabs(cash), 1.0) * 1e-8;
      if (price * delta - cash > tol) return wallet::refuse(refuse(idx, symbol, WalletError::InsufficientFunds));
    } else {
      const double equity = child_equity(idx);
      // Gross exposure is measured as it would stand after the move, with the target in place of
      // the current units. With equity 100 and a ceiling of 2, a gross of 200 passes and 201 is
      // refused.
      MarkedTerms gross_terms;
      for (const auto& [sym, u] : l.positions) {
        const double units = sym == symbol ? target : u;
        gross_terms.push(std::fabs(units) * mark(sym).value_or(0.0));
      }
      // A symbol not yet held was missed by the loop above, so its new exposure is added here.
      if (!l.positions.count(symbol)) gross_terms.push(std::fabs(target) * price);
      const double gross = gross_terms.sum(0.0);
      const double tol = larger(std::fabs(larger(gross, equity)), 1.0) * 1e-8;
      if (gross - ceiling * equity > tol) return wallet::refuse(refuse(idx, symbol, WalletError::GrossLimit));
    }
  }
  const OrderId id = issue_id(idx);
  // A later request for the same symbol replaces the earlier one, target and id together.
  intents[idx][symbol] = Intent{target, id};
  return Ack::working(id);
}

Request PortfolioInner::record_protective(std::size_t idx, const Symbol& symbol, std::optional<double> stop_level,
                                          std::optional<double> take_profit) {
  (void)ledger(idx);
  if (idx >= protective.size()) no_such_child(idx, protective.size());
  // A level without a value is refused as the account refuses it, and
  // leaves the child's levels as they were.
  if ((stop_level && !std::isfinite(*stop_level)) || (take_profit && !std::isfinite(*take_profit)))
    return wallet::refuse(refuse(idx, symbol, WalletError::NotFinite));
  // Giving neither level still yields an id, but does not clear the levels already stored.
  if (!stop_level && !take_profit) return Ack::working(issue_id(idx));
  const OrderId id = issue_id(idx);
  ProtectiveIntent& p = protective[idx][symbol];
  if (stop_level) p.stop = stop_level;
  if (take_profit) p.take_profit = take_profit;
  return Ack::working(id);
}

// Tries the whole move first, then bisects for the largest one that fits. Price and fee may both
// depend on the size, so the bounds are evaluated anew for each size tried.
double PortfolioInner::fit_fraction(std::size_t idx, const Symbol& symbol, double target) const {
  const auto c = costs.find(symbol);
  const std::optional<double> m = mark(symbol);
  if (c == costs.end() || c->second == nullptr || !m || !(*m > 0.0) || !std::isfinite(target)) return target;
  const wallet::TradingCosts& tc = *c->second;
  const Ledger& l = ledger(idx);
  const double held = l.units(symbol);
  const double delta = target - held;
  if (!(std::fabs(delta) > kFlatUnits) || held * target < 0.0) return target;
  // Without a candle for the symbol, costs are priced on a flat bar at the mark with zero volume.
  const auto in_bar = candles.find(symbol);
  const market::Candle bar = in_bar != candles.end() ? in_bar->second : market::Candle{*m, *m, *m, *m, 0.0};
  double cap = 1.0;
  if (auto it = leverage.find(symbol); it != leverage.end() && it->second) cap = *it->second;
  const bool buy = delta > 0.0;
  const double sign = buy ? 1.0 : -1.0;
  const bool grows = std::fabs(target) > std::fabs(held);
  MarkedTerms net_terms, gross_terms;
  for (const auto& [sym, u] : l.positions) {
    if (sym == symbol) continue;
    const double v = u * mark(sym).value_or(0.0);
    net_terms.push(v);
    gross_terms.push(std::fabs(v));
  }
  const double rest_net = net_terms.sum(0.0), rest_gross = gross_terms.sum(0.0);
  // Whether a move of d units toward the target stays within each bound
  // (the whole request with the tolerances of the account's own checks, a
  // cut one exactly); NaN counts as short.
  const auto fits = [&](double d, bool tolerant) {
    const double quoted = *m + (buy ? 1.0 : -1.0) * tc.spread->half_spread(bar, *m);
    const double eff =
        tc.slippage->adjust(buy ? wallet::Side::Buy : wallet::Side::Sell, bar, wallet::OrderKind::Market, quoted, d);
    if (!(eff > 0.0)) return false;
    const double fee = tc.commission->commission(d * eff, d);
    // A negative or NaN fee counts as zero, so a rebate never enlarges the move.
    const double commission = fee > 0.0 ? fee : 0.0;
    if (buy && cap <= 1.0) {
      const double cost = d * eff + commission;
      if (!(cost - l.cash <= (tolerant ? larger(std::fabs(l.cash), 1.0) * 1e-8 : 0.0))) return false;
    }
    if (grows) {
      // The cash spent on the move and the units gained cancel at the effective price, so equity
      // changes by the revaluation of the held units and the commission alone.
      const double equity_after = held * eff + l.cash + rest_net - commission;
      const double gross_after = std::fabs(held + sign * d) * eff;
      const double tol = tolerant ? larger(larger(std::fabs(gross_after), std::fabs(equity_after)), 1.0) * 1e-8 : 0.0;
      if (!(gross_after - (cap * equity_after - rest_gross) <= tol)) return false;
    }
    return true;
  };
  const double most = std::fabs(delta);
  if (fits(most, true)) return target;
  // If even a move of zero breaks a bound, no smaller size can help and the holding stays as it
  // is.
  if (!fits(0.0, false)) return held;
  // From here lo is a size that fits and hi one that did not. Returning lo keeps the result within
  // the bounds however early the search ends.
  double lo = 0.0, hi = most;
  for (int step = 0; step < 200 && hi - lo > hi * 1e-15; ++step) {
    const double x = lo + (hi - lo) * 0.5;
    // Stops once no double lies strictly between the two ends.
    if (!(x > lo && x < hi)) break;
    (fits(x, false) ? lo : hi) = x;
  }
  return held + sign * lo;
}

// Takes cash from children above target and shares it among those below, in proportion to their
// need. With equities 120 and 80, targets of 100 each and 5 cash in the first, 5 moves across and
// the first reports a shortfall of 15.
std::vector<double> PortfolioInner::rebalance_ledgers_to(const std::vector<double>& targets) {
  if (targets.size() != ledgers.size())
    stop(fmt::format("rebalance_ledgers_to: {} targets for {} children", targets.size(), ledgers.size()));
  const std::size_t n = ledgers.size();
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = targets[i] - child_equity(i);
  std::vector<double> shortfall(n, 0.0);
  double freed = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(d[i] < 0.0)) continue;
    const double excess = -d[i];
    // A ledger with negative cash gives nothing, so its whole excess becomes shortfall.
    const double available = ledgers[i].cash > 0.0 ? ledgers[i].cash : 0.0;
    const double take = excess < available ? excess : available;
    ledgers[i].cash -= take;
    freed += take;
    shortfall[i] = excess - take;
  }
  double need = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    if (d[i] > 0.0) need += d[i];
  if (need > 1e-8) {
    for (std::size_t i = 0; i < n; ++i)
      if (d[i] > 0.0) ledgers[i].cash += d[i] * freed / need;
  }
  return shortfall;
}

// Legs of +10 and -4 give f = 0.6: the buyer gets 6 units through the account and 4 from the
// seller. At a fill ratio of 0.5 the account part shrinks to 3 and the buyer books 7, while the
// crossed 4 stay whole.
wallet::Fills book(std::vector<Ledger>& ledgers, const PendingFlow& flow, double fill_ratio, double cross_price,
                   double fill_price, double commission) {
  wallet::Fills out;
  if (flow.legs.empty()) return out;
  double buys = 0.0, sells = 0.0;
  for (const Leg& l : flow.legs) {
    if (l.delta > 0.0) buys += l.delta;
    if (l.delta < 0.0) sells += -l.delta;
  }
  // Equal sides count as a buy, but f is then 0 and the whole flow crosses.
  const bool buy_side = sells <= buys;
  const double m = buy_side ? buys : sells;
  const double lesser = buys < sells ? buys : sells;
  const double f = m > kFlatUnits ? (m - lesser) / m : 0.0;
  const auto on_market_side = [&](const Leg& l) { return buy_side ? l.delta > 0.0 : l.delta < 0.0; };
  double filled = 0.0;
  for (const Leg& l : flow.legs)
    if (on_market_side(l)) filled += std::fabs(l.delta) * f;
  const double total = fill_ratio * filled;
  for (const Leg& l : flow.legs) {
    double h = 0.0, g = l.delta;
    if (on_market_side(l)) {
      h = f * l.delta * fill_ratio;
      g = l.delta * (1.0 - f);
    }
    const double u = h + g;
    // A leg left with next to nothing changes no ledger and yields no child order.
    if (!(std::fabs(u) > kFlatUnits)) continue;
    const double k = total > kFlatUnits ? std::fabs(h) * commission / total : 0.0;
    if (l.idx >= ledgers.size()) no_such_child(l.idx, ledgers.size());
    Ledger& led = ledgers[l.idx];
    double& units = led.positions[flow.symbol];
    units += u;
    // A leg the account filled only in part (an order cut to the cash)
    // keeps what the account keeps of it, however little, so the ledgers
    // add up to the account; the trade step clears such dust once the
    // account is flat in the symbol.
    const bool cut = fill_ratio < 1.0 && h != 0.0;
    if (units == 0.0 || (!cut && std::fabs(units) <= kFlatUnits)) led.positions.erase(flow.symbol);
    const double paid = h * fill_price + g * cross_price;
    // The amount paid carries the sign of the units, so a sale adds cash; the commission share is
    // deducted either way.
    led.cash -= paid + k;
    wallet::Order o;
    o.symbol = flow.symbol;
    o.side = u > 0.0 ? wallet::Side::Buy : wallet::Side::Sell;
    o.units = std::fabs(u);
    // Average price over both parts: 6 units at 101 and 4 crossed at 100 give 1006 / 10 = 100.6.
    // For a sale both signs are negative and cancel.
    o.price = paid / u;
    o.kind = wallet::OrderKind::Market;
    o.id = l.id;
    o.commission = k;
    o.requested_units = std::fabs(u);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace kavora::portfolio
