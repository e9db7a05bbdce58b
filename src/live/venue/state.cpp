/*
 * Keeps a live wallet's memory between calls: fills already seen, the links between local and
 * venue order ids, refusals, and per symbol the grid, mark, cursor, resting limit and bracket.
 * Look-ups report a missing entry as an empty optional or null, and storing again replaces what
 * was there. The take methods move an entry out, so a caller that still needs it stored must put
 * it back. Nothing here takes a lock.
 */
#include "live/venue/state.hpp"

namespace kavora::live {

// True only for an id not in memory. ids_ answers the look-up and order_ remembers arrival, and
// both must hold the same ids. With a capacity of 2, inserting a, b, c drops a, which would then
// count as new again; a repeat does not renew an id's place.
bool SeenFills::insert(std::string_view id) {
  std::string key(id);
  if (ids_.count(key) != 0) return false;
  ids_.insert(key);
  order_.push_back(std::move(key));
  while (order_.size() > capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

// When one local id is recorded with a second venue id, venue_for gives the newer one, while fills
// under either venue id still lead back to the local order.
void OrderRegistry::record(OrderId local, std::string_view venue_id, OrderKind kind) {
  venue_by_local_[local] = std::string(venue_id);
  local_by_venue_[std::string(venue_id)] = local;
  kind_by_venue_[std::string(venue_id)] = kind;
}

OrderKind OrderRegistry::kind_for(std::string_view venue_id) const {
  const auto it = kind_by_venue_.find(venue_id);
  // An id never recorded counts as a market order.
  return it == kind_by_venue_.end() ? OrderKind::Market : it->second;
}

std::optional<OrderId> OrderRegistry::local_for(std::string_view venue_id) const {
  const auto it = local_by_venue_.find(venue_id);
  if (it == local_by_venue_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> OrderRegistry::venue_for(OrderId local) const {
  const auto it = venue_by_local_.find(local);
  if (it == venue_by_local_.end()) return std::nullopt;
  return it->second;
}

void LiveLog::trim() {
  wallet::trim_front(errors, retention);
  wallet::trim_front(rejections, retention);
}

void LiveLog::refuse(std::string_view symbol, OrderId id, OrderKind kind, LiveError error) {
  log(std::move(error));
  // The rejection says only VenueFailure; the detailed error goes to the log.
  rejections.push_back(wallet::Rejection{id, Symbol(symbol), wallet::WalletError::VenueFailure, kind});
  trim();
}

LiveCore::LiveCore(std::string base_url, net::HttpSettings settings)
    : transport(std::move(base_url), std::move(settings)) {}

void LiveCore::cache_grid(std::string_view symbol, const InstrumentGrid& g) {
  // Searching by view first means a Symbol is built only for a new entry.
  const auto it = grids.find(symbol);
  if (it != grids.end())
    it->second = g;
  else
    grids.emplace(Symbol(symbol), g);
}

std::optional<InstrumentGrid> LiveCore::grid(std::string_view symbol) const {
  const auto it = grids.find(symbol);
  if (it == grids.end()) return std::nullopt;
  return it->second;
}

std::optional<double> LiveCore::mark(std::string_view symbol) const {
  const auto it = marks.find(symbol);
  if (it == marks.end()) return std::nullopt;
  return it->second;
}

void LiveCore::seed_cursor(std::string_view symbol, FillCursor cursor) {
  const auto it = cursors.find(symbol);
  if (it != cursors.end())
    it->second = std::move(cursor);
  else
    cursors.emplace(Symbol(symbol), std::move(cursor));
}

// The cursor leaves the map, so the symbol is also missing from cursor_symbols until seed_cursor
// stores one again.
std::optional<FillCursor> LiveCore::take_cursor(std::string_view symbol) {
  const auto it = cursors.find(symbol);
  if (it == cursors.end()) return std::nullopt;
  FillCursor c = std::move(it->second);
  cursors.erase(it);
  return c;
}

std::vector<Symbol> LiveCore::cursor_symbols() const {
  // A copy of the keys lets the caller take and seed cursors while walking the list, which would
  // disturb a walk over the map itself.
  std::vector<Symbol> out;
  out.reserve(cursors.size());
  for (const auto& [s, c] : cursors) out.push_back(s);
  return out;
}

const RestingOrder* LiveCore::limit(std::string_view symbol) const {
  const auto it = limits.find(symbol);
  // The pointer leads into the map and is dead once take_limit removes the entry.
  return it == limits.end() ? nullptr : &it->second;
}

void LiveCore::set_limit(const Symbol& symbol, RestingOrder order) {
  limits.insert_or_assign(symbol, std::move(order));
}

std::optional<RestingOrder> LiveCore::take_limit(std::string_view symbol) {
  const auto it = limits.find(symbol);
  if (it == limits.end()) return std::nullopt;
  RestingOrder o = std::move(it->second);
  limits.erase(it);
  return o;
}

const Bracket* LiveCore::bracket(std::string_view symbol) const {
  const auto it = brackets.find(symbol);
  return it == brackets.end() ? nullptr : &it->second;
}

void LiveCore::set_leg(const Symbol& symbol, OrderKind kind, RestingOrder order) {
  // Creates the bracket with its first leg; a later call replaces one leg and leaves the other.
  // Each kind but TakeProfit lands in the stop.
  Bracket& b = brackets[symbol];
  if (kind == OrderKind::TakeProfit)
    b.take_profit = std::move(order);
  else
    b.stop = std::move(order);
}

// Matching by id keeps a newer leg in place when the id of the one it replaced arrives late. The
// bracket stays in the map even with both legs gone, so a non-null bracket() does not prove that a
// leg rests.
void LiveCore::clear_leg(std::string_view symbol, OrderId id) {
  const auto it = brackets.find(symbol);
  if (it == brackets.end()) return;
  Bracket& b = it->second;
  if (b.stop && b.stop->id == id)
    b.stop.reset();
  else if (b.take_profit && b.take_profit->id == id)
    b.take_profit.reset();
}

std::optional<Bracket> LiveCore::take_bracket(std::string_view symbol) {
  const auto it = brackets.find(symbol);
  if (it == brackets.end()) return std::nullopt;
  // Moved out before the erase, which destroys the stored bracket.
  Bracket b = std::move(it->second);
  brackets.erase(it);
  return b;
}

}  // namespace kavora::live
