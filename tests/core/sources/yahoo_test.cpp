/*
 * Runs the Yahoo client against scripted replies and checks both ends of the exchange: the URL and
 * headers it sends, and the atoms or error text it returns. The helpers build chart replies and
 * expected URLs, and the fixture fixes the clock so that open-ended windows are repeatable. Reply
 * tables then cover price adjustment, filtering by window, repeated times and the mapping of
 * failures. In each case the reply is queued before atoms() runs, and the requests are looked at
 * afterwards.
 */
#include "sources/yahoo.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scripted_fixture.hpp"

namespace kavora::sources {
namespace {

struct YahooFixture : scripted::ScriptedFixture<Yahoo> {
  YahooFixture() : ScriptedFixture("AAPL") {
    // The clock is in milliseconds. The odd 500 shows that it is cut to whole seconds: a request
    // without until has period2=1800000000.
    c.clock = [] { return std::int64_t{1'800'000'000'500}; };
  }
};

// A chart reply of one result: the quote lists and the adjclose list as JSON texts.
std::string yh_chart(const std::string& ts, const std::string& o, const std::string& h, const std::string& l,
                     const std::string& c, const std::string& v, const std::string& adj = "") {
  // Doubled braces are fmt's escape for literal ones; the single {} pairs take the lists, which
  // are pasted in unquoted as JSON.
  std::string ind = fmt::format(R"("quote":[{{"open":{},"high":{},"low":{},"close":{},"volume":{}}}])", o, h, l, c, v);
  // An empty adj leaves the adjclose key out altogether, which is a different case from a list
  // holding null.
  if (!adj.empty()) ind += fmt::format(R"(,"adjclose":[{{"adjclose":{}}}])", adj);
  return fmt::format(R"({{"chart":{{"result":[{{"meta":{{}},"timestamp":{},"indicators":{{{}}}}}],"error":null}}}})",
                     ts, ind);
}

std::string yh_url(std::int64_t p1, std::int64_t p2, const char* iv = "1d", const char* sym = "AAPL") {
  return fmt::format(
      "http://fake.invalid/v8/finance/chart/"
      "{}?interval={}&period1={}&period2={}&includePrePost=false&events=div%2Csplit",
      sym, iv, p1, p2);
}

TEST(YahooTest, TokensWindowAndRequest) {
  // These intervals must fail before anything is sent, hence the check that the transport saw no
  // events.
  for (Interval iv :
       {Interval::hour(4), Interval::minute(3), Interval::day(2), Interval::week(2), Interval::month(2)}) {
    YahooFixture f;
    auto r = f.atoms(iv, 0, 10'000'000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unsupported interval: " + iv.debug());
    EXPECT_TRUE(f.t->events().empty());
  }
  struct Case {
    Interval iv;
    std::int64_t since;
    std::optional<std::int64_t> until;
    std::string url;  // empty: no request, an empty list
  };
  // since is cut down to whole seconds and until loses one second more, as the service takes
  // period2 as part of the range: 10'000'000 ms is 10'000 s, sent as 9'999. Both stop at 0, so
  // since -5'000 and until -9'000 each give 0. An equal since and until, or a since later than the
  // clock, needs no request.
  const Case cases[] = {
      {Interval::minute(60), 0, 10'000'000, yh_url(0, 9'999, "60m")},
      {Interval::hour(1), 0, 10'000'000, yh_url(0, 9'999, "1h")},
      {Interval::month(3), 0, 10'000'000, yh_url(0, 9'999, "3mo")},
      {Interval::week(1), -5'000, 10'000'000, yh_url(0, 9'999, "1wk")},
      {Interval::day(1), 1'700'000'000'999, 1'800'000'000'000, yh_url(1'700'000'000, 1'799'999'999)},
      {Interval::day(1), 0, 1'700'000'000'000, yh_url(0, 1'699'999'999)},
      {Interval::day(1), 0, 1'500, yh_url(0, 0)},
      {Interval::day(1), 0, -9'000, yh_url(0, 0)},
      {Interval::day(1), 1'700'000'000'000, 1'700'000'000'000, ""},
      {Interval::day(1), 999, std::nullopt, yh_url(0, 1'800'000'000)},  // the clock, no second taken off
      {Interval::day(1), 1'900'000'000'000, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    YahooFixture f;
    // Trailing slashes on the base must be dropped, or the URL would differ from the one yh_url
    // builds.
    f.c.base_url = "http://fake.invalid//";
    // Queued for every case, even those that must not ask; there the events list has to stay empty
    // although a reply is ready.
    f.t->reply(200, yh_chart("[]", "[]", "[]", "[]", "[]", "[]"));
    auto r = f.atoms(c.iv, c.since, c.until);
    ASSERT_TRUE(r) << c.url << ": " << r.error().display();
    EXPECT_TRUE(r->empty());
    if (c.url.empty()) {
      EXPECT_TRUE(f.t->events().empty());
      continue;
    }
    ASSERT_EQ(f.t->requests().size(), 1u);
    const net::Request rq = f.t->requests()[0];
    EXPECT_EQ(rq.url, c.url);
    EXPECT_EQ(rq.headers, (net::Headers{{"User-Agent", "Mozilla/5.0 (compatible; kavora)"}}));
  }
  // Symbols travel as one encoded segment.
  const std::pair<const char*, const char*> syms[] = {{"BRK-B", "BRK-B"},
                                                      {"BRK.B", "BRK.B"},
                                                      {"^GSPC", "%5EGSPC"},
                                                      {"EURUSD=X", "EURUSD%3DX"},
                                                      {"A B", "A%20B"},
                                                      {"\xC3\xA9", "%C3%A9"},
                                                      {"x/../y?z#w", "x%2F..%2Fy%3Fz%23w"},
                                                      {"", ""}};
  // A slash, question mark or hash left raw in a symbol would change the path or start a query or
  // fragment. Encoding works byte by byte, so the two bytes of \xC3\xA9 become %C3%A9, while dots
  // and hyphens stay as they are.
  for (const auto& [sym, seg] : syms) {
    YahooFixture f;
    f.symbol = sym;
    f.t->reply(200, yh_chart("[]", "[]", "[]", "[]", "[]", "[]"));
    ASSERT_TRUE(f.atoms(Interval::day(1), 0, 10'000'000));
    EXPECT_EQ(f.t->requests().at(0).url, yh_url(0, 9'999, "1d", seg));
  }
  EXPECT_EQ(yahoo::percent_encode_path_segment("%"), "%25");
  // No reply is queued: listing tickers has to fail without touching the transport.
  YahooFixture g;
  EXPECT_EQ(g.c.tickers().run().error().display(), "yfinance does not support ticker enumeration");
  EXPECT_TRUE(g.t->events().empty());
}

TEST(YahooTest, DecodeResult) {
  // The schema has one key in either mode, so index 0 is raw_close when adjusted and adj_close
  // when not.
  auto ov = [](const Atom& a) { return *a.overlays->values()[0]->real(); };
  struct Case {
    const char* name;
    bool adjusted;
    std::string body;
    std::vector<market::Candle> candles;
    std::vector<double> extra;  // raw_close or adj_close; NaN compared as NaN
  };
  const double nan = rest::nan();
  // Adjustment scales by adjclose / close. In the first case 50 / 100 = 0.5, so 90, 110, 80, 100
  // become 45, 55, 40, 50 and volume 1000 is divided by 0.5 to give 2000. A close of 0, or an
  // adjclose that is null or missing, leaves the bar unscaled. An adjclose of 0 makes all four
  // prices 0 but keeps the volume, as there is no factor to divide by. A null volume drops its
  // bar, so the third bar becomes the second atom.
  const Case cases[] = {
      {"adjusted rescale",
       true,
       yh_chart("[1]", "[90]", "[110]", "[80]", "[100]", "[1000]", "[50]"),
       {{45, 55, 40, 50, 2000}},
       {100}},
      {"adjusted, close 0",
       true,
       yh_chart("[1]", "[90]", "[110]", "[80]", "[0]", "[1000]", "[50]"),
       {{90, 110, 80, 0, 1000}},
       {0}},
      {"adjusted, adjclose null",
       true,
       yh_chart("[1]", "[90]", "[110]", "[80]", "[100]", "[1000]", "[null]"),
       {{90, 110, 80, 100, 1000}},
       {100}},
      {"adjusted, no adjclose",
       true,
       yh_chart("[1]", "[90]", "[110]", "[80]", "[100]", "[1000]"),
       {{90, 110, 80, 100, 1000}},
       {100}},
      {"adjusted, adjclose 0",
       true,
       yh_chart("[1]", "[90]", "[110]", "[80]", "[100]", "[1000]", "[0]"),
       {{0, 0, 0, 0, 1000}},
       {100}},
      {"raw, short adjclose",
       false,
       yh_chart("[1,2]", "[1,2]", "[1,2]", "[1,2]", "[1,2]", "[5,6]", "[0.5]"),
       {{1, 1, 1, 1, 5}, {2, 2, 2, 2, 6}},
       {0.5, nan}},
      {"null volume skipped",
       false,
       yh_chart("[1,2,3]", "[1,2,3]", "[1,2,3]", "[1,2,3]", "[1,2,3]", "[5,null,7]"),
       {{1, 1, 1, 1, 5}, {3, 3, 3, 3, 7}},
       {nan, nan}},
      {"no timestamp, no lists", true, R"({"chart":{"result":[{"indicators":{"quote":[{}]}}]}})", {}, {}},
  };
  for (const Case& c : cases) {
    YahooFixture f;
    // Must be set before atoms() runs, because it decides both the scaling and the overlay schema.
    f.c.adjusted = c.adjusted;
    f.t->reply(200, c.body);
    auto r = f.atoms(Interval::day(1), 0, 10'000'000);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    // Sizes are asserted first, since the loop below uses the same index for the result, candles
    // and extra.
    ASSERT_EQ(r->size(), c.candles.size()) << c.name;
    for (std::size_t i = 0; i < r->size(); ++i) {
      EXPECT_EQ(*(*r)[i].candle, c.candles[i]) << c.name << " " << i;
      const double x = ov((*r)[i]);
      // NaN compares unequal to itself, so an expected NaN needs its own check. It stands for a
      // bar without an adjusted close, such as the second bar when adjclose has one entry for two
      // times.
      if (std::isnan(c.extra[i])) {
        EXPECT_TRUE(std::isnan(x)) << c.name;
      } else {
        EXPECT_EQ(x, c.extra[i]) << c.name;
      }
      // Compares pointers, not contents: atoms have to share the very schema object that
      // yahoo_schema returns for the mode.
      EXPECT_EQ((*r)[i].overlays->schema().get(), yahoo_schema(c.adjusted).get());
    }
  }
  EXPECT_EQ(yahoo_schema(true)->keys(), std::vector<std::string>{"raw_close"});
  EXPECT_EQ(yahoo_schema(false)->keys(), std::vector<std::string>{"adj_close"});
  // Times: seconds x 1000, saturating; order as sent; the last result only.
  YahooFixture f;
  f.c.adjusted = false;
  // 9300000000000000 s times 1000 is 9.3e18, above the int64 limit of about 9.22e18, so it must
  // stop at INT64_MAX instead of wrapping. The earlier result, with time 1, leaves no atom, and
  // the second quote entry with its null open does not disturb the bars of the first.
  f.t->reply(200, R"({"chart":{"result":[{"timestamp":[1],"indicators":{"quote":[{}]}},
      {"timestamp":[9300000000000000,5],"indicators":{"quote":[{"open":[1,1],"high":[1,1],"low":[1,1],
      "close":[1,1],"volume":[1,1]},{"open":[null]}]}}],"error":null}})");
  auto r = f.atoms(Interval::day(1), 0, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(scripted::times_ms(*r), (std::vector<std::int64_t>{INT64_MAX, 5'000}));
}

// The window is half-open: a bar at since is kept and a bar at until is dropped. The client has to
// filter what comes back, not just trust the request.
TEST(YahooTest, BarsOfTheWindowEachOnce) {
  // The service answers in whole seconds and may add the bar at `until` or the one before `since`.
  const std::int64_t S = 1'700'000'000, D = 86'400;
  const auto list = [](std::vector<std::int64_t> v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return out + "]";
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> secs;
    std::int64_t since_ms;
    std::optional<std::int64_t> until_ms;
    std::vector<std::int64_t> times;  // ms
    std::vector<double> closes;
  };
  // With since at S * 1000 + 500 the request can only ask from second S, so the bar at S comes
  // back but lies 500 ms too early and is dropped. In the last case S + D comes at positions 0 and
  // 2; the first stays in its place, so closes are 0, 1, 3 and the times are left unsorted.
  const Case cases[] = {
      {"bar at until absent", {S, S + D, S + 2 * D}, S * 1000, (S + 2 * D) * 1000, {S * 1000, (S + D) * 1000}, {0, 1}},
      {"bar before since absent", {S - D, S, S + D}, S * 1000, std::nullopt, {S * 1000, (S + D) * 1000}, {1, 2}},
      {"since inside a second", {S, S + D}, S * 1000 + 500, std::nullopt, {(S + D) * 1000}, {1}},
      {"a time twice: the first, where it came",
       {S + D, S, S + D, S + 2 * D},
       0,
       std::nullopt,
       {(S + D) * 1000, S * 1000, (S + 2 * D) * 1000},
       {0, 1, 3}},
  };
  for (const Case& c : cases) {
    // Each close is the bar's position in the reply, so the closes that come back tell which of
    // two bars with the same time was kept.
    std::vector<std::int64_t> closes(c.secs.size());
    for (std::size_t i = 0; i < closes.size(); ++i) closes[i] = static_cast<std::int64_t>(i);
    const std::string ones = list(std::vector<std::int64_t>(c.secs.size(), 1));
    YahooFixture f;
    f.c.adjusted = false;
    f.t->reply(200, yh_chart(list(c.secs), ones, ones, ones, list(closes), ones));
    auto r = f.atoms(Interval::day(1), c.since_ms, c.until_ms);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(scripted::times_ms(*r), c.times) << c.name;
    // Bounded by both lists, so a wrong number of atoms is reported by the times check above and
    // does not lead to a read past the end.
    for (std::size_t i = 0; i < r->size() && i < c.closes.size(); ++i)
      EXPECT_EQ(r->at(i).candle->close, c.closes[i]) << c.name;
  }
}

TEST(YahooTest, Failures) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    net::Headers headers;
    std::string text;
  };
  // Sent with both 404 and 429 to show that status matters: as a 404 its description becomes the
  // unknown symbol text, while a 429 is a rate limit whatever the body says.
  const std::string nf =
      R"({"chart":{"result":null,"error":{"code":"Not Found","description":"No data found, symbol may be delisted"}}})";
  // An error record in a 200 reply wins over the result beside it: that result has an empty quote
  // list, yet "gone" is reported. Only the code "Not Found" means an unknown symbol; other codes
  // become decode errors. A null, empty or absent result gives one shared message, whereas a null
  // timestamp list or a repeated key fails the JSON decoding itself. For other statuses without a
  // usable record the body is quoted as it came. Retry-After counts as seconds, so 7 gives 7000ms;
  // a date or no header gives 0.
  const Case cases[] = {
      {"empty quote",
       200,
       R"({"chart":{"result":[{"timestamp":[],"indicators":{"quote":[]}}]}})",
       {},
       "decode: indicators.quote empty"},
      {"length mismatch",
       200,
       yh_chart("[1,2,3,4,5]", "[1,2,3,4]", "[1,2,3,4,5]", "[1,2,3,4,5]", "[1,2,3,4,5]", "[1,2,3,4,5]"),
       {},
       "decode: quote array length mismatch: times=5, open=4, high=5, low=5, close=5, volume=5"},
      {"result null", 200, R"({"chart":{"result":null,"error":null}})", {}, "decode: chart.result missing"},
      {"result empty", 200, R"({"chart":{"result":[]}})", {}, "decode: chart.result missing"},
      {"result absent", 200, R"({"chart":{}})", {}, "decode: chart.result missing"},
      {"200 with error and result",
       200,
       R"({"chart":{"result":[{"indicators":{"quote":[]}}],"error":{"code":"Not Found","description":"gone"}}})",
       {},
       "unknown symbol: gone"},
      {"other error code",
       200,
       R"({"chart":{"error":{"code":"Bad Request","description":"Invalid input"}}})",
       {},
       "decode: yahoo error Bad Request: Invalid input"},
      {"not a chart", 200, R"({"x":1})", {}, "decode: chart JSON: error decoding response body"},
      {"null list",
       200,
       R"({"chart":{"result":[{"timestamp":null,"indicators":{"quote":[{}]}}]}})",
       {},
       "decode: chart JSON: error decoding response body"},
      {"fractional time",
       200,
       R"({"chart":{"result":[{"timestamp":[1.5],"indicators":{"quote":[{}]}}]}})",
       {},
       "decode: chart JSON: error decoding response body"},
      {"text price",
       200,
       yh_chart("[1]", R"(["1"])", "[1]", "[1]", "[1]", "[1]"),
       {},
       "decode: chart JSON: error decoding response body"},
      {"duplicate key",
       200,
       R"({"chart":{"result":null,"result":null}})",
       {},
       "decode: chart JSON: error decoding response body"},
      {"404 not JSON", 404, "Not Found", {}, "http 404: Not Found"},
      {"404 Not Found record", 404, nf, {}, "unknown symbol: No data found, symbol may be delisted"},
      {"429 retry-after 7", 429, nf, {{"Retry-After", "7"}}, "rate limited (retry after 7000ms)"},
      {"429 date", 429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "rate limited (retry after 0ms)"},
      {"429 bare", 429, "", {}, "rate limited (retry after 0ms)"},
      {"500 null error",
       500,
       R"({"chart":{"result":null,"error":null}})",
       {},
       R"(http 500: {"chart":{"result":null,"error":null}})"},
      {"503 empty", 503, "", {}, "http 503: "},
  };
  for (const Case& c : cases) {
    YahooFixture f;
    f.t->reply(c.status, c.body, c.headers);
    auto r = f.atoms(Interval::day(1), 0, 10'000'000);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
  YahooFixture g;
  // Scripts a failure below HTTP, with no status at all; its text must come through under the
  // network error prefix.
  g.t->fail("SSL connect error");
  EXPECT_EQ(g.atoms(Interval::day(1), 0, 10'000'000).error().display(), "network error: SSL connect error");
}

}  // namespace
}  // namespace kavora::sources
