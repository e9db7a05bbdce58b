/*
 * Trades a basket of symbols, each with its own score, size and level chains. update feeds a bar
 * to the chains, the open positions and the book; trade picks sides from the latest scores and
 * sends orders; on_fill then brings the leg and the book in line with the fill. Legs sit in slots,
 * and order_ lists those slots in symbol order. Current values are kept in the legs and reach the
 * score and size maps through sync_values, which must run before map values are read.
 */
#include "strategies/basket.hpp"

#include <cmath>

#include <fmt/format.h>

#include "indicators/leaves/every.hpp"
#include "wallet/wallet.hpp"

namespace kavora::strategies {

namespace {

using wallet::Side;
using wallet::Size;

// Keeps the chain's current value in `value`, entering the symbol into the
// map when it has none there (the value reaches the map's entry, which `at`
// follows, at the next sync), or drops the symbol.
void keep_value(ScoreMap& map, const Symbol& symbol, double*& at, double& value, const std::optional<double>& v) {
  if (v) {
    value = *v;
    // The pointer is kept across later inserts and erases of other symbols, so the map must not
    // move its entries. With no entry yet, 0.7 is stored in both places; a following 0.9 changes
    // only `value`, and the map shows 0.7 until sync_values.
    if (at == nullptr) at = &map.insert_or_assign(symbol, *v).first->second;
  } else if (at != nullptr) {
    map.erase(symbol);
    at = nullptr;
  }
}

}  // namespace

BasketStrategy::BasketStrategy(double initial_equity)
    : score_factory_(constant_source_factory(0.0)),
      size_factory_(constant_source_factory(0.0)),
      selection_(Nothing()),
      rebalance_(runtime::erase(indicators::Every<Snapshot>(1))),
      universe_(floating_universe()),
      book_(initial_equity) {}

BasketStrategy BasketStrategy::with_initial_equity(double initial_equity) { return BasketStrategy(initial_equity); }

// Covers the gate and the legs discovered so far, so with no legs it is the gate's count alone and
// it can grow as symbols appear.
Count BasketStrategy::chain_bars(Bars which) const {
  Count m = bars_of(rebalance_, which);
  for (const auto& [symbol, leg] : legs_) {  // a maximum: any order
    m = max_count(m, max_bars(which, leg.score, leg.size));
    if (leg.levels)
      for (const auto& level : leg.levels->chains) m = max_count(m, bars_of(level, which));
  }
  return m;
}

// Each step changes this object and moves it out, so steps chain on a temporary. Factories are
// called once per symbol, in discover, so a factory set later does not alter legs that already
// exist.
#define KAVORA_BASKET_STEP(name, params, body)   \
  BasketStrategy BasketStrategy::name params&& { \
    body;                                        \
    return std::move(*this);                     \
  }

KAVORA_BASKET_STEP(scored_by, (SourceFactory f), score_factory_ = std::move(f))
KAVORA_BASKET_STEP(sized_by, (SourceFactory f), size_factory_ = std::move(f))
KAVORA_BASKET_STEP(rebalance_on, (BoolChain gate), rebalance_ = std::move(gate))
KAVORA_BASKET_STEP(long_stop_loss, (LevelFactory f), level_factories_.factories[0] = std::move(f))
KAVORA_BASKET_STEP(long_take_profit, (LevelFactory f), level_factories_.factories[1] = std::move(f))
KAVORA_BASKET_STEP(short_stop_loss, (LevelFactory f), level_factories_.factories[2] = std::move(f))
KAVORA_BASKET_STEP(short_take_profit, (LevelFactory f), level_factories_.factories[3] = std::move(f))
KAVORA_BASKET_STEP(all_of, (const std::vector<std::string>& names),
                   universe_ = std::make_shared<const AllOf>(symbols_of(names)))
KAVORA_BASKET_STEP(any_of, (const std::vector<std::string>& names),
                   universe_ = std::make_shared<const AnyOf>(symbols_of(names)))
#undef KAVORA_BASKET_STEP

void BasketStrategy::discover(const Symbol& symbol) {
  if (legs_.contains(symbol)) return;
  shadow::Position position;
  // The level chains are built with this position, which is then moved into the same leg.
  LevelChains levels = make_levels(level_factories_, symbol, position);
  // A flag stays set until reset once one leg has that level, which lets update skip level kinds
  // that no leg uses.
  for (int i = 0; i < 4; ++i) levels_in_use_[i] = levels_in_use_[i] || levels.chains[i].has_value();
  RealChain score = score_factory_(symbol);
  RealChain size = size_factory_(symbol);
  // A constant size is read once here, and update then leaves its chain alone.
  const std::optional<double> fixed_size = constant_of(size);
  auto kept = has_levels(levels) ? std::make_unique<LevelChains>(std::move(levels)) : nullptr;
  const std::uint32_t slot = legs_
                                 .try_emplace(symbol, Leg{.score = std::move(score),
                                                          .size = std::move(size),
                                                          .position = std::move(position),
                                                          .size_value = fixed_size.value_or(0.0),
                                                          .size_fixed = fixed_size.has_value(),
                                                          .levels = std::move(kept)})
                                 .first;
  legs_.insert_ordered(order_, slot);
}

void BasketStrategy::update(const Snapshot& bar) {
  // Runs before anything is changed by the bar; the bar number passed starts at 0.
  check_required(*universe_, bar, "BasketStrategy", bars_updated_++);
  // Each entry's slot, found once and used again for the marks.
  constexpr std::uint32_t npos = market::SymbolTable<Leg>::npos;
  find_slots(legs_, *universe_, bar, entry_slots_, fresh_);
  if (!fresh_.empty()) {
    for (const Symbol& s : fresh_) discover(s);
    fresh_.clear();
    // Entries of the symbols just discovered had no slot in the first search, so the slots are
    // looked up again.
    refind_slots(legs_, bar, entry_slots_);
  }

  for (const std::uint32_t k : order_) {
    auto& [sym, leg] = legs_.entry(k);
    // A score chain that yields nothing takes its symbol out of scores_, so the symbol is not
    // offered to the selection until a reading returns.
    keep_value(scores_, sym, leg.score_at, leg.score_value, leg.score.update(bar));
  }
  for (const std::uint32_t k : order_) {
    auto& [sym, leg] = legs_.entry(k);
    if (!leg.size_fixed) {
      keep_value(sizes_, sym, leg.size_at, leg.size_value, leg.size.update(bar));
    } else if (leg.size_at == nullptr) {
      // A fixed size is entered only while the symbol has no place in sizes_, normally on its
      // first bar.
      keep_value(sizes_, sym, leg.size_at, leg.size_value, leg.size_value);
    }
  }
  // The legs now hold newer values than the maps.
  values_synced_ = false;
  // Levels advance before the loop below shows this bar's candle to the open positions.
  for (int i = 0; i < 4; ++i) {
    if (!levels_in_use_[i]) continue;
    for (const std::uint32_t k : order_)
      if (const auto& levels = legs_.entry(k).second.levels)
        if (auto& level = levels->chains[i]) level->update(bar);
  }

  std::size_t i = 0;
  for (const auto& e : bar) {
    // The index advances before any skip, keeping it in step with the bar's entries. An entry with
    // no leg or no candle leaves the positions untouched.
    const std::uint32_t k = entry_slots_[i++];
    if (k == npos || !e.atom.candle) continue;
    Leg& leg = legs_.entry(k).second;
    if (leg.open) leg.position.update(*e.atom.candle);
  }
  book_.update(bar, book_slots_);
  rebalance_.update(bar);
}

void BasketStrategy::sync_values() const {
  if (values_synced_) return;
  // Writes through the legs' pointers into the maps. A null pointer means the symbol has no
  // current value and no entry to write.
  for (const auto& [sym, leg] : legs_) {
    if (leg.score_at != nullptr) *leg.score_at = leg.score_value;
    if (leg.size_at != nullptr) *leg.size_at = leg.size_value;
  }
  values_synced_ = true;
}

bool BasketStrategy::is_ready() {
  // Presence in the maps is enough and needs no sync, because keep_value removes a symbol as soon
  // as its chain yields nothing. When the universe requires no symbols, the basket is ready at
  // once.
  for (const Symbol& s : universe_->required())
    if (!scores_.contains(s) || !sizes_.contains(s)) return false;
  return true;
}

void BasketStrategy::trade(wallet::Wallet& w) {
  const bool gate = fired(rebalance_);
  // Goes on when the gate fired or a forced rebalance is armed. When both hold, the gate wins and
  // the hold list is not consulted below.
  if (!gate && !forced_hold_) return;
  const auto [unknown_longs, unknown_shorts] = collect_picks();

  double long_scale = 1.0, short_scale = 1.0;
  if (balance_sides_) {
    // A pick without a current size adds 0.0, as do picked symbols the
    // basket does not know; the sums sort their terms, so the order of the
    // terms is of no account.
    long_terms_.assign(unknown_longs, 0.0);
    short_terms_.assign(unknown_shorts, 0.0);
    for (std::uint32_t k = 0; k < picked_.size(); ++k) {  // a sum: any order
      const std::uint8_t side = picked_[k];
      if (side == kNotPicked) continue;
      const Leg& leg = legs_.entry(k).second;
      (side == kPickedBuy ? long_terms_ : short_terms_).push_back(leg.size_at ? leg.size_value : 0.0);
    }
    const double long_gross = wallet::marked_sum(0.0, long_terms_);
    const double short_gross = wallet::marked_sum(0.0, short_terms_);
    if (!(long_gross <= 0.0) && !(short_gross <= 0.0)) {
      // Scales the heavier side down to the lighter. With long gross 0.6 and short gross 0.4, m is
      // 0.4, so longs are scaled by 2/3 and shorts by 1, and a long of size 0.3 is weighted 0.2.
      // If either gross is zero or negative, both scales stay 1.0; a NaN gross passes the negated
      // tests.
      const double m = min_ignore_nan(long_gross, short_gross);
      long_scale = m / long_gross;
      short_scale = m / short_gross;
    }
  }

  const Size whole = Size::position_fraction(1.0);
  for (const std::uint32_t k : order_) {
    const auto& [sym, leg] = legs_.entry(k);
    if (!gate && !forced_covers(forced_hold_, sym)) continue;  // held out of a forced rebalance
    const double held = leg.held;
    const std::uint8_t picked = picked_[k];
    if (picked == kNotPicked) {
      // A symbol that was not picked is closed only when something is held, so flat symbols cause
      // no orders.
      if (is_long_units(held) || is_short_units(held)) {
        (void)w.close(sym);
        (void)w.cancel_protective(sym);
      }
      continue;
    }
    // A picked symbol without a current size is left as it stands: neither opened, closed nor
    // given new levels.
    if (leg.size_at == nullptr) continue;
    const bool buy = picked == kPickedBuy;
    const Side side = buy ? Side::Buy : Side::Sell;
    const double weight = leg.size_value * (buy ? long_scale : short_scale);
    // Orders go out only when the symbol is not yet held on the picked side. A holding already on
    // that side is not resized, even when its weight has changed, but its levels below are still
    // refreshed.
    if (buy ? !is_long_units(held) : !is_short_units(held)) {
      (void)w.set(sym, side, Size::value_fraction(weight));
      (void)w.cancel_protective(sym);
    }
    if (!leg.levels) continue;
    // Slots 0 and 1 are the long stop and take profit, 2 and 3 the short pair, so a short pick
    // reads 2 and 3.
    const int stop = buy ? 0 : 2;
    if (const std::optional<double> level = level_of(leg.levels->chains[stop])) (void)w.set_stop(sym, *level, whole);
    if (const std::optional<double> level = level_of(leg.levels->chains[stop + 1]))
      (void)w.set_take_profit(sym, *level, whole);
  }
}

std::pair<std::size_t, std::size_t> BasketStrategy::collect_picks() {
  // picked_ is indexed by slot, not by rank, and starts each rebalance with no picks.
  picked_.assign(legs_.size(), kNotPicked);
  scored_.clear();
  // The rules take no order from the list; the rank is the place in symbol order.
  for (std::uint32_t rank = 0; rank < order_.size(); ++rank) {
    const std::uint32_t k = order_[rank];
    const auto& [sym, leg] = legs_.entry(k);
    // Legs without a current score are left out. The entry points at the symbol inside legs_, so
    // the list is valid only while legs_ is unchanged.
    if (leg.score_at != nullptr) scored_.push_back(Scored{&sym, leg.score_value, k, rank});
  }
  if (selection_.select_flat(scored_, flat_)) {
    // Long members are Buy, short members not also long are Sell.
    for (const Scored& x : flat_.shorts) picked_[x.slot] = kPickedSell;
    for (const Scored& x : flat_.longs) picked_[x.slot] = kPickedBuy;
    // The flat list is made of the basket's own legs, so no unknown picks can arise on this path.
    return {0, 0};
  }
  // A rule that reads the score map may pick symbols the basket does not
  // know: they are only counted, each adding 0.0 to its side's gross.
  sync_values();
  std::pair<std::size_t, std::size_t> unknown{0, 0};
  for (const auto& [sym, side] : selection_.pick(scores_)) {
    const std::uint32_t k = legs_.slot_of(sym);
    if (k != market::SymbolTable<Leg>::npos) {
      picked_[k] = side == Side::Buy ? kPickedBuy : kPickedSell;
    } else {
      ++(side == Side::Buy ? unknown.first : unknown.second);
    }
  }
  return unknown;
}

void BasketStrategy::on_fill(const wallet::Order& order) {
  // A fill in a symbol without a leg reaches the book only. For a leg, read_held refreshes the
  // cached units and open flag that trade and update read.
  if (Leg* leg = legs_.find(order.symbol)) {
    leg->position.apply(order.side, order.units, order.price);
    read_held(leg->position, leg->held, leg->open);
  }
  book_.apply_fill(order.symbol, order.side, order.units, order.price);
}

void BasketStrategy::force_rebalance(const HoldList& hold) { arm_rebalance(forced_hold_, hold); }

void BasketStrategy::reset() {
  // The legs go first because they hold pointers into the two maps cleared below. Their chains are
  // not reset but built anew by discover when the symbols are seen again.
  legs_.clear();
  order_.clear();
  for (bool& in_use : levels_in_use_) in_use = false;
  scores_.clear();
  sizes_.clear();
  // Empty maps have nothing left to sync.
  values_synced_ = true;
  entry_slots_.clear();
  book_slots_.clear();
  rebalance_.reset();
  forced_hold_.reset();
  bars_updated_ = 0;
  book_.reset();
}

std::vector<Symbol> BasketStrategy::known_symbols() const {
  std::vector<Symbol> out;
  out.reserve(order_.size());
  for (const std::uint32_t k : order_) out.push_back(legs_.entry(k).first);
  return out;
}

std::optional<shadow::Position> BasketStrategy::position(const Symbol& symbol) const {
  const Leg* leg = legs_.find(symbol);
  if (leg == nullptr) return std::nullopt;
  return leg->position;
}

Json BasketStrategy::state_document() const {
  Json symbols = Json::object();
  for (const auto& [sym, leg] : legs_) {  // the object sorts its members
    Json e = Json::object();
    if (leg.levels) save_present_levels(e, *leg.levels);
    e["position"] = leg.position.snapshot();
    // Only the chains' states are written, not the cached score and size; restore_document reads
    // those back from the loaded chains.
    e["score"] = leg.score.save_state();
    e["size"] = leg.size.save_state();
    symbols[sym.text()] = std::move(e);
  }
  return shared_state(book_, rebalance_, std::move(symbols));
}

void BasketStrategy::read_values(const Symbol& symbol, Leg& leg) {
  // Uses value() and not update, so the restored readings become available without the chains
  // consuming a bar.
  keep_value(scores_, symbol, leg.score_at, leg.score_value, leg.score.value());
  keep_value(sizes_, symbol, leg.size_at, leg.size_value, leg.size.value());
  values_synced_ = false;
}

Status BasketStrategy::restore_document(const Json& state) {
  auto symbols = restore_shared(state, "basket: ", book_, rebalance_);
  if (!symbols) return fail(std::move(symbols).error());
  // A state with no symbols section is accepted once the book and the gate are restored.
  if (!*symbols) return {};
  // Members in byte order of their names, which is symbol order.
  for (const auto& [name, entry] : (*symbols)->items()) {
    const Symbol sym = market::symbol(name);
    // Saved symbols that the current universe does not admit are skipped without an error.
    if (!universe_->admits(sym)) continue;
    // The leg must exist before its chains can load; one that is already there is kept and loaded
    // in place.
    discover(sym);
    KAVORA_TRY(symbol_entry_object(sym, entry));
    Leg& leg = legs_.at(sym);
    const std::pair<const char*, RealChain*> chains[] = {{"score", &leg.score}, {"size", &leg.size}};
    for (const auto& [key, chain] : chains) {
      auto it = entry.find(key);
      // A missing key leaves that chain in the state it already has.
      if (it == entry.end()) continue;
      if (auto r = chain->load_state(*it); !r) return fail(symbol_failure(sym, key, r.error()));
    }
    // An empty set stands in for a leg without levels, so the call has an object to work on.
    LevelChains none;
    KAVORA_TRY(restore_present_levels(sym, entry, leg.levels ? *leg.levels : none));
    if (auto it = entry.find("position"); it != entry.end())
      if (auto r = leg.position.restore(*it); !r) return fail(symbol_failure(sym, "position", r.error()));
    // Must follow the position's restore, since the held units and open flag are derived from it.
    read_held(leg.position, leg.held, leg.open);
    read_values(sym, leg);
  }
  return {};
}

}  // namespace kavora::strategies
