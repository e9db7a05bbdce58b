#pragma once
// The account operations of every live wallet, written once over the venue
// adapter: orders go to the venue at once, executions are learnt only by
// polling fills, and every venue failure is logged, never raised.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/venue/backend.hpp"
#include "live/venue/state.hpp"
#include "wallet/wallet.hpp"

namespace kavora::live {

using market::Candle;
using wallet::Fills;
using wallet::Request;
using wallet::Size;
using wallet::Units;
using wallet::WalletStatus;

class LiveWallet : public wallet::Wallet, public VenueBackend {
 public:
  explicit LiveWallet(std::string base_url, net::HttpSettings settings = {})
      : core(std::move(base_url), std::move(settings)) {}

  LiveCore core;

  // Protective legs placed on a venue whose triggered legs fill as new
  // orders, newest last, kept until the venue says what became of them (at
  // most kArmedCap per symbol, the oldest dropped first).
  struct ArmedLeg {
    std::string venue_id;
    OrderId id;
    OrderKind kind = OrderKind::Stop;
  };
  static constexpr std::size_t kArmedCap = 64;
  SymbolMap<std::vector<ArmedLeg>> armed_legs;
  // Fills read but not reported yet: their order is unknown, and the legs
  // that may have placed it could not all be looked up. They are matched
  // again at the next polls, at most kHoldPolls times.
  struct HeldFills {
    std::vector<VenueFill> fills;
    int polls = 0;
  };
  static constexpr int kHoldPolls = 5;
  SymbolMap<HeldFills> held_fills;

  // Account figures of the venue adapter.
  double funds() const override = 0;
  double equity() const override = 0;
  // Signed asset units held.
  virtual double held(std::string_view symbol) const = 0;

  Units position(const Symbol& symbol) const override { return Units{symbol, held(symbol.view())}; }
  std::optional<double> price(const Symbol& symbol) const override { return core.mark(symbol.view()); }
  Fills update(Symbol symbol, const Candle& candle) override;
  Request set_position(Units target) override;
  Request set(Symbol symbol, Side side, Size size) override;
  Fills settle_position(Symbol symbol, double target) override;
  Request set_stop(Symbol symbol, double trigger, Size size) override;
  Request set_take_profit(Symbol symbol, double trigger, Size size) override;
  WalletStatus cancel_protective(const Symbol& symbol) override;
  Request set_leg_over(Symbol symbol, OrderKind kind, double trigger, Size size, double base) override;
  Request set_limit(Symbol symbol, Side side, Size size, double limit) override;
  WalletStatus cancel_limit(const Symbol& symbol) override;
  std::vector<wallet::Rejection> take_rejections() override;
  Fills poll_fills() override;
  WalletStatus cancel(OrderId id) override;

  // The flow shared with the adapters.
  Live<InstrumentGrid> grid_of(std::string_view symbol);
  Live<Fills> poll_symbol(const Symbol& symbol);
  LiveStatus ensure_cursor(std::string_view symbol);
  // A leg of the units held beyond `base` (0: the whole holding), sided by them.
  Request rest_protective(const Symbol& symbol, OrderKind kind, double trigger, Size size, double base = 0.0);
  // Looks the unresolved placements up again (of one symbol, or all).
  void resolve_unresolved(const Symbol* only);

 protected:
  // A market order for a target already clamped by the venue rules.
  Request send_market(const Symbol& symbol, double target);
  // A sized amount of asset units at a reference price.
  double size_units(const Size& size, double px, double held_units) const;
  // The asset amount a as venue units floored to the grid.
  static double floor_to_grid(double a, const InstrumentGrid& g);
  static bool too_small(double s, const InstrumentGrid& g) { return g.min_size > s || s <= 1e-8; }
  static double round_to_tick(double price, const InstrumentGrid& g);
  // When the venue size of an order moving the holding by delta is too small:
  // true, and unless delta is flat the order is refused with the size and the
  // venue minimum (the caller still answers with its Ack, sending nothing).
  bool refuse_too_small(std::string_view symbol, OrderId id, OrderKind kind, double delta, double size,
                        const InstrumentGrid& g);

 private:
  // Places through `place`; an unclear failure is looked up by client id.
  template <class F>
  Live<std::string> place_checked(const Symbol& symbol, OrderKind kind, const RestingOrder& order,
                                  const std::string& client_id, bool is_protective, F&& place);
  void refuse(std::string_view symbol, OrderId id, OrderKind kind, LiveError e) {
    core.log.refuse(symbol, id, kind, std::move(e));
  }
  // The order of an unresolved placement was found at the venue.
  bool adopt(const Unresolved& u, const std::string& venue_id);
  void drop_filled(const Symbol& symbol, const VenueFill& fill);
  void arm_leg(const Symbol& symbol, const std::string& venue_id, OrderId id, OrderKind kind);
  // Looks the armed legs of the symbol up, newest first, until every order
  // id in `wanted` is found; found ids leave `wanted` and are recorded as
  // the leg's. False when a look-up failed.
  bool settle_armed(const Symbol& symbol, std::vector<std::string>& wanted);
  // How many of `fills` can be reported now; the rest wait for a later poll.
  std::size_t match_triggered(const Symbol& symbol, const std::vector<VenueFill>& fills, int held_polls);
};

}  // namespace kavora::live
