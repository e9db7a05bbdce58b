// The paper account's step through one bar: marks, carry and margin
// interest, queued market requests at the open, triggered protective legs
// and resting limits, and the maintenance-margin liquidation.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "util/sat.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::wallet::paper {

namespace {

// A position's price at this bar: its open here, else its mark's close, else 0.
double open_or_close(const Candle* in_bar, const Candle* mark) {
  if (in_bar != nullptr) return in_bar->open;
  return mark != nullptr ? mark->close : 0.0;
}

// A price an order can fill at: finite and above zero.
bool priced(double price) { return std::isfinite(price) && price > 0.0; }

void append(Fills& out, Fills&& more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// The bar's candles, for the passes that price the book at this bar: a bar
// of one entry by itself, a bar of more through the first entry of each of
// its symbols as the account's layout holds them.
class PaperWallet::BarPrices {
 public:
  static constexpr std::uint32_t npos = market::SymbolTable<std::uint32_t>::npos;
  explicit BarPrices(const Bar& bar) : bar_(bar) {}
  BarPrices(const Bar& bar, const market::SymbolTable<std::uint32_t>& first) : bar_(bar), first_(&first) {}
  // The entries `part` of the bar `whole` laid out by `first`: the passes
  // walk the part, the book is priced on the whole.
  BarPrices(const Bar& part, const Snapshot& whole, const market::SymbolTable<std::uint32_t>& first)
      : bar_(part), first_(&first), whole_(&whole) {}
  BarPrices(const BarPrices&) = delete;
  BarPrices& operator=(const BarPrices&) = delete;

  // The position of the symbol's first entry, or npos.
  std::uint32_t position(const Symbol& s) const noexcept {
    if (first_ == nullptr) return bar_.size() == 1 && bar_.front().first == s ? 0 : npos;
    const std::uint32_t* at = first_->find(s);
    return at == nullptr ? npos : *at;
  }
  const Candle* find(const Symbol& s) const noexcept {
    const std::uint32_t k = position(s);
    return k == npos ? nullptr : &at(k);
  }
  // Whether a lookup in the bar the passes walk costs less than a walk over it.
  bool indexed() const noexcept { return first_ != nullptr && whole_ == nullptr; }
  // Whether the whole bar's entries are found through `first`.
  bool laid_out(const market::SymbolTable<std::uint32_t>& first) const noexcept { return first_ == &first; }
  // The candle of the whole bar's entry k.
  const Candle& at(std::uint32_t k) const noexcept {
    return whole_ == nullptr ? bar_[k].second : *whole_->entries()[k].atom.candle;
  }

 private:
  const Bar& bar_;
  const market::SymbolTable<std::uint32_t>* first_ = nullptr;
  const Snapshot* whole_ = nullptr;
};

// The entries of `bar` that `map` holds a record for, as (entry, record),
// in the bar's order: by a lookup per record when the records are fewer
// than the entries, else by a lookup per entry.
template <class Map, class Prices>
std::vector<std::pair<std::size_t, typename Map::iterator>> entries_held(const Bar& bar, const Prices& prices,
                                                                         Map& map) {
  std::vector<std::pair<std::size_t, typename Map::iterator>> out;
  if (prices.indexed() && map.size() < bar.size()) {
    for (auto it = map.begin(); it != map.end(); ++it)
      if (const std::uint32_t k = prices.position(it->first); k != Prices::npos) out.emplace_back(k, it);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }
  for (std::size_t i = 0; i < bar.size(); ++i)
    if (auto it = map.find(bar[i].first); it != map.end()) out.emplace_back(i, it);
  return out;
}

Fills PaperWallet::update(Symbol symbol, const Candle& candle) {
  Bar bar;
  bar.emplace_back(std::move(symbol), candle);
  return advance(bar);
}

void PaperWallet::charge_bar(const Bar& bar) {
  std::optional<double> yf = bar_year_fraction_;
  if (last_bar_time_ && bar_time_) {
    const __int128 diff = static_cast<__int128>(bar_time_->ms) - last_bar_time_->ms;
    if (diff > 0) yf = static_cast<double>(diff) / 1000.0 / kSecondsPerYear;
  }
  const double funds0 = funds_;
  double charge = carry_free_ ? 0.0 : charge_carry(bar, yf);
  if (yf && margin_rate_ > 0.0 && funds0 < 0.0) charge = charge - *yf * (margin_rate_ * funds0);
  // A charge that is not finite (an overflowing model) is not applied.
  if (charge != 0.0 && std::isfinite(charge)) funds_ = funds0 - charge;
}

[[gnu::always_inline]] inline void PaperWallet::fill_passes(const Bar& bar, const BarPrices& prices, Fills& out) {
  if (!pending_.empty()) fill_queued(bar, prices, out);
  if (!protective_.empty()) fill_protective(bar, prices, out);
  if (!limits_.empty()) fill_limits(bar, prices, out);
  if (maintenance_margin_ && breaches_maintenance(bar, prices)) append(out, liquidate());
}

Fills PaperWallet::advance(const Bar& bar) {
  Fills out;  // the one value returned
  advance_into(bar, out);
  return out;
}

void PaperWallet::fill_passes(const Bar& bar, Fills& out) {
  const BarPrices prices(bar);
  fill_passes(bar, prices, out);
}

void PaperWallet::lay_out(const Bar& bar) {
  layout_.clear();
  layout_.symbols.reserve(bar.size());
  layout_.first.reserve(bar.size());
  for (std::size_t i = 0; i < bar.size(); ++i) {
    layout_.symbols.push_back(bar[i].first);
    if (!layout_.first.try_emplace(bar[i].first, static_cast<std::uint32_t>(i)).second) layout_.repeats = true;
  }
  if (layout_.repeats) return;
  layout_.marks.reserve(bar.size());
  bool new_marks = false;
  for (const auto& [sym, candle] : bar) {
    const auto [at, added] = bars_.try_emplace(sym, candle);
    if (added) {
      mark_index_.try_emplace(sym, &at->second);
      new_marks = true;
    }
    layout_.marks.push_back(&at->second);
  }
  if (new_marks) index_solo();
}

void PaperWallet::advance_any(const Bar& bar, Fills& out) {
  if (bar.size() < 2) {
    // None or one entry: its mark set by itself.
    if (bar.size() == 1) {
      const auto& [sym, candle] = bar.front();
      const auto [at, added] = bars_.insert_or_assign(sym, candle);
      if (added) {
        ++layout_.moves;
        mark_index_.try_emplace(sym, &at->second);
        index_solo();
      }
    }
    close_clock(bar);
    const BarPrices prices(bar);
    fill_passes(bar, prices, out);
    return;
  }
  if (!layout_.matches(bar)) lay_out(bar);
  if (layout_.repeats) {
    // A symbol listed twice trades on its first entry only.
    Bar once;
    for (std::size_t i = 0; i < bar.size(); ++i)
      if (*layout_.first.find(bar[i].first) == i) once.push_back(bar[i]);
    return advance_into(once, out);
  }
  Candle* const* mark = layout_.marks.data();
  for (const auto& entry : bar) **mark++ = entry.second;
  close_clock(bar);
  const BarPrices prices(bar, layout_.first);
  fill_passes(bar, prices, out);
}

void PaperWallet::fill_held(Fills& out) {
  // The entries of the symbols with a record, in the bar's order.
  held_at_.clear();
  auto note = [this](const auto& map) {
    for (const auto& [sym, record] : map)
      if (const std::uint32_t* k = layout_.first.find(sym)) held_at_.push_back(*k);
  };
  note(pending_);
  note(protective_);
  note(limits_);
  std::sort(held_at_.begin(), held_at_.end());
  held_at_.erase(std::unique(held_at_.begin(), held_at_.end()), held_at_.end());
  const auto& entries = lazy_bar_.entries();
  held_entries_.clear();
  for (const std::uint32_t k : held_at_) held_entries_.emplace_back(layout_.symbols[k], *entries[k].atom.candle);
  const BarPrices prices(held_entries_, lazy_bar_, layout_.first);
  fill_passes(held_entries_, prices, out);
}

double PaperWallet::charge_carry(const Bar& bar, std::optional<double> yf) {
  double total = 0.0;
  for (const auto& [sym, candle] : bar) {
    const CarryModel& model = *costs_of(sym).carry;
    // A model that charges nothing reads no rate column either.
    if (model.is_no_op()) continue;
    const double units = current_units(sym);
    if (!(std::fabs(units) > kFlatUnits)) continue;
    std::optional<double> rate;
    if (model.column()) {
      carry_wanted_ = sat_add(carry_wanted_, 1);
      auto it = carry_rates_.find(sym);
      if (it != carry_rates_.end()) {
        carry_got_ = sat_add(carry_got_, 1);
        rate = it->second;
      }
    }
    const double amount = model.carry(CarryInput{yf, rate, units, candle.open});
    if (std::isfinite(amount)) total = total + amount;
  }
  return total;
}

double PaperWallet::equity_at_open(const BarPrices& prices) {
  // No term or one adds as it stands, as the sorted sum does.
  if (positions_.empty()) return funds_;
  if (positions_.size() == 1) {
    const auto& [sym, units] = *positions_.begin();
    const Candle* in_bar = prices.find(sym);
    return funds_ + units * open_or_close(in_bar, in_bar == nullptr ? mark_of(sym) : nullptr);
  }
  price_terms(prices);
  return open_terms_.sum(funds_);
}

void PaperWallet::price_terms(const BarPrices& prices) {
  ready_terms();
  if (prices.laid_out(layout_.first)) {
    // The bar is the layout's: a position's entry is its place in it.
    open_terms_.revalue([&](const Held& h) {
      const Candle* in_bar = h.at == BarPrices::npos ? nullptr : &prices.at(h.at);
      return *h.units * open_or_close(in_bar, in_bar == nullptr ? mark_of(h) : nullptr);
    });
    return;
  }
  open_terms_.revalue([&](const Held& h) {
    const Candle* in_bar = prices.find(*h.symbol);
    return *h.units * open_or_close(in_bar, in_bar == nullptr ? mark_of(h) : nullptr);
  });
}

void PaperWallet::fill_queued(const Bar& bar, const BarPrices& prices, Fills& out) {
  if (pending_.empty()) return;
  struct Queued {
    std::size_t entry;
    Pending request;
    double target;
    bool sells;
  };
  // The equity at the open, before any of this bar's fills: what a value
  // fraction is sized on.
  std::optional<double> equity_open;
  // The book's terms at this bar's prices, sorted when the equity at the
  // open is priced or on the first fill that needs the rest of the book,
  // and kept in order as this bar's fills change them: the marks stay as
  // they are until every queued request is filled.
  bool terms_ready = false;
  // Takes the symbol's request off the queue (its node kept for the next
  // one) and resolves its target.
  auto take = [&](std::size_t i, SymbolMap<Pending>::iterator it) __attribute__((always_inline)) {
    const Pending p = it->second;
    spare_pending_ = pending_.extract(it);
    const double units = current_units(bar[i].first);
    double target = p.target;
    if (p.form == Pending::Form::Sized) {
      if (p.size.kind == SizeKind::ValueFraction && !equity_open) {
        equity_open = equity_at_open(prices);
        if (positions_.size() > 1) {
          // The terms as priced, kept in order through the bar's fills.
          rest_terms_.assign(open_terms_);
          terms_ready = true;
        }
      }
      target = sized_target(p, equity_open ? *equity_open : 0.0, bar[i].second.open, units);
    }
    return Queued{i, p, target, target - units <= 0.0};
  };
  // A position's term at this bar's prices: its open here, else its mark.
  auto term_at = [&](const Symbol& s, double units) {
    const Candle* in_bar = prices.find(s);
    return units * open_or_close(in_bar, in_bar == nullptr ? mark_of(s) : nullptr);
  };
  auto fill = [&](const Queued& q) __attribute__((always_inline)) {
    const Symbol& sym = bar[q.entry].first;
    const Candle& candle = bar[q.entry].second;
    if (!priced(candle.open)) {
      record(Rejection{q.request.id, sym, WalletError::NonPositivePrice, OrderKind::Market});
      return;
    }
    const double units = current_units(sym);
    double target = q.target;
    std::optional<WalletError> fit_reason;
    const bool fractional = q.request.form == Pending::Form::Sized && (q.request.size.kind == SizeKind::FundsFraction ||
                                                                       q.request.size.kind == SizeKind::ValueFraction);
    // A request in units across zero is fitted as a fraction is: the close
    // is whole, the opening leg what the account carries after it.
    const bool flips = !fractional && crosses_zero(units, target);
    // The rest of the book only matters to a fit or to a fill that grows the position.
    const bool held = positions_.find(sym) != positions_.end();
    const double own = held ? term_at(sym, units) : 0.0;
    double rest_net = 0.0, rest_gross = 0.0;
    if (fractional || flips || !(std::fabs(target) <= std::fabs(units))) {
      if (!terms_ready) {
        price_terms(prices);
        rest_terms_.assign(open_terms_);
        terms_ready = true;
      }
      std::tie(rest_net, rest_gross) = rest_terms_.net_and_gross_but(held, own);
    }
    if (fractional || flips) {
      // A request counted from a base takes the side of its target.
      const double base = q.request.base;
      const Side side = flips || base != 0.0 ? (q.target < 0.0 ? Side::Sell : Side::Buy) : q.request.side;
      FitResult fit =
          fit_to_account(sym, side, FitQuote{&candle, candle.open, OrderKind::Market}, units, std::fabs(q.target),
                         rest_net, rest_gross, fractional && q.request.size.kind == SizeKind::ValueFraction, base);
      fit_reason = fit.reason;
      target = fit.target;
    }
    fill_or_log(sym, OrderKind::Market, q.request.id, FillContext{rest_net, rest_gross, q.target}, target, candle.open,
                fit_reason, std::fabs(q.target - units) > kFlatUnits, out);
    if (terms_ready) {
      if (held) rest_terms_.erase(own);
      if (const auto it = positions_.find(sym); it != positions_.end()) rest_terms_.insert(term_at(sym, it->second));
    }
  };

  if (bar.size() == 1) {
    // One symbol: at most one request, and no order to sort.
    const Symbol& sym = bar.front().first;
    auto it = pending_.begin();
    if (pending_.size() != 1) {
      it = pending_.find(sym);
    } else if (it->first != sym) {
      it = pending_.end();
    }
    if (it != pending_.end()) fill(take(0, it));
    return;
  }
  std::vector<Queued> queue;
  for (const auto& [i, it] : entries_held(bar, prices, pending_)) queue.push_back(take(i, it));
  if (queue.size() > 1)
    std::stable_sort(queue.begin(), queue.end(), [](const Queued& a, const Queued& b) {
      if (a.sells != b.sells) return a.sells;
      return a.request.id < b.request.id;
    });
  for (const Queued& q : queue) fill(q);
}

void PaperWallet::fill_protective(const Bar& bar, const BarPrices& prices, Fills& out) {
  struct Triggered {
    std::size_t entry;
    Leg leg;
    double price;
    OrderKind kind;
    bool long_side;
  };
  std::vector<Triggered> fired;
  if (protective_.empty()) return;
  for (const auto& held : entries_held(bar, prices, protective_)) {
    // Named, not bound: the lambdas below capture them.
    const std::size_t i = held.first;
    const auto& sym = bar[i].first;
    const auto& c = bar[i].second;
    const Protective& p = held.second->second;
    const double units = current_units(sym);
    // Each leg judges the units it protects: those beyond its base.
    const auto fires_stop = [&](const Leg& leg) -> std::optional<Triggered> {
      const double own = units - leg.base;
      if (own > kFlatUnits && leg.trigger + kFlatUnits >= c.low)
        return Triggered{i, leg, min_ignore_nan(leg.trigger, c.open), OrderKind::Stop, true};
      if (own < -kFlatUnits && c.high >= leg.trigger - kFlatUnits)
        return Triggered{i, leg, max_ignore_nan(leg.trigger, c.open), OrderKind::Stop, false};
      return std::nullopt;
    };
    const auto fires_target = [&](const Leg& leg) -> std::optional<Triggered> {
      const double own = units - leg.base;
      if (own > kFlatUnits && c.high >= leg.trigger - kFlatUnits)
        return Triggered{i, leg, max_ignore_nan(leg.trigger, c.open), OrderKind::TakeProfit, true};
      if (own < -kFlatUnits && leg.trigger + kFlatUnits >= c.low)
        return Triggered{i, leg, min_ignore_nan(leg.trigger, c.open), OrderKind::TakeProfit, false};
      return std::nullopt;
    };
    std::optional<Triggered> t = p.stop ? fires_stop(*p.stop) : std::nullopt;
    if (!t && p.take_profit) t = fires_target(*p.take_profit);
    if (t) fired.push_back(*t);
  }
  std::stable_sort(fired.begin(), fired.end(), [](const Triggered& a, const Triggered& b) {
    if (a.long_side != b.long_side) return a.long_side;
    return a.leg.id < b.leg.id;
  });

  for (const Triggered& t : fired) {
    const Symbol& sym = bar[t.entry].first;
    const double units = current_units(sym);
    const double price = t.price;
    if (!priced(price)) {
      record(Rejection{t.leg.id, sym, WalletError::NonPositivePrice, t.kind});
      continue;
    }
    const double own = units - t.leg.base;
    if (!(std::fabs(own) > kFlatUnits)) continue;
    const double equity = t.leg.size.kind == SizeKind::ValueFraction ? marked_equity() : 0.0;
    const double q = size_magnitude(t.leg.size, SizeBasis{funds_, equity, price, own, leverage_});
    const double s = own > 0.0 ? 1.0 : -1.0;
    const double target = units - s * min_ignore_nan(q, std::fabs(own));
    fill_or_log(sym, t.kind, t.leg.id, FillContext{0.0, 0.0, target}, target, price, std::nullopt, false, out);
  }
}

void PaperWallet::fill_limits(const Bar& bar, const BarPrices& prices, Fills& out) {
  struct Triggered {
    std::size_t entry;
    RestingLimit limit;
    double price;
  };
  std::vector<Triggered> fired;
  if (limits_.empty()) return;
  for (const auto& [i, it] : entries_held(bar, prices, limits_)) {
    const auto& c = bar[i].second;
    const RestingLimit& l = it->second;
    if (l.side == Side::Sell) {
      if (c.high >= l.limit - kFlatUnits) fired.push_back({i, l, max_ignore_nan(l.limit, c.open)});
    } else if (l.limit + kFlatUnits >= c.low) {
      fired.push_back({i, l, min_ignore_nan(l.limit, c.open)});
    }
  }
  std::stable_sort(fired.begin(), fired.end(), [](const Triggered& a, const Triggered& b) {
    const bool ab = a.limit.side == Side::Buy, bb = b.limit.side == Side::Buy;
    if (ab != bb) return !ab;
    return a.limit.id < b.limit.id;
  });

  for (const Triggered& t : fired) {
    const Symbol& sym = bar[t.entry].first;
    auto it = limits_.find(sym);
    if (it == limits_.end()) continue;
    limits_.erase(it);
    const double units = current_units(sym);
    const double price = t.price;
    if (!priced(price)) {
      record(Rejection{t.limit.id, sym, WalletError::NonPositivePrice, OrderKind::Limit});
      continue;
    }
    const bool fractional =
        t.limit.size.kind == SizeKind::FundsFraction || t.limit.size.kind == SizeKind::ValueFraction;
    // The rest of the book only matters to a fractional size or to a fill that grows the position.
    double rest_net = 0.0, rest_gross = 0.0;
    if (fractional) std::tie(rest_net, rest_gross) = rest_of_book(sym);
    const double equity_lim = (price * units + funds_) + rest_net;
    const double q = size_magnitude(t.limit.size, SizeBasis{funds_, equity_lim, price, units, leverage_});
    const double requested = t.limit.side == Side::Sell ? -q : q;
    if (!fractional && !(std::fabs(requested) <= std::fabs(units))) std::tie(rest_net, rest_gross) = rest_of_book(sym);
    double target = requested;
    std::optional<WalletError> fit_reason;
    if (fractional) {
      FitResult fit = fit_to_account(sym, t.limit.side, FitQuote{&bar[t.entry].second, price, OrderKind::Limit}, units,
                                     q, rest_net, rest_gross, t.limit.size.kind == SizeKind::ValueFraction);
      fit_reason = fit.reason;
      target = fit.target;
    }
    fill_or_log(sym, OrderKind::Limit, t.limit.id, FillContext{rest_net, rest_gross, requested}, target, price,
                fit_reason, std::fabs(requested - units) > kFlatUnits, out);
  }
}

bool PaperWallet::breaches_maintenance(const Bar& bar, const BarPrices& prices) const {
  MarkedTerms gross_terms, equity_terms;
  for (const auto& [sym, units] : positions_) {
    const Candle* in_bar = prices.find(sym);
    const Candle* latest = in_bar != nullptr ? in_bar : mark_of(sym);
    const double adverse = latest == nullptr ? 0.0 : (units >= 0.0 ? latest->low : latest->high);
    gross_terms.push(std::fabs(units * adverse));
    equity_terms.push(units * adverse);
  }
  const double gross = gross_terms.sum(0.0);
  if (!(gross > 0.0)) return false;
  const double equity = equity_terms.sum(funds_);
  return *maintenance_margin_ * gross > equity;
}

}  // namespace kavora::wallet::paper
