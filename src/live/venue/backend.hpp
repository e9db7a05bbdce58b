#pragma once
// What every venue adapter gives the shared live flow: its instrument grids,
// its fills, its order placements and cancels, the look-up of an order by
// its client id, and its account refresh.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/live_error.hpp"
#include "live/venue/state.hpp"
#include "util/result.hpp"

namespace kavora::live {

// One fill as a venue reports it.
struct VenueFill {
  std::optional<std::int64_t> sequence;
  std::string fill_id;
  std::string sort_key;
  std::string venue_order_id;
  double size = 0.0;  // venue units
  double price = 0.0;
  double fee = 0.0;
  Side side = Side::Buy;
};

// The fills one poll read. `unread`, when given, replaces the cursor's gaps:
// the parts of the stream the poll did not reach (`note` then says so).
struct FillBatch {
  std::vector<VenueFill> fills;
  std::optional<std::vector<FillGap>> unread;
  std::optional<LiveError> note;
};

// What became of a protective leg at the venue, where a triggered leg places
// an order of its own whose fills carry that order's id.
struct LegState {
  enum class Phase : std::uint8_t { Resting, Triggered, Gone };
  Phase phase = Phase::Resting;
  std::vector<std::string> orders;  // the venue ids of the orders it placed
};

template <class T>
using Live = Result<T, LiveError>;
using LiveStatus = Result<void, LiveError>;

class VenueBackend {
 public:
  virtual ~VenueBackend() = default;
  // Watermark cursors when true, seen-sets otherwise.
  virtual bool sequenced_fills() const = 0;
  virtual Live<InstrumentGrid> fetch_grid(std::string_view symbol) = 0;
  // `since` null: the venue's newest fills (one page), for seeding a cursor;
  // otherwise every fill past the watermark and in its gaps, as far as the
  // adapter's page cap reaches.
  virtual Live<FillBatch> fetch_fills(std::string_view symbol, const Watermark* since) = 0;
  virtual Live<std::string> place_limit(std::string_view symbol, Side side, const InstrumentGrid& grid, double size,
                                        double price, const std::string& client_id) = 0;
  virtual Live<std::string> place_market(std::string_view symbol, Side side, const InstrumentGrid& grid, double size,
                                         const std::string& client_id) = 0;
  // `reduce_only`: the leg only takes the holding toward flat, and the venue
  // is told so where it can be; otherwise it may add to or turn the holding
  // (a sleeve's leg on the other side of an outside holding).
  virtual Live<std::string> place_protective(std::string_view symbol, OrderKind kind, Side side, double size,
                                             double trigger, const InstrumentGrid& grid, const std::string& client_id,
                                             bool reduce_only) = 0;
  virtual LiveStatus cancel_venue_order(std::string_view symbol, std::string_view venue_id, bool is_protective) = 0;
  // The venue id of the order sent with this client id; absent when the venue
  // has no such order.
  virtual Live<std::optional<std::string>> lookup_order(std::string_view symbol, const std::string& client_id,
                                                        bool is_protective) = 0;
  // Whether a placement that failed with `e` may still have been made, so the
  // order is looked up by its client id. A venue whose refusals can leave the
  // order's status open adds those to the transport's unclear failures.
  virtual bool placement_unclear(const LiveError& e) const { return e.unclear(); }
  virtual LiveStatus refresh_account() = 0;
  // True when a triggered protective leg fills under the id of a new order,
  // which `leg_state` names; false when its fills carry the leg's own id.
  virtual bool legs_fill_as_new_orders() const { return false; }
  virtual Live<LegState> leg_state(std::string_view /*symbol*/, std::string_view /*venue_id*/) { return LegState{}; }
};

}  // namespace kavora::live
