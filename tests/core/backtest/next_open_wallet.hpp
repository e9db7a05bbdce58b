/*
 * Gives the bar loop an account with real position arithmetic. set and close only queue one target
 * per symbol, a later one replacing an earlier; advance turns it into a fill when that symbol next
 * has a candle, and equity marks holdings at the last close seen. A symbol must have been through
 * advance once before set accepts it, as it has no price until then.
 */
#pragma once
// NextOpenWallet: a small account that fills queued market targets at the
// next bar's open (value fractions of the marked equity) with a percentage
// commission, and ignores protective legs. A plain value: copying it is a
// snapshot, so resume tests can cut a run anywhere.
#include <cmath>
#include <map>

#include "test_wallet.hpp"

namespace kavora::testing {

class NextOpenWallet : public TestWallet {
 public:
  explicit NextOpenWallet(double funds, double commission_rate = 0.0) : funds_(funds), rate_(commission_rate) {}

  double funds() const override { return funds_; }
  double equity() const override {
    wallet::MarkedTerms terms;
    for (const auto& [s, u] : units_) terms.push(u * close_.at(s));
    return terms.sum(funds_);
  }
  wallet::Fills advance(const wallet::Bar& bar) override {
    wallet::Fills out;
    for (const auto& [sym, c] : bar) {
      auto q = queued_.find(sym);
      if (q != queued_.end()) {
        const Target t = q->second;
        queued_.erase(q);
        const double current = units_.count(sym) ? units_[sym] : 0.0;
        // equity() still marks this symbol at its previous close, as close_ is updated only after
        // the fill. With equity 100, a fraction of 0.5 and an open of 10, the target is 5 units,
        // and only the difference from the current holding is traded.
        const double mag = t.close ? 0.0 : std::fabs(t.size.value) * equity() / c.open;
        const double target = t.side == wallet::Side::Buy ? mag : -mag;
        const double delta = target - current;
        if (std::fabs(delta) > 1e-12) {
          wallet::Order o;
          o.symbol = sym;
          o.side = delta > 0 ? wallet::Side::Buy : wallet::Side::Sell;
          o.units = std::fabs(delta);
          o.requested_units = o.units;
          o.price = c.open;
          o.id = wallet::OrderId(++next_id_);
          o.commission = o.units * c.open * rate_;
          // A sale has a negative delta and so adds cash; the commission is subtracted either way.
          funds_ -= delta * c.open + o.commission;
          units_[sym] = target;
          out.push_back(o);
        }
      }
      close_[sym] = c.close;
      // By now the symbol has a close. equity() relies on that for each key in units_, since at()
      // throws on a missing one.
      if (!units_.count(sym)) units_[sym] = 0.0;
    }
    return out;
  }
  wallet::Request set(Symbol symbol, wallet::Side side, wallet::Size size) override {
    if (!close_.count(symbol)) {
      refused_.push_back(wallet::Rejection{wallet::OrderId(++next_id_), symbol, wallet::WalletError::NoPrice,
                                           wallet::OrderKind::Market});
      return wallet::refuse(wallet::WalletError::NoPrice);
    }
    queued_[symbol] = Target{side, size, false};
    return wallet::Ack::working(wallet::OrderId(++next_id_));
  }
  wallet::Request close(Symbol symbol) override {
    queued_[symbol] = Target{wallet::Side::Buy, wallet::Size::units(0), true};
    return wallet::Ack::working(wallet::OrderId(++next_id_));
  }
  wallet::Fills flatten() override {
    queued_.clear();
    // Positions are cashed at their last close without an order or commission, so the caller gets
    // no fills.
    for (auto& [s, u] : units_) {
      funds_ += u * close_[s];
      u = 0.0;
    }
    return {};
  }
  std::vector<wallet::Rejection> take_rejections() override { return std::exchange(refused_, {}); }

 private:
  struct Target {
    wallet::Side side;
    wallet::Size size;
    bool close;
  };
  double funds_;
  double rate_;
  std::map<Symbol, double> units_, close_;
  std::map<Symbol, Target> queued_;
  std::vector<wallet::Rejection> refused_;
  std::uint64_t next_id_ = 0;
};

}  // namespace kavora::testing
