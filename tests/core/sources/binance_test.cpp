/*
 * Exercises the Binance candle download, the decoding of single rows, the mapping of HTTP errors
 * and the ticker list against a scripted transport instead of a network. A test queues replies on
 * the transport that a Fixture shares with its client, runs the download to its end, then compares
 * the result with the recorded requests and pauses. Replies have to be queued before the run, in
 * the order the requests will come. Reply bodies come from kline and page, and the expected
 * request text comes from url.
 */
#include "sources/binance.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/scripted.hpp"

namespace kavora::sources {
namespace {

using net::ScriptedTransport;

// Field positions matter, because decode_row works by index: 0 is the open time, 1 to 5 are open,
// high, low, close and volume, and 7 to 10 feed the four overlays. Prices are JSON text while the
// times and the trade count are bare numbers.
std::string kline(std::int64_t t, double close = 1.5) {
  // Capped before adding, since t + 59'999 would be signed overflow for the rows near INT64_MAX
  // that the cursor test uses.
  const std::int64_t close_time = t > INT64_MAX - 59'999 ? INT64_MAX : t + 59'999;
  return fmt::format(R"([{},"1.0","2.0","0.5","{}","10.0",{},"15.0",42,"4.0","6.0","0"])", t, close, close_time);
}

// Rows start at first and lie step ms apart, so the last open time is first + (n - 1) * step. With
// n = 0 the result is "[]", the empty page.
std::string page(std::int64_t first, std::size_t n, std::int64_t step = 60'000) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += kline(first + static_cast<std::int64_t>(i) * step);
  }
  return out + "]";
}

// The transport is held by shared_ptr both here and in the client, which lets a test script it and
// read its events after the run. Settings such as page_limit may be changed on b until atoms is
// called.
struct Fixture {
  std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
  Binance b;
  Fixture() {
    b.base_url = "http://fake.invalid";
    b.client = net::HttpClient(t);
  }
  // Runs the whole download synchronously and hands back its rows or its error. An absent until
  // stays absent rather than becoming a number, because that decides whether endTime is sent.
  SourceResult<std::vector<Atom>> atoms(Interval iv, std::int64_t since, std::optional<std::int64_t> until,
                                        const char* symbol = "BTCUSDT") {
    std::optional<Timestamp> u;
    if (until) u = Timestamp(*until);
    return b.atoms(symbol, iv, Timestamp(since), u).run();
  }
};

// The end argument is the literal endTime, which is until - 1: the range excludes until while the
// request names the last millisecond wanted.
std::string url(std::int64_t start, std::uint64_t limit = 1000, std::optional<std::int64_t> end = std::nullopt,
                const char* interval = "1m") {
  std::string u = fmt::format("http://fake.invalid/api/v3/klines?symbol=BTCUSDT&interval={}&startTime={}&limit={}",
                              interval, start, limit);
  if (end) u += fmt::format("&endTime={}", *end);
  return u;
}

// An unsupported interval has to fail before anything is sent or waited for, hence the check on
// events, which records pauses as well as requests.
TEST(BinanceTest, IntervalTokens) {
  for (Interval iv : {Interval::minute(2), Interval::hour(3), Interval::day(2), Interval::week(2), Interval::month(3),
                      Interval::minute(0)}) {
    Fixture f;
    auto r = f.atoms(iv, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unsupported interval: " + iv.debug());
    EXPECT_TRUE(f.t->events().empty());
  }
  struct Row {
    Interval iv;
    const char* token;
  };
  // Month and minute tokens differ only in letter case, "1M" against "1m", so both are listed. The
  // scripted empty page ends each download after one request.
  for (const Row& r : {Row{Interval::month(1), "1M"}, Row{Interval::minute(1), "1m"}, Row{Interval::hour(12), "12h"},
                       Row{Interval::day(3), "3d"}, Row{Interval::week(1), "1w"}}) {
    Fixture f;
    f.t->reply(200, "[]");
    ASSERT_TRUE(f.atoms(r.iv, 0, std::nullopt));
    EXPECT_EQ(f.t->requests().at(0).url, url(0, 1000, std::nullopt, r.token));
  }
}

TEST(BinanceTest, EmptyRangeSendsNothing) {
  Fixture f;
  auto r = f.atoms(Interval::minute(1), 100, 100);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(f.t->events().empty());
  // Here the range is empty too (100 to 50), yet the error wins: the interval is checked before
  // the range.
  EXPECT_EQ(f.atoms(Interval::minute(7), 100, 50).error().kind(), SourceError::Kind::UnsupportedInterval);
}

TEST(BinanceTest, RequestSequenceAndStops) {
  // A full page, then after the pause a page from last + 1; a short page ends.
  Fixture f;
  // 1000 rows fill the default limit, so another page is due. The last open time is 999 * 60'000 =
  // 59'940'000, which makes the next startTime 59'940'001.
  f.t->reply(200, page(0, 1000));
  // One row below the limit marks the end, giving 1000 + 999 = 1999 rows and three events:
  // request, pause, request. No pause follows the last page.
  f.t->reply(200, page(60'000'000, 999));
  auto r = f.atoms(Interval::minute(1), 0, 1'700'000'000'000);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->size(), 1999u);
  const auto ev = f.t->events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].request.url, url(0, 1000, 1'699'999'999'999));
  EXPECT_TRUE(ev[1].is_pause);
  EXPECT_EQ(ev[1].pause, std::chrono::milliseconds(100));
  EXPECT_EQ(ev[2].request.url, url(59'940'001, 1000, 1'699'999'999'999));
  EXPECT_TRUE(ev[2].request.headers.empty());
  // Strictly ascending, so a row taken twice across the page border would fail here as well.
  for (std::size_t i = 1; i < r->size(); ++i) EXPECT_LT((*r)[i - 1].time->ms, (*r)[i].time->ms);

  // Without until no endTime; an empty page ends; trailing "/" removed.
  Fixture g;
  g.b.base_url = "http://fake.invalid///";
  // The limit is both sent in the URL and used to judge whether a page is full: two rows now count
  // as full and cause a second request.
  g.b.page_limit = 2;
  g.t->reply(200, page(0, 2));
  g.t->reply(200, "[]");
  auto r2 = g.atoms(Interval::minute(1), 0, std::nullopt);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->size(), 2u);
  const auto rq = g.t->requests();
  ASSERT_EQ(rq.size(), 2u);
  EXPECT_EQ(rq[0].url, url(0, 2));
  EXPECT_EQ(rq[1].url, url(60'001, 2));

  // A repeated page does not move the cursor: the download ends, and the
  // repeated rows are not taken twice.
  Fixture h;
  h.b.page_limit = 2;
  h.t->reply(200, page(0, 2));
  h.t->reply(200, page(0, 2));
  // A third copy is queued but must stay unused. After the first page the cursor is 60'001 and
  // both repeated rows lie before it.
  h.t->reply(200, page(0, 2));
  auto r3 = h.atoms(Interval::minute(1), 0, std::nullopt);
  ASSERT_TRUE(r3);
  EXPECT_EQ(h.t->requests().size(), 2u);
  ASSERT_EQ(r3->size(), 2u);
  EXPECT_EQ((*r3)[0].time->ms, 0);
  EXPECT_EQ((*r3)[1].time->ms, 60'000);

  // An open time of i64 max: the cursor stays there and the loop ends.
  Fixture m;
  // With a limit of one, each single-row page is full, so only the cursor can end this loop: last
  // + 1 is not representable after INT64_MAX.
  m.b.page_limit = 1;
  m.t->reply(200, "[" + kline(INT64_MAX - 5) + "]");
  m.t->reply(200, "[" + kline(INT64_MAX) + "]");
  auto r4 = m.atoms(Interval::minute(1), INT64_MAX - 10, std::nullopt);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->size(), 2u);
  EXPECT_EQ(m.t->requests().size(), 2u);

  // until = i64 min is sent unchanged (and nothing is asked: since >= until).
  Fixture n;
  n.t->reply(200, "[]");
  ASSERT_TRUE(n.atoms(Interval::minute(1), INT64_MIN, INT64_MIN));
  EXPECT_TRUE(n.t->requests().empty());
}

TEST(BinanceTest, RowDecoding) {
  const SchemaPtr& s = binance_schema();
  ASSERT_EQ(s->size(), 4u);
  EXPECT_EQ(s->keys(),
            (std::vector<std::string>{"quote_volume", "n_trades", "taker_buy_base_volume", "taker_buy_quote_volume"}));
  // Decodes a single row without any transport, so the checks below concern decode_row alone.
  auto row = [&](const char* text) { return decode_row(Json::parse(text), s); };
  // Dereferences the overlays and the value unchecked, so the row must have decoded successfully
  // before this is called.
  auto ov = [](const Atom& a, std::size_t i) { return *a.overlays->values()[i]->real(); };

  // Six fields are the minimum. The overlays are still present, as four NaN values, and they point
  // at the very schema object passed in, not at an equal copy.
  auto six = row(R"([1,"1","2","0.5","1.5","10"])");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->time->ms, 1);
  EXPECT_EQ(*six->candle, (market::Candle{1, 2, 0.5, 1.5, 10}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(ov(*six, i)));
  EXPECT_EQ(six->overlays->schema().get(), s.get());

  // Overlay i comes from field i + 7. Field 6 is skipped, so the "7.5" at index 7 becomes the
  // quote volume and the three fields after it are absent.
  auto eight = row(R"([1,"1","2","0.5","1.5","10",2,"7.5"])");
  ASSERT_TRUE(eight);
  EXPECT_EQ(ov(*eight, 0), 7.5);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(std::isnan(ov(*eight, i)));

  // Candle fields may be numbers or numeric text, and "1e1" reads as 10. Overlays are lenient:
  // text "x", a textual trade count and a list turn into NaN without failing the row.
  auto mixed = row(R"([1,42.5,"42.5",42,"42","1e1",0,"x","12",[],"3"])");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed->candle, (market::Candle{42.5, 42.5, 42, 42, 10}));
  EXPECT_TRUE(std::isnan(ov(*mixed, 0)));  // a bad quote volume is NaN, not an error
  EXPECT_TRUE(std::isnan(ov(*mixed, 1)));  // n_trades as text is NaN
  EXPECT_TRUE(std::isnan(ov(*mixed, 2)));
  EXPECT_EQ(ov(*mixed, 3), 3.0);
  EXPECT_EQ(ov(*row(R"([1,1,1,1,1,1,0,0,17])"), 1), 17.0);

  struct Bad {
    const char* row;
    const char* text;
  };
  // The open time must be written as an integer that fits 64 bits: 1.0 and 1e3 are refused despite
  // their whole values, and 9223372036854775808 is INT64_MAX + 1. Candle fields, unlike overlays,
  // fail the row when unreadable.
  const Bad bad[] = {
      {R"({"a":1})", "decode: kline is not a JSON array"},
      {R"(5)", "decode: kline is not a JSON array"},
      {R"([1,"1","2","0.5","1.5"])", "decode: kline row has 5 fields, expected at least 6"},
      {R"([1.0,"1","2","0.5","1.5","10"])", "decode: kline openTime is not an integer"},
      {R"([1e3,"1","2","0.5","1.5","10"])", "decode: kline openTime is not an integer"},
      {R"([9223372036854775808,"1","2","0.5","1.5","10"])", "decode: kline openTime is not an integer"},
      {R"(["1","1","2","0.5","1.5","10"])", "decode: kline openTime is not an integer"},
      {R"([1,"1","2","x","1.5","10"])", "decode: kline `low` = \"x\": invalid float literal"},
      {R"([1,"1",null,"0.5","1.5","10"])", "decode: kline `high` has unexpected JSON type: null"},
      {R"([1,"1","2","0.5","1.5",""])", "decode: kline `volume` = \"\": cannot parse float from empty string"},
  };
  for (const auto& b : bad) {
    auto r = row(b.row);
    ASSERT_FALSE(r) << b.row;
    EXPECT_EQ(r.error().display(), b.text);
  }
  EXPECT_EQ(row(R"([-5,"1","2","0.5","1.5","10"])")->time->ms, -5);
}

