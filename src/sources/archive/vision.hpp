#pragma once
// BinanceVision: historical bars from Binance's public archive of monthly
// and daily ZIP files, downloaded through a bounded window and decoded as
// each file arrives.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "sources/archive/archive.hpp"
#include "sources/mod.hpp"

namespace kavora::sources::archive {

// "klines", "fundingRate", "premiumIndexKlines", "metrics".
const char* path_word(Archive kind) noexcept;

// The archive's token for the interval in that market, or nullptr (futures
// keep only 1h to 12h and 1d).
const char* vision_interval_token(Interval interval, bool futures) noexcept;

// The labels of the files that cover [since, until): months ("2024-03") for
// the monthly kinds, days ("2024-03-05") for metrics.
std::vector<std::string> periods(Archive kind, std::int64_t since, std::int64_t until);

// base (trailing "/" removed) + the kind's path, with the symbol as given
// (the caller encodes it).
std::string archive_url(Archive kind, bool futures, std::string_view base, std::string_view symbol,
                        std::string_view token, std::string_view label);

struct PlanEntry {
  Archive kind;
  std::string url;
};

struct FetchOptions {
  std::chrono::nanoseconds pause = std::chrono::milliseconds(20);
  std::size_t concurrency = 8;  // 0 acts as 1
  std::uint64_t max_inflated = kDefaultMaxInflated;
  Window window{};
  // The schema the result is assembled for: given, a plan of kline files
  // only has each file decoded into its atoms where it can be.
  SchemaPtr schema;
};

// The files of the plan downloaded through a window of `concurrency`
// transfers: each completion lets one more start after the pause. Every
// file is unzipped and decoded when it arrives; the records come back in
// plan order, missing files (404) left out. Kline files decoded into atoms
// (options.schema given) are gathered as they come: the first of a run of
// them, each wholly after the one before, holds the run's atoms and the
// others come back empty. The first error ends the call: every transfer
// still in flight is aborted and nothing more starts.
SourceResult<std::vector<FileRecords>> fetch_concurrently(const net::HttpClient& client,
                                                          std::span<const PlanEntry> plan, const FetchOptions& options,
                                                          const net::CancelToken& token);

class BinanceVision final : public SeriesSource {
 public:
  explicit BinanceVision(bool futures = false, net::HttpSettings http = {});
  static BinanceVision for_market(bool futures) { return BinanceVision(futures); }

  std::string base_url = "https://data.binance.vision";
  std::chrono::nanoseconds pause = std::chrono::milliseconds(20);
  std::size_t concurrency = 8;
  bool futures = false;
  // Where tickers are listed: by default the live exchange of the market.
  std::string exchange_info_url;
  // The largest CSV text one archive member may inflate to.
  std::uint64_t max_inflated = kDefaultMaxInflated;
  net::HttpClient client;

  SourceTask<std::vector<Atom>> atoms(std::string_view symbol, Interval interval, Timestamp since,
                                      std::optional<Timestamp> until) const override;
  // The "TRADING" symbols (and "PERPETUAL" ones for futures), sorted
  // byte-wise, duplicates kept.
  SourceTask<std::vector<std::string>> tickers() const override;
  const char* provider_id() const noexcept override { return "binance_vision"; }

  // The plan of a request (kinds of the market in order, each kind's
  // periods in order); empty when the interval has no token.
  std::vector<PlanEntry> plan(std::string_view symbol, Interval interval, std::int64_t since, std::int64_t until) const;
};

}  // namespace kavora::sources::archive
