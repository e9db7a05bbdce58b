#pragma once
// Binance spot klines over Binance's public REST interface: pages of up to
// page_limit rows, a pause between pages, every row an atom with its candle,
// open time and four overlay columns.
#include <chrono>
#include <cstdint>
#include <string>

#include "net/http.hpp"
#include "sources/mod.hpp"
#include "sources/rows.hpp"

namespace kavora::sources {

// "quote_volume", "n_trades", "taker_buy_base_volume", "taker_buy_quote_volume",
// all Real; built once per process.
const SchemaPtr& binance_schema();

// "1m" ... "1M", or nullptr when the service has no token for the interval.
const char* binance_interval_token(Interval interval) noexcept;

// One kline: an array of at least 6 values (open time, OHLCV; overlays from
// positions 7 to 10, NaN when absent or bad).
SourceResult<Atom> decode_row(const RowView& row, const SchemaPtr& schema);
SourceResult<Atom> decode_row(const Json& row, const SchemaPtr& schema);

// The error a non-success reply stands for: 429 and 418 RateLimited (the
// retry-after wait, else 0), an error record with code -1121 UnknownSymbol
// with its "msg", anything else Http with the status and the body.
SourceError map_http_error(const net::Response& response);

class Binance final : public SeriesSource {
 public:
  // The public endpoint, a 100 ms pause, 1000 rows a page, a client with
  // the default connection settings.
  Binance();

  std::string base_url = "https://api.binance.com";
  std::chrono::nanoseconds pause = std::chrono::milliseconds(100);
  net::HttpClient client;
  std::uint64_t page_limit = 1000;

  SourceTask<std::vector<Atom>> atoms(std::string_view symbol, Interval interval, Timestamp since,
                                      std::optional<Timestamp> until) const override;
  // The symbols whose status is "TRADING", sorted byte-wise (duplicates kept).
  SourceTask<std::vector<std::string>> tickers() const override;
  const char* provider_id() const noexcept override { return "binance"; }
};

}  // namespace kavora::sources
