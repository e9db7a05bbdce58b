#pragma once
// CoinGecko market charts: price, market cap and total volume samples of one
// coin over a range (80-day windows for hourly bars, one window otherwise),
// one atom per bucket with no candle and four overlay columns. The optional
// demo key travels only in its header, to the base URL's host.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "sources/mod.hpp"
#include "sources/rest.hpp"

namespace kavora::sources {

// "price", "market_cap", "total_volume", "circulating_supply", all Real.
const SchemaPtr& coingecko_schema();

namespace coingecko {

// COINGECKO_API_KEY when it is set, valid UTF-8 and not only White_Space
// (kept as read, untrimmed); else nothing.
std::optional<std::string> api_key_from_env();

// The request with the provider's headers: "user-agent", and
// "x-cg-demo-api-key" when a key is present.
net::Request prepare(net::Request request, const std::string& user_agent, const std::optional<std::string>& key);

// One answer: (time ms, value) samples of each series.
struct Sample {
  double time = 0, value = 0;
};
struct MarketChart {
  std::vector<Sample> prices, market_caps, total_volumes;
};
// The answer in object form, or as an array of up to three lists.
Result<MarketChart> read_market_chart(const Json& body);

using BucketMap = std::map<std::int64_t, double>;
// Enters each finite sample under its bucket start unless the bucket has a
// value already.
void fill(BucketMap& map, const std::vector<Sample>& samples, Interval interval);

struct Samples {
  BucketMap prices, market_caps, total_volumes;
  // One atom per bucket start in [since, until) present in any map, ascending.
  std::vector<Atom> into_rows(const SchemaPtr& schema, Timestamp since, Timestamp until) &&;
};

// A non-success status: 404 UnknownSymbol (the coin-id text with the body),
// 429 RateLimited (retry-after, else 0), else Http.
SourceError map_http_error(const net::Response& response);

}  // namespace coingecko

class CoinGecko final : public SeriesSource {
 public:
  // The key from COINGECKO_API_KEY, read now.
  CoinGecko();

  std::string base_url = "https://api.coingecko.com";
  std::string vs_currency = "usd";
  std::string user_agent = "kavora/0.95.0 (+https://github.com/kavora-project/kavora)";
  std::optional<std::string> api_key;
  std::chrono::nanoseconds pause = std::chrono::milliseconds(1500);
  net::HttpClient client;
  // The time that stands in for an absent until.
  WallClock clock = system_clock_ms;

  SourceTask<std::vector<Atom>> atoms(std::string_view symbol, Interval interval, Timestamp since,
                                      std::optional<Timestamp> until) const override;
  // Every coin id, sorted byte-wise.
  SourceTask<std::vector<std::string>> tickers() const override;
  const char* provider_id() const noexcept override { return "coingecko"; }
};

}  // namespace kavora::sources
