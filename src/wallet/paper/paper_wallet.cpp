// The paper account's construction, queries, bar observation, logs, and
// how it takes requests (nothing fills here).
#include "wallet/paper/paper_wallet.hpp"

#include <cmath>
#include <limits>
#include <typeinfo>

#include <fmt/format.h>

#include "util/sat.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"

namespace kavora::wallet::paper {

namespace {

// Hands the value back so that a check can stand inside the constructor's initialiser list. The
// message carries one {} for the value, and fmt::runtime is needed because the format string is a
// parameter, not a compile-time constant.
double check_setting(bool ok, const char* message, double value) {
  if (!ok) stop(fmt::format(fmt::runtime(message), text::debug_float(value)));
  return value;
}

// What `key` maps to in `m`, or `none`; a map of one entry is read without
// the search (the common one-symbol account).
template <class Map>
const typename Map::mapped_type& value_or(const Map& m, const Symbol& key, const typename Map::mapped_type& none) {
  // The result is a reference into the map or to `none` itself, so `none` must outlive its use.
  // Callers pass a constant or a member, not a temporary.
  if (m.size() == 1) {
    const auto& [k, v] = *m.begin();
    return k == key ? v : none;
  }
  const auto it = m.find(key);
  return it == m.end() ? none : it->second;
}

constexpr double kNoUnits = 0.0;

}  // namespace

double year_fraction_of(const market::Frequency& f) {
  const std::uint64_t per_unit = market::unit_seconds(f.unit());
  const std::uint64_t n = f.multiplier();
  // The division tests for overflow before the product is formed, and n != 0 guards that division.
  // A multiplier of 0 passes here and gives 0.0, which the constructor then refuses as a
  // bar_year_fraction. As an example, 5 units of 60 seconds give 300 / 31,557,600, about
  // 0.0000095.
  if (n != 0 && per_unit > std::numeric_limits<std::uint64_t>::max() / n)
    stop("bar frequency is too long to count in seconds");
  return static_cast<double>(n * per_unit) / kSecondsPerYear;
}

PaperWallet::PaperWallet(double funds, PaperSettings settings)
    : PaperWallet(funds, std::move(settings), TradingCosts::frictionless()) {}

PaperWallet::PaperWallet(double funds, PaperSettings s, TradingCosts costs)
    : retention_(s.retention),
      leverage_(check_setting(std::isfinite(s.leverage) && s.leverage > 0.0, "leverage must be finite and > 0, got {}",
                              s.leverage)),
      max_gross_(s.max_gross),
      margin_rate_(check_setting(std::isfinite(s.margin_rate) && s.margin_rate >= 0.0,
                                 "margin_rate must be finite and >= 0, got {}", s.margin_rate)),
      maintenance_margin_(s.maintenance_margin),
      bar_year_fraction_(s.bar_year_fraction),
      quote_ccy_(std::move(s.quote_ccy)),
      costs_(std::move(costs)),
      funds_(funds),
      initial_funds_(funds) {
  if (margin_rate_ == 0.0) margin_rate_ = 0.0;  // -0.0 counts as zero
  // Reads margin_rate_ and costs_, so it runs once both are set. It must run again whenever a cost
  // set is added.
  note_costs();
  if (max_gross_)
    check_setting(std::isfinite(*max_gross_) && *max_gross_ > 0.0, "max_gross must be finite and > 0, got {}",
                  *max_gross_);
  // A NaN fails both comparisons and stops here too, so no separate isfinite test is needed.
  if (maintenance_margin_)
    check_setting(*maintenance_margin_ > 0.0 && *maintenance_margin_ <= 1.0,
                  "maintenance_margin must be finite and in (0, 1], got {}", *maintenance_margin_);
  // A given bar_frequency overrides bar_year_fraction, and its result goes through the same range
  // check below.
  if (s.bar_frequency) bar_year_fraction_ = year_fraction_of(*s.bar_frequency);
  if (bar_year_fraction_)
    check_setting(std::isfinite(*bar_year_fraction_) && *bar_year_fraction_ > 0.0,
                  "bar_year_fraction must be finite and > 0, got {}", *bar_year_fraction_);
}

PaperWallet PaperWallet::with_costs(double funds, TradingCosts costs) {
  return PaperWallet(funds, PaperSettings{}, std::move(costs));
}

PaperWallet PaperWallet::clone() const {
  // A bar held by advance_lazily has its marks only in the snapshot. They must be in bars_ before
  // bars_ is copied, or the clone would start from older marks.
  materialise();
  PaperSettings s;
  s.retention = retention_;
  s.leverage = leverage_;
  s.max_gross = max_gross_;
  s.margin_rate = margin_rate_;
  s.maintenance_margin = maintenance_margin_;
  s.bar_year_fraction = bar_year_fraction_;
  s.quote_ccy = quote_ccy_;
  PaperWallet w(initial_funds_, std::move(s), costs_.clone());
  for (const auto& [sym, c] : costs_by_symbol_) w.costs_by_symbol_.emplace(sym, c.clone());
  // The constructor set the charge and quote flags from the default costs alone, so they are
  // worked out again now that the per-symbol sets are in.
  w.note_costs();
  w.funds_ = funds_;
  w.slippage_paid_ = slippage_paid_;
  w.positions_ = positions_;
  w.bars_ = bars_;
  // The index and solo_ hold pointers into map nodes, so they are built over the clone's own maps,
  // not copied. The order matters: bars_ and positions_ come first, then the mark index, then
  // solo_, which looks its mark up through that index.
  w.index_marks();
  w.index_solo();
  w.pending_ = pending_;
  w.protective_ = protective_;
  w.limits_ = limits_;
  w.next_id_ = next_id_;
  w.last_bar_time_ = last_bar_time_;
  w.bar_time_ = bar_time_;
  w.carry_rates_ = carry_rates_;
  w.fills_ = fills_;
  w.rejections_ = rejections_;
  w.rejections_taken_ = rejections_taken_;
  w.rejections_untaken_ = rejections_untaken_;
  w.carry_wanted_ = carry_wanted_;
  w.carry_got_ = carry_got_;
  return w;
}

// ---- queries

void PaperWallet::materialise_marks() const {
  // Cleared first, so that point_solo below finds its mark through mark_index_ in bars_ and not in
  // the held snapshot. Entry i belongs to marks[i] because advance_lazily takes only bars that
  // carry the layout's shape token.
  lazy_ = false;
  const auto& entries = lazy_bar_.entries();
  for (std::size_t i = 0; i < layout_.marks.size(); ++i) *layout_.marks[i] = *entries[i].atom.candle;
  if (solo_.units != nullptr) point_solo();
}

void PaperWallet::give_shape(const Snapshot& bar, const Bar& candles) {
  const auto& entries = bar.entries();
  // A layout with a repeated symbol has no mark pointers, so it can't be read lazily. The sizes
  // must agree because later code pairs entry i with mark i.
  if (layout_.repeats || candles.size() < 2 || candles.size() != entries.size() || bar.body().plain() != true ||
      !layout_.matches(candles))
    return;
  // Compares the addresses of the texts, not their letters. The layout keeps its symbols alive, so
  // an equal address means the same symbol.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (&entries[i].symbol->text() != &candles[i].first.text()) return;
  // A token the layout already has is offered again, so that bodies laid out alike share one. What
  // comes back is kept because advance_lazily compares tokens by address.
  layout_.shape = bar.body().give_shape(layout_.shape ? layout_.shape : std::make_shared<const snapshot::Shape>());
}

void PaperWallet::index_marks() {
  // Drops a held bar without writing its marks, so a caller that still needs them must materialise
  // first. Clearing the layout also raises its move count, which makes ready_terms find the places
  // of the terms again.
  lazy_ = false;
  layout_.clear();
  mark_index_.clear();
  mark_index_.reserve(bars_.size());
  for (const auto& [sym, candle] : bars_) mark_index_.try_emplace(sym, &candle);
}

void PaperWallet::index_solo() {
  // Any book that is empty or holds several positions gets null pointers, which sends
  // marked_equity down its other paths.
  if (positions_.size() != 1) {
    solo_ = Solo();
    return;
  }
  const auto& [sym, units] = *positions_.begin();
  solo_.units = &units;
  const Candle* mark = mark_of(sym);
  // A missing mark becomes a candle of zeros, so marked_equity can multiply by its close without a
  // null test and the position counts as 0.
  solo_.mark = mark == nullptr ? &kNoMark : mark;
}

double PaperWallet::units_in_book(const Symbol& symbol) const { return value_or(positions_, symbol, kNoUnits); }

Units PaperWallet::position(const Symbol& symbol) const { return Units{symbol, current_units(symbol)}; }

std::optional<double> PaperWallet::price(const Symbol& symbol) const {
  const Candle* mark = mark_of(symbol);
  if (mark == nullptr) return std::nullopt;
  return mark->close;
}

// The terms point at the keys and values inside positions_, so the lists go stale when those nodes
// are replaced. The layout's move count starts at 1, so a located count of 0 forces ready_terms to
// look up every place.
void PaperWallet::list_terms() const {
  close_terms_.clear();
  open_terms_.clear();
  for (const auto& node : positions_) {
    close_terms_.add(Held{&node.first, &node.second});
    open_terms_.add(Held{&node.first, &node.second});
  }
  terms_stale_ = false;
  terms_located_ = 0;  // places to be found
}

double PaperWallet::equity_of_book() const {
  // Must come before the revaluing, since mark_of on a term trusts the place stored in it. A
  // position without a mark adds 0.
  ready_terms();
  close_terms_.revalue([this](const Held& h) {
    const Candle* mark = mark_of(h);
    return *h.units * (mark == nullptr ? 0.0 : mark->close);
  });
  return close_terms_.sum(funds_);
}

// With 10 units of A at a close of 5 and -4 units of B at 20, the rest of the book for A is a net
// of -80 and a gross of 80.
std::pair<double, double> PaperWallet::rest_of_book(const Symbol& symbol) const {
  // Nothing but the symbol's own position: its one zero term adds nothing.
  if (holds_only(symbol)) return {0.0, 0.0};
  MarkedTerms net;
  for (const auto& [sym, units] : positions_) {
    if (sym == symbol) {
      net.push(0.0);
      continue;
    }
    const Candle* mark = mark_of(sym);
    net.push(units * (mark == nullptr ? 0.0 : mark->close));
  }
  return net.net_and_gross(0.0, 0.0);
}

std::vector<Units> PaperWallet::positions() const {
  std::vector<Units> out;
  out.reserve(positions_.size());
  for (const auto& [sym, units] : positions_) out.push_back(Units{sym, units});
  return out;
}

const TradingCosts& PaperWallet::costs_in_table(const Symbol& symbol) const {
  return value_or(costs_by_symbol_, symbol, costs_);
}

void PaperWallet::observe_overlays(const Symbol& symbol, const Atom& atom) {
  // A carry model that names no column needs no rate. A value that is absent, not a real number or
  // not finite leaves any rate already observed for this bar in place; close_clock clears the
  // rates when the bar is done.
  std::optional<std::string> column = costs_of(symbol).carry->column();
  if (!column) return;
  const market::OverlayValue* v = atom.overlays->get_by_key(*column);
  if (v == nullptr) return;
  const double* x = v->real();
  if (x != nullptr && std::isfinite(*x)) carry_rates_[symbol] = *x;
}

WalletStatus PaperWallet::set_costs_for(Symbol symbol, TradingCosts costs) {
  costs_by_symbol_.insert_or_assign(std::move(symbol), std::move(costs));
  // The fast paths trust the cached flags, so a new cost set that charges carry must be seen
  // before the next bar.
  note_costs();
  return {};
}

void PaperWallet::note_costs() {
  auto plain = [](const TradingCosts& c) {
    // typeid asks for exactly these classes, so a model derived from one of them, which might
    // quote differently, does not count as plain.
    return c.spread && c.slippage && typeid(*c.spread) == typeid(NoSpread) && typeid(*c.slippage) == typeid(NoSlippage);
  };
  carry_free_ = costs_.carry->is_no_op();
  plain_quotes_ = plain(costs_);
  for (const auto& [sym, c] : costs_by_symbol_) {
    carry_free_ = carry_free_ && c.carry->is_no_op();
    plain_quotes_ = plain_quotes_ && plain(c);
  }
  // Decides whether close_clock charges a bar at all and bars advance_lazily from taking one. A
  // margin rate of 0.05 sets it even when no cost set charges carry.
  charges_ = !carry_free_ || margin_rate_ > 0.0;
}

// ---- logs

void PaperWallet::trim_logs() {
  (void)trim_front(fills_, retention_);
  const std::size_t r = trim_front(rejections_, retention_);
  // The count of entries taken is a position in the log, so it moves back by what was cut from the
  // front. With 12 taken and 10 cut it becomes 2; with 7 taken and 10 cut it becomes 0, and three
  // untaken entries are gone.
  rejections_taken_ = rejections_taken_ > r ? rejections_taken_ - r : 0;
  note_untaken();
}

void PaperWallet::record(Rejection r) {
  rejections_.push_back(std::move(r));
  trim();
  note_untaken();
}

void PaperWallet::log_refusal(const Symbol& symbol, WalletError error, OrderKind kind) {
  record(Rejection{take_id(), symbol, error, kind});
}

std::vector<Rejection> PaperWallet::take_rejections() {
  // Copies the entries past the taken mark and then moves the mark to the end. The log itself
  // keeps them, so rejections() still shows them until a trim or a reset.
  std::vector<Rejection> out(rejections_.begin() + static_cast<std::ptrdiff_t>(rejections_taken_), rejections_.end());
  rejections_taken_ = rejections_.size();
  note_untaken();
  return out;
}

void PaperWallet::set_retention(std::optional<std::size_t> retention) {
  retention_ = retention;
  trim();
}

void PaperWallet::reset() {
  // A held bar is dropped, not written, since bars_ is emptied just below.
  lazy_ = false;
  positions_.clear();
  // The term lists point into the nodes just erased and must be listed afresh before their next
  // use.
  terms_stale_ = true;
  bars_.clear();
  mark_index_.clear();
  layout_.clear();
  solo_ = Solo();
  pending_.clear();
  protective_.clear();
  limits_.clear();
  fills_.clear();
  rejections_.clear();
  rejections_taken_ = 0;
  note_untaken();
  // Order ids start over, so an id from before the reset can name a new order afterwards.
  next_id_ = 0;
  funds_ = initial_funds_;
}

// ---- requests

Request PaperWallet::logged(const Symbol& symbol, WalletError e) {
  record(Rejection{take_id(), symbol, e, OrderKind::Market});
  return refuse(e);
}

WalletStatus PaperWallet::check_solvency(const Symbol& symbol, double current, double target, double price) const {
  // Across zero the close is whole and the opening leg is fitted at the fill.
  if (crosses_zero(current, target)) return {};
  const double delta = target - current;
  const double cap = gross_cap();
  // With a cap of at most 1 a purchase must be paid from the funds, within a tolerance of 1e-8 of
  // their size (at least of 1). With 1000 in funds, 10 units at 100.5 cost 1005 and are refused.
  // Above a cap of 1 only the gross test below applies. The price is taken as given, without
  // costs.
  if (delta > 0.0 && cap <= 1.0) {
    if (delta * price - funds_ > max_ignore_nan(std::fabs(funds_), 1.0) * 1e-8)
      return refuse(WalletError::InsufficientFunds);
  }
  // A move that does not enlarge the position passes, even when the book is already over its cap.
  if (std::fabs(target) <= std::fabs(current)) return {};
  const auto [rest_net, rest_gross] = rest_of_book(symbol);
  const double equity = rest_net + (current * price + funds_);
  const double new_gross = std::fabs(target) * price;
  const double scale = max_ignore_nan(max_ignore_nan(std::fabs(new_gross), std::fabs(equity)), 1.0);
  // The room for this symbol is the cap times the equity, less the gross of the others. When flat
  // with 1000 in funds, no other position and a cap of 2, 20 units at 100 just fit, while 30 units
  // make 3000 against 2000 and are refused.
  if (new_gross - (cap * equity - rest_gross) > scale * 1e-8) return refuse(WalletError::GrossLimit);
  return {};
}

Request PaperWallet::set_position(Units target) {
  // A reference into `target`, valid until the symbol is moved into the queue at the end. Each
  // refusal is logged before that.
  const Symbol& sym = target.symbol;
  const double current = current_units(sym);
  if (!std::isfinite(target.units)) return logged(sym, WalletError::NotFinite);
  const Candle* mark = mark_of(sym);
  if (mark == nullptr) return logged(sym, WalletError::NoPrice);
  const double close = mark->close;
  if (close <= 0.0) return logged(sym, WalletError::NonPositivePrice);
  if (auto ok = check_solvency(sym, current, target.units, close); !ok) return logged(sym, ok.error());
  // Taken only after the checks, because logged takes an id of its own for a refusal. Either way a
  // request uses up one id.
  const OrderId id = take_id();
  queue_request(std::move(target.symbol), Pending::target_of(target.units, id));
  return Ack::working(id);
}

Request PaperWallet::set(Symbol symbol, Side side, Size size) { return set_over(std::move(symbol), side, size, 0.0); }

Request PaperWallet::set_over(Symbol symbol, Side side, Size size, double base) {
  const Candle* mark = mark_of(symbol);
  if (mark == nullptr) return logged(symbol, WalletError::NoPrice);
  const double close = mark->close;
  if (close <= 0.0) return logged(symbol, WalletError::NonPositivePrice);
  if (!std::isfinite(size.value) || !std::isfinite(base)) return logged(symbol, WalletError::NotFinite);
  // Only a size in units has a target known now, so only it is tested here; other kinds are
  // resolved at the fill's price. The side gives the sign and the size's own sign is ignored:
  // selling 8 over a base of 5 targets -3.
  if (size.kind == SizeKind::Units) {
    double target = side == Side::Buy ? std::fabs(size.value) : -std::fabs(size.value);
    if (base != 0.0) target = base + target;
    if (auto ok = check_solvency(symbol, current_units(symbol), target, close); !ok) return logged(symbol, ok.error());
  }
  const OrderId id = take_id();
  queue_request(std::move(symbol), Pending::sized_of(side, size, id, base));
  return Ack::working(id);
}

void PaperWallet::queue_request(Symbol&& symbol, const Pending& request) {
  // Reusing the node of the last filled request saves an allocation. The key may be changed
  // because the node is outside the map, and inserting into an empty map can't meet a duplicate,
  // so the node is always taken.
  if (pending_.empty() && !spare_pending_.empty()) {
    if (spare_pending_.key() != symbol) spare_pending_.key() = std::move(symbol);
    spare_pending_.mapped() = request;
    pending_.insert(std::move(spare_pending_));
    return;
  }
  // A second request for the symbol replaces the first, whose id is then no longer queued.
  pending_.insert_or_assign(std::move(symbol), request);
}

Request PaperWallet::rest_leg(Symbol symbol, double trigger, Size size, bool stop_leg, double base) {
  // Taken before the checks so that a refusal is logged under the order's own id.
  const OrderId id = take_id();
  if (!std::isfinite(trigger) || !std::isfinite(size.value) || !std::isfinite(base)) {
    record(Rejection{id, symbol, WalletError::NotFinite, OrderKind::Market});
    return refuse(WalletError::NotFinite);
  }
  // Reached only with finite numbers, so a refused leg never leaves an empty entry behind. The
  // other leg of the symbol stays, while an earlier one of the same kind is replaced. No mark is
  // needed to rest a leg.
  Protective& p = protective_[std::move(symbol)];
  (stop_leg ? p.stop : p.take_profit) = Leg{trigger, size, id, base};
  return Ack::working(id);
}

Request PaperWallet::set_stop(Symbol symbol, double trigger, Size size) {
  return rest_leg(std::move(symbol), trigger, size, true);
}

Request PaperWallet::set_take_profit(Symbol symbol, double trigger, Size size) {
  return rest_leg(std::move(symbol), trigger, size, false);
}

Request PaperWallet::set_leg_over(Symbol symbol, OrderKind kind, double trigger, Size size, double base) {
  // Refused before an id is taken and without a log entry.
  if (kind != OrderKind::Stop && kind != OrderKind::TakeProfit) return refuse(WalletError::Unsupported);
  return rest_leg(std::move(symbol), trigger, size, kind == OrderKind::Stop, base);
}

WalletStatus PaperWallet::cancel_protective(const Symbol& symbol) {
  if (!protective_.empty()) protective_.erase(symbol);
  return {};
}

Request PaperWallet::set_limit(Symbol symbol, Side side, Size size, double limit) {
  // Written as a negated test so that NaN is refused along with infinity, zero and negative
  // limits. This refusal takes no id and is not logged, unlike the one for the size below.
  if (!(std::isfinite(limit) && limit > 0.0)) return refuse(WalletError::NonPositivePrice);
  const OrderId id = take_id();
  if (!std::isfinite(size.value)) {
    record(Rejection{id, symbol, WalletError::NotFinite, OrderKind::Market});
    return refuse(WalletError::NotFinite);
  }
  // A symbol rests one limit at a time, so a new one replaces the old.
  limits_.insert_or_assign(std::move(symbol), RestingLimit{side, size, limit, id});
  return Ack::working(id);
}

WalletStatus PaperWallet::cancel_limit(const Symbol& symbol) {
  if (!limits_.empty()) limits_.erase(symbol);
  return {};
}

WalletStatus PaperWallet::cancel(OrderId id) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.id == id) {
      // Returns at once, since the erase ends the iterator and ids are not shared between orders.
      pending_.erase(it);
      return {};
    }
  }
  for (auto& [sym, p] : protective_) {
    if (p.stop && p.stop->id == id) p.stop.reset();
    if (p.take_profit && p.take_profit->id == id) p.take_profit.reset();
  }
  // Entries left without a leg are removed because the bar's fast path skips the filling passes
  // only when protective_ is empty.
  std::erase_if(protective_, [](const auto& e) { return !e.second.stop && !e.second.take_profit; });
  return {};
}

WalletStatus PaperWallet::adjust_funds(double delta) {
  if (!std::isfinite(delta)) return refuse(WalletError::NotFinite);
  // Tested before it is stored, so a refusal leaves the funds as they were: 100 with a change of
  // -150 stays 100. initial_funds_ is not touched, so a reset undoes every adjustment.
  const double next = funds_ + delta;
  if (next < 0.0) return refuse(WalletError::InsufficientFunds);
  funds_ = next;
  return {};
}

}  // namespace kavora::wallet::paper
