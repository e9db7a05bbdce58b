#include "strategies/single_asset.hpp"

#include <fmt/format.h>

#include <utility>

#include "indicators/operators/shared_operand.hpp"
#include "indicators/shapes/shared_averages.hpp"
#include "util/stop.hpp"
#include "wallet/wallet.hpp"

namespace kavora::strategies {

SingleAssetStrategy::SingleAssetStrategy(Symbol symbol, double initial_equity)
    : symbol_(std::move(symbol)),
      signals_{constant_bool(false), constant_bool(false), constant_bool(false), constant_bool(false)},
      sizing_(constant_real(1.0)),
      rebalance_(constant_bool(false)),
      book_(initial_equity) {
  note_constants();
}

void SingleAssetStrategy::note_constants() {
  sizing_constant_ = constant_of(sizing_);
  rebalance_constant_ = constant_of(rebalance_);
  for (std::size_t k = 0; k < 4; ++k) {
    const std::optional<bool> c = constant_of(signals_[k]);
    signal_constant_[k] = c.has_value();
    if (c) yielded_.signals[k] = *c;
  }
  if (sizing_constant_) yielded_.sizing = *sizing_constant_;
  if (rebalance_constant_) yielded_.rebalance = *rebalance_constant_;
  chains_after_slots_ = has_levels_ || !sizing_constant_ || !rebalance_constant_;
}

SingleAssetStrategy SingleAssetStrategy::with_initial_equity(Symbol symbol, double initial_equity) {
  return SingleAssetStrategy(std::move(symbol), initial_equity);
}

SingleAssetStrategy SingleAssetStrategy::buy_and_hold(Symbol symbol) {
  return with_initial_equity(std::move(symbol), 1.0).long_on(constant_bool(true), constant_bool(false));
}

#define KAVORA_BUILDER_STEP(name, params, body)            \
  SingleAssetStrategy SingleAssetStrategy::name params&& { \
    body;                                                  \
    drop_ahead();                                          \
    warm_up_.forget();                                     \
    yielded_ok_ = false;                                   \
    note_constants();                                      \
    return std::move(*this);                               \
  }

KAVORA_BUILDER_STEP(long_on, (BoolChain enter, BoolChain exit), forget_twins(0, 1); forget_operands(0, 1);
                    signals_[0] = std::move(enter); signals_[1] = std::move(exit); ahead_ok_[0] = ahead_ok_[1] = false)
KAVORA_BUILDER_STEP(short_on, (BoolChain enter, BoolChain exit), forget_twins(2, 3); forget_operands(2, 3);
                    signals_[2] = std::move(enter); signals_[3] = std::move(exit); ahead_ok_[2] = ahead_ok_[3] = false)
KAVORA_BUILDER_STEP(position_sizing, (RealChain sizing), sizing_ = std::move(sizing))
KAVORA_BUILDER_STEP(rebalance_on, (BoolChain gate), rebalance_ = std::move(gate))
KAVORA_BUILDER_STEP(long_stop_loss, (RealChain level), long_stop_ = std::move(level); has_levels_ = true)
KAVORA_BUILDER_STEP(long_take_profit, (RealChain level), long_target_ = std::move(level); has_levels_ = true)
KAVORA_BUILDER_STEP(short_stop_loss, (RealChain level), short_stop_ = std::move(level); has_levels_ = true)
KAVORA_BUILDER_STEP(short_take_profit, (RealChain level), short_target_ = std::move(level); has_levels_ = true)
#undef KAVORA_BUILDER_STEP

const BoolChain& SingleAssetStrategy::signal(std::size_t k) const {
  return signals_[twinned_[k] ? static_cast<std::size_t>(twin_of_[k]) : k];
}

void SingleAssetStrategy::forget_twins(std::size_t a, std::size_t b) {
  for (std::size_t k = 0; k < 4; ++k) {
    const bool hit = k == a || k == b ||
                     (twin_of_[k] >= 0 &&
                      (static_cast<std::size_t>(twin_of_[k]) == a || static_cast<std::size_t>(twin_of_[k]) == b));
    if (!hit) continue;
    if (twinned_[k] && k != a && k != b) {
      // k keeps its own chain but stood in its twin's state: take it up.
      BoolChain copy(signal(k));
      signals_[k] = std::move(copy);
    }
    twin_of_[k] = -1;
    twinned_[k] = false;
  }
}

SingleAssetStrategy SingleAssetStrategy::twin_signals(Signal first, Signal second) && {
  const auto a = static_cast<std::size_t>(first), b = static_cast<std::size_t>(second);
  if (!(a < b && b < 4)) stop("twin_signals: the first slot must come before the second");
  bool taken = twin_of_[a] >= 0 || twin_of_[b] >= 0;
  for (std::int8_t t : twin_of_) taken = taken || t == static_cast<std::int8_t>(b);
  if (taken) stop("twin_signals: a slot is twinned already");
  twin_of_[b] = static_cast<std::int8_t>(a);
  twinned_[b] = true;
  yielded_ok_ = false;
  return std::move(*this);
}

SingleAssetStrategy SingleAssetStrategy::signals_ahead(std::array<bool, 4> slots) && {
  ahead_ok_ = slots;
  drop_ahead();
  return std::move(*this);
}

namespace {

// The two slots of a pairing step, the first before the second.
std::pair<std::size_t, std::size_t> ordered_slots(SingleAssetStrategy::Signal first, SingleAssetStrategy::Signal second,
                                                  const char* step) {
  const auto a = static_cast<std::size_t>(first), b = static_cast<std::size_t>(second);
  if (!(a < b && b < 4)) stop(fmt::format("{}: the first slot must come before the second", step));
  return {a, b};
}

}  // namespace

SingleAssetStrategy SingleAssetStrategy::share_left_operand(Signal first, Signal second) && {
  const auto [a, b] = ordered_slots(first, second, "share_left_operand");
  operand_of_[b] = static_cast<std::int8_t>(a);
  operands_known_ = false;
  drop_ahead();
  return std::move(*this);
}

SingleAssetStrategy SingleAssetStrategy::cross_together(Signal first, Signal second) && {
  const auto [a, b] = ordered_slots(first, second, "cross_together");
  crossing_of_[b] = static_cast<std::int8_t>(a);
  drop_ahead();
  return std::move(*this);
}

void SingleAssetStrategy::forget_operands(std::size_t a, std::size_t b) noexcept {
  const auto hit = [&](std::size_t k, std::int8_t j) {
    return k == a || k == b || (j >= 0 && (static_cast<std::size_t>(j) == a || static_cast<std::size_t>(j) == b));
  };
  for (std::size_t k = 0; k < 4; ++k) {
    if (hit(k, operand_of_[k])) operand_of_[k] = -1;
    if (hit(k, crossing_of_[k])) crossing_of_[k] = -1;
  }
  operands_known_ = false;
}

namespace {

// The bars of a chunk lie apart in memory: their bodies, then their first
// entries, are asked for all at once, so that the columns run ahead read
// them from the cache instead of waiting on each bar in turn.
// (A loop of prefetches alone has no effect the compiler must keep: the
// empty statement that takes each address keeps it.)
void fetch_bars(std::span<const Snapshot> bars) noexcept {
  for (const Snapshot& bar : bars) {
    const void* body = &bar.entries();
    __builtin_prefetch(body);
    asm volatile("" : : "r"(body));
  }
  for (const Snapshot& bar : bars) {
    const char* at = reinterpret_cast<const char*>(bar.entries().data());
    __builtin_prefetch(at);
    __builtin_prefetch(at + 64);
    asm volatile("" : : "r"(at));
  }
}

}  // namespace

void SingleAssetStrategy::look_ahead(std::span<const Snapshot> bars) {
  drop_ahead();
  // A few bars are cheaper through the updates than a copy of each chain.
  constexpr std::size_t kFewest = 64;
  if (bars.size() < kFewest) return;
  Ahead& a = ahead_;
  for (std::size_t k = 0; k < 4; ++k) a.on[k] = ahead_ok_[k] && !twinned_[k] && !signals_[k].reads_shared_cell();
  // With no slot run ahead the updates step every slot as before.
  if (!(a.on[0] || a.on[1] || a.on[2] || a.on[3])) return;
  fetch_bars(bars);
  if (!operands_known_) {
    for (std::size_t k = 0; k < 4; ++k) {
      const auto j = operand_of_[k];
      operand_equal_[k] =
          j >= 0 && indicators::same_left_operand_state(signals_[static_cast<std::size_t>(j)], signals_[k]);
    }
    operands_known_ = true;
  }
  std::array<bool, 4> done{};
  // Two crossings over one cell of averages run together, or both stay
  // with their updates.
  for (std::size_t m = 0; m < 4; ++m) {
    const auto j = crossing_of_[m];
    if (j < 0) continue;
    const auto k = static_cast<std::size_t>(j);
    if (a.on[k] && a.on[m]) {
      const auto rows_k = start_rows(k, bars.size()), rows_m = start_rows(m, bars.size());
      if (indicators::cross_over_shared_averages(signals_[k], signals_[m], bars, rows_k, rows_m)) {
        done[k] = done[m] = true;
        continue;
      }
    }
    a.on[k] = a.on[m] = false;
  }
  for (std::size_t k = 0; k < 4; ++k) {
    if (!a.on[k] || done[k]) continue;
    // A later slot over the same left operand runs with this one.
    std::size_t m = k + 1;
    while (m < 4 && !(a.on[m] && operand_of_[m] == static_cast<std::int8_t>(k) && operand_equal_[m])) ++m;
    if (m < 4) {
      const auto rows_k = start_rows(k, bars.size()), rows_m = start_rows(m, bars.size());
      try {
        if (indicators::compare_over_one_operand(signals_[k], signals_[m], bars, rows_k, rows_m)) {
          done[m] = true;
          continue;
        }
      } catch (...) {
        // Each runs on its own and meets the stop as it would alone; their
        // operands may part there.
        operands_known_ = false;
      }
    }
    run_ahead(k, bars);
  }
  if (a.on[0] || a.on[1] || a.on[2] || a.on[3]) a.len = bars.size();
}

std::span<std::optional<bool>> SingleAssetStrategy::start_rows(std::size_t k, std::size_t n) {
  ahead_.before[k] = fired(signals_[k]);
  ahead_.rows[k].resize(n);
  return {ahead_.rows[k].data(), n};
}

void SingleAssetStrategy::run_ahead(std::size_t k, std::span<const Snapshot> bars) {
  Ahead& a = ahead_;
  const auto rows = start_rows(k, bars.size());
  BoolChain work(signals_[k]);
  try {
    work.update_column(bars, rows);
  } catch (...) {
    a.on[k] = false;  // its updates meet the stop in order
    operands_known_ = false;
    return;
  }
  signals_[k] = std::move(work);
}

void SingleAssetStrategy::separate_twins() {
  for (std::size_t k = 0; k < 4; ++k) {
    if (!twinned_[k]) continue;
    BoolChain copy(signal(k));
    signals_[k] = std::move(copy);
    twinned_[k] = false;
  }
}

const Candle* SingleAssetStrategy::find_bar_by_search(const Snapshot& bar) {
  for (const auto& e : bar) {
    if (!e.symbol || !(*e.symbol == symbol_)) continue;
    // From here on the symbol shares the bar's text, so comparing it with
    // the bar's, the account's and the book's keys is equal at once.
    if (&e.symbol->text() != &symbol_.text()) symbol_ = *e.symbol;
    return e.atom.candle ? &*e.atom.candle : nullptr;
  }
  const Candle* only = nullptr;
  for (const auto& e : bar) {
    if (!e.atom.candle) continue;
    if (only) return nullptr;  // two or more priced entries
    only = &*e.atom.candle;
  }
  return only;
}

template <bool Ahead>
inline void SingleAssetStrategy::step_slot(std::size_t k, const Snapshot& bar) {
  Yielded& y = yielded_;
  if (twinned_[k]) {
    y.signals[k] = y.signals[static_cast<std::size_t>(twin_of_[k])];
    return;
  }
  // A constant holds its value there already.
  if (signal_constant_[k]) return;
  if constexpr (Ahead) {
    if (ahead_.on[k]) {
      const std::optional<bool>& row = ahead_.rows[k][ahead_.pos];
      y.signals[k] = row.has_value() && *row;
      return;
    }
  }
  bool v;  // written when step yields
  y.signals[k] = signals_[k].step(bar, v) && v;
}

void SingleAssetStrategy::update(const Snapshot& bar) {
  // Held again only once every chain has yielded: a chain that throws
  // leaves it dropped.
  yielded_ok_ = false;
  if (const Candle* c = find_bar(bar)) {
    position_.update(*c);
    book_.update_one(symbol_, *c);
  }
  // The four slots in order, each written out (a twin reads its twin's; on
  // a bar looked ahead, the slots run ahead give the row they computed).
  // (A stop between two slots over one left operand may part them.)
  try {
    if (ahead_.pos < ahead_.len) {
      step_slot<true>(0, bar);
      step_slot<true>(1, bar);
      step_slot<true>(2, bar);
      step_slot<true>(3, bar);
      ++ahead_.pos;
    } else {
      step_slot<false>(0, bar);
      step_slot<false>(1, bar);
      step_slot<false>(2, bar);
      step_slot<false>(3, bar);
    }
  } catch (...) {
    operands_known_ = false;
    throw;
  }
  if (chains_after_slots_) update_after_slots(bar);
  yielded_ok_ = true;
  // Saturating: a count that would wrap stays at the largest.
  std::uint64_t seen;
  bars_seen_ = __builtin_add_overflow(bars_seen_, 1, &seen) ? UINT64_MAX : seen;
}

void SingleAssetStrategy::update_after_slots(const Snapshot& bar) {
  Yielded& y = yielded_;
  // Without level chains every level stays absent.
  if (has_levels_) update_levels(bar);
  // A constant sizing or gate holds its value there already.
  if (!sizing_constant_) y.sizing = sizing_.update(bar);
  if (!rebalance_constant_) {
    bool gate;  // written when step yields
    y.rebalance = rebalance_.step(bar, gate) && gate;
  }
}

void SingleAssetStrategy::update_levels(const Snapshot& bar) {
  Yielded& y = yielded_;
  y.levels[0] = long_stop_ ? long_stop_->update(bar) : std::nullopt;
  y.levels[1] = long_target_ ? long_target_->update(bar) : std::nullopt;
  y.levels[2] = short_stop_ ? short_stop_->update(bar) : std::nullopt;
  y.levels[3] = short_target_ ? short_target_->update(bar) : std::nullopt;
}

void SingleAssetStrategy::ask_chains() {
  Yielded& y = yielded_;
  y.sizing = sizing_.value();
  for (std::size_t k = 0; k < 4; ++k) y.signals[k] = fired(signal(k));
  // A slot run ahead holds the chunk's last bar: it reads the bar fed
  // last (or what it held before the chunk), and so does its twin.
  if (ahead_.len > 0)
    for (std::size_t k = 0; k < 4; ++k) {
      if (twinned_[k]) {
        y.signals[k] = y.signals[static_cast<std::size_t>(twin_of_[k])];
      } else if (ahead_.on[k]) {
        const std::optional<bool>* row = ahead_.pos > 0 ? &ahead_.rows[k][ahead_.pos - 1] : nullptr;
        y.signals[k] = row ? row->has_value() && **row : ahead_.before[k];
      }
    }
  y.rebalance = fired(rebalance_);
  y.levels = {level_of(long_stop_), level_of(long_target_), level_of(short_stop_), level_of(short_target_)};
  yielded_ok_ = true;
}

void SingleAssetStrategy::trade_asking(wallet::Wallet& wallet) {
  if (!yielded_ok_) ask_chains();
  if (quiet() || holds_course()) return;
  trade_yielded(wallet);
}

void SingleAssetStrategy::trade_yielded(wallet::Wallet& wallet) {
  const Yielded& y = yielded_;
  const double size = size_;
  LegInputs in;
  in.symbol = &symbol_;
  in.sizing = *y.sizing;
  in.is_long = is_long_units(size);
  in.is_short = is_short_units(size);
  in.long_enter = y.signals[0];
  in.long_exit = y.signals[1];
  in.short_enter = y.signals[2];
  in.short_exit = y.signals[3];
  in.rebalance = y.rebalance || (forced_hold_ && forced_covers(forced_hold_, symbol_));
  in.long_stop = y.levels[0];
  in.long_target = y.levels[1];
  in.short_stop = y.levels[2];
  in.short_target = y.levels[3];
  trade_leg(in, wallet);
}

void SingleAssetStrategy::on_fill(const wallet::Order& order) {
  if (!(order.symbol == symbol_)) return;
  yielded_ok_ = false;
  position_.apply(order.side, order.units, order.price);
  size_ = position_.size();
  book_.apply_fill(order.symbol, order.side, order.units, order.price);
}

Count SingleAssetStrategy::chain_bars(Bars which) const {
  return max_bars(which, signal(0), signal(1), signal(2), signal(3), long_stop_, long_target_, short_stop_,
                  short_target_, sizing_);
}

void SingleAssetStrategy::force_rebalance(const HoldList& hold) { arm_rebalance(forced_hold_, hold); }

void SingleAssetStrategy::reset() {
  yielded_ok_ = false;
  drop_ahead();
  operands_known_ = false;
  for (BoolChain& c : signals_) c.reset();
  reset_levels(long_stop_, long_target_, short_stop_, short_target_);
  sizing_.reset();
  rebalance_.reset();
  forced_hold_.reset();
  position_.reset();
  size_ = position_.size();
  book_.reset();
  bars_seen_ = 0;
  warm_up_.forget();
}

Json SingleAssetStrategy::state_document() const {
  Json j = Json::object();
  j["bars_seen"] = bars_seen_;
  j["book"] = book_.snapshot_state();
  j["close_long"] = signal(1).save_state();
  j["close_short"] = signal(3).save_state();
  j["long"] = signal(0).save_state();
  j["position"] = position_.snapshot();
  j["rebalance"] = rebalance_.save_state();
  j["short"] = signal(2).save_state();
  save_levels(j, long_stop_, long_target_, short_stop_, short_target_);
  j["sizing"] = sizing_.save_state();
  return j;
}

Status SingleAssetStrategy::restore_document(const Json& state) {
  if (!state.is_object()) return fail(fmt::format("single: expected a state object, got {}", json::compact(state)));
  yielded_ok_ = false;
  drop_ahead();
  // Twins load apart; they are twins again when they loaded the same text.
  separate_twins();
  operands_known_ = false;
  KAVORA_TRY(restore_chain(signals_[0], state, "long"));
  KAVORA_TRY(restore_chain(signals_[1], state, "close_long"));
  KAVORA_TRY(restore_chain(signals_[2], state, "short"));
  KAVORA_TRY(restore_chain(signals_[3], state, "close_short"));
  KAVORA_TRY(restore_levels(state, long_stop_, long_target_, short_stop_, short_target_));
  KAVORA_TRY(restore_chain(sizing_, state, "sizing"));
  KAVORA_TRY(restore_chain(rebalance_, state, "rebalance"));
  auto restored = position_.restore(member_or_null(state, "position"));
  size_ = position_.size();
  if (!restored) return fail("position > " + restored.error());
  if (auto r = book_.restore_state(member_or_null(state, "book")); !r) return fail("book > " + r.error());
  auto seen = restore_bars_seen(state);
  if (!seen) return fail(std::move(seen).error());
  bars_seen_ = *seen;
  static constexpr std::string_view kKeys[4] = {"long", "close_long", "short", "close_short"};
  for (std::size_t k = 0; k < 4; ++k) {
    if (twin_of_[k] < 0) continue;
    twinned_[k] = member_or_null(state, kKeys[k]).dump() ==
                  member_or_null(state, kKeys[static_cast<std::size_t>(twin_of_[k])]).dump();
  }
  return {};
}

}  // namespace kavora::strategies
