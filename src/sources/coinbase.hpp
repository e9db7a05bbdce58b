#pragma once
// Coinbase Advanced Trade spot candles over its public market endpoints:
// windows of page_limit bars from since to until, a pause between windows,
// every candle an atom with its time and no overlay columns.
#include <chrono>
#include <cstdint>
#include <string>

#include "net/http.hpp"
#include "sources/mod.hpp"
#include "sources/rest.hpp"
#include "sources/rows.hpp"

namespace kavora::sources {

namespace coinbase {

// "ONE_MINUTE" ... "ONE_DAY", or nullptr when the service has no granularity.
const char* granularity(Interval interval) noexcept;
// One candle record: start (seconds), open, high, low, close, volume.
SourceResult<Atom> decode_row(const Json& row);
// A number, or a number written as text, under a field name.
SourceResult<double> parse_num(const Json& value, std::string_view name);
// A non-success status: 429 RateLimited (retry-after, else 0); 404 or an
// error record "INVALID_ARGUMENT" / "NOT_FOUND" UnknownSymbol (its message,
// else its error, else the body); else Http.
SourceError map_http_error(const net::Response& response);

}  // namespace coinbase

class Coinbase final : public SeriesSource {
 public:
  Coinbase();

  std::string base_url = "https://api.coinbase.com";
  std::chrono::nanoseconds pause = std::chrono::milliseconds(120);
  net::HttpClient client;
  std::uint64_t page_limit = 300;
  // The time that stands in for an absent until.
  WallClock clock = system_clock_ms;

  // One bar per distinct time in [since, until) (whole seconds), ascending;
  // of two bars of one time the first received is kept.
  SourceTask<std::vector<Atom>> atoms(std::string_view symbol, Interval interval, Timestamp since,
                                      std::optional<Timestamp> until) const override;
  // The online, tradable SPOT product ids, sorted byte-wise.
  SourceTask<std::vector<std::string>> tickers() const override;
  const char* provider_id() const noexcept override { return "coinbase"; }
};

}  // namespace kavora::sources
