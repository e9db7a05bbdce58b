/*
 * Checks the helpers the providers have in common: rounding a time down to the start of its
 * interval, the texts of intervals and errors, the default ticker listing of a source, and the
 * choice of a schema from a batch of atoms. The larger tests are tables of inputs and exact
 * results run through one loop, so a new case is a new row. No test depends on another, and no
 * sockets are involved.
 */
#include "sources/mod.hpp"

#include <gtest/gtest.h>

#include "market/overlay.hpp"

namespace kavora::sources {
namespace {

TEST(SourcesModTest, FloorToBucket) {
  constexpr std::int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  struct Row {
    std::int64_t time;
    Interval iv;
    std::int64_t out;
  };
  // Rounding goes towards the past, so -1 in 15-minute buckets gives -900'000 and not 0. A single
  // week or month follows the calendar, while larger counts are fixed lengths from the epoch:
  // Month(2) is 2 * 2'592'000'000 = 5'184'000'000 ms, and 329 of these make 1'705'536'000'000.
  // From year 10000 on, a single week falls back to the fixed grid too. A zero length, or a start
  // below i64, gives the time back unchanged.
  const Row rows[] = {
      {0, Interval::week(1), -259'200'000},                        // Monday 1969-12-29
      {0, Interval::week(2), 0},                                   // epoch-aligned, a Thursday
      {1'672'574'400'000, Interval::week(1), 1'672'012'800'000},   // Sun 2023-01-01 12:00 -> Mon 2022-12-26
      {1'709'211'600'000, Interval::month(1), 1'706'745'600'000},  // 2024-02-29 13:00 -> 2024-02-01
      {1'709'633'220'000, Interval::month(2), 1'705'536'000'000},  // 2024-03-05 10:07 -> 2024-01-18
      {-1, Interval::minute(15), -900'000},
      {-1, Interval::day(1), -86'400'000},
      {123'456, Interval::minute(0), 123'456},
      {123'456, Interval::month(0), 123'456},
      {123'456, Interval::month(3'558'399'705), 0},        // the largest Month that fits i64
      {123'456, Interval::month(3'558'399'706), 123'456},  // beyond i64: unchanged
      {123'456, Interval::month(4'000'000'000u), 123'456},
      {253'402'300'800'000, Interval::week(1), 253'402'300'800'000 - (253'402'300'800'000 % 604'800'000)},
      {253'402'300'799'999, Interval::week(1), 253'401'868'800'000},    // Mon 9999-12-27, still a calendar week
      {-377'705'116'800'000, Interval::week(1), -377'705'116'800'000},  // -9999-01-01 is a Monday
      {-377'705'116'800'000, Interval::month(1), -377'705'116'800'000},
      {kMax, Interval::minute(1), kMax - (kMax % 60'000)},
      {kMax, Interval::month(1), kMax - (kMax % 2'592'000'000)},
      {kMin, Interval::minute(1), kMin},  // the start lies below i64
      {kMin + 60'000, Interval::hour(1), kMin + 60'000},
      {kMin, Interval::month(0), kMin},
  };
  for (const auto& r : rows)
    EXPECT_EQ(floor_to_bucket(Timestamp(r.time), r.iv).ms, r.out) << r.time << " " << r.iv.debug();
}

TEST(SourcesModTest, IntervalDebugForms) {
  EXPECT_EQ(Interval::minute(15).debug(), "Minute(15)");
  EXPECT_EQ(Interval::hour(1).debug(), "Hour(1)");
  EXPECT_EQ(Interval::day(0).debug(), "Day(0)");
  EXPECT_EQ(Interval::week(2).debug(), "Week(2)");
  EXPECT_EQ(Interval::month(4'294'967'295u).debug(), "Month(4294967295)");
  // This count times 2'592'000'000 passes INT64_MAX, so there is no length; one month fewer still
  // fits.
  EXPECT_EQ(Interval::month(3'558'399'706).length_ms(), std::nullopt);
  EXPECT_EQ(Interval::minute(15).length_ms(), 900'000);
}

TEST(SourcesModTest, ErrorDisplayTexts) {
  struct Row {
    SourceError e;
    const char* text;
  };
  // An empty body still leaves the colon and the space after the status, and the retry time is
  // printed unsigned up to UINT64_MAX.
  const Row rows[] = {
      {SourceError::network("connection refused"), "network error: connection refused"},
      {SourceError::http(503, ""), "http 503: "},
      {SourceError::http(400, "{\"code\":-1}"), "http 400: {\"code\":-1}"},
      {SourceError::decode("kline JSON: x"), "decode: kline JSON: x"},
      {SourceError::rate_limited(0), "rate limited (retry after 0ms)"},
      {SourceError::rate_limited(UINT64_MAX), "rate limited (retry after 18446744073709551615ms)"},
      {SourceError::unknown_symbol("Invalid symbol."), "unknown symbol: Invalid symbol."},
      {SourceError::unsupported_interval(Interval::minute(7)), "unsupported interval: Minute(7)"},
      {SourceError::unsupported("yfinance", "ticker enumeration"), "yfinance does not support ticker enumeration"},
      {SourceError::io("No such file or directory"), "io: No such file or directory"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.e.display(), r.text);
}

// Overrides atoms and provider_id but not tickers, so a call to tickers reaches the default of the
// base class.
class NoListing final : public SeriesSource {
 public:
  SourceTask<std::vector<Atom>> atoms(std::string_view, Interval, Timestamp, std::optional<Timestamp>) const override {
    return SourceTask<std::vector<Atom>>([](const net::CancelToken&) { return SourceResult<std::vector<Atom>>({}); });
  }
  const char* provider_id() const noexcept override { return "yfinance"; }
};

TEST(SourcesModTest, DefaultTickersIsUnsupported) {
  NoListing src;
  auto r = src.tickers().run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SourceError::Kind::Unsupported);
  // The provider name in this text is the one provider_id returns.
  EXPECT_EQ(r.error().display(), "yfinance does not support ticker enumeration");
}

TEST(SourcesModTest, SchemaOfTakesTheFirstAtomWithOverlays) {
  // An empty batch gives a schema with no keys, not a null pointer.
  EXPECT_EQ(schema_of({}).get()->size(), 0u);
  market::SchemaBuilder b;
  b.add_typed("x", market::OverlayType::Real);
  const SchemaPtr s = std::move(b).finish();
  std::vector<Atom> atoms(3);
  EXPECT_EQ(schema_of(atoms)->size(), 0u);
  atoms[1].overlays.emplace(s, std::vector<market::OverlayValue>{1.0});
  // Compares pointers: the very schema of atoms[1] comes back, although atoms[0] has no overlays.
  EXPECT_EQ(schema_of(atoms).get(), s.get());
}

TEST(SourcesModTest, OverlayMismatchStopsInsteadOfAborting) {
  market::SchemaBuilder b;
  b.add_typed("x", market::OverlayType::Real);
  // Adding a name again with another type throws, and the builder can still be finished afterwards
  // with its first entry.
  EXPECT_THROW(b.add_typed("x", market::OverlayType::Bool), Stop);
  const SchemaPtr s = std::move(b).finish();
  // The values must match the schema in number, and in type as the next line shows with a bool for
  // a Real.
  EXPECT_THROW(market::OverlayInfo(s, std::vector<market::OverlayValue>{}), Stop);
  EXPECT_THROW(market::OverlayInfo(s, std::vector<market::OverlayValue>{true}), Stop);
}

}  // namespace
}  // namespace kavora::sources
