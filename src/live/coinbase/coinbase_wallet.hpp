#pragma once
// The live spot wallet on Coinbase Advanced Trade: per-request ES256 tokens,
// paged accounts, the public product grid, fills read by cursor pages into a
// seen-set, the three order bodies and batch cancels read per order.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "live/coinbase/token.hpp"
#include "live/venue/spot.hpp"

namespace kavora::live::coinbase {

inline constexpr const char* kDefaultBaseUrl = "https://api.coinbase.com";
inline constexpr const char* kPrefix = "/api/v3/brokerage";
// Fill pages read per poll at most, rows per page; account pages at most.
inline constexpr int kFillPageCap = 20;
inline constexpr int kFillPageLimit = 100;
inline constexpr int kAccountPageCap = 40;

// The base URL without its scheme and trailing slashes.
std::string host_of(std::string_view base_url);
// The venue id of an accepted order. Only `success` false is a refusal (Http
// 200); a reply that leaves open whether the order exists is a decode error.
Live<std::string> order_result_id(const Json& reply);
Live<VenueFill> parse_fill(const Json& fill);
// The batch_cancel reply of one order: done only when its result says success.
LiveStatus cancel_result(const Json& reply, std::string_view venue_id);

class CoinbaseWallet final : public SpotWallet {
 public:
  CoinbaseWallet(std::string base_url, std::string key_name, SigningKey key, std::string quote_ccy = "USD",
                 net::HttpSettings settings = {});
  // The inert stand-in: empty key name, a key drawn from the OS random
  // source unless `key_hex` (a 64-digit scalar) names one; sends nothing by
  // itself.
  static std::unique_ptr<CoinbaseWallet> placeholder(std::string_view key_hex = "");

  std::string host;
  std::map<std::string, double, std::less<>> balances;
  std::uint64_t request_counter = 0;
  // Added to the clock for tokens (tests of the venue's window).
  std::chrono::seconds clock_offset{0};

  // The request `signed_request` would send now (advances the counter).
  HttpRequest build_signed(std::string_view method, std::string_view path, const Pairs& query,
                           const std::optional<Json>& body);
  JsonResult signed_request(std::string_view method, std::string_view path, const Pairs& query,
                            const std::optional<Json>& body);

  LiveStatus refresh_account() override;
  double base_balance(std::string_view product) const override;
  double quote_balance() const;
  double funds() const override { return quote_balance(); }
  std::vector<std::string> data_sources() const override { return {"coinbase"}; }

  bool sequenced_fills() const override { return false; }
  Live<InstrumentGrid> fetch_grid(std::string_view symbol) override;
  Live<FillBatch> fetch_fills(std::string_view symbol, const Watermark* since) override;
  Live<std::string> place_limit(std::string_view symbol, Side side, const InstrumentGrid& grid, double size,
                                double price, const std::string& client_id) override;
  Live<std::string> place_market(std::string_view symbol, Side side, const InstrumentGrid& grid, double size,
                                 const std::string& client_id) override;
  Live<std::string> place_protective(std::string_view symbol, OrderKind kind, Side side, double size, double trigger,
                                     const InstrumentGrid& grid, const std::string& client_id,
                                     bool reduce_only) override;
  LiveStatus cancel_venue_order(std::string_view symbol, std::string_view venue_id, bool is_protective) override;
  Live<std::optional<std::string>> lookup_order(std::string_view symbol, const std::string& client_id,
                                                bool is_protective) override;

 private:
  Live<std::string> place(std::string_view symbol, Side side, const std::string& client_id, Json configuration);

  std::string key_name_;
  SigningKey key_;
};

}  // namespace kavora::live::coinbase
