#pragma once
// The live wallet for OKX USDT-margined perpetual swaps over the V5 REST API:
// signed requests (HMAC-SHA256 over timestamp, method, path and body), the
// envelope and order-reply checks, the account caches and the six venue
// operations plus the look-up by client id.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/venue/live_wallet.hpp"

namespace kavora::live::okx {

inline constexpr const char* kDefaultBaseUrl = "https://www.okx.com";
// Fill pages read per poll at most, and rows asked per page.
inline constexpr int kFillPageCap = 20;
inline constexpr int kFillPageLimit = 100;

// "2026-01-02T03:04:05.678Z": 24 characters, UTC, milliseconds.
std::string iso_timestamp(std::chrono::system_clock::time_point t);
// Base64 (standard, padded) of HMAC-SHA256(secret, text).
std::string hmac_sha256_base64(std::string_view secret, std::string_view text);

// The envelope check: the rows of `data` when `code` is the text "0".
Live<std::vector<Json>> ok_data(const Json& reply);
// The order-reply check; id_key is "ordId" or "algoId". A refusal by the
// envelope's code adds the first row's sCode and sMsg when it has them.
Live<std::string> order_result_id(const Json& reply, std::string_view id_key);
// A failure status whose body is an envelope with a non-zero code, read by
// that code as at 200: the body becomes "code {}: {}"; the status stays.
LiveError read_error_envelope(LiveError e);
// Whether an Http error names this code, of the envelope ("code {}: ...") or
// of the first row ("sCode {}: ...").
bool names_code(const LiveError& e, std::string_view code);
// Whether an error names a code after which the venue does not say whether it
// carried the request out.
bool outcome_unknown(const LiveError& e);
// The cancel-reply check: done only for code "0" and a first-row sCode of
// "0", "51400", "51401", "51402" or "51503".
LiveStatus cancel_result(const Json& reply);
// One fills row.
Live<VenueFill> parse_fill(const Json& row);
// An algo-order look-up reply: resting ("live", "pause"), triggered (the
// orders under `ordIdList` and `ordId`) or gone ("canceled", "order_failed",
// or no such order).
Live<LegState> algo_leg_state(const Json& reply, std::string_view algo_id);

class OkxWallet final : public LiveWallet {
 public:
  OkxWallet(std::string base_url, std::string api_key, std::string api_secret, std::string passphrase,
            net::HttpSettings settings = {});

  std::string td_mode = "cross";
  bool simulated = false;
  // Added to the clock for request timestamps (tests of the venue's window).
  std::chrono::milliseconds clock_offset{0};

  SymbolMap<double> position_cache;
  SymbolMap<std::optional<double>> leverage_cache;
  double available_usdt = 0.0;
  double total_equity = 0.0;

  // A signed request; `body` is written as compact JSON with sorted keys.
  JsonResult signed_request(std::string_view method, std::string_view path, const Pairs& query,
                            const std::optional<Json>& body);
  // The request signed_request would send now (its headers in order).
  HttpRequest build_signed(std::string_view method, std::string_view path, const Pairs& query,
                           const std::optional<Json>& body, std::string& error) const;

  LiveStatus refresh_account() override;
  Live<double> refresh_leverage(const Symbol& symbol);

  // Wallet
  double funds() const override { return available_usdt; }
  double equity() const override { return total_equity; }
  double held(std::string_view symbol) const override;
  std::vector<Units> positions() const override;
  bool can_short() const override { return true; }
  std::optional<double> leverage(const Symbol& symbol) const override;
  std::optional<std::string> quote_ccy() const override { return std::string("USDT"); }
  std::vector<std::string> data_sources() const override { return {"okx"}; }

  // VenueBackend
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
  bool placement_unclear(const LiveError& e) const override { return e.unclear() || outcome_unknown(e); }
  Live<std::optional<std::string>> lookup_order(std::string_view symbol, const std::string& client_id,
                                                bool is_protective) override;
  // A triggered algo order places an order of its own, listed under
  // `ordIdList` (and `ordId`); its fills carry that order's id.
  bool legs_fill_as_new_orders() const override { return true; }
  Live<LegState> leg_state(std::string_view symbol, std::string_view venue_id) override;

 private:
  Live<std::vector<VenueFill>> fill_page(std::string_view symbol, const std::optional<std::int64_t>& after);

  std::string api_key_;
  std::string api_secret_;
  std::string passphrase_;
};

}  // namespace kavora::live::okx