TEST(BinanceTest, BadRowAndBadBodyFailTheDownload) {
  Fixture f;
  f.b.page_limit = 2;
  f.t->reply(200, page(0, 2));
  // The first row of this page is good and the second is not. The error replaces the entire
  // result, including the two rows already received from page one.
  f.t->reply(200, "[" + kline(200'000) + R"(,[1,"1","2","oops","1","1"]])");
  auto r = f.atoms(Interval::minute(1), 0, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "decode: kline `low` = \"oops\": invalid float literal");

  Fixture g;
  g.t->reply(200, "[[1,2,3,4,5,6],");
  auto r2 = g.atoms(Interval::minute(1), 0, std::nullopt);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), SourceError::Kind::Decode);
  // Only the prefix is compared, because the rest of the message comes from the JSON parser.
  EXPECT_EQ(r2.error().text().rfind("kline JSON: ", 0), 0u) << r2.error().text();

  Fixture h;
  h.t->fail("Connection refused");
  EXPECT_EQ(h.atoms(Interval::minute(1), 0, std::nullopt).error().display(), "network error: Connection refused");

  Fixture k;
  net::Response cut;
  cut.status = 200;
  cut.body = "[[1,";
  // Status 200 with a broken transfer: the transfer's own message is reported rather than a parser
  // complaint about the cut body "[[1,".
  cut.body_error = "transfer closed with 10 bytes remaining to read";
  k.t->reply(cut);
  EXPECT_EQ(k.atoms(Interval::minute(1), 0, std::nullopt).error().display(),
            "decode: kline JSON: transfer closed with 10 bytes remaining to read");
}

