/*
 * Trades many symbols, each with its own signal, sizing and level chains, built from the factories
 * when a bar or a restored document first names it. On each bar update feeds the chains, the book
 * and the gate, and keeps the signal and sizing results as plain fields. trade reads those fields,
 * the gate and the levels, and hands one LegInputs per active symbol to trade_leg. Fills return
 * through on_fill, which moves both the symbol's position and the shared book. Trading follows
 * order_, the symbol order, not the slot order of states_.
 */
#include "strategies/multi_asset.hpp"

#include <fmt/format.h>

#include "indicators/node/signal_box.hpp"
#include "wallet/wallet.hpp"

namespace kavora::strategies {

Count PerAssetState::chain_bars(Bars which) const {
  return max_bars(which, long_, close_long, short_, close_short, levels.chains[0], levels.chains[1], levels.chains[2],
                  levels.chains[3], sizing);
}

// Bit i of fixed marks signal i as constant, in the order long, close long, short, close short: a
// constant close_long alone gives 1 << 1 = 2. It must run again if a signal chain is replaced,
// because boxed points into the node that chain holds.
void PerAssetState::note_constants() {
  fixed = 0;
  BoolChain* const signals[] = {&long_, &close_long, &short_, &close_short};
  for (int i = 0; i < 4; ++i) {
    boxed.chains[i] = nullptr;
    if (constant_of(*signals[i])) {
      fixed |= static_cast<std::uint8_t>(1U << i);
    } else if (auto* box = dynamic_cast<runtime::Erased<indicators::SignalBox<Snapshot>>*>(signals[i]->get())) {
      boxed.chains[i] = &box->node().chain();
    }
  }
  if (constant_of(sizing)) fixed |= kSizing;
}

// Rebuilds firing for this bar. With firing 0b0011 and fixed 0b0010, f starts as 0b0010: the
// constant close_long bit is kept, and the long bit is set again only if its chain yields true
// now.
void PerAssetState::update_values(const Snapshot& bar) {
  // A constant signal keeps its bit as read_values set it.
  std::uint8_t f = firing & fixed;
  BoolChain* const signals[] = {&long_, &close_long, &short_, &close_short};
  for (int i = 0; i < 4; ++i) {
    const auto bit = static_cast<std::uint8_t>(1U << i);
    if ((fixed & bit) != 0) continue;
    BoolChain& c = boxed.chains[i] != nullptr ? *boxed.chains[i] : *signals[i];
    const std::optional<bool> v = c.update(bar);
    if (v && *v) f |= bit;
  }
  firing = f;
}

// Reads the chains without feeding them a bar, for use after a build or a restore. Constant
// signals are skipped by update_values, so this is where their bits get set.
void PerAssetState::read_values() {
  firing = 0;
  const BoolChain* const signals[] = {&long_, &close_long, &short_, &close_short};
  for (int i = 0; i < 4; ++i)
    if (fired(*signals[i])) firing |= static_cast<std::uint8_t>(1U << i);
  const std::optional<double> v = sizing.value();
  // Tells a sizing that has no value yet from one that is really 0, since both leave sizing_value
  // at 0.0.
  has_sizing = v.has_value();
  sizing_value = v ? *v : 0.0;
}

// With these defaults no signal and no rebalance ever fires, so nothing is entered until long_on
// or short_on supplies a signal.
MultiAssetStrategy::MultiAssetStrategy(double initial_equity)
    : long_factory_(constant_signal_factory(false)),
      close_long_factory_(constant_signal_factory(false)),
      short_factory_(constant_signal_factory(false)),
      close_short_factory_(constant_signal_factory(false)),
      sizing_factory_(constant_source_factory(1.0)),
      rebalance_(constant_bool(false)),
      universe_(floating_universe()),
      book_(initial_equity) {}

MultiAssetStrategy MultiAssetStrategy::with_initial_equity(double initial_equity) {
  return MultiAssetStrategy(initial_equity);
}

// Each builder step consumes the strategy it is called on and returns it. A factory set here
// serves symbols built afterwards; states that already exist keep their chains.
MultiAssetStrategy MultiAssetStrategy::long_on(SignalFactory enter, SignalFactory exit) && {
  long_factory_ = std::move(enter);
  close_long_factory_ = std::move(exit);
  return std::move(*this);
}
MultiAssetStrategy MultiAssetStrategy::short_on(SignalFactory enter, SignalFactory exit) && {
  short_factory_ = std::move(enter);
  close_short_factory_ = std::move(exit);
  return std::move(*this);
}
MultiAssetStrategy MultiAssetStrategy::position_sizing(SourceFactory sizing) && {
  sizing_factory_ = std::move(sizing);
  return std::move(*this);
}
MultiAssetStrategy MultiAssetStrategy::rebalance_on(BoolChain gate) && {
  rebalance_ = std::move(gate);
  return std::move(*this);
}

// The position is made before the levels because their factories take it as an argument, and the
// same position then moves into the state.
PerAssetState MultiAssetStrategy::build_state(const Symbol& symbol) const {
  shadow::Position position;
  BoolChain l = long_factory_(symbol);
  BoolChain cl = close_long_factory_(symbol);
  BoolChain s = short_factory_(symbol);
  BoolChain cs = close_short_factory_(symbol);
  LevelChains levels = make_levels(level_factories_, symbol, position);
  RealChain sizing = sizing_factory_(symbol);
  PerAssetState st{.sizing = std::move(sizing),
                   .long_ = std::move(l),
                   .close_long = std::move(cl),
                   .short_ = std::move(s),
                   .close_short = std::move(cs),
                   .position = std::move(position),
                   .levels = std::move(levels)};
  // Despite its name, the field takes the stable count. If the long chain needs 50 bars and the
  // sizing 20, the symbol waits for 50.
  st.warm_up = st.chain_bars(Bars::Stable);
  st.note_constants();
  st.read_values();
  return st;
}

void MultiAssetStrategy::update(const Snapshot& bar) {
  // The index counts from zero, so the first bar after a reset is named as bar 0.
  check_required(*universe_, bar, "MultiAssetStrategy", bars_updated_++);
  // A new symbol named by several entries is built once per entry; the last build stays.
  constexpr std::uint32_t npos = market::SymbolTable<PerAssetState>::npos;
  find_slots(states_, *universe_, bar, entry_slots_, fresh_);
  if (!fresh_.empty()) {
    for (const Symbol& s : fresh_) {
      PerAssetState st = build_state(s);
      // Once one symbol has a level this stays true until reset; while it is false, update and
      // trade skip the level chains altogether.
      levels_in_use_ = levels_in_use_ || has_levels(st.levels);
      if (PerAssetState* earlier = states_.find(s)) {
        *earlier = std::move(st);
      } else {
        states_.insert_ordered(order_, states_.try_emplace(s, std::move(st)).first);
      }
    }
    fresh_.clear();
    // New symbols had no slot when find_slots ran; without this second lookup their candles on
    // this bar would be passed over.
    refind_slots(states_, bar, entry_slots_);
  }

  // Each known symbol's candle of this bar, a later entry's winning.
  slot_candles_.assign(states_.size(), nullptr);
  std::size_t i = 0;
  for (const auto& e : bar) {
    const std::uint32_t k = entry_slots_[i++];
    // An entry without a candle does not erase one found earlier for the same symbol. The pointer
    // leads into the bar, so it is used only within this call.
    if (k != npos && e.atom.candle) slot_candles_[k] = &*e.atom.candle;
  }

  // Every known symbol is fed on every bar, even when the bar does not name it, so bars_seen
  // counts bars since the symbol was met, not bars that carried its data.
  for (const std::uint32_t k : order_) {
    PerAssetState& st = states_.entry(k).second;
    // The position takes the candle before the levels are updated, so a level that reads the
    // position sees this bar included.
    if (const Candle* c = slot_candles_[k]; c != nullptr && st.open) st.position.update(*c);
    st.update_values(bar);
    if (levels_in_use_)
      for (auto& level : st.levels.chains)
        if (level) level->update(bar);
    // A constant sizing is not stepped and keeps the value that read_values stored.
    if ((st.fixed & PerAssetState::kSizing) == 0) {
      double v = 0.0;
      st.has_sizing = st.sizing.step(bar, v);
      st.sizing_value = v;
    }
    // Saturates, so the count cannot wrap round and drop below warm_up again.
    st.bars_seen = sat_add(st.bars_seen, 1);
  }
  // Marking a symbol twice leaves its later close, as one entry per symbol would.
  book_.update(bar, book_slots_);
  rebalance_.update(bar);
}

// Waits for the required symbols alone, and is true at once when there are none. Other symbols may
// still be warming up, which trade checks one by one.
bool MultiAssetStrategy::is_ready() {
  for (const Symbol& s : universe_->required()) {
    const PerAssetState* st = states_.find(s);
    if (st == nullptr || st->bars_seen < st->warm_up) return false;
  }
  return true;
}

void MultiAssetStrategy::trade(wallet::Wallet& w) {
  const bool signal = fired(rebalance_);
  for (const std::uint32_t k : order_) {
    const auto& [sym, st] = states_.entry(k);
    // update has already counted the current bar, so a symbol with warm_up 3 can trade from its
    // third bar.
    if (st.bars_seen < st.warm_up) continue;
    // Without a sizing value the symbol sends nothing on this bar, exits and levels included.
    if (!st.has_sizing) continue;
    const std::uint8_t firing = st.firing;
    LegInputs in;
    in.symbol = &sym;
    in.sizing = st.sizing_value;
    // held is signed, and a remainder such as 5e-9 units counts as neither long nor short, so the
    // symbol is treated as flat.
    in.is_long = is_long_units(st.held);
    in.is_short = is_short_units(st.held);
    // The values are read in the order trade_leg decides, and only those
    // that can decide: an entry first; then, for a held symbol, its side's
    // exit; then the rebalance flag and the levels. A flat symbol that
    // enters nothing sends nothing.
    in.long_enter = (firing & PerAssetState::kLong) != 0;
    // An entry signal for the side already held is no entry, so the later tests still run.
    if (!(in.long_enter && !in.is_long)) {
      in.short_enter = (firing & PerAssetState::kShort) != 0;
      if (!(in.short_enter && !in.is_short)) {
        if (!in.is_long && !in.is_short) continue;
        in.long_exit = in.is_long && (firing & PerAssetState::kCloseLong) != 0;
        in.short_exit = in.is_short && (firing & PerAssetState::kCloseShort) != 0;
        if (!in.long_exit && !in.short_exit) {
          // trade leaves forced_hold_ as it is, so an armed slot applies on each call until
          // force_rebalance or reset changes it.
          in.rebalance = signal || forced_covers(forced_hold_, sym);
          if (levels_in_use_) {
            in.long_stop = level_of(st.levels.chains[0]);
            in.long_target = level_of(st.levels.chains[1]);
            in.short_stop = level_of(st.levels.chains[2]);
            in.short_target = level_of(st.levels.chains[3]);
          }
        }
      }
    }
    trade_leg(in, w);
  }
}

void MultiAssetStrategy::on_fill(const wallet::Order& order) {
  // A fill for a symbol without a state still reaches the book below.
  if (PerAssetState* st = states_.find(order.symbol)) {
    st->position.apply(order.side, order.units, order.price);
    // Without this refresh the next trade would judge the symbol by its size before the fill.
    read_held(st->position, st->held, st->open);
  }
  book_.apply_fill(order.symbol, order.side, order.units, order.price);
}

void MultiAssetStrategy::force_rebalance(const HoldList& hold) { arm_rebalance(forced_hold_, hold); }

// Drops the symbols instead of resetting their chains; the factories and the universe stay, and
// each symbol is built anew when next met.
void MultiAssetStrategy::reset() {
  states_.clear();
  // order_ and entry_slots_ hold slots of states_, so they must be emptied along with it.
  order_.clear();
  levels_in_use_ = false;
  entry_slots_.clear();
  book_slots_.clear();
  slot_candles_.clear();
  rebalance_.reset();
  forced_hold_.reset();
  bars_updated_ = 0;
  book_.reset();
}

Count MultiAssetStrategy::chain_bars(Bars which) const {
  // The gate counts here but not in a symbol's warm_up, so a gate that settles slowly does not
  // hold back entries and exits.
  Count m = bars_of(rebalance_, which);
  for (const auto& [sym, st] : states_) m = max_count(m, st.chain_bars(which));  // a maximum: any order
  return m;
}

// The cached fields, warm_up and the forced hold list are not written; restore_document works out
// the cached values again from the loaded chains and position.
Json MultiAssetStrategy::state_document() const {
  Json symbols = Json::object();
  for (const auto& [sym, st] : states_) {  // the object sorts its members
    Json e = Json::object();
    e["bars_seen"] = st.bars_seen;
    e["close_long"] = st.close_long.save_state();
    e["close_short"] = st.close_short.save_state();
    e["long"] = st.long_.save_state();
    save_present_levels(e, st.levels);
    e["position"] = st.position.snapshot();
    e["short"] = st.short_.save_state();
    e["sizing"] = st.sizing.save_state();
    symbols[sym.text()] = std::move(e);
  }
  return shared_state(book_, rebalance_, std::move(symbols));
}

namespace {
// Loads one symbol's member into its state.
Status restore_symbol(const Symbol& sym, const Json& entry, PerAssetState& st) {
  KAVORA_TRY(symbol_entry_object(sym, entry));
  const std::pair<const char*, BoolChain*> signals[] = {{"long", &st.long_},
                                                        {"close_long", &st.close_long},
                                                        {"short", &st.short_},
                                                        {"close_short", &st.close_short}};
  // A missing signal or sizing member is passed to load_state as null, whereas a missing level,
  // position or bars_seen leaves the current value alone.
  for (const auto& [key, chain] : signals)
    if (auto r = chain->load_state(member_or_null(entry, key)); !r) return fail(symbol_failure(sym, key, r.error()));
  if (auto r = st.sizing.load_state(member_or_null(entry, "sizing")); !r)
    return fail(symbol_failure(sym, "sizing", r.error()));
  KAVORA_TRY(restore_present_levels(sym, entry, st.levels));
  if (auto p = entry.find("position"); p != entry.end())
    if (auto r = st.position.restore(*p); !r) return fail(symbol_failure(sym, "position", r.error()));
  if (auto b = entry.find("bars_seen"); b != entry.end()) {
    auto seen = json::to_u64(*b);
    if (!seen) return fail(fmt::format("symbols[{}] > bars_seen: {}", quoted(sym), seen.error()));
    st.bars_seen = *seen;
  }
  return {};
}
}  // namespace

Status MultiAssetStrategy::restore_document(const Json& state) {
  auto symbols = restore_shared(state, "multi: ", book_, rebalance_);
  if (!symbols) return fail(std::move(symbols).error());
  // A document without symbols is valid, and the states already known stay as they are.
  if (!*symbols) return {};
  // Members in byte order of their names, which is symbol order.
  for (const auto& [name, entry] : (*symbols)->items()) {
    const Symbol sym = market::symbol(name);
    // Saved symbols that the universe does not admit are dropped without an error.
    if (!universe_->admits(sym)) continue;
    PerAssetState* known = states_.find(sym);
    if (known == nullptr) {
      // State loads into existing chains, so an unknown symbol is first built from the current
      // factories.
      const std::uint32_t k = states_.try_emplace(sym, build_state(sym)).first;
      levels_in_use_ = levels_in_use_ || has_levels(states_.entry(k).second.levels);
      states_.insert_ordered(order_, k);
      known = &states_.entry(k).second;
    }
    PerAssetState& st = *known;
    const Status loaded = restore_symbol(sym, entry, st);
    // What was loaded, up to a failure, is read back for trade.
    read_held(st.position, st.held, st.open);
    // Needed even before the next bar, because trade looks at firing and the sizing fields, not at
    // the restored chains.
    st.read_values();
    if (!loaded) return loaded;
  }
  return {};
}

}  // namespace kavora::strategies
