#pragma once
// The live cash-spot wallet on Kraken: form-encoded private requests signed
// with HMAC-SHA512 over path and SHA-256(nonce + body), a strictly rising
// nonce, the reply envelope, the asset-pair table, balances, orders, trade
// history read by offset pages, and cancels.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/venue/spot.hpp"

namespace kavora::live::kraken {

inline constexpr const char* kDefaultBaseUrl = "https://api.kraken.com";
// Trade-history pages read per poll at most, and trades asked per page.
inline constexpr int kFillPageCap = 20;
inline constexpr int kFillPageLimit = 100;

// Strict standard Base64: padding required, no bytes outside the alphabet,
// no non-zero bits left in the last character. The error describes the fault.
Result<std::string, std::string> decode_base64_strict(std::string_view text);

// Each byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// The `result` of a reply, or the envelope's error.
JsonResult envelope_result(const Json& reply);
// Whether an envelope error leaves open whether the request was carried out
// (the venue's "status unknown" codes: unavailable, busy, deadline elapsed,
// internal error).
bool status_unknown(const LiveError& e);
// base64(HMAC-SHA512(secret, path + SHA-256(nonce + body))).
std::string api_sign(std::string_view secret, std::string_view path, std::string_view nonce, std::string_view body);

struct PairMeta {
  std::string base;
  InstrumentGrid grid;
};

// One trade-history entry as a fill.
Live<VenueFill> parse_trade(std::string_view txid, const Json& trade);

class KrakenWallet final : public SpotWallet {
 public:
  // Fails (Decode) when the secret is not strict Base64 once trimmed.
  static Live<std::unique_ptr<KrakenWallet>> create(std::string base_url, std::string api_key,
                                                    std::string_view api_secret, std::string quote_ccy = "USD",
                                                    net::HttpSettings settings = {});
  // The inert stand-in: no credentials, nothing sent by itself.
  static std::unique_ptr<KrakenWallet> placeholder();

  std::map<std::string, double, std::less<>> balances;
  std::map<std::string, PairMeta, std::less<>> pairs;
  std::uint64_t last_nonce = 0;
  // Added to the clock for nonces (tests of a clock stepped back).
  std::chrono::milliseconds clock_offset{0};

  // The nonce the next signed request takes (advances last_nonce).
  std::uint64_t next_nonce();
  // The request `signed_request` would send with this nonce.
  HttpRequest build_signed(std::string_view path, const Pairs& params, std::uint64_t nonce) const;
  JsonResult signed_request(std::string_view path, const Pairs& params);

  LiveStatus load_pairs();
  LiveStatus refresh_account() override;
  double balance_of(std::string_view asset) const;
  double base_balance(std::string_view pair) const override;
  Live<std::string> add_order(std::string_view pair, Side side, std::string_view order_type, std::string volume,
                              std::optional<std::string> price, const std::string& client_id);

  double funds() const override { return balance_of(quote); }
  std::vector<std::string> data_sources() const override { return {"kraken"}; }

  bool sequenced_fills() const override { return true; }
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
  bool placement_unclear(const LiveError& e) const override { return e.unclear() || status_unknown(e); }
  Live<std::optional<std::string>> lookup_order(std::string_view symbol, const std::string& client_id,
                                                bool is_protective) override;

 private:
  KrakenWallet(std::string base_url, std::string api_key, std::string api_secret, std::string quote_ccy,
               net::HttpSettings settings);
  // One page of trades (newest first) at offset `ofs`; trades without an
  // integer trade_id are logged once and left out.
  Live<std::vector<VenueFill>> trade_page(std::string_view symbol, std::size_t ofs, std::size_t& rows);

  std::string api_key_;
  std::string api_secret_;
  SeenFills unnumbered_{4096};
  // Per symbol: how deep (from the newest trade) a capped poll read.
  std::map<std::string, std::size_t, std::less<>> resume_ofs_;
};

}  // namespace kavora::live::kraken
