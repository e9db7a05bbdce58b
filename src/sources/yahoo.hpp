#pragma once
// The Yahoo Finance chart API: one request per call (no paging, no pause),
// every bar with all five prices an atom; in adjusted mode the candle is
// rescaled to the adjusted close (raw_close kept), in raw mode the candle is
// as sent (adj_close beside it). The service has no symbol listing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "sources/mod.hpp"
#include "sources/rest.hpp"

namespace kavora::sources {

// The schema of one mode: "raw_close" (adjusted) or "adj_close" (raw), Real;
// each built once per process.
const SchemaPtr& yahoo_schema(bool adjusted);

namespace yahoo {

// "1m" ... "3mo", or nullptr when the service has no token.
const char* interval_token(Interval interval) noexcept;
// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode_path_segment(std::string_view text);

using Values = std::vector<std::optional<double>>;  // numbers or null
struct ChartQuote {
  Values open, high, low, close, volume;
};
struct ChartResult {
  std::vector<std::int64_t> timestamp;  // seconds
  std::vector<ChartQuote> quote;
  std::vector<Values> adjclose;  // the adjclose list of each entry
};
struct YahooError {
  std::string code, description;
};
struct ChartResponse {
  std::vector<ChartResult> result;  // null or absent: empty
  std::optional<YahooError> error;
};
// The records of a chart reply; the reader's text on failure.
Result<ChartResponse> read_chart(const Json& body);

// The atoms of one result in index order, rows with a null price or volume
// skipped.
SourceResult<std::vector<Atom>> decode_result(ChartResult result, bool adjusted);
// "Not Found" UnknownSymbol (the description), any other code Decode
// "yahoo error {code}: {description}".
SourceError map_chart_error(YahooError error);
// A non-success status: 429 RateLimited (retry-after, else 0); a body holding
// an error record map_chart_error; else Http.
SourceError map_http_error(const net::Response& response);

}  // namespace yahoo

class Yahoo final : public SeriesSource {
 public:
  // HTTP/1.1 only; a client that cannot be built raises "failed to build
  // Yahoo HTTP client".
  Yahoo();

  std::string base_url = "https://query1.finance.yahoo.com";
  std::string user_agent = "Mozilla/5.0 (compatible; kavora)";
  net::HttpClient client;
  bool adjusted = true;
  // The time that stands in for an absent until.
  WallClock clock = system_clock_ms;

  // The bars of the service's window [since, until) in the order sent.
  SourceTask<std::vector<Atom>> atoms(std::string_view symbol, Interval interval, Timestamp since,
                                      std::optional<Timestamp> until) const override;
  const char* provider_id() const noexcept override { return "yfinance"; }
};

}  // namespace kavora::sources
