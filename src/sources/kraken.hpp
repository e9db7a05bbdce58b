#pragma once
// Kraken spot OHLC bars over Kraken's public REST interface: one request per
// call (the service keeps only its latest 720 bars of a cadence), every row an
// atom with its candle, time and two overlay columns.
#include <string>

#include "net/http.hpp"
#include "sources/mod.hpp"
#include "sources/rows.hpp"

namespace kavora::sources {

// "vwap", "n_trades", both Real; built once per process.
const SchemaPtr& kraken_schema();

namespace kraken {

// The service's interval in minutes ("1" ... "21600"), or nullptr.
const char* interval_minutes(Interval interval) noexcept;

// The body of every reply: the error texts and the result.
struct KrakenEnvelope {
  std::vector<std::string> error;
  Json result;  // null when absent
  // Nothing when error is empty; else "EQuery:Unknown asset pair…"
  // UnknownSymbol, "EAPI:Rate limit exceeded…" or "EService:Throttled…"
  // RateLimited 0 (the first text matching decides), else Http 200 with
  // "Kraken error {texts joined by ", "}".
  std::optional<SourceError> check_error() const;
};
// The envelope in object or array form ([error, result]).
Result<KrakenEnvelope> read_envelope(const Json& body);

// One OHLC row: at least 7 values (time in seconds, open, high, low, close,
// vwap, volume), the trade count at position 7 (NaN when absent or bad).
SourceResult<Atom> decode_row(const RowView& row, const SchemaPtr& schema);
SourceResult<Atom> decode_row(const Json& row, const SchemaPtr& schema);
// A non-success status: 429 RateLimited (retry-after, else 0), else Http.
SourceError map_http_error(const net::Response& response);

}  // namespace kraken

class Kraken final : public SeriesSource {
 public:
  Kraken();

  std::string base_url = "https://api.kraken.com";
  net::HttpClient client;

  // The bars with since <= time < until (no end when absent) and not after
  // the service's "last" mark, ascending.
  SourceTask<std::vector<Atom>> atoms(std::string_view symbol, Interval interval, Timestamp since,
                                      std::optional<Timestamp> until) const override;
  // The altname of every pair that is online (or has no status), sorted.
  SourceTask<std::vector<std::string>> tickers() const override;
  const char* provider_id() const noexcept override { return "kraken"; }
};

}  // namespace kavora::sources
