/*
 * Trades two symbols as one spread position, whose direction is never stored but worked out from
 * the two leg positions. Each bar goes through update, which feeds the leg positions, the book and
 * then the chains; trade afterwards reads the chains' latest values and sends at most one kind of
 * action. Orders change nothing here by themselves: on_fill applies the fills to the legs and the
 * book, and the next trade sees the new direction from there. The state document carries the
 * chains, both positions, the book and the bar count across a save and restore.
 */
#include "strategies/pairs.hpp"

#include <array>

#include <fmt/format.h>

#include "indicators/operators/arithmetic.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/pick.hpp"
#include "wallet/wallet.hpp"

namespace kavora::strategies {

namespace {

using wallet::Side;
using wallet::Size;
namespace ind = indicators;

RealChain close_of(const Symbol& s) {
  return ind::field_chain(ind::CandleFieldId::Close,
                          runtime::erase(ind::Pick::matching(market::Selector::by_symbol(s))));
}

enum class Held : std::uint8_t { None, Long, Short };

// The sides of each leg for a spread direction.
Side left_side(Held h) { return h == Held::Long ? Side::Buy : Side::Sell; }
Side right_side(Held h) { return h == Held::Long ? Side::Sell : Side::Buy; }

}  // namespace

// The spread chain is built from the members left_ and right_, as the parameters have been moved
// from by then; this relies on both being declared before spread_. With every signal constantly
// false, nothing is entered until a builder step supplies an entry chain.
PairsStrategy::PairsStrategy(Symbol left, Symbol right, double initial_equity)
    : left_(std::move(left)),
      right_(std::move(right)),
      long_enter_(constant_bool(false)),
      long_exit_(constant_bool(false)),
      short_enter_(constant_bool(false)),
      short_exit_(constant_bool(false)),
      spread_(runtime::erase(ind::Combine<RealChain, RealChain, ind::SubOp>(close_of(left_), close_of(right_)))),
      sizing_(constant_real(1.0)),
      rebalance_(constant_bool(false)),
      book_(initial_equity) {}

// Each step drops the cached warm-up, since the chain it puts in may need more or fewer bars than
// the one it replaces.
#define KAVORA_BUILDER_STEP(name, params, body) \
  PairsStrategy PairsStrategy::name params&& {  \
    body;                                       \
    warm_up_.forget();                          \
    return std::move(*this);                    \
  }

KAVORA_BUILDER_STEP(long_spread_on, (BoolChain enter, BoolChain exit), long_enter_ = std::move(enter);
                    long_exit_ = std::move(exit))
KAVORA_BUILDER_STEP(short_spread_on, (BoolChain enter, BoolChain exit), short_enter_ = std::move(enter);
                    short_exit_ = std::move(exit))
KAVORA_BUILDER_STEP(position_sizing, (RealChain sizing), sizing_ = std::move(sizing))
KAVORA_BUILDER_STEP(rebalance_on, (BoolChain gate), rebalance_ = std::move(gate))
KAVORA_BUILDER_STEP(long_spread_stop_loss, (RealChain level), long_stop_ = std::move(level))
KAVORA_BUILDER_STEP(short_spread_stop_loss, (RealChain level), short_stop_ = std::move(level))
KAVORA_BUILDER_STEP(long_spread_take_profit, (RealChain level), long_target_ = std::move(level))
KAVORA_BUILDER_STEP(short_spread_take_profit, (RealChain level), short_target_ = std::move(level))
#undef KAVORA_BUILDER_STEP

void PairsStrategy::update(const Snapshot& bar) {
  const Atom* l = bar.find(market::Selector::by_symbol(left_));
  const Atom* r = bar.find(market::Selector::by_symbol(right_));
  // A symbol absent from the bar and one present without a candle count alike: that leg's position
  // and its side of the book get no update.
  const bool lc = l && l->candle, rc = r && r->candle;
  if (lc) left_position_.update(*l->candle);
  if (rc) right_position_.update(*r->candle);
  if (lc && rc) {
    const std::array<std::pair<Symbol, Candle>, 2> bars{{{left_, *l->candle}, {right_, *r->candle}}};
    book_.update(bars);
  } else if (lc) {
    book_.update_one(left_, *l->candle);
  } else if (rc) {
    book_.update_one(right_, *r->candle);
  }
  // The chains are fed, and the bar counted, even when neither symbol has a candle.
  long_enter_.update(bar);
  long_exit_.update(bar);
  short_enter_.update(bar);
  short_exit_.update(bar);
  spread_.update(bar);
  for (auto* level : {&long_stop_, &long_target_, &short_stop_, &short_target_})
    if (*level) (*level)->update(bar);
  sizing_.update(bar);
  rebalance_.update(bar);
  bars_seen_ = sat_add(bars_seen_, 1);
}

void PairsStrategy::trade(wallet::Wallet& w) {
  const std::optional<double> sizing = sizing_.value();
  // Without a sizing value nothing at all is sent, exits and protective levels included.
  if (!sizing) return;
  // The sizing covers the whole pair, so each leg gets half: a sizing of 0.8 sets both legs to a
  // value fraction of 0.4.
  const Size half = Size::value_fraction(0.5 * *sizing);
  const double ls = left_position_.size(), rs = right_position_.size();
  Held held = Held::None;
  // Only legs on opposite sides make a spread; one leg alone, or two on the same side, leaves None
  // and goes to the flat branch below.
  if (is_long_units(ls) && is_short_units(rs)) held = Held::Long;
  if (is_short_units(ls) && is_long_units(rs)) held = Held::Short;
  const auto send = [&](Held dir) {
    (void)w.set(left_, left_side(dir), half);
    (void)w.set(right_, right_side(dir), half);
  };
  const auto close_both = [&] {
    (void)w.close(left_);
    (void)w.close(right_);
  };
  if (held == Held::None) {
    // When both entries fire on one bar, the long spread wins.
    if (fired(long_enter_)) {
      send(Held::Long);
    } else if (fired(short_enter_)) {
      send(Held::Short);
    } else {
      // A leg open alone, or both on one side, is closed.
      if (is_long_units(ls) || is_short_units(ls)) (void)w.close(left_);
      if (is_long_units(rs) || is_short_units(rs)) (void)w.close(right_);
    }
    return;
  }
  const bool is_long = held == Held::Long;
  const Held other = is_long ? Held::Short : Held::Long;
  // The exit is tested before the opposite entry, so a bar that fires both only closes; turning
  // round then needs the entry to fire again on a later bar.
  if (fired(is_long ? long_exit_ : short_exit_)) {
    close_both();
    return;
  }
  if (const std::optional<double> s = spread_.value()) {
    const std::optional<double> stop = level_of(is_long ? long_stop_ : short_stop_);
    const std::optional<double> target = level_of(is_long ? long_target_ : short_target_);
    // Levels are values of the spread, not of either price, and touching one is enough. With left
    // at 105, right at 103 and a long stop of 2, the spread is 2 and both legs close; for a short
    // spread the stop lies above and the target below.
    const bool stop_hit = stop && (is_long ? *s <= *stop : *s >= *stop);
    const bool target_hit = target && (is_long ? *s >= *target : *s <= *target);
    if (stop_hit || target_hit) {
      close_both();
      return;
    }
  }
  // Turning round sends the opposite sides straight away, with no close first.
  if (fired(is_long ? short_enter_ : long_enter_)) {
    send(other);
    return;
  }
  // The gate sets both legs to the current half again on the sides they already hold. The forced
  // hold below is looked at only when nothing above has acted.
  if (fired(rebalance_)) {
    send(held);
    return;
  }
  if (forced_hold_) {
    if (forced_covers(forced_hold_, left_)) (void)w.set(left_, left_side(held), half);
    if (forced_covers(forced_hold_, right_)) (void)w.set(right_, right_side(held), half);
  }
}

void PairsStrategy::on_fill(const wallet::Order& order) {
  if (order.symbol == left_) {
    left_position_.apply(order.side, order.units, order.price);
  } else if (order.symbol == right_) {
    right_position_.apply(order.side, order.units, order.price);
  } else {
    // Fills of other symbols return here, so the book takes in only what the two legs traded.
    return;
  }
  book_.apply_fill(order.symbol, order.side, order.units, order.price);
}

Count PairsStrategy::warm_up_count() {
  // The count is kept until a builder step or a reset forgets it, so is_ready does not go through
  // the chains on every call.
  return warm_up_.get([&] { return chain_bars(Bars::Stable); });
}

Count PairsStrategy::chain_bars(Bars which) const {
  return max_bars(which, long_enter_, long_exit_, short_enter_, short_exit_, long_stop_, long_target_, short_stop_,
                  short_target_, sizing_);
}

bool PairsStrategy::is_ready() { return bars_seen_ >= warm_up_count(); }

void PairsStrategy::force_rebalance(const HoldList& hold) { arm_rebalance(forced_hold_, hold); }

void PairsStrategy::reset() {
  long_enter_.reset();
  long_exit_.reset();
  short_enter_.reset();
  short_exit_.reset();
  spread_.reset();
  reset_levels(long_stop_, long_target_, short_stop_, short_target_);
  sizing_.reset();
  rebalance_.reset();
  forced_hold_.reset();
  left_position_.reset();
  right_position_.reset();
  book_.reset();
  bars_seen_ = 0;
  warm_up_.forget();
}

Json PairsStrategy::state_document() const {
  Json j = Json::object();
  j["bars_seen"] = bars_seen_;
  j["book"] = book_.snapshot_state();
  j["left_position"] = left_position_.snapshot();
  j["long_enter"] = long_enter_.save_state();
  j["long_exit"] = long_exit_.save_state();
  j["rebalance"] = rebalance_.save_state();
  j["right_position"] = right_position_.snapshot();
  j["short_enter"] = short_enter_.save_state();
  j["short_exit"] = short_exit_.save_state();
  save_levels(j, long_stop_, long_target_, short_stop_, short_target_);
  j["sizing"] = sizing_.save_state();
  j["spread"] = spread_.save_state();
  return j;
}

// State is loaded into the chains already built, so the strategy must first be assembled with
// matching ones. The first failure returns at once and leaves the parts before it overwritten, so
// a strategy that failed to restore holds a mix of old and new state.
Status PairsStrategy::restore_document(const Json& state) {
  if (!state.is_object()) return fail(fmt::format("pairs: expected a state object, got {}", json::compact(state)));
  KAVORA_TRY(restore_chain(long_enter_, state, "long_enter"));
  KAVORA_TRY(restore_chain(long_exit_, state, "long_exit"));
  KAVORA_TRY(restore_chain(short_enter_, state, "short_enter"));
  KAVORA_TRY(restore_chain(short_exit_, state, "short_exit"));
  KAVORA_TRY(restore_chain(spread_, state, "spread"));
  KAVORA_TRY(restore_levels(state, long_stop_, long_target_, short_stop_, short_target_));
  KAVORA_TRY(restore_chain(sizing_, state, "sizing"));
  KAVORA_TRY(restore_chain(rebalance_, state, "rebalance"));
  if (auto r = left_position_.restore(member_or_null(state, "left_position")); !r)
    return fail("left_position > " + r.error());
  if (auto r = right_position_.restore(member_or_null(state, "right_position")); !r)
    return fail("right_position > " + r.error());
  if (auto r = book_.restore_state(member_or_null(state, "book")); !r) return fail("book > " + r.error());
  auto seen = restore_bars_seen(state);
  if (!seen) return fail(std::move(seen).error());
  // Taken last, so the bar count changes only once every other part has loaded.
  bars_seen_ = *seen;
  return {};
}

}  // namespace kavora::strategies
