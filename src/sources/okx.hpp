#pragma once
// OKX spot candles over OKX's public REST interface: history-candles paged
// backwards from the end with `after`, the range kept by the client, every
// row an atom with its candle, time and two overlay columns.
#include <chrono>
#include <cstdint>
#include <string>

#include "net/http.hpp"
#include "sources/mod.hpp"
#include "sources/rows.hpp"

namespace kavora::sources {

// "vol_ccy", "quote_volume", both Real; built once per process.
const SchemaPtr& okx_schema();

namespace okx {

// "1m" ... "1H", "6Hutc" ... "3Mutc", or nullptr when OKX has no token.
const char* interval_token(Interval interval) noexcept;
// One candle row: at least 6 values (ts, OHLCV); vol_ccy and quote_volume
// from positions 6 and 7, NaN when absent or unreadable.
SourceResult<Atom> decode_row(const RowView& row, const SchemaPtr& schema);
SourceResult<Atom> decode_row(const Json& row, const SchemaPtr& schema);
// A reply whose code is not "0": 51001 UnknownSymbol (OKX's message), 50011
// and 50013 RateLimited (the advised wait, else 0), any other Http of the
// reply's status with "OKX code {code}: {msg}".
SourceError map_api_error(std::string_view code, std::string_view msg, std::uint16_t status = 200,
                          std::optional<std::uint64_t> wait = std::nullopt);
// A non-success status: a body that is an envelope with a code other than "0"
// is read by its code as at 200 (with the status and retry-after); any other
// body gives 429 RateLimited (retry-after, else 0), else Http.
SourceError map_http_error(const net::Response& response);

}  // namespace okx

class Okx final : public SeriesSource {
 public:
  Okx();

  std::string base_url = "https://www.okx.com";
  net::HttpClient client;
  std::uint64_t page_limit = 100;
  std::chrono::nanoseconds pause = std::chrono::milliseconds(120);

  // Bars with since <= time < until (no end when absent), ascending.
  SourceTask<std::vector<Atom>> atoms(std::string_view symbol, Interval interval, Timestamp since,
                                      std::optional<Timestamp> until) const override;
  // The live SPOT instrument ids, sorted byte-wise (duplicates kept).
  SourceTask<std::vector<std::string>> tickers() const override;
  const char* provider_id() const noexcept override { return "okx"; }
};

}  // namespace kavora::sources
