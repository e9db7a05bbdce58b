#pragma once
// The account interface every runner trades into: thirty operations, half
// of them with behaviour the interface provides for implementations that
// do not supply their own.
//
// Per bar a runner calls observe for each entry, then advance with the
// bar's (symbol, candle) list, then take_rejections; requests submitted
// afterwards act at the next advance. flatten ends a run or a ruined account.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "market/atom.hpp"
#include "market/candle.hpp"
#include "wallet/costs.hpp"
#include "wallet/types.hpp"

namespace kavora::wallet {

using market::Atom;
using Bar = std::vector<std::pair<Symbol, Candle>>;
using Coverage = std::pair<std::uint64_t, std::uint64_t>;

class Wallet {
 public:
  virtual ~Wallet() = default;

  virtual double funds() const = 0;
  virtual Units position(const Symbol& symbol) const = 0;
  virtual std::optional<double> price(const Symbol& symbol) const = 0;
  virtual double equity() const = 0;
  virtual Fills update(Symbol symbol, const Candle& candle) = 0;
  // Provided: update for each entry in order, fills concatenated.
  virtual Fills advance(const Bar& bar);
  virtual Request set_position(Units target) = 0;
  // Provided: the size resolved now against price, funds, equity and
  // position, then set_position with the signed target.
  virtual Request set(Symbol symbol, Side side, Size size);
  // Provided: set_position to 0.0.
  virtual Request close(Symbol symbol);
  // Provided: cancel_protective, cancel_limit, set_position (a refusal goes
  // to the rejection log), then poll_fills.
  virtual Fills settle_position(Symbol symbol, double target);
  // A settlement that closes a holding (a flatten's): an account that can
  // let it through its funds test does. Provided: settle_position.
  virtual Fills settle_closing(Symbol symbol, double target) { return settle_position(std::move(symbol), target); }
  // Provided: settle_position to 0.0 for every listed position above 1e-8.
  virtual Fills flatten();
  // Provided: poll_fills.
  virtual Fills settle_pending();
  virtual Request set_stop(Symbol symbol, double trigger, Size size) = 0;
  virtual Request set_take_profit(Symbol symbol, double trigger, Size size) = 0;
  virtual WalletStatus cancel_protective(const Symbol& symbol) = 0;
  // A protective leg (`kind` stop or take_profit) for the units held beyond
  // `base`, units that are not the caller's (a sleeve's outside holding): it
  // protects those units on their own side and takes off no more than them,
  // whichever side the whole holding is on. Provided: the plain leg when
  // `base` is 0, else Unsupported.
  virtual Request set_leg_over(Symbol symbol, OrderKind kind, double trigger, Size size, double base);
  // Provided: Unsupported.
  virtual Request set_limit(Symbol symbol, Side side, Size size, double limit);
  // Provided: no effect.
  virtual WalletStatus cancel_limit(const Symbol& symbol);
  // Provided: Unsupported.
  virtual WalletStatus adjust_funds(double delta);
  virtual std::vector<Units> positions() const = 0;
  virtual bool can_short() const = 0;
  // Provided: absent.
  virtual std::optional<Coverage> carry_coverage() const;
  // Provided: 1.0.
  virtual double deployment() const;
  virtual std::optional<double> leverage(const Symbol& symbol) const = 0;
  // The costs a fill of `symbol` pays here, where the account models them
  // (none: a venue charges its own).
  virtual const TradingCosts* costs_for(const Symbol& symbol) const { return nullptr; }
  virtual std::optional<std::string> quote_ccy() const = 0;
  virtual std::vector<std::string> data_sources() const = 0;
  // Provided: no effect.
  virtual void observe(const Symbol& symbol, const Atom& atom);
  // Provided: Unsupported (the bundle is dropped).
  virtual WalletStatus set_costs_for(Symbol symbol, TradingCosts costs);
  virtual std::vector<Rejection> take_rejections() = 0;
  // Provided: empty.
  virtual Fills poll_fills();
  // Provided: Unsupported.
  virtual WalletStatus cancel(OrderId id);

 protected:
  // Where the provided settle_position sends a refusal of its set_position,
  // so take_rejections reports it. No effect by default.
  virtual void log_refusal(const Symbol& symbol, WalletError error, OrderKind kind);
};

}  // namespace kavora::wallet
