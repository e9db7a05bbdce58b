#pragma once
// TestWallet: an account with no positions, prices or fills, answering every
// operation trivially, for the fakes of the strategy and bar-loop tests to
// override what they record.
#include "wallet/wallet.hpp"

namespace kavora::testing {

using market::Symbol;

class TestWallet : public wallet::Wallet {
 public:
  double funds() const override { return 0.0; }
  wallet::Units position(const Symbol& s) const override { return wallet::Units{s, 0.0}; }
  std::optional<double> price(const Symbol&) const override { return std::nullopt; }
  double equity() const override { return 100.0; }
  wallet::Fills update(Symbol, const market::Candle&) override { return {}; }
  wallet::Request set_position(wallet::Units) override { return wallet::Ack::working(wallet::OrderId(0)); }
  wallet::Request set_stop(Symbol, double, wallet::Size) override { return wallet::Ack::working(wallet::OrderId(0)); }
  wallet::Request set_take_profit(Symbol, double, wallet::Size) override {
    return wallet::Ack::working(wallet::OrderId(0));
  }
  wallet::WalletStatus cancel_protective(const Symbol&) override { return {}; }
  std::vector<wallet::Units> positions() const override { return {}; }
  bool can_short() const override { return true; }
  std::optional<double> leverage(const Symbol&) const override { return std::nullopt; }
  std::optional<std::string> quote_ccy() const override { return std::nullopt; }
  std::vector<std::string> data_sources() const override { return {}; }
  std::vector<wallet::Rejection> take_rejections() override { return {}; }
};

}  // namespace kavora::testing
