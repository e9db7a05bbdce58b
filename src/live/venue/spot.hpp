#pragma once
// What the two cash-spot wallets share: a position is an owned base-asset
// balance that never goes negative, funds are the quote balance, equity is
// the funds plus every marked holding at its mark, and a negative target is
// refused as unsupported and sold to flat instead.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/venue/live_wallet.hpp"

namespace kavora::live {

class SpotWallet : public LiveWallet {
 public:
  SpotWallet(std::string base_url, std::string quote, net::HttpSettings settings)
      : LiveWallet(std::move(base_url), std::move(settings)), quote(std::move(quote)) {}

  std::string quote;

  // The free balance of the symbol's base asset; 0.0 when unknown.
  virtual double base_balance(std::string_view symbol) const = 0;

  double held(std::string_view symbol) const override { return base_balance(symbol); }
  double equity() const override;
  std::vector<Units> positions() const override;
  bool can_short() const override { return false; }
  std::optional<double> leverage(const Symbol&) const override { return std::nullopt; }
  std::optional<std::string> quote_ccy() const override { return quote; }
  Request set_position(Units target) override;
};

// Standard Base64 with padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// Base64url without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);

}  // namespace kavora::live
