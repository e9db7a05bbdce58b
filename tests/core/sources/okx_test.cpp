/*
 * Runs the Okx source against scripted replies and compares the atoms, the error texts and the
 * exact URLs sent. Small builders make rows and pages of JSON, and okx_url rebuilds the URL
 * expected for a given `after`. Replies are queued before a run and used in that order, so the
 * queue has to fit the requests a case causes. Paging walks back in time, with the oldest row of a
 * page as the next `after`, while the atoms come back ascending. Row decoding is tested directly,
 * without a download.
 */
#include "sources/okx.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scripted_fixture.hpp"

namespace kavora::sources {
namespace {

// Builds one row of nine text fields: time, open, high, low, close, volume, the two overlay values
// and the confirm flag. Only the time, the close and the flag vary, which is why tests tell rows
// of equal time apart by their close.
std::string okx_row(std::int64_t t, double close = 1.5, const char* confirm = "1") {
  return fmt::format(R"(["{}","1.0","2.0","0.5","{}","10.0","15.0","16.0","{}"])", t, close, confirm);
}

// n rows, newest first, from `newest` down in steps.
std::string okx_page(std::int64_t newest, std::size_t n, std::int64_t step = 60'000) {
  std::string rows;
  // okx_page(T, 100) holds T down to T - 99 * 60'000, so the oldest time is `newest` minus (n - 1)
  // steps. The expected `after` values further down rest on this sum.
  for (std::size_t i = 0; i < n; ++i) {
    if (i) rows += ",";
    rows += okx_row(newest - static_cast<std::int64_t>(i) * step);
  }
  // Joined by hand rather than with fmt, so the JSON braces need no doubling.
  return R"({"code":"0","msg":"","data":[)" + rows + "]}";
}

// The symbol given here also stands inside okx_url, and the two must stay the same.
struct OkxFixture : scripted::ScriptedFixture<Okx> {
  OkxFixture() : ScriptedFixture("BTC-USDT") {}
};

// URLs are compared as whole strings, so the order of the parameters matters, and `after` has to
// be left out entirely when there is no value. The default limit of 100 is what the source asks
// for when a test leaves page_limit alone.
std::string okx_url(std::optional<std::int64_t> after, const char* bar = "1m", std::uint64_t limit = 100) {
  std::string u =
      fmt::format("http://fake.invalid/api/v5/market/history-candles?instId=BTC-USDT&bar={}&limit={}", bar, limit);
  if (after) u += fmt::format("&after={}", *after);
  return u;
}

TEST(OkxTest, IntervalTokens) {
  // Zero counts and lengths without a token are refused, even where they are multiples of a
  // supported one, such as two weeks.
  for (Interval iv : {Interval::hour(3), Interval::minute(2), Interval::week(2), Interval::month(6),
                      Interval::minute(0), Interval::hour(8), Interval::day(5)}) {
    OkxFixture f;
    auto r = f.atoms(iv, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unsupported interval: " + iv.debug());
    // No request and no pause was recorded, so the interval is checked before anything is sent.
    EXPECT_TRUE(f.t->events().empty());
  }
  // Bars of six hours and longer carry the `utc` ending, shorter ones do not: 4 hours is "4H" but
  // 6 hours is "6Hutc".
  const std::pair<Interval, const char*> ok[] = {{Interval::hour(6), "6Hutc"},  {Interval::hour(4), "4H"},
                                                 {Interval::month(3), "3Mutc"}, {Interval::minute(1), "1m"},
                                                 {Interval::hour(1), "1H"},     {Interval::hour(12), "12Hutc"},
                                                 {Interval::day(1), "1Dutc"},   {Interval::day(3), "3Dutc"},
                                                 {Interval::week(1), "1Wutc"},  {Interval::month(1), "1Mutc"},
                                                 {Interval::minute(30), "30m"}};
  for (const auto& [iv, token] : ok) {
    OkxFixture f;
    // An empty data array ends the download with success, so one reply is enough to see the URL.
    f.t->reply(200, R"({"code":"0","data":[]})");
    ASSERT_TRUE(f.atoms(iv, 0, std::nullopt));
    EXPECT_EQ(f.t->requests().at(0).url, okx_url(std::nullopt, token));
  }
}

TEST(OkxTest, PagingAndStops) {
  struct Case {
    const char* name;
    std::int64_t since;
    std::optional<std::int64_t> until;
    std::vector<std::string> pages;
    std::vector<std::optional<std::int64_t>> afters;  // the `after` of each request sent
    // The count left after rows outside the range and repeated times are dropped, not the number
    // of rows served.
    std::size_t atoms;
  };
  // This is not a minute start (the remainder by 60'000 is 20'000), so the rows sit off the minute
  // grid and come back with their times unrounded.
  const std::int64_t T = 1'700'000'000'000;
  // In the first row the oldest time is T - 60'000 - 99 * 60'000 = T - 6'000'000, which is what T
  // - 5'999'999 - 1 amounts to. The second page has 99 rows, fewer than the limit, and so is the
  // last: 100 + 99 = 199. In "reaches since" the bars from T down to T - 10 minutes count, both
  // ends included, which makes 11.
  const Case cases[] = {
      // A full page whose oldest is after since, then a short page: after = that oldest.
      {"full then short", 0, T, {okx_page(T - 60'000, 100), okx_page(T - 6'060'000, 99)}, {T, T - 5'999'999 - 1}, 199},
      // No until: no after on the first request; a forming bar is a bar.
      {"no until, forming bar",
       0,
       std::nullopt,
       {R"({"code":"0","data":[)" + okx_row(T, 1.5, "0") + "]}"},
       {std::nullopt},
       1},
      // since >= until: still one request, nothing kept.
      {"empty range", T, T, {okx_page(T - 60'000, 3)}, {T}, 0},
      // The oldest at or before since ends the download.
      {"reaches since", T - 10 * 60'000, std::nullopt, {okx_page(T, 100)}, {std::nullopt}, 11},
      // A repeated page makes no progress: the download ends.
      {"repeated page", 0, std::nullopt, {okx_page(T, 100), okx_page(T, 100)}, {std::nullopt, T - 99 * 60'000}, 100},
      // data empty or absent ends with what was gathered.
      {"empty data",
       0,
       std::nullopt,
       {okx_page(T, 100), R"({"code":"0","data":[]})"},
       {std::nullopt, T - 99 * 60'000},
       100},
      {"absent data",
       0,
       std::nullopt,
       {okx_page(T, 100), R"({"code":"0","msg":""})"},
       {std::nullopt, T - 99 * 60'000},
       100},
  };
  for (const Case& c : cases) {
    OkxFixture f;
    for (const auto& p : c.pages) f.t->reply(200, p);
    auto r = f.atoms(Interval::minute(1), c.since, c.until);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->size(), c.atoms) << c.name;
    const auto rq = f.t->requests();
    // Catches a request too many as well as one too few, and keeps c.afters[i] below within
    // bounds.
    ASSERT_EQ(rq.size(), c.afters.size()) << c.name;
    for (std::size_t i = 0; i < rq.size(); ++i) EXPECT_EQ(rq[i].url, okx_url(c.afters[i])) << c.name << " " << i;
    for (const auto& req : rq) EXPECT_TRUE(req.headers.empty());
    // Ascending, within [since, until).
    const auto ts = scripted::times_ms(*r);
    // is_sorted accepts equal neighbours; a time kept twice shows up in the count of atoms
    // instead.
    EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end())) << c.name;
    for (std::int64_t t : ts) {
      EXPECT_GE(t, c.since);
      if (c.until) {
        EXPECT_LT(t, *c.until);
      }
    }
  }
}

TEST(OkxTest, AfterOnlyDecreasesAndPausesBetweenPages) {
  OkxFixture f;
  const std::int64_t T = 1'700'000'000'000;
  // With a limit of 3, a page of three rows counts as full and the download goes on.
  f.c.page_limit = 3;
  for (int k = 0; k < 4; ++k) {
    std::string rows;
    // Page k holds the bars 3k+1 to 3k+3 minutes before T, so the oldest bars of the four pages
    // are 3, 6, 9 and 12 minutes back.
    for (int i = 0; i < 3; ++i) rows += (i ? "," : "") + okx_row(T - 60'000 * (3 * k + i + 1));
    f.t->reply(200, R"({"code":"0","data":[)" + rows + "]}");
  }
  // A spare reply that should stay unused. If the source missed the stop after the fourth page, it
  // would send a fifth request and the count of afters would be wrong.
  f.t->reply(200, R"({"code":"0","data":[)" + okx_row(T - 60'000 * 13) + "]}");
  auto r = f.atoms(Interval::minute(1), T - 60'000 * 11, T);
  ASSERT_TRUE(r) << r.error().display();
  // Pages reach back past since after the fourth page (oldest T-12m <= since).
  const auto ev = f.t->events();
  std::vector<std::int64_t> afters;
  for (std::size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].is_pause) {
      EXPECT_EQ(ev[i].pause, std::chrono::milliseconds(120));
      continue;
    }
    // Each request but the first must come straight after a pause, so two requests in a row fail
    // here.
    if (i > 0) {
      EXPECT_TRUE(ev[i - 1].is_pause);
    }
    const auto& u = ev[i].request.url;
    // Relies on `after` being in every URL, which holds because this run has an until. As the last
    // parameter it leaves stoll only digits to read.
    afters.push_back(std::stoll(u.substr(u.find("after=") + 6)));
  }
  ASSERT_EQ(afters.size(), 4u);
  // Strictly decreasing values are what keeps paging from asking for the same rows again and
  // again.
  for (std::size_t i = 1; i < afters.size(); ++i) EXPECT_LT(afters[i], afters[i - 1]);
  EXPECT_EQ(afters[0], T);
  // The bars 1 to 11 minutes before T remain: since is included, and the bar 12 minutes back falls
  // before it.
  EXPECT_EQ(r->size(), 11u);
  EXPECT_EQ(r->front().time->ms, T - 60'000 * 11);
  EXPECT_EQ(r->back().time->ms, T - 60'000);

  // Out-of-order rows come back ascending; of equal times the first received stays.
  OkxFixture g;
  // Both rows at time 300 are finished, so the order of arrival decides and the close of 3 stays.
  g.t->reply(200, R"({"code":"0","data":[)" + okx_row(300, 3) + "," + okx_row(100, 1) + "," + okx_row(300, 4) + "," +
                      okx_row(200, 2) + "]}");
  auto r2 = g.atoms(Interval::minute(1), 0, std::nullopt);
  ASSERT_TRUE(r2);
  EXPECT_EQ(scripted::times_ms(*r2), (std::vector<std::int64_t>{100, 200, 300}));
  EXPECT_EQ(r2->at(2).candle->close, 3);

  // Trailing "/" removed.
  OkxFixture h;
  h.c.base_url = "http://fake.invalid///";
  h.t->reply(200, R"({"code":"0","data":[]})");
  ASSERT_TRUE(h.atoms(Interval::minute(1), 0, 5));
  // The until of 5 is sent as after=5, and the URL has a single slash before the path.
  EXPECT_EQ(h.t->requests().at(0).url, okx_url(5));
}

// Of several rows with one time, the first finished one is kept, or the first of all when none is
// finished.
TEST(OkxTest, OneRowPerTimeTheFinishedOneWins) {
  // The service's documented example: two rows of one time, the first still forming (confirm "0").
  const std::string example = R"({"code":"0","msg":"","data":[
      ["1597026383085","3.721","3.743","3.677","3.708","8422410","22698348.04828491","12698348.04828491","0"],
      ["1597026383085","3.731","3.799","3.494","3.72","24912403","67632347.24399722","37632347.24399722","1"]]})";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::int64_t> times;
    std::vector<double> closes;
  };
  // In the last case the closes at time 300 arrive as 5 and 6, both forming, then 7 and 8, both
  // finished. The 7 replaces the forming row and the 8 no longer changes anything.
  const Case cases[] = {
      {"documented example", example, {1597026383085}, {3.72}},
      {"finished first", R"({"code":"0","data":[)" + okx_row(300, 4) + "," + okx_row(300, 3, "0") + "]}", {300}, {4}},
      {"both forming: the first",
       R"({"code":"0","data":[)" + okx_row(300, 4, "0") + "," + okx_row(300, 3, "0") + "]}",
       {300},
       {4}},
      {"three of one time, among others",
       R"({"code":"0","data":[)" + okx_row(400, 9) + "," + okx_row(300, 5, "0") + "," + okx_row(300, 6, "0") + "," +
           okx_row(300, 7) + "," + okx_row(300, 8) + "," + okx_row(200, 1) + "]}",
       {200, 300, 400},
       {1, 7, 9}},
  };
  for (const Case& c : cases) {
    OkxFixture f;
    f.t->reply(200, c.body);
    auto r = f.atoms(Interval::minute(1), 0, std::nullopt);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(scripted::times_ms(*r), c.times) << c.name;
    // Bounded by both sizes because the check of the times above does not end the test when it
    // fails.
    for (std::size_t i = 0; i < r->size() && i < c.closes.size(); ++i)
      EXPECT_EQ(r->at(i).candle->close, c.closes[i]) << c.name;
  }
  // The same time on two pages: kept once.
  const std::int64_t T = 1'700'000'000'000;
  OkxFixture g;
  g.t->reply(200, okx_page(T, 100));
  // The second page starts at the very bar the first one ended with, so 100 + 5 rows give 104
  // atoms. Its five rows are below the limit, which ends the download.
  g.t->reply(200, okx_page(T - 99 * 60'000, 5));
  auto r = g.atoms(Interval::minute(1), 0, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 104u);
}

TEST(OkxTest, RowDecoding) {
  const SchemaPtr& s = okx_schema();
  EXPECT_EQ(s->keys(), (std::vector<std::string>{"vol_ccy", "quote_volume"}));
  // Calls the decoder on a single row, so a failure here lies in the decoding and not in paging or
  // the reply envelope.
  auto row = [&](const char* text) { return okx::decode_row(Json::parse(text), s); };
  // Reads overlay i as a real number. An overlay without a usable value is still present and holds
  // NaN, which is why the tests use isnan.
  auto ov = [](const Atom& a, std::size_t i) { return *a.overlays->values()[i]->real(); };

  // Six fields are the fewest a row may have; both overlays then become NaN.
  auto six = row(R"(["5","1","2","0.5","1.5","10"])");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->time->ms, 5);
  EXPECT_EQ(*six->candle, (market::Candle{1, 2, 0.5, 1.5, 10}));
  EXPECT_TRUE(std::isnan(ov(*six, 0)));
  EXPECT_TRUE(std::isnan(ov(*six, 1)));
  // Plain JSON numbers are accepted as well as numbers in text.
  auto seven = row(R"([5,1,2,0.5,1.5,10,"3.5"])");
  ASSERT_TRUE(seven);
  EXPECT_EQ(ov(*seven, 0), 3.5);
  EXPECT_TRUE(std::isnan(ov(*seven, 1)));
  // An unreadable overlay field turns into NaN and the row survives, unlike the open, close or
  // volume in the table below. A time before the epoch is valid.
  auto bad_vol = row(R"(["-5","1","2","0.5","1.5","10","x","7"])");
  ASSERT_TRUE(bad_vol);
  EXPECT_EQ(bad_vol->time->ms, -5);
  EXPECT_TRUE(std::isnan(ov(*bad_vol, 0)));
  EXPECT_EQ(ov(*bad_vol, 1), 7);

  struct Bad {
    const char* row;
    const char* text;
  };
  // The text names the field that failed and tells three faults apart: a JSON number that is no
  // i64, text that does not parse, and a JSON type that does not belong there. The number
  // 9223372036854775808 is one above INT64_MAX, so it fails like 1.5 does, while "1.5" in quotes
  // gets the parser's message.
  const Bad bad[] = {
      {R"({"ts":1})", "decode: candle is not a JSON array"},
      {R"(["1","1","2","0.5","1.5"])", "decode: candle row has 5 fields, expected at least 6"},
      {R"([1.5,"1","2","0.5","1.5","10"])", "decode: candle `ts` is not an integer"},
      {R"([9223372036854775808,"1","2","0.5","1.5","10"])", "decode: candle `ts` is not an integer"},
      {R"(["1.5","1","2","0.5","1.5","10"])", "decode: candle `ts` = \"1.5\": invalid digit found in string"},
      {R"(["","1","2","0.5","1.5","10"])", "decode: candle `ts` = \"\": cannot parse integer from empty string"},
      {R"([true,"1","2","0.5","1.5","10"])", "decode: candle `ts` has unexpected JSON type: true"},
      {R"(["1",null,"2","0.5","1.5","10"])", "decode: candle `open` has unexpected JSON type: null"},
      {R"(["1","1","2","0.5","x","10"])", "decode: candle `close` = \"x\": invalid float literal"},
      {R"(["1","1","2","0.5","1",[1]])", "decode: candle `volume` has unexpected JSON type: [1]"},
  };
  for (const auto& b : bad) {
    auto r = row(b.row);
    ASSERT_FALSE(r) << b.row;
    EXPECT_EQ(r.error().display(), b.text);
  }
}

// A failure on a later page makes the whole download an error, and the bars of the pages before it
// are not returned.
TEST(OkxTest, FailuresEndTheDownload) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::string>> replies;
    net::Headers headers;  // of the last reply
    std::string text;
  };
  const std::string full = okx_page(1'700'000'000'000, 100);
  // 51001 means an unknown symbol, 50011 and 50013 mean a rate limit, and other non-zero codes
  // become an http error that keeps the status of the reply. The code has to be JSON text: the
  // number 51001 at status 400 shows the raw body, and the number 0 at status 200 is a decode
  // error. Code "0" does not turn a 400 into a success. Retry-After counts only as seconds, so a
  // date gives 0ms.
  const Case cases[] = {
      {"bad row outside the range, page 2",
       {{200, full}, {200, R"({"code":"0","data":[["1","x","1","1","1","1"]]})"}},
       {},
       "decode: candle `open` = \"x\": invalid float literal"},
      {"51001",
       {{200, R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})"}},
       {},
       "unknown symbol: Instrument ID does not exist"},
      {"50011 on page 2",
       {{200, full}, {200, R"({"code":"50011","msg":"Too Many Requests"})"}},
       {},
       "rate limited (retry after 0ms)"},
      {"50013", {{200, R"({"code":"50013","msg":"busy"})"}}, {}, "rate limited (retry after 0ms)"},
      {"other code",
       {{200, R"({"code":"51000","msg":"Parameter bar error"})"}},
       {},
       "http 200: OKX code 51000: Parameter bar error"},
      {"429 retry-after 2", {{429, "slow down"}}, {{"Retry-After", "2"}}, "rate limited (retry after 2000ms)"},
      {"429 without header", {{429, ""}}, {}, "rate limited (retry after 0ms)"},
      {"429 date", {{429, ""}}, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "rate limited (retry after 0ms)"},
      {"500 after a page", {{200, full}, {500, "<html>err</html>"}}, {}, "http 500: <html>err</html>"},
      // An envelope with a code is read by its code at any status.
      {"51001 at 400",
       {{400, R"({"code":"51001","data":[],"msg":"Instrument ID doesn't exist."})"}},
       {},
       "unknown symbol: Instrument ID doesn't exist."},
      {"50011 at 429 with retry-after",
       {{429, R"({"code":"50011","msg":"Too Many Requests"})"}},
       {{"Retry-After", "3"}},
       "rate limited (retry after 3000ms)"},
      {"50013 at 503 on page 2",
       {{200, full}, {503, R"({"code":"50013","msg":"busy"})"}},
       {},
       "rate limited (retry after 0ms)"},
      {"other code at 400",
       {{400, R"({"code":"51000","msg":"Parameter bar error","data":[]})"}},
       {},
       "http 400: OKX code 51000: Parameter bar error"},
      {"code 0 at 400", {{400, R"({"code":"0","data":[]})"}}, {}, R"(http 400: {"code":"0","data":[]})"},
      {"code not text at 400", {{400, R"({"code":51001,"msg":"x"})"}}, {}, R"(http 400: {"code":51001,"msg":"x"})"},
      {"not an envelope",
       {{200, R"([1,2])"}},
       {},
       "decode: candle JSON: error decoding response body for url (" + okx_url(std::nullopt) + ")"},
      {"code not text",
       {{200, R"({"code":0,"data":[]})"}},
       {},
       "decode: candle JSON: error decoding response body for url (" + okx_url(std::nullopt) + ")"},
      {"duplicate key",
       {{200, R"({"code":"0","code":"0","data":[]})"}},
       {},
       "decode: candle JSON: error decoding response body for url (" + okx_url(std::nullopt) + ")"},
  };
  for (const Case& c : cases) {
    OkxFixture f;
    // Only the last reply gets the headers of the case, since the earlier ones are ordinary full
    // pages.
    for (std::size_t i = 0; i < c.replies.size(); ++i)
      f.t->reply(c.replies[i].first, c.replies[i].second, i + 1 == c.replies.size() ? c.headers : net::Headers{});
    auto r = f.atoms(Interval::minute(1), 0, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
    // As many requests as replies: the source neither repeats a failed request nor goes on after
    // it.
    EXPECT_EQ(f.t->requests().size(), c.replies.size()) << c.name;
  }
  OkxFixture g;
  g.t->fail("Connection refused");
  EXPECT_EQ(g.atoms(Interval::minute(1), 0, std::nullopt).error().display(), "network error: Connection refused");
}

TEST(OkxTest, Tickers) {
  OkxFixture f;
  // Only entries whose state is "live" are kept, so one without a state is dropped. Repeated names
  // stay, and sorting goes by byte value, which puts "abc-USDT" after the upper-case names.
  f.t->reply(200, R"({"code":"0","msg":"","data":[
      {"instId":"ETH-USDT","state":"live","x":1},{"instId":"BTC-USDT","state":"suspend"},
      {"instId":"abc-USDT","state":"live"},{"instId":"NOSTATE-USDT"},{"instId":"BTC-USDT","state":"live"},
      {"instId":"ETH-USDT","state":"live"}]})");
  auto r = f.c.tickers().run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::vector<std::string>{"BTC-USDT", "ETH-USDT", "ETH-USDT", "abc-USDT"}));
  EXPECT_EQ(f.t->requests().at(0).url, "http://fake.invalid/api/v5/public/instruments?instType=SPOT");

  const std::string bad =
      "decode: instruments JSON: error decoding response body for url "
      "(http://fake.invalid/api/v5/public/instruments?instType=SPOT)";
  // One entry with a missing or non-text instId fails the whole list instead of being skipped, and
  // so does an envelope without a code.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"code":"0","data":[{"state":"live"}]})", bad},
      {R"({"code":"0","data":[{"instId":5}]})", bad},
      {R"({"data":[]})", bad},
      {R"({"code":"50011","msg":"x"})", "rate limited (retry after 0ms)"},
  };
  for (const auto& [body, text] : cases) {
    OkxFixture g;
    g.t->reply(200, body);
    EXPECT_EQ(g.c.tickers().run().error().display(), text) << body;
  }
  // At status 400 a readable envelope is reported by its code, and any other body is shown as it
  // came.
  const std::pair<const char*, std::string> failing[] = {
      {R"({"code":"51000","msg":"Parameter instType error","data":[]})",
       "http 400: OKX code 51000: Parameter instType error"},
      {"Bad Request", "http 400: Bad Request"},
  };
  for (const auto& [body, text] : failing) {
    OkxFixture g;
    g.t->reply(400, body);
    EXPECT_EQ(g.c.tickers().run().error().display(), text) << body;
  }
}

}  // namespace
}  // namespace kavora::sources
