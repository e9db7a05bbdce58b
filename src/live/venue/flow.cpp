/*
 * Turns target positions, limits and protective legs into venue orders and turns venue fills back
 * into wallet orders, through the calls an adapter overrides. A placement sizes the order on the
 * instrument grid, settles earlier unclear placements, seeds the fill cursor, sends the order
 * under a client id and records the venue id in the registry. Polling reads fills past the cursor,
 * matches them to local ids through that registry and takes filled orders out of the resting maps.
 * The state shared by both directions lives in `core`, with `armed_legs` and `held_fills` beside
 * it for venues whose triggered legs fill under new order ids. The cursor has to be seeded before
 * an order goes out, or the order's own fills could be taken for old ones.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "live/venue/grid_snap.hpp"
#include "live/venue/live_wallet.hpp"
#include "util/text.hpp"

namespace kavora::live {

using wallet::Ack;
using wallet::WalletError;

namespace {

// The caller learns only the kind of failure; the reason goes to the log before this is returned.
Request venue_failure() { return wallet::refuse(WalletError::VenueFailure); }

// An absolute tolerance, used on prices and sizes that were already snapped to the grid, so only
// floating-point noise has to be absorbed. NaN on either side compares as different.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-8; }

// True while a market order on the symbol may or may not have reached the venue; send_market sends
// no further one until this clears.
bool is_unresolved_market(const LiveCore& core, std::string_view symbol) {
  for (const Unresolved& u : core.unresolved)
    if (u.symbol.view() == symbol && u.kind == OrderKind::Market) return true;
  return false;
}

}  // namespace

// ---- grid, sizing ----

Live<InstrumentGrid> LiveWallet::grid_of(std::string_view symbol) {
  // Only a successful fetch is cached, so after a failure the next call asks the venue again.
  if (auto g = core.grid(symbol)) return *g;
  auto fetched = fetch_grid(symbol);
  if (fetched) core.cache_grid(symbol, *fetched);
  return fetched;
}

// Converts a size request to base units without a direction; the callers add the sign. Half of
// 1000 in funds at a price of 50 gives 10 units, and a PositionFraction of 0.5 on a holding of -4
// gives 2. The fractions of funds and of value need a positive price and give 0 without one.
double LiveWallet::size_units(const Size& size, double px, double held_units) const {
  switch (size.kind) {
    case wallet::SizeKind::Units: return std::fabs(size.value);
    case wallet::SizeKind::FundsFraction: {
      // Negative funds count as zero, so they cannot turn the amount negative.
      const double f = funds();
      return px > 0.0 ? (f > 0.0 ? f : 0.0) * std::fabs(size.value) / px : 0.0;
    }
    case wallet::SizeKind::ValueFraction: return px > 0.0 ? std::fabs(size.value) * equity() / px : 0.0;
    case wallet::SizeKind::PositionFraction: return std::fabs(size.value * held_units);
  }
  return 0.0;
}

// Takes base units and returns venue units, which are contracts of `contract_value` each. With a
// contract value of 0.01 and a step of 1, 0.057 units are 5.7 contracts and become 5; rounding
// down keeps the order from exceeding what was asked.
double LiveWallet::floor_to_grid(double a, const InstrumentGrid& g) {
  return snap_to_step(a / g.contract_value, g.size_step, Snap::Down);
}

double LiveWallet::round_to_tick(double price, const InstrumentGrid& g) {
  return snap_to_step(price, g.price_step, Snap::Nearest);
}

// True means that no order is to be sent, either because the holding is already on target or
// because a refusal was logged. `delta` is in base units, `size` in venue units after snapping.
bool LiveWallet::refuse_too_small(std::string_view symbol, OrderId id, OrderKind kind, double delta, double size,
                                  const InstrumentGrid& g) {
  if (!too_small(size, g)) return false;
  // Already where it was asked to be: no order, nothing to refuse.
  if (std::fabs(delta) <= 1e-8) return true;
  const char* what = kind == OrderKind::Limit ? "limit" : "market";
  const std::string asked = text::plain_float(std::fabs(delta) / g.contract_value);
  // With a contract value of 0.01, a minimum of 1 and a step of 1, a delta of 0.004 reads as size
  // 0.4, below the minimum of 1, rounding to 0. The second wording serves grids whose minimum does
  // not itself exceed the rounded size.
  std::string reason =
      g.min_size > size
          ? fmt::format("{} order size {} on {} is below the venue minimum of {} (it rounds to {} on the size grid)",
                        what, asked, symbol, text::plain_float(g.min_size), text::plain_float(size))
          : fmt::format("{} order size {} on {} rounds to nothing on the size grid", what, asked, symbol);
  refuse(symbol, id, kind, LiveError::decode(std::move(reason)));
  return true;
}

// ---- placements whose reply is unclear ----

template <class F>
Live<std::string> LiveWallet::place_checked(const Symbol& symbol, OrderKind kind, const RestingOrder& order,
                                            const std::string& client_id, bool is_protective, F&& place) {
  // Sends the order once and, if the reply leaves its fate open, asks the venue by client id
  // instead of sending again, since a second send could double the order.
  Live<std::string> placed = place();
  if (placed || !placement_unclear(placed.error())) return placed;
  auto found = lookup_order(symbol.view(), client_id, is_protective);
  // The order was made after all: its venue id is returned as if the placement had answered
  // normally.
  if (found && *found) return std::move(**found);
  if (found) return placed;  // the venue has no such order: a plain failure
  core.log.log(std::move(found).error());
  core.log.log(LiveError::decode(fmt::format(
      "order {} on {} is unresolved: its reply was unclear and the look-up failed; it is looked up again at the "
      "next update",
      client_id, symbol.view())));
  // The caller still gets the error and refuses the order, but the entry keeps what adopt() needs
  // to take the order in later under the same local id.
  core.unresolved.push_back(Unresolved{symbol, client_id, kind, order});
  return placed;
}

// Takes in an order found by a later look-up. True means the entry is settled; false means it must
// stay in the list and be tried again.
bool LiveWallet::adopt(const Unresolved& u, const std::string& venue_id) {
  // Recorded before anything else, so fills of the order carry its local id even if it is
  // cancelled further down.
  core.registry.record(u.order.id, venue_id, u.kind);
  RestingOrder o = u.order;
  o.venue_id = venue_id;
  // A market order never rests, so the registry entry is all it needs.
  if (u.kind == OrderKind::Market) return true;
  const bool protective = u.kind != OrderKind::Limit;
  // Armed even when a newer leg holds the slot, because this one may have triggered already and
  // its orders must still be matched.
  if (protective) arm_leg(u.symbol, venue_id, u.order.id, u.kind);
  const RestingOrder* current = nullptr;
  if (!protective) {
    current = core.limit(u.symbol.view());
  } else if (const Bracket* b = core.bracket(u.symbol.view())) {
    current = u.kind == OrderKind::TakeProfit ? (b->take_profit ? &*b->take_profit : nullptr)
                                              : (b->stop ? &*b->stop : nullptr);
  }
  if (current == nullptr) {
    if (protective)
      core.set_leg(u.symbol, u.kind, std::move(o));
    else
      core.set_limit(u.symbol, std::move(o));
    return true;
  }
  // A later order took its place meanwhile: the found one goes.
  auto cancelled = cancel_venue_order(u.symbol.view(), venue_id, protective);
  if (!cancelled) {
    core.log.log(std::move(cancelled).error());
    // The unwanted order may still rest at the venue, so the entry is kept and the cancel is tried
    // again at the next look-up.
    return false;
  }
  return true;
}

// Looks up the unclear placements of one symbol, or of all symbols when `only` is null. An entry
// leaves the list when it is adopted or when the venue does not know it; a failed look-up keeps
// it.
void LiveWallet::resolve_unresolved(const Symbol* only) {
  std::vector<Unresolved> kept;
  // The list is worked on outside `core`, so an entry added to `core.unresolved` during the loop
  // does not disturb the iteration; such entries are appended to the kept ones at the end.
  std::vector<Unresolved> pending = std::move(core.unresolved);
  core.unresolved.clear();
  for (Unresolved& u : pending) {
    if (only && !(u.symbol == *only)) {
      kept.push_back(std::move(u));
      continue;
    }
    auto found = lookup_order(u.symbol.view(), u.client_id, u.kind != OrderKind::Market && u.kind != OrderKind::Limit);
    if (!found) {
      core.log.log(std::move(found).error());
      kept.push_back(std::move(u));
    } else if (*found) {
      if (!adopt(u, **found)) kept.push_back(std::move(u));
    } else {
      core.log.log(LiveError::decode(
          fmt::format("order {} on {} was not placed: the venue does not know it", u.client_id, u.symbol.view())));
    }
  }
  for (Unresolved& u : core.unresolved) kept.push_back(std::move(u));
  core.unresolved = std::move(kept);
}

// ---- fills ----

LiveStatus LiveWallet::ensure_cursor(std::string_view symbol) {
  // Marks the fills that exist before the wallet first trades the symbol as already seen, so
  // poll_symbol does not report them as new. An existing cursor is left alone.
  if (core.has_cursor(symbol)) return {};
  auto batch = fetch_fills(symbol, nullptr);
  if (!batch) return Err{std::move(batch).error()};
  if (sequenced_fills()) {
    // The mark is the highest sequence on the page, whatever the order of the rows: 101, 105, 103
    // gives 105.
    Watermark w;
    for (const VenueFill& f : batch->fills)
      if (f.sequence && *f.sequence > w.mark) w.mark = *f.sequence;
    core.seed_cursor(symbol, std::move(w));
  } else {
    SeenFills seen(4096);
    for (const VenueFill& f : batch->fills) seen.insert(f.fill_id);
    core.seed_cursor(symbol, std::move(seen));
  }
  return {};
}

// Counts a fill toward the resting order with the same venue id and forgets the order once it is
// full: a size of 5 with fills of 2 and 3 goes at the second. The 1e-8 slack absorbs rounding in
// the sum. A fill that matches no resting order changes nothing.
void LiveWallet::drop_filled(const Symbol& symbol, const VenueFill& fill) {
  if (fill.venue_order_id.empty()) return;
  const auto lit = core.limits.find(symbol.view());
  if (lit != core.limits.end() && lit->second.venue_id == fill.venue_order_id) {
    lit->second.filled += fill.size;
    if (lit->second.filled >= lit->second.size - 1e-8) core.limits.erase(lit);
    return;
  }
  const auto bit = core.brackets.find(symbol.view());
  if (bit == core.brackets.end()) return;
  for (std::optional<RestingOrder>* leg : {&bit->second.stop, &bit->second.take_profit}) {
    if (*leg && (*leg)->venue_id == fill.venue_order_id) {
      (*leg)->filled += fill.size;
      if ((*leg)->filled >= (*leg)->size - 1e-8) leg->reset();
      return;
    }
  }
}

// Reads new fills, moves the cursor, holds back fills whose order is not identified yet and
// returns the rest as wallet orders, oldest first.
Live<Fills> LiveWallet::poll_symbol(const Symbol& symbol) {
  // The grid comes before the cursor is touched: a failure here leaves the fills unread for the
  // next poll, rather than counted as read and lost.
  auto grid = grid_of(symbol.view());
  if (!grid) return Err{std::move(grid).error()};
  const bool sequenced = sequenced_fills();
  const auto existing = core.cursors.find(symbol.view());
  // Without a usable watermark an empty one is passed, never null, because null asks only for the
  // newest page used in seeding.
  const Watermark fresh;
  const Watermark* since = &fresh;
  if (sequenced && existing != core.cursors.end()) since = std::get_if<Watermark>(&existing->second);
  auto batch = fetch_fills(symbol.view(), since ? since : &fresh);
  if (!batch) return Err{std::move(batch).error()};
  std::vector<VenueFill>& fills = batch->fills;
  // Ascending order matters to the watermark below: with 12 ahead of 11, the mark would rise to 12
  // and 11 would be skipped as old. Fills without a sequence count as 0 and are ordered by
  // `sort_key`.
  std::stable_sort(fills.begin(), fills.end(), [](const VenueFill& a, const VenueFill& b) {
    const std::int64_t sa = a.sequence.value_or(0), sb = b.sequence.value_or(0);
    if (sa != sb) return sa < sb;
    return a.sort_key < b.sort_key;  // bytes; a prefix sorts first
  });
  std::optional<FillCursor> cursor = core.take_cursor(symbol.view());
  if (!cursor) {
    if (sequenced)
      cursor.emplace(Watermark{});
    else
      cursor.emplace(SeenFills(4096));
  }
  std::vector<const VenueFill*> kept;
  if (auto* w = std::get_if<Watermark>(&*cursor)) {
    // The last sequence kept, which stops a fill inside a gap from being kept twice when the batch
    // repeats it. Sorting has put such repeats side by side.
    std::optional<std::int64_t> last;
    for (const VenueFill& f : fills) {
      const std::int64_t v = f.sequence.value_or(0);
      bool in_gap = false;
      // Gap bounds are exclusive. With a mark of 110 and a gap from 100 to 105, 103 is kept, 105
      // is skipped, and 112 is kept and raises the mark to 112.
      for (const FillGap& g : w->gaps) in_gap = in_gap || (g.lo < v && v < g.hi);
      if (v > w->mark) {
        w->mark = v;
        kept.push_back(&f);
      } else if (in_gap && (!last || v != *last)) {
        kept.push_back(&f);
      } else {
        continue;
      }
      last = v;
    }
    // A given but empty list closes the gaps; when none is given they stay as they were.
    if (batch->unread) w->gaps = std::move(*batch->unread);
  } else {
    auto& seen = std::get<SeenFills>(*cursor);
    for (const VenueFill& f : fills)
      if (seen.insert(f.fill_id)) kept.push_back(&f);
  }
  // From here on the venue will not be asked for these fills again, so those not reported below
  // must survive in `held_fills`.
  core.seed_cursor(symbol.view(), std::move(*cursor));
  if (batch->note) core.log.log(std::move(*batch->note));
  // Fills held back at an earlier poll come first: they are older.
  std::vector<VenueFill> todo;
  int held_polls = 0;
  if (const auto h = held_fills.find(symbol.view()); h != held_fills.end()) {
    todo = std::move(h->second.fills);
    held_polls = h->second.polls;
    held_fills.erase(h);
  }
  todo.reserve(todo.size() + kept.size());
  for (const VenueFill* f : kept) todo.push_back(*f);
  // The number of leading fills that may be reported now. The rest is held as one block, so later
  // fills do not overtake an unidentified one.
  const std::size_t report = legs_fill_as_new_orders() ? match_triggered(symbol, todo, held_polls) : todo.size();
  if (report < todo.size())
    held_fills.insert_or_assign(symbol, HeldFills{{todo.begin() + static_cast<std::ptrdiff_t>(report), todo.end()},
                                                  held_polls + 1});
  Fills out;
  out.reserve(report);
  for (std::size_t i = 0; i < report; ++i) {
    const VenueFill* f = &todo[i];
    wallet::Order o;
    o.symbol = symbol;
    o.side = f->side;
    o.price = f->price;
    // Back from venue units to base units: 3 contracts of 0.01 are 0.03 units.
    o.units = f->size * grid->contract_value;
    o.requested_units = o.units;
    o.commission = f->fee;
    o.kind = core.registry.kind_for(f->venue_order_id);
    // A fill of an order the registry does not know gets a fresh id of its own.
    if (auto local = core.registry.local_for(f->venue_order_id))
      o.id = *local;
    else
      o.id = core.take_id();
    drop_filled(symbol, *f);
    out.push_back(std::move(o));
  }
  return out;
}

// Remembers a placed leg so that the orders it places on triggering can be traced back to it. Past
// the cap the oldest leg is dropped, and its later fills can no longer be matched this way.
void LiveWallet::arm_leg(const Symbol& symbol, const std::string& venue_id, OrderId id, OrderKind kind) {
  if (!legs_fill_as_new_orders()) return;
  std::vector<ArmedLeg>& legs = armed_legs[symbol];
  legs.push_back(ArmedLeg{venue_id, id, kind});
  if (legs.size() > kArmedCap) legs.erase(legs.begin());
}

// Asks the venue about the armed legs to explain the order ids in `wanted`, removing each id that
// a leg turns out to have placed. Returns false if a look-up failed, in which case an id left over
// may still belong to a leg.
bool LiveWallet::settle_armed(const Symbol& symbol, std::vector<std::string>& wanted) {
  const auto it = armed_legs.find(symbol.view());
  if (it == armed_legs.end()) return true;
  std::vector<ArmedLeg>& legs = it->second;
  bool answered = true;
  // Newest leg first, stopping as soon as nothing is left to explain, which saves requests. Going
  // backwards also lets the current entry be erased without skipping another.
  for (std::size_t i = legs.size(); i-- > 0 && !wanted.empty();) {
    auto state = leg_state(symbol.view(), legs[i].venue_id);
    if (!state) {
      core.log.log(std::move(state).error());
      answered = false;
      continue;
    }
    // The orders it placed fill as the leg, also while it stays armed for
    // the rest of its size.
    const ArmedLeg leg = legs[i];
    for (const std::string& order : state->orders) {
      core.registry.record(leg.id, order, leg.kind);
      std::erase(wanted, order);
    }
    if (state->phase == LegState::Phase::Resting) continue;
    // Triggered or gone: the leg rests no more.
    legs.erase(legs.begin() + static_cast<std::ptrdiff_t>(i));
    core.clear_leg(symbol.view(), leg.id);
  }
  if (legs.empty()) armed_legs.erase(it);
  return answered;
}

// Returns how many leading fills can be reported. For orders A, X, B with only X unknown and a leg
// look-up that failed, the result is 1: A is reported, X and B wait.
std::size_t LiveWallet::match_triggered(const Symbol& symbol, const std::vector<VenueFill>& fills, int held_polls) {
  // Distinct unknown order ids; a fill without an order id cannot be matched and is not waited
  // for.
  std::vector<std::string> wanted;
  for (const VenueFill& f : fills) {
    if (f.venue_order_id.empty() || core.registry.local_for(f.venue_order_id)) continue;
    if (std::find(wanted.begin(), wanted.end(), f.venue_order_id) == wanted.end()) wanted.push_back(f.venue_order_id);
  }
  if (wanted.empty()) return fills.size();
  const bool answered = settle_armed(symbol, wanted);
  // A leg whose placement is not resolved yet may have placed the order too.
  const bool placing = std::any_of(core.unresolved.begin(), core.unresolved.end(), [&](const Unresolved& u) {
    return u.symbol == symbol && (u.kind == OrderKind::Stop || u.kind == OrderKind::TakeProfit);
  });
  // Every leg answered: what is still unknown was placed outside the wallet.
  if (wanted.empty() || (answered && !placing)) return fills.size();
  // Waiting is bounded: after enough held polls the fills are reported unmatched, so a look-up
  // that keeps failing cannot withhold them forever.
  if (held_polls >= kHoldPolls) {
    core.log.log(LiveError::decode(
        fmt::format("fills of {}: the protective legs could not be looked up in {} polls; the fills of orders the "
                    "wallet does not know are reported as market fills",
                    symbol.view(), held_polls + 1)));
    return fills.size();
  }
  for (std::size_t i = 0; i < fills.size(); ++i)
    if (std::find(wanted.begin(), wanted.end(), fills[i].venue_order_id) != wanted.end()) return i;
  return fills.size();
}

// Polls each symbol that has a cursor. A failure on one symbol is logged and does not hold up the
// others.
Fills LiveWallet::poll_fills() {
  // Settled first, so a fill of a placement found now carries its own id.
  if (!core.unresolved.empty()) resolve_unresolved(nullptr);
  Fills out;
  for (const Symbol& s : core.cursor_symbols()) {
    auto f = poll_symbol(s);
    if (!f) {
      core.log.log(std::move(f).error());
      continue;
    }
    out.insert(out.end(), std::make_move_iterator(f->begin()), std::make_move_iterator(f->end()));
  }
  return out;
}

Fills LiveWallet::update(Symbol symbol, const Candle& candle) {
  // Stored first, since set() and rest_protective() size orders at this price.
  core.marks.insert_or_assign(symbol, candle.close);
  if (auto r = refresh_account(); !r) core.log.log(std::move(r).error());
  if (!core.unresolved.empty()) resolve_unresolved(nullptr);
  // No polling without a seeded cursor: fills from before the wallet's first look would come out
  // as new ones.
  if (auto r = ensure_cursor(symbol.view()); !r) {
    core.log.log(std::move(r).error());
    return {};
  }
  auto f = poll_symbol(symbol);
  if (!f) {
    core.log.log(std::move(f).error());
    return {};
  }
  return std::move(*f);
}

// ---- market orders ----

Request LiveWallet::set(Symbol symbol, Side side, Size size) {
  // The size becomes a target position, not an amount to trade: Buy 2 units while holding 5 gives
  // a target of +2, and send_market sells 3.
  const std::optional<double> px = core.mark(symbol.view());
  if (!px) return wallet::refuse(WalletError::NoPrice);
  if (!(*px > 0.0)) return wallet::refuse(WalletError::NonPositivePrice);
  const double amount = size_units(size, *px, held(symbol.view()));
  return set_position(Units{std::move(symbol), side == Side::Buy ? amount : -amount});
}

Request LiveWallet::set_position(Units target) { return send_market(target.symbol, target.units); }

// Trades the difference between the target and the cached holding. The id is taken before the
// checks, so that a refusal can name it.
Request LiveWallet::send_market(const Symbol& symbol, double target) {
  const OrderId id = core.take_id();
  auto grid = grid_of(symbol.view());
  if (!grid) {
    refuse(symbol.view(), id, OrderKind::Market, std::move(grid).error());
    return venue_failure();
  }
  const double delta = target - held(symbol.view());
  const double size = floor_to_grid(std::fabs(delta), *grid);
  // Acknowledged although nothing is sent; a refusal, if there was one, reaches the caller through
  // take_rejections().
  if (refuse_too_small(symbol.view(), id, OrderKind::Market, delta, size, *grid)) return Ack::working(id);
  // The holding may not show an unclear order yet. If a first order for 5 units did go through, a
  // second one computed from the same flat holding would bring the position to 10.
  if (!core.unresolved.empty()) resolve_unresolved(&symbol);
  if (is_unresolved_market(core, symbol.view())) {
    refuse(symbol.view(), id, OrderKind::Market,
           LiveError::decode(fmt::format("an earlier market order on {} is not resolved yet", symbol.view())));
    return venue_failure();
  }
  if (auto r = ensure_cursor(symbol.view()); !r) core.log.log(std::move(r).error());
  const Side side = delta > 0.0 ? Side::Buy : Side::Sell;
  const std::string cid = next_client_id();
  // Only place_checked uses this, to keep the id, side and size should the placement stay
  // unresolved.
  RestingOrder o{"", 0.0, size, id, side, 0.0};
  auto placed = place_checked(symbol, OrderKind::Market, o, cid, false,
                              [&] { return place_market(symbol.view(), side, *grid, size, cid); });
  if (!placed) {
    refuse(symbol.view(), id, OrderKind::Market, std::move(placed).error());
    return venue_failure();
  }
  core.registry.record(id, *placed, OrderKind::Market);
  return Ack::working(id);
}

// Resting orders are cancelled first so that they do not fill on top of the market order. Failures
// of the three steps are in the log, and the returned fills cover the other polled symbols as
// well.
Fills LiveWallet::settle_position(Symbol symbol, double target) {
  (void)cancel_protective(symbol);
  (void)cancel_limit(symbol);
  (void)set_position(Units{symbol, target});
  return poll_fills();
}

// ---- protective legs ----

Request LiveWallet::set_stop(Symbol symbol, double trigger, Size size) {
  return rest_protective(symbol, OrderKind::Stop, trigger, size);
}

Request LiveWallet::set_take_profit(Symbol symbol, double trigger, Size size) {
  return rest_protective(symbol, OrderKind::TakeProfit, trigger, size);
}

// Rests a leg for the part of the holding beyond `base`, leaving `base` itself unprotected by this
// leg.
Request LiveWallet::set_leg_over(Symbol symbol, OrderKind kind, double trigger, Size size, double base) {
  if (kind != OrderKind::Stop && kind != OrderKind::TakeProfit) return wallet::refuse(WalletError::Unsupported);
  return rest_protective(symbol, kind, trigger, size, base);
}

// Places a stop or take-profit, replacing the one of the same kind. The flow keeps one leg of each
// kind per symbol.
Request LiveWallet::rest_protective(const Symbol& symbol, OrderKind kind, double trigger, Size size, double base) {
  const OrderId id = core.take_id();
  // Written as a negation so that NaN is refused too.
  if (!(trigger > 0.0)) {
    refuse(symbol.view(), id, kind,
           LiveError::decode("protective trigger must be positive, got " + text::plain_float(trigger)));
    return venue_failure();
  }
  auto grid = grid_of(symbol.view());
  if (!grid) {
    refuse(symbol.view(), id, kind, std::move(grid).error());
    return venue_failure();
  }
  const double h = held(symbol.view());
  // The units the leg protects: those beyond the base.
  const double own = h - base;
  const std::optional<double> mark = core.mark(symbol.view());
  // Without a mark yet, the trigger serves as the price for sizes given as a fraction of funds or
  // value.
  const double px = mark ? *mark : trigger;
  double amount = size_units(size, px, own);
  const double cap = std::fabs(own);
  // The leg never exceeds the units it protects, and a NaN amount falls back to the whole of them.
  // With nothing beyond the base the cap is 0, and the leg is refused just below.
  if (std::isnan(amount) || cap < amount) amount = cap;
  const double vsize = floor_to_grid(amount, *grid);
  if (too_small(vsize, *grid)) {
    refuse(symbol.view(), id, kind, LiveError::decode("protective size rounds to nothing, or below the venue minimum"));
    return venue_failure();
  }
  const double level = round_to_tick(trigger, *grid);
  // The leg trades against `own`. Holding 7 over a base of 5, it sells up to 2 and is reduce-only;
  // holding 1 over a base of 3, `own` is -2, so it buys up to 2 and is not.
  const Side side = own > 0.0 ? Side::Sell : Side::Buy;
  // Reduce-only while it takes the venue's holding toward flat; a leg on the
  // other side of it, or larger, is an order of its own.
  const bool reduce_only = base == 0.0 || ((h > 0.0) == (own > 0.0) && amount <= std::fabs(h));
  // Settled first: a leg found now is the one this replaces.
  if (!core.unresolved.empty()) resolve_unresolved(&symbol);
  if (const Bracket* b = core.bracket(symbol.view())) {
    const std::optional<RestingOrder>& leg = kind == OrderKind::TakeProfit ? b->take_profit : b->stop;
    if (leg) {
      // The same leg only on the same side: a position that flipped needs the other side.
      if (leg->side == side && near(leg->price, level) && near(leg->size, vsize)) return Ack::working(leg->id);
      // The old leg goes before the new one is placed, so the two cannot both trigger. If the
      // cancel fails, the old one stays and no new one is sent.
      auto cancelled = cancel_venue_order(symbol.view(), leg->venue_id, true);
      if (!cancelled) {
        core.log.log(std::move(cancelled).error());
        return venue_failure();
      }
      // Cancelled: the bracket no longer names it.
      core.clear_leg(symbol.view(), leg->id);
    }
  }
  if (auto r = ensure_cursor(symbol.view()); !r) core.log.log(std::move(r).error());
  const std::string cid = next_client_id();
  RestingOrder o{"", level, vsize, id, side, 0.0};
  auto placed = place_checked(symbol, kind, o, cid, true, [&] {
    return place_protective(symbol.view(), kind, side, vsize, level, *grid, cid, reduce_only);
  });
  if (!placed) {
    refuse(symbol.view(), id, kind, std::move(placed).error());
    return venue_failure();
  }
  // The registry and the armed list need the venue id before it is moved into the resting order.
  core.registry.record(id, *placed, kind);
  arm_leg(symbol, *placed, id, kind);
  o.venue_id = std::move(*placed);
  core.set_leg(symbol, kind, std::move(o));
  return Ack::working(id);
}

// Having no bracket counts as success. One failed cancel makes the result a failure, even if the
// other leg was cancelled.
WalletStatus LiveWallet::cancel_protective(const Symbol& symbol) {
  const auto it = core.brackets.find(symbol.view());
  if (it == core.brackets.end()) return {};
  bool failed = false;
  // Both legs are tried; only what the venue cancelled is forgotten.
  for (std::optional<RestingOrder>* leg : {&it->second.stop, &it->second.take_profit}) {
    if (!*leg) continue;
    auto r = cancel_venue_order(symbol.view(), (*leg)->venue_id, true);
    if (r) {
      leg->reset();
    } else {
      core.log.log(std::move(r).error());
      failed = true;
    }
  }
  // Erased only after the loop, which still points into the bracket.
  if (!it->second.stop && !it->second.take_profit) core.brackets.erase(it);
  if (failed) return wallet::refuse(WalletError::VenueFailure);
  return {};
}

// ---- limits ----

Request LiveWallet::set_limit(Symbol symbol, Side side, Size size, double limit_price) {
  const OrderId id = core.take_id();
  if (!(limit_price > 0.0)) {
    refuse(symbol.view(), id, OrderKind::Limit,
           LiveError::decode("limit price must be positive, got " + text::plain_float(limit_price)));
    return venue_failure();
  }
  auto grid = grid_of(symbol.view());
  if (!grid) {
    refuse(symbol.view(), id, OrderKind::Limit, std::move(grid).error());
    return venue_failure();
  }
  const double h = held(symbol.view());
  // Sized at the limit price rather than the mark, since that is the price the order would fill at
  // or better. As in set(), the size is a target: Buy 3 while holding 1 rests a buy for 2.
  const double amount = size_units(size, limit_price, h);
  const double target = side == Side::Buy ? amount : -amount;
  const double delta = target - h;
  const double vsize = floor_to_grid(std::fabs(delta), *grid);
  const Side order_side = delta > 0.0 ? Side::Buy : Side::Sell;
  const double price = round_to_tick(limit_price, *grid);
  if (refuse_too_small(symbol.view(), id, OrderKind::Limit, delta, vsize, *grid)) return Ack::working(id);
  // Settled first: a limit found now is the one this replaces.
  if (!core.unresolved.empty()) resolve_unresolved(&symbol);
  if (const RestingOrder* old = core.limit(symbol.view())) {
    // An unchanged request leaves the resting order in place and answers with that order's id
    // instead of the one taken above.
    if (old->side == order_side && near(old->price, price) && near(old->size, vsize)) return Ack::working(old->id);
    // Cancelled before the replacement is sent, so two limits for the same target do not rest
    // together.
    auto cancelled = cancel_venue_order(symbol.view(), old->venue_id, false);
    if (!cancelled) {
      core.log.log(std::move(cancelled).error());
      return venue_failure();
    }
    (void)core.take_limit(symbol.view());
  }
  if (auto r = ensure_cursor(symbol.view()); !r) core.log.log(std::move(r).error());
  const std::string cid = next_client_id();
  RestingOrder o{"", price, vsize, id, order_side, 0.0};
  auto placed = place_checked(symbol, OrderKind::Limit, o, cid, false,
                              [&] { return place_limit(symbol.view(), order_side, *grid, vsize, price, cid); });
  if (!placed) {
    refuse(symbol.view(), id, OrderKind::Limit, std::move(placed).error());
    return venue_failure();
  }
  core.registry.record(id, *placed, OrderKind::Limit);
  o.venue_id = std::move(*placed);
  core.set_limit(symbol, std::move(o));
  return Ack::working(id);
}

WalletStatus LiveWallet::cancel_limit(const Symbol& symbol) {
  const RestingOrder* old = core.limit(symbol.view());
  if (old == nullptr) return {};
  auto r = cancel_venue_order(symbol.view(), old->venue_id, false);
  if (!r) {
    // Still resting at the venue as far as anyone knows: kept.
    core.log.log(std::move(r).error());
    return wallet::refuse(WalletError::VenueFailure);
  }
  (void)core.take_limit(symbol.view());
  return {};
}

// Cancels by local id, searching the limits first and then the bracket legs.
WalletStatus LiveWallet::cancel(OrderId id) {
  const std::optional<std::string> venue_id = core.registry.venue_for(id);
  if (!venue_id) return {};
  for (const auto& [symbol, order] : core.limits) {
    if (order.id != id) continue;
    // A copy, because `symbol` refers to the map key, which may go away when the order is removed.
    const Symbol s = symbol;
    auto r = cancel_venue_order(s.view(), *venue_id, false);
    if (!r) {
      core.log.log(std::move(r).error());
      return wallet::refuse(WalletError::VenueFailure);
    }
    (void)core.take_limit(s.view());
    return {};
  }
  for (const auto& [symbol, b] : core.brackets) {
    const RestingOrder* leg = b.stop && b.stop->id == id                 ? &*b.stop
                              : b.take_profit && b.take_profit->id == id ? &*b.take_profit
                                                                         : nullptr;
    if (leg == nullptr) continue;
    const Symbol s = symbol;
    // The leg's own id: the registry may name an order the leg placed.
    auto r = cancel_venue_order(s.view(), leg->venue_id, true);
    if (!r) {
      core.log.log(std::move(r).error());
      return wallet::refuse(WalletError::VenueFailure);
    }
    core.clear_leg(s.view(), id);
    return {};
  }
  // The id has a venue order but rests in neither map, such as a market order or a limit that has
  // filled, so there is nothing to cancel.
  return {};
}

// Hands over the refusals gathered since the last call and empties the list, so each is reported
// once.
std::vector<wallet::Rejection> LiveWallet::take_rejections() {
  std::vector<wallet::Rejection> out = std::move(core.log.rejections);
  core.log.rejections.clear();
  return out;
}

}  // namespace kavora::live