TEST(BinanceTest, MapHttpError) {
  struct Row {
    std::uint16_t status;
    net::Headers headers;
    std::string body;
    std::string text;
  };
  // 429 and 418 both mean rate limited. The header name matches in any case, spaces and a plus
  // sign are accepted, and a date gives 0. A 400 becomes an unknown symbol only with code -1121, a
  // msg and no repeated key; otherwise the raw body is kept, with invalid UTF-8 such as \xFF
  // replaced by U+FFFD.
  const Row rows[] = {
      {429, {{"Retry-After", "2"}}, "{}", "rate limited (retry after 2000ms)"},
      {429, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "", "rate limited (retry after 0ms)"},
      {429, {}, "", "rate limited (retry after 0ms)"},
      {418, {{"RETRY-AFTER", " +7 "}}, "banned", "rate limited (retry after 7000ms)"},
      {400, {}, R"({"code":-1121,"msg":"Invalid symbol."})", "unknown symbol: Invalid symbol."},
      {400,
       {},
       R"({"code":-1100,"msg":"Illegal characters."})",
       R"(http 400: {"code":-1100,"msg":"Illegal characters."})"},
      {400, {}, R"({"code":-1121,"code":-1121,"msg":"x"})", R"(http 400: {"code":-1121,"code":-1121,"msg":"x"})"},
      {400, {}, R"({"code":-1121})", R"(http 400: {"code":-1121})"},
      {500, {}, "<html>oops</html>", "http 500: <html>oops</html>"},
      {503, {}, "", "http 503: "},
      {404, {}, "a\xFF", "http 404: a\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) {
    net::Response resp;
    resp.status = r.status;
    resp.headers = r.headers;
    resp.body = r.body;
    EXPECT_EQ(map_http_error(resp).display(), r.text) << r.body;
  }
  // Through a download.
  Fixture f;
  f.t->reply(429, "", {{"Retry-After", "3"}});
  auto e = f.atoms(Interval::minute(1), 0, std::nullopt).error();
  EXPECT_EQ(e.kind(), SourceError::Kind::RateLimited);
  EXPECT_EQ(e.retry_after_ms(), 3000u);
}

TEST(BinanceTest, Tickers) {
  Fixture f;
  // Only the exact status "TRADING" passes, so "trading" is dropped. Sorting is by byte value,
  // which puts "abc" after the upper-case names, and the repeated ETHBTC stays twice.
  f.t->reply(200, R"({"timezone":"UTC","symbols":[
      {"symbol":"ETHBTC","status":"TRADING","x":1},{"symbol":"abc","status":"TRADING"},
      {"symbol":"BNBBTC","status":"BREAK"},{"symbol":"BTCUSDT","status":"TRADING"},
      {"symbol":"ETHBTC","status":"TRADING"},{"symbol":"LTC","status":"trading"}]})");
  auto r = f.b.tickers().run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::vector<std::string>{"BTCUSDT", "ETHBTC", "ETHBTC", "abc"}));
  EXPECT_EQ(f.t->requests().at(0).url, "http://fake.invalid/api/v3/exchangeInfo");

  struct Bad {
    const char* body;
    const char* text;
  };
  // Both fields of a symbol are required, and a repeated key is an error even though either value
  // alone would parse.
  const Bad bad[] = {
      {R"({"symbols":[{"symbol":"A"}]})", "decode: exchangeInfo JSON: missing field `status`"},
      {R"({})", "decode: exchangeInfo JSON: missing field `symbols`"},
      {R"({"symbols":[{"symbol":"A","status":"TRADING","status":"BREAK"}]})",
       "decode: exchangeInfo JSON: duplicate field `status`"},
  };
  for (const auto& b : bad) {
    Fixture g;
    g.t->reply(200, b.body);
    EXPECT_EQ(g.b.tickers().run().error().display(), b.text);
  }
  Fixture h;
  h.t->reply(418, "");
  EXPECT_EQ(h.b.tickers().run().error().kind(), SourceError::Kind::RateLimited);
}

TEST(BinanceTest, CancelledTokenEndsBeforeAnyRequest) {
  Fixture f;
  net::CancelToken token;
  token.cancel();
  // Cancellation leaves run as an exception, not as an error inside the result, so callers have to
  // handle it separately.
  EXPECT_THROW((void)f.b.atoms("BTCUSDT", Interval::minute(1), Timestamp(0), std::nullopt).run(token), net::Cancelled);
  EXPECT_TRUE(f.t->requests().empty());
}

}  // namespace
}  // namespace kavora::sources
