#pragma once
// What every market-data provider shares: the bar cadence asked for, the one
// error type with its display texts, the provider interface and its tasks,
// bucket flooring and the schema of a downloaded series.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "market/atom.hpp"
#include "net/http.hpp"
#include "util/result.hpp"

namespace kavora::sources {

using market::Atom;
using market::SchemaPtr;
using time::Timestamp;

enum class Unit : std::uint8_t { Minute, Hour, Day, Week, Month };

struct Interval {
  Unit unit = Unit::Minute;
  std::uint32_t n = 1;

  static constexpr Interval minute(std::uint32_t k) { return {Unit::Minute, k}; }
  static constexpr Interval hour(std::uint32_t k) { return {Unit::Hour, k}; }
  static constexpr Interval day(std::uint32_t k) { return {Unit::Day, k}; }
  static constexpr Interval week(std::uint32_t k) { return {Unit::Week, k}; }
  static constexpr Interval month(std::uint32_t k) { return {Unit::Month, k}; }

  // One unit's length: 60,000 ms a minute ... 2,592,000,000 ms a month (30 days).
  static std::int64_t unit_ms(Unit u) noexcept;
  // The multiplier times the unit length, or nothing when it does not fit i64.
  std::optional<std::int64_t> length_ms() const noexcept;
  // Minute(15), Hour(1), Month(3)
  std::string debug() const;
  friend bool operator==(const Interval&, const Interval&) = default;
};

class SourceError {
 public:
  enum class Kind : std::uint8_t {
    Network,
    Http,
    Decode,
    RateLimited,
    UnknownSymbol,
    UnsupportedInterval,
    Unsupported,
    Io,
  };

  SourceError() = default;
  static SourceError network(std::string client_text);
  static SourceError http(std::uint16_t status, std::string body);
  static SourceError decode(std::string text);
  static SourceError rate_limited(std::uint64_t retry_after_ms);
  static SourceError unknown_symbol(std::string service_text);
  static SourceError unsupported_interval(Interval interval);
  static SourceError unsupported(const char* provider, const char* feature);
  static SourceError io(std::string system_text);

  Kind kind() const noexcept { return kind_; }
  // The text payload: the client's error (Network), the body (Http), the
  // decode text, the service's text (UnknownSymbol), the system's text (Io).
  const std::string& text() const noexcept { return text_; }
  std::uint16_t status() const noexcept { return status_; }
  std::uint64_t retry_after_ms() const noexcept { return retry_after_ms_; }
  Interval interval() const noexcept { return interval_; }
  const char* provider() const noexcept { return provider_; }
  const char* feature() const noexcept { return feature_; }

  // "network error: ...", "http 503: ", "decode: ...", "rate limited (retry
  // after 0ms)", "unknown symbol: ...", "unsupported interval: Minute(7)",
  // "yfinance does not support ticker enumeration", "io: ...".
  std::string display() const;
  // Network, Http, ...
  static const char* kind_name(Kind k) noexcept;

 private:
  Kind kind_ = Kind::Network;
  std::string text_;
  std::uint16_t status_ = 0;
  std::uint64_t retry_after_ms_ = 0;
  Interval interval_{};
  const char* provider_ = "";
  const char* feature_ = "";
};

template <class T>
using SourceResult = Result<T, SourceError>;

// An operation of a provider: created with copies of everything it needs
// (the symbol, the base URL, the settings, one more reference to the shared
// HTTP client), it does nothing until run. run() waits on the calling thread
// while the download runtime drives its transfers and pauses; when the token
// is set it throws net::Cancelled.
template <class T>
class SourceTask {
 public:
  using Body = std::function<SourceResult<T>(const net::CancelToken&)>;
  explicit SourceTask(Body body) : body_(std::move(body)) {}
  SourceResult<T> run(const net::CancelToken& token = net::CancelToken()) && { return body_(token); }

 private:
  Body body_;
};

// The interface of every provider client.
class SeriesSource {
 public:
  virtual ~SeriesSource();
  // The bars of one series with time in [since, until), as the provider's
  // rules give them.
  virtual SourceTask<std::vector<Atom>> atoms(std::string_view symbol, Interval interval, Timestamp since,
                                              std::optional<Timestamp> until) const = 0;
  // The provider's symbols; by default Unsupported ("ticker enumeration"),
  // without a request.
  virtual SourceTask<std::vector<std::string>> tickers() const;
  // The provider's id in messages ("binance", "yfinance", ...).
  virtual const char* provider_id() const noexcept = 0;
};

// The start of the bar holding `time`: Monday 00:00 UTC for Week(1), day 1 of
// the month for Month(1) (inside the calendar's range), otherwise the
// greatest multiple of the interval's length from the epoch at or below the
// time (floor division); a length of 0 or beyond i64, or a start below the
// lowest i64, leaves the time as it is.
Timestamp floor_to_bucket(Timestamp time, Interval interval) noexcept;

// The schema of the first atom that carries overlays, else a new empty one.
SchemaPtr schema_of(std::span<const Atom> atoms);

}  // namespace kavora::sources
