/*
 * Exercises the Coinbase candle download, which cuts a time range into windows and asks for one
 * after another, along with row decoding, error mapping and the product list. Replies are scripted
 * through the shared fixture, and the recorded requests and pauses are compared after the run.
 * Ranges are passed in milliseconds while requests and candle starts use whole seconds, so much of
 * the checking concerns rounding and window borders. Reply bodies come from cb_candle and
 * cb_reply, expected requests from cb_url.
 */
#include "sources/coinbase.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scripted_fixture.hpp"

namespace kavora::sources {
namespace {

// The start is in seconds and written as JSON text. Doubled braces are fmt's escape for literal
// ones.
std::string cb_candle(std::int64_t start_s, double close = 1.5) {
  return fmt::format(R"({{"start":"{}","low":"0.5","high":"2.0","open":"1.0","close":"{}","volume":"10.0"}})", start_s,
                     close);
}

// Candle i closes at 1.0 + i, so the first row of a reply closes at 1.0, which the duplicate check
// later relies on. An empty list gives an empty candles array.
std::string cb_reply(const std::vector<std::int64_t>& starts) {
  std::string rows;
  for (std::size_t i = 0; i < starts.size(); ++i) rows += (i ? "," : "") + cb_candle(starts[i], 1.0 + i);
  return R"({"candles":[)" + rows + "]}";
}

// Fixes the default product to the one spelled out in cb_url; a test may replace symbol before
// calling atoms.
struct CoinbaseFixture : scripted::ScriptedFixture<Coinbase> {
  CoinbaseFixture() : ScriptedFixture("BTC-USD") {}
};

// Both ends are in seconds, unlike the millisecond arguments of atoms. The limit stays 300 for
// every granularity, and window lengths are 300 bars to match.
std::string cb_url(std::int64_t start, std::int64_t end, const char* gran = "ONE_MINUTE") {
  return fmt::format(
      "http://fake.invalid/api/v3/brokerage/market/products/BTC-USD/candles?start={}&end={}&granularity={}&limit=300",
      start, end, gran);
}

TEST(CoinbaseTest, Granularity) {
  for (Interval iv : {Interval::minute(3), Interval::hour(4), Interval::day(3), Interval::week(1), Interval::month(1),
                      Interval::minute(0)}) {
    CoinbaseFixture f;
    // The range is deliberately not empty, so that the interval alone can be the cause of the
    // failure.
    auto r = f.atoms(iv, 0, 100'000'000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unsupported interval: " + iv.debug());
    EXPECT_TRUE(f.t->events().empty());
  }
  const std::pair<Interval, const char*> ok[] = {
      {Interval::minute(1), "ONE_MINUTE"},      {Interval::minute(5), "FIVE_MINUTE"},
      {Interval::minute(15), "FIFTEEN_MINUTE"}, {Interval::minute(30), "THIRTY_MINUTE"},
      {Interval::hour(1), "ONE_HOUR"},          {Interval::hour(2), "TWO_HOUR"},
      {Interval::hour(6), "SIX_HOUR"},          {Interval::day(1), "ONE_DAY"}};
  for (const auto& [iv, gran] : ok) {
    CoinbaseFixture f;
    // A reply without a candles key counts as an empty window. The range of 1000 ms is one second,
    // so a single request from 0 to 1 covers it.
    f.t->reply(200, "{}");
    ASSERT_TRUE(f.atoms(iv, 0, 1000));
    EXPECT_EQ(f.t->requests().at(0).url, cb_url(0, 1, gran));
  }
}

// The windows are contiguous, each at most window_s long, and their count is
// ceil((until_s - since_s) / window_s); a pause of 120 ms before each but the first.
TEST(CoinbaseTest, Windows) {
  // since and until are in milliseconds, window_s in seconds. It is 300 bars long: 300 * 60 =
  // 18'000 for one minute and 300 * 86'400 = 25'920'000 for one day.
  struct Case {
    Interval iv;
    std::int64_t since, until;
    std::int64_t window_s;
  };
  // In order these need 2, 3, 3, 4 and 0 windows. 36'000 s is exactly two windows and one more
  // second adds a third. In the last case both ends floor to the same second, so nothing is
  // requested.
  const Case cases[] = {{Interval::minute(1), 0, 36'000'000, 18'000},
                        {Interval::minute(1), 0, 36'001'000, 18'000},
                        {Interval::minute(5), -7'777'777, 200'000'000, 90'000},
                        {Interval::day(1), 1'500, 86'400'000LL * 1000, 25'920'000},
                        {Interval::hour(6), 1'700'000'000'000, 1'700'000'000'999, 6'480'000}};
  for (const Case& c : cases) {
    CoinbaseFixture f;
    // A handler answers any number of requests, so a wrong window count shows up in the
    // comparisons below instead of as a lack of scripted replies.
    f.t->set_handler([](const net::Request&) -> Result<net::Response, net::NetError> {
      net::Response r;
      r.status = 200;
      r.body = R"({"candles":[]})";  // empty windows do not stop the loop
      return r;
    });
    ASSERT_TRUE(f.atoms(c.iv, c.since, c.until));
    // Flooring differs from plain division below zero: -7'777'777 ms becomes -7'778 s, where
    // truncation would give -7'777 and miss part of the range.
    const std::int64_t since_s = rest::floor_div(c.since, 1000), until_s = rest::floor_div(c.until, 1000);
    const auto ev = f.t->events();
    // Expected start of the next window. It moves to the end of each one seen, so a gap or overlap
    // makes the next URL differ.
    std::int64_t at = since_s;
    std::size_t n = 0;
    for (std::size_t i = 0; i < ev.size(); ++i) {
      if (ev[i].is_pause) {
        EXPECT_EQ(ev[i].pause, std::chrono::milliseconds(120));
        continue;
      }
      // The first event has to be a request: a leading pause would give i = 1 while n is still 0.
      EXPECT_EQ(i == 0, n == 0);
      // The last window is cut at until_s, so it may be shorter than the others.
      const std::int64_t end = std::min(until_s, at + c.window_s);
      EXPECT_EQ(ev[i].request.url, cb_url(at, end, coinbase::granularity(c.iv)));
      at = end;
      ++n;
    }
    // With no windows at all the position is still since_s, which the max allows for.
    EXPECT_EQ(at, std::max(until_s, since_s));
    const std::int64_t span = std::max<std::int64_t>(until_s - since_s, 0);
    // Integer form of the ceiling: for 36'001 s, (36'001 + 17'999) / 18'000 = 3. The span is held
    // at zero or above for reversed ranges.
    EXPECT_EQ(n, static_cast<std::size_t>((span + c.window_s - 1) / c.window_s));
  }
}

TEST(CoinbaseTest, RangeOrderAndDuplicates) {
  struct Case {
    const char* name;
    std::int64_t since, until;
    std::vector<std::string> replies;
    std::vector<std::int64_t> secs;
  };
  // Rows are filtered on floored seconds with until excluded. For 1'500 to 59'999 the bounds are 1
  // and 59, so second 1 stays although 1'000 ms lies before since, while 0 and 59 go. Neighbouring
  // windows share their border second, so a bar at 18'000 can arrive in both. A row may also be an
  // array, and a window without candles does not stop the download.
  const Case cases[] = {
      {"empty range after flooring", 1'999, 1'001, {}, {}},
      {"boundary bar received twice kept once",
       0,
       36'000'000,
       {cb_reply({17'940, 18'000}), cb_reply({18'000, 18'060})},
       {17'940, 18'000, 18'060}},
      {"until 59999 drops second 59", 1'500, 59'999, {cb_reply({59, 58, 1, 0})}, {1, 58}},
      {"newest first comes back ascending", 0, 1'000'000, {cb_reply({900, 600, 300})}, {300, 600, 900}},
      {"no candles key", 0, 36'000'000, {"{}", cb_reply({20'000})}, {20'000}},
      {"rows in array form, other keys skipped",
       0,
       36'000'000,
       {R"({"meta":{"a":[1,{"b":null}]},"candles":[["60",0,1,2,3,4],{"start":"120","low":0,"high":0,"open":0,)"
        R"("close":0,"volume":0,"extra":[{"x":1}]}]})",
        "{}"},
       {60, 120}},
  };
  for (const Case& c : cases) {
    CoinbaseFixture f;
    for (const auto& r : c.replies) f.t->reply(200, r);
    auto r = f.atoms(Interval::minute(1), c.since, c.until);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    std::vector<std::int64_t> secs;
    for (std::int64_t t : scripted::times_ms(*r)) secs.push_back(t / 1000);
    EXPECT_EQ(secs, c.secs) << c.name;
    // One reply is scripted per expected window, so equal counts show that no window was skipped
    // or asked twice.
    EXPECT_EQ(f.t->requests().size(), c.replies.size()) << c.name;
    for (const Atom& a : *r) EXPECT_FALSE(a.overlays.has_value());
  }
  // The first received of a time survives.
  CoinbaseFixture g;
  g.t->reply(200, cb_reply({18'000}));
  // The same second arrives again in the second window, now with a close of 99. Keeping the
  // earlier row leaves 1.0.
  g.t->reply(200, R"({"candles":[)" + cb_candle(18'000, 99) + "]}");
  auto r = g.atoms(Interval::minute(1), 0, 36'000'000);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).candle->close, 1.0);
  // until absent: the clock, in whole seconds.
  CoinbaseFixture h;
  // The clock returns milliseconds, so 600'999 becomes an end of 600 s.
  h.c.clock = [] { return std::int64_t{600'999}; };
  h.t->reply(200, cb_reply({540}));
  auto r2 = h.atoms(Interval::minute(1), 0, std::nullopt);
  ASSERT_TRUE(r2);
  EXPECT_EQ(h.t->requests().at(0).url, cb_url(0, 600));
  h.c.clock = [] { return std::int64_t{-5'000}; };  // before the epoch: 0
  h.t->reply(200, "{}");
  EXPECT_TRUE(h.atoms(Interval::minute(1), -120'000, std::nullopt));
  // Index 1, because this request is recorded after the one made with the earlier clock.
  EXPECT_EQ(h.t->requests().at(1).url, cb_url(-120, 0));
}

TEST(CoinbaseTest, RowDecoding) {
  auto row = [](const char* text) { return coinbase::decode_row(Json::parse(text)); };
  // The start may be a number or text and is scaled from seconds to milliseconds, 60 to 60'000.
  // The candle compares as open, high, low, close, volume, whatever the key order in the JSON.
  auto ok = row(R"({"start":60,"low":0.5,"high":5,"open":"1","close":"1.5","volume":"1e1"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->time->ms, 60'000);
  EXPECT_EQ(*ok->candle, (market::Candle{1, 5, 0.5, 1.5, 10}));
  EXPECT_EQ(row(R"({"start":"-60","low":0,"high":0,"open":0,"close":0,"volume":0})")->time->ms, -60'000);
  // Scaling by 1000 would overflow here; the time saturates at INT64_MAX instead of wrapping or
  // failing.
  EXPECT_EQ(row(R"({"start":"9223372036854775807","low":0,"high":0,"open":0,"close":0,"volume":0})")->time->ms,
            INT64_MAX);
  struct Bad {
    const char* row;
    const char* text;
  };
  // A start with a fraction or exponent is refused, even 1e3. Where both low and open are bad,
  // open is reported: fields are decoded in a set order, not in the order of the text.
  const Bad bad[] = {
      {R"({"start":1.5,"low":0,"high":0,"open":0,"close":0,"volume":0})", "decode: candle `start` is not an integer"},
      {R"({"start":1e3,"low":0,"high":0,"open":0,"close":0,"volume":0})", "decode: candle `start` is not an integer"},
      {R"({"start":null,"low":0,"high":0,"open":0,"close":0,"volume":0})",
       "decode: candle `start` has unexpected JSON type: null"},
      {R"({"start":"x","low":0,"high":0,"open":0,"close":0,"volume":0})",
       "decode: candle `start` = \"x\": invalid digit found in string"},
      {R"({"start":1,"low":"x","high":0,"open":"abc","close":0,"volume":0})",
       "decode: candle `open` = \"abc\": invalid float literal"},
      {R"({"start":1,"low":true,"high":0,"open":0,"close":0,"volume":0})",
       "decode: candle `low` has unexpected JSON type: true"},
  };
  for (const auto& b : bad) {
    auto r = row(b.row);
    ASSERT_FALSE(r) << b.row;
    EXPECT_EQ(r.error().display(), b.text);
  }
}

TEST(CoinbaseTest, Failures) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    net::Headers headers;
    std::string text;
  };
  // A 404 means an unknown symbol whatever its body. Other statuses need an error of NOT_FOUND or
  // INVALID_ARGUMENT, and the text is the message, or the error name if the message is null or
  // absent. For a 200 the shape of the whole body is checked before values are decoded, so a
  // missing field in row two beats a bad start in row one.
  const Case cases[] = {
      {"429 retry-after 2", 429, "", {{"Retry-After", "2"}}, "rate limited (retry after 2000ms)"},
      {"429 spaces", 429, "", {{"Retry-After", "  4 \t"}}, "rate limited (retry after 4000ms)"},
      {"429 bare", 429, "{}", {}, "rate limited (retry after 0ms)"},
      {"429 date", 429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "rate limited (retry after 0ms)"},
      {"404 not JSON", 404, "page not found", {}, "unknown symbol: page not found"},
      {"404 error only", 404, R"({"error":"NOT_FOUND"})", {}, "unknown symbol: NOT_FOUND"},
      {"400 INVALID_ARGUMENT",
       400,
       R"({"error":"INVALID_ARGUMENT","message":"ProductID is invalid"})",
       {},
       "unknown symbol: ProductID is invalid"},
      {"403 NOT_FOUND null message", 403, R"({"error":"NOT_FOUND","message":null})", {}, "unknown symbol: NOT_FOUND"},
      {"400 other error",
       400,
       R"({"error":"UNKNOWN","message":"x"})",
       {},
       R"(http 400: {"error":"UNKNOWN","message":"x"})"},
      {"500", 500, "<html>oops</html>", {}, "http 500: <html>oops</html>"},
      {"row missing a field",
       200,
       R"({"candles":[{"start":1,"low":0,"high":0,"open":0,"close":0}]})",
       {},
       "decode: candle JSON: missing field `volume`"},
      {"duplicate key", 200, R"({"candles":[],"candles":[]})", {}, "decode: candle JSON: duplicate field `candles`"},
      {"not JSON", 200, "<", {}, "decode: candle JSON: "},
      {"candles an object",
       200,
       R"({"candles":{}})",
       {},
       "decode: candle JSON: invalid type: map, expected a sequence"},
      {"repeated key in a row",
       200,
       R"({"candles":[{"start":1,"start":2}]})",
       {},
       "decode: candle JSON: duplicate field `start`"},
      {"missing field wins over an earlier bad row",
       200,
       R"({"candles":[{"start":"x","low":0,"high":0,"open":0,"close":0,"volume":0},{"start":1}]})",
       {},
       "decode: candle JSON: missing field `low`"},
      {"a field holding a list",
       200,
       R"({"candles":[{"start":1,"low":0,"high":0,"open":[1],"close":0,"volume":0}]})",
       {},
       "decode: candle `open` has unexpected JSON type: [1]"},
      {"bad text after good rows",
       200,
       R"({"x":{"a":[1,{"b":2}]},"candles":[{"start":60,"low":0,"high":0,"open":0,"close":0,"volume":0},)"
       R"({"start":120,"low":0,"high":0,"open":"o","close":0,"volume":0,"extra":{"k":[1]}}]})",
       {},
       "decode: candle `open` = \"o\": invalid float literal"},
  };
  for (const Case& c : cases) {
    CoinbaseFixture f;
    // Serves the window from 0 to 18'000 s. Its good row must not survive the failure of the next
    // window.
    f.t->reply(200, cb_reply({0}));
    f.t->reply(c.status, c.body, c.headers);
    auto r = f.atoms(Interval::minute(1), 0, 36'000'000);  // the second window fails
    ASSERT_FALSE(r) << c.name;
    // Compared as a prefix, since the "not JSON" case ends in parser text that is not spelled out
    // here.
    EXPECT_EQ(r.error().display().rfind(c.text, 0), 0u) << c.name << ": " << r.error().display();
  }
}

TEST(CoinbaseTest, HostileProductIds) {
  // One encoded path segment, or no request at all.
  const std::pair<const char*, const char*> ok[] = {{"BTC/../x?y#z", "BTC%2F..%2Fx%3Fy%23z"},
                                                    {"BTC USD", "BTC%20USD"},
                                                    {"\xC3\xA9", "%C3%A9"},
                                                    {"...", "..."}};
  for (const auto& [sym, seg] : ok) {
    CoinbaseFixture f;
    f.symbol = sym;
    f.t->reply(200, "{}");
    ASSERT_TRUE(f.atoms(Interval::minute(1), 0, 60'000));
    EXPECT_EQ(f.t->requests().at(0).url,
              fmt::format("http://fake.invalid/api/v3/brokerage/market/products/{}/candles?start=0&end=60&granularity="
                          "ONE_MINUTE&limit=300",
                          seg));
  }
  // These cannot stand as a path segment: "." and ".." have a special meaning in URL paths, and an
  // empty id would leave two slashes in a row. They are reported as unknown symbols before any
  // event.
  for (const char* sym : {"", ".", ".."}) {
    CoinbaseFixture f;
    f.symbol = sym;
    auto r = f.atoms(Interval::minute(1), 0, 60'000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SourceError::Kind::UnknownSymbol);
    EXPECT_TRUE(f.t->events().empty());
  }
}

TEST(CoinbaseTest, Tickers) {
  CoinbaseFixture f;
  // A product is kept when its status is "online", its type is SPOT, null or absent, and
  // trading_disabled is not true. A missing status drops the product without an error.
  f.t->reply(200, R"({"products":[
      {"product_id":"BTC-USD","status":"online"},
      {"product_id":"ETH-USD","status":"online","product_type":"SPOT","trading_disabled":false},
      {"product_id":"FUT-1","status":"online","product_type":"FUTURE"},
      {"product_id":"OFF-USD","status":"offline"},
      {"product_id":"NOSTATUS-USD"},
      {"product_id":"DIS-USD","status":"online","trading_disabled":true},
      {"product_id":"abc-USD","status":"online","product_type":null}],"num_products":7})");
  auto r = f.c.tickers().run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::vector<std::string>{"BTC-USD", "ETH-USD", "abc-USD"}));
  EXPECT_EQ(f.t->requests().at(0).url, "http://fake.invalid/api/v3/brokerage/market/products");
  CoinbaseFixture g;
  // The product_id, in contrast to status, is required: leaving it out fails the whole list.
  g.t->reply(200, R"({"products":[{"status":"online"}]})");
  EXPECT_EQ(g.c.tickers().run().error().display(), "decode: products JSON: missing field `product_id`");
  CoinbaseFixture h;
  // A missing products key gives an empty list, unlike the Binance ticker list, where a missing
  // symbols key is a decode error.
  h.t->reply(200, R"({})");
  EXPECT_TRUE(h.c.tickers().run()->empty());
}

}  // namespace
}  // namespace kavora::sources
