/*
 * Turns bar cadences into millisecond lengths and bucket starts, builds and prints the error value
 * shared by the providers, and supplies the default ticker task. Each error factory sets the kind
 * and just the payload that kind needs, the other fields keeping their defaults, and display()
 * picks the same fields back by kind. Flooring goes by the calendar for a single week or month and
 * otherwise by the length from length_ms(), whose missing or zero result leaves the time
 * unchanged.
 */
#include "sources/mod.hpp"

#include <fmt/format.h>

namespace kavora::sources {

// A value outside the enumerators gives 0, which length_ms() passes on and floor_to_bucket()
// treats as having no bucket.
std::int64_t Interval::unit_ms(Unit u) noexcept {
  switch (u) {
    case Unit::Minute: return 60'000;
    case Unit::Hour: return 3'600'000;
    case Unit::Day: return 86'400'000;
    case Unit::Week: return 604'800'000;
    case Unit::Month: return 2'592'000'000;
  }
  return 0;
}

std::optional<std::int64_t> Interval::length_ms() const noexcept {
  std::int64_t out = 0;
  // Only months can overflow: 4,294,967,295 weeks come to about 2.6e18 ms and fit, while as many
  // 30-day months come to about 1.1e19, above the i64 limit of about 9.2e18.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(n), unit_ms(unit), &out)) return std::nullopt;
  return out;
}

std::string Interval::debug() const {
  // Indexed by the enum's value, so the names must stay in the order of Unit.
  static constexpr const char* kNames[] = {"Minute", "Hour", "Day", "Week", "Month"};
  return fmt::format("{}({})", kNames[static_cast<int>(unit)], n);
}

SourceError SourceError::network(std::string client_text) {
  SourceError e;
  e.kind_ = Kind::Network;
  e.text_ = std::move(client_text);
  return e;
}
SourceError SourceError::http(std::uint16_t status, std::string body) {
  SourceError e;
  e.kind_ = Kind::Http;
  e.status_ = status;
  e.text_ = std::move(body);
  return e;
}
SourceError SourceError::decode(std::string text) {
  SourceError e;
  e.kind_ = Kind::Decode;
  e.text_ = std::move(text);
  return e;
}
SourceError SourceError::rate_limited(std::uint64_t retry_after_ms) {
  SourceError e;
  e.kind_ = Kind::RateLimited;
  e.retry_after_ms_ = retry_after_ms;
  return e;
}
SourceError SourceError::unknown_symbol(std::string service_text) {
  SourceError e;
  e.kind_ = Kind::UnknownSymbol;
  e.text_ = std::move(service_text);
  return e;
}
SourceError SourceError::unsupported_interval(Interval interval) {
  SourceError e;
  e.kind_ = Kind::UnsupportedInterval;
  e.interval_ = interval;
  return e;
}
// Both pointers are stored without copying the text, so they must outlive the error, as string
// literals do.
SourceError SourceError::unsupported(const char* provider, const char* feature) {
  SourceError e;
  e.kind_ = Kind::Unsupported;
  e.provider_ = provider;
  e.feature_ = feature;
  return e;
}
SourceError SourceError::io(std::string system_text) {
  SourceError e;
  e.kind_ = Kind::Io;
  e.text_ = std::move(system_text);
  return e;
}

std::string SourceError::display() const {
  switch (kind_) {
    case Kind::Network: return "network error: " + text_;
    case Kind::Http: return fmt::format("http {}: {}", status_, text_);
    case Kind::Decode: return "decode: " + text_;
    case Kind::RateLimited: return fmt::format("rate limited (retry after {}ms)", retry_after_ms_);
    case Kind::UnknownSymbol: return "unknown symbol: " + text_;
    case Kind::UnsupportedInterval: return "unsupported interval: " + interval_.debug();
    case Kind::Unsupported: return fmt::format("{} does not support {}", provider_, feature_);
    case Kind::Io: return "io: " + text_;
  }
  return {};
}

const char* SourceError::kind_name(Kind k) noexcept {
  // Indexed by the enum's value; a new Kind needs its name at the same position here.
  static constexpr const char* kNames[] = {"Network",       "Http",
                                           "Decode",        "RateLimited",
                                           "UnknownSymbol", "UnsupportedInterval",
                                           "Unsupported",   "Io"};
  return kNames[static_cast<int>(k)];
}

SeriesSource::~SeriesSource() = default;

SourceTask<std::vector<std::string>> SeriesSource::tickers() const {
  // The id is fetched now and only the pointer is captured, so the task does not touch this object
  // when it runs later.
  const char* id = provider_id();
  return SourceTask<std::vector<std::string>>([id](const net::CancelToken&) -> SourceResult<std::vector<std::string>> {
    return Err(SourceError::unsupported(id, "ticker enumeration"));
  });
}

Timestamp floor_to_bucket(Timestamp time, Interval interval) noexcept {
  if (interval.n == 1 && (interval.unit == Unit::Week || interval.unit == Unit::Month)) {
    if (const auto dt = time.to_datetime()) {
      std::int64_t days = time::days_from_civil(dt->year, dt->month, interval.unit == Unit::Month ? 1 : dt->day);
      // Steps back to Monday, which is ISO weekday 1. For 1 January 1970, a Thursday, days is 0
      // and the weekday 4, giving -3: Monday 29 December 1969.
      if (interval.unit == Unit::Week) days -= static_cast<std::int64_t>(dt->iso_weekday) - 1;
      return Timestamp(days * 86'400'000);
    }
  }
  // Multiples count from the epoch, so Week(2) buckets start on Thursdays and Month(3) means
  // blocks of 90 days.
  const auto width = interval.length_ms();
  if (!width || *width <= 0) return time;
  std::int64_t rem = time.ms % *width;
  // The remainder takes the sign of the time, so times before 1970 need this shift to round down:
  // -1 ms with a width of 60,000 gives -1, then 59,999, and the start becomes -60,000.
  if (rem < 0) rem += *width;
  // Near the lowest i64 the bucket start lies below the range: the time stays.
  std::int64_t start = 0;
  if (__builtin_sub_overflow(time.ms, rem, &start)) return time;
  return Timestamp(start);
}

SchemaPtr schema_of(std::span<const Atom> atoms) {
  for (const Atom& a : atoms)
    if (a.overlays) return a.overlays->schema();
  return market::Schema::empty();
}

}  // namespace kavora::sources
