/*
 * Drives the CoinGecko source against a scripted transport, so that the requests it sends and the
 * atoms it returns can both be compared with literal expectations. A test queues replies or sets a
 * handler on the fixture's transport, calls `atoms` or `tickers`, and then reads the result and
 * the transport's record of requests and pauses. Replies are used in the order queued, so they
 * must be in place before the call and in window order. Samples from successive windows go into
 * shared time buckets, and a bucket within the range becomes one atom.
 */
#include "sources/coingecko.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scripted_fixture.hpp"

namespace kavora::sources {
namespace {

// In milliseconds, the unit of the ranges passed to `atoms`; the request URLs carry whole seconds
// instead.
constexpr std::int64_t kCgDay = 86'400'000;

// Constructing a CoinGecko takes its key from COINGECKO_API_KEY, so the fixture clears the key to
// keep the request headers the same on any machine. The fixed clock does the same for calls
// without `until`, whose end would otherwise move with the time of the run.
struct CoinGeckoFixture : scripted::ScriptedFixture<CoinGecko> {
  CoinGeckoFixture() : ScriptedFixture("bitcoin") {
    c.api_key.reset();
    c.clock = [] { return std::int64_t{1'700'000'000'000}; };
  }
};

// Takes seconds, not milliseconds, and inserts `id` as it stands, so a caller that expects an
// encoded id must pass the encoded form.
std::string cg_url(std::int64_t from, std::int64_t to, const char* id = "bitcoin") {
  return fmt::format("http://fake.invalid/api/v3/coins/{}/market_chart/range?vs_currency=usd&from={}&to={}", id, from,
                     to);
}

// The index follows the schema's key order: 0 price, 1 market cap, 2 total volume, 3 circulating
// supply. The value is dereferenced unchecked, so it must be a real number; a gap is held as NaN,
// which meets that.
double cg_ov(const Atom& a, std::size_t i) { return *a.overlays->values()[i]->real(); }

TEST(CoinGeckoTest, IntervalsAndWindows) {
  for (Interval iv :
       {Interval::minute(5), Interval::day(2), Interval::week(2), Interval::month(3), Interval::hour(0)}) {
    CoinGeckoFixture f;
    auto r = f.atoms(iv, 0, 10 * kCgDay);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unsupported interval: " + iv.debug());
    // The interval is refused ahead of any traffic: neither a request nor a pause is recorded.
    EXPECT_TRUE(f.t->events().empty());
  }
  struct Case {
    const char* name;
    Interval iv;
    std::int64_t since;
    std::optional<std::int64_t> until;
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;  // (from, to) of each request
  };
  const std::int64_t S = 1'600'000'000'000;
  // Hourly ranges are cut into pieces of 80 days, so 200 days give pieces of 80, 80 and 40, while
  // day, week and month ranges go out whole even for 730 days.
  const std::int64_t W = 80 * kCgDay;
  // Both bounds are floored to seconds and the end then gets one more, which covers its last
  // partial second. An end of 1'708'640'000'500 ms is sent as 1'708'640'001. An end of -1'500 ms
  // floors to -2 and is sent as -1, where cutting towards zero would have given 0. Neighbouring
  // windows therefore overlap by one second.
  const Case cases[] = {
      {"hour over 200 days: three windows",
       Interval::hour(1),
       S,
       S + 200 * kCgDay,
       {{S / 1000, (S + W) / 1000 + 1},
        {(S + W) / 1000, (S + 2 * W) / 1000 + 1},
        {(S + 2 * W) / 1000, (S + 200 * kCgDay) / 1000 + 1}}},
      {"hour(4) over 100 days from .500",
       Interval::hour(4),
       1'700'000'000'500,
       1'700'000'000'500 + 100 * kCgDay,
       {{1'700'000'000, 1'706'912'001}, {1'706'912'000, 1'708'640'001}}},
      {"day over two years: one window",
       Interval::day(1),
       S,
       S + 730 * kCgDay,
       {{S / 1000, (S + 730 * kCgDay) / 1000 + 1}}},
      {"week", Interval::week(1), S, S + 730 * kCgDay, {{S / 1000, (S + 730 * kCgDay) / 1000 + 1}}},
      {"month", Interval::month(1), S, S + 730 * kCgDay, {{S / 1000, (S + 730 * kCgDay) / 1000 + 1}}},
      {"end of 2000 ms", Interval::day(1), 0, 2'000, {{0, 3}}},
      {"end of -1500 ms", Interval::day(1), -3'000, -1'500, {{-3, -1}}},
      {"until absent: the clock", Interval::day(1), 1'699'000'000'000, std::nullopt, {{1'699'000'000, 1'700'000'001}}},
      {"empty range", Interval::hour(1), S, S, {}},
  };
  for (const Case& c : cases) {
    CoinGeckoFixture f;
    // The trailing slashes must be dropped before the path is joined, since the expected URL has a
    // single slash after the host.
    f.c.base_url = "http://fake.invalid///";
    // A handler answers however many requests come, so the source alone decides the number of
    // windows, not the length of a script.
    f.t->set_handler([](const net::Request&) -> Result<net::Response, net::NetError> {
      net::Response r;
      r.status = 200;
      r.body = "{}";  // empty answers do not end the loop
      return r;
    });
    auto r = f.atoms(c.iv, c.since, c.until);
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(r->empty());
    const auto ev = f.t->events();
    std::size_t k = 0;
    for (std::size_t i = 0; i < ev.size(); ++i) {
      // Events hold requests and pauses in one sequence. Pauses are checked for length and
      // skipped, so k counts requests while i counts events.
      if (ev[i].is_pause) {
        EXPECT_EQ(ev[i].pause, std::chrono::milliseconds(1500)) << c.name;
        continue;
      }
      // Ends the test before windows[k] could be read past its end when more requests come than
      // the case lists.
      ASSERT_LT(k, c.windows.size()) << c.name;
      // The first request has to be event 0, so no pause may come before it.
      EXPECT_EQ(i == 0, k == 0) << c.name;
      EXPECT_EQ(ev[i].request.url, cg_url(c.windows[k].first, c.windows[k].second)) << c.name;
      EXPECT_EQ(ev[i].request.headers, (net::Headers{{"user-agent", f.c.user_agent}})) << c.name;
      ++k;
    }
    // Catches too few requests; for the empty range, which lists no window, it holds with none
    // sent.
    EXPECT_EQ(k, c.windows.size()) << c.name;
  }
}

TEST(CoinGeckoTest, BucketsAndRows) {
  const std::int64_t D = 1'700'006'400'000;  // 2023-11-15 00:00 UTC
  // Two price samples in one bucket: the first wins; a sample repeated across
  // windows does not change it; market cap without price gives NaN price and supply.
  CoinGeckoFixture f;
  // fmt turns the doubled braces into literal JSON braces, and the numbered arguments let one time
  // appear in several lists. Only the volume at {4} is null, yet the good prices and caps beside
  // it are not returned either.
  f.t->reply(200, fmt::format(R"({{"prices":[[{0},2.0],[{1},3.0],[{2},4.0]],"market_caps":[[{0},10.0],[{3},7.0]],
      "total_volumes":[[{0},1e6],[{4},null]]}})",
                              D + 3'600'000, D + 7'200'000, D + kCgDay, D + 2 * kCgDay, D + 3 * kCgDay)
                      .substr(0));
  auto bad = f.atoms(Interval::day(1), D, D + 5 * kCgDay);
  ASSERT_FALSE(bad);  // a null value fails the answer
  EXPECT_EQ(bad.error().display().rfind("decode: market_chart JSON: ", 0), 0u) << bad.error().display();

  CoinGeckoFixture g;
  g.t->reply(
      200,
      fmt::format(R"({{"prices":[[{0},2.0],[{1},3.0],[{2},4.0],[{3},0]],"market_caps":[[{0},10.0],[{4},7.0],[{3},5]],
      "total_volumes":[[{0},1e6],[1e400,1]]}})",
                  D + 3'600'000, D + 7'200'000, D + kCgDay, D + 3 * kCgDay, D + 2 * kCgDay));
  auto r = g.atoms(Interval::day(1), D, D + 5 * kCgDay);
  ASSERT_FALSE(r);  // 1e400 is not a JSON number the reader takes
  CoinGeckoFixture h;
  // Two prices fall in the bucket at D, and one each in those at D + 1 day and D + 3 days.
  // Argument {4}, D + 2 days, occurs only among the caps. The unknown member `extra` is passed
  // over.
  h.t->reply(
      200,
      fmt::format(R"({{"prices":[[{0},2.0],[{1},3.0],[{2},4.0],[{3},0]],"market_caps":[[{0},10.0],[{4},7.0],[{3},5]],
      "total_volumes":[[{0},1e6]],"extra":[1]}})",
                  D + 3'600'000, D + 7'200'000, D + kCgDay, D + 3 * kCgDay, D + 2 * kCgDay));
  r = h.atoms(Interval::day(1), D, D + 5 * kCgDay);
  ASSERT_TRUE(r) << r.error().display();
  // A bucket exists as soon as one list has a sample in it, so D + 2 days is present through its
  // cap alone. The atoms are in time order although the caps list D + 3 days last and the prices
  // skip a day.
  EXPECT_EQ(scripted::times_ms(*r), (std::vector<std::int64_t>{D, D + kCgDay, D + 2 * kCgDay, D + 3 * kCgDay}));
  EXPECT_EQ(cg_ov(r->at(0), 0), 2.0);  // the first of the bucket
  EXPECT_EQ(cg_ov(r->at(0), 1), 10.0);
  EXPECT_EQ(cg_ov(r->at(0), 2), 1e6);
  EXPECT_EQ(cg_ov(r->at(0), 3), 5.0);  // 10 / 2
  // Without a cap the supply is unknown too, because it is the cap divided by the price.
  EXPECT_TRUE(std::isnan(cg_ov(r->at(1), 1)));
  EXPECT_TRUE(std::isnan(cg_ov(r->at(1), 3)));
  EXPECT_TRUE(std::isnan(cg_ov(r->at(2), 0)));  // a cap but no price
  EXPECT_EQ(cg_ov(r->at(2), 1), 7.0);
  EXPECT_TRUE(std::isnan(cg_ov(r->at(2), 3)));
  // The price stays 0 as received. Only the quotient 5 / 0 becomes NaN, where plain floating-point
  // division would give infinity.
  EXPECT_EQ(cg_ov(r->at(3), 0), 0.0);  // price 0: no supply
  EXPECT_TRUE(std::isnan(cg_ov(r->at(3), 3)));
  // The samples are single values with no open, high or low, so the data sits in the overlays and
  // the candle stays empty.
  for (const Atom& a : *r) EXPECT_FALSE(a.candle.has_value());
  EXPECT_EQ(coingecko_schema()->keys(),
            (std::vector<std::string>{"price", "market_cap", "total_volume", "circulating_supply"}));

  // Day(1) from 12:00: that day's bucket starts before since and is left out.
  CoinGeckoFixture k;
  // Both samples lie inside the range. What is compared with since is the start of the bucket: D
  // for the first sample, D + 1 day for the second.
  k.t->reply(200, fmt::format(R"({{"prices":[[{},1],[{},2]]}})", D + kCgDay / 2, D + kCgDay + 5));
  r = k.atoms(Interval::day(1), D + kCgDay / 2, D + 3 * kCgDay);
  ASSERT_TRUE(r);
  EXPECT_EQ(scripted::times_ms(*r), (std::vector<std::int64_t>{D + kCgDay}));

  // Hour windows share their boundary second: the first value stays.
  CoinGeckoFixture m;
  const std::int64_t W = 80 * kCgDay;
  m.t->reply(200, fmt::format(R"({{"prices":[[{},1],[{},2]]}})", D, D + W));
  // The bare array form is read by position, prices first. Its first sample repeats the time D + W
  // from the previous reply with the value 3 instead of 2, which shows whose value stays.
  m.t->reply(200, fmt::format(R"([[[{},3],[{},4]],[],[]])", D + W, D + W + 3'600'000));
  // 80 days and 2 hours make two windows, one for each queued reply.
  r = m.atoms(Interval::hour(1), D, D + W + 2 * 3'600'000);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(scripted::times_ms(*r), (std::vector<std::int64_t>{D, D + W, D + W + 3'600'000}));
  EXPECT_EQ(cg_ov(r->at(1), 0), 2.0);

  // Until absent: a bucket begun before the clock's time counts.
  CoinGeckoFixture n;
  // The fixture's own clock lies 6'400 seconds before D, so this part needs a later one. At five
  // hours past D the day is still running, and its bucket is returned all the same.
  n.c.clock = [D] { return D + 5 * 3'600'000; };
  n.t->reply(200, fmt::format(R"({{"prices":[[{},9]]}})", D + 3'600'000));
  r = n.atoms(Interval::day(1), D - kCgDay, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(scripted::times_ms(*r), (std::vector<std::int64_t>{D}));

  // fill on its own: non-finite samples skipped, floor_to_bucket buckets.
  coingecko::BucketMap map;
  // The fraction of a millisecond does not matter: 1.5e12 + 0.9 lands in the same hour as 1.5e12.
  // A time of -1.5 ms belongs to the hour that starts at -3'600'000, so bucketing has to round
  // down and not towards zero.
  coingecko::fill(map, {{1.5e12 + 0.9, 1}, {rest::nan(), 2}, {1.5e12, HUGE_VAL}, {-1.5, 3}}, Interval::hour(1));
  EXPECT_EQ(map, (coingecko::BucketMap{{floor_to_bucket(Timestamp(1'500'000'000'000), Interval::hour(1)).ms, 1},
                                       {-3'600'000, 3}}));
}

TEST(CoinGeckoTest, DecodeAndErrors) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    net::Headers headers;
    std::string text;  // a prefix of the display
  };
  // Retry-After is read as whole seconds and shown in milliseconds, so a padded +5 gives 5000. A
  // negative count, a date or no header gives 0 and does not hide that the answer was a rate
  // limit.
  const Case cases[] = {
      {"three numbers", 200, R"({"prices":[[1,2,3]]})", {}, "decode: market_chart JSON: invalid length"},
      {"null sample", 200, R"({"prices":[[1,null]]})", {}, "decode: market_chart JSON: invalid type: null"},
      {"text value", 200, R"({"prices":[[1,"2"]]})", {}, "decode: market_chart JSON: invalid type: string"},
      {"prices twice", 200, R"({"prices":[],"prices":[]})", {}, "decode: market_chart JSON: duplicate field `prices`"},
      {"four lists", 200, R"([[],[],[],[]])", {}, "decode: market_chart JSON: invalid length 4"},
      {"not an object",
       200,
       R"("x")",
       {},
       "decode: market_chart JSON: invalid type: string \"x\", expected struct MarketChart"},
      {"404",
       404,
       R"({"error":"coin not found"})",
       {},
       "unknown symbol: CoinGecko has no such coin id (ids look like `bitcoin`, not `BTC` \xE2\x80\x94 see "
       "`kavora.tickers(\"cg\")`): {\"error\":\"coin not found\"}"},
      {"401", 401, "x", {}, "http 401: x"},
      {"403", 403, "x", {}, "http 403: x"},
      {"429 30", 429, "", {{"Retry-After", "30"}}, "rate limited (retry after 30000ms)"},
      {"429 padded +5", 429, "", {{"Retry-After", "  +5  "}}, "rate limited (retry after 5000ms)"},
      {"429 -5", 429, "", {{"Retry-After", "-5"}}, "rate limited (retry after 0ms)"},
      {"429 date", 429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "rate limited (retry after 0ms)"},
      {"429 bare", 429, "", {}, "rate limited (retry after 0ms)"},
  };
  for (const Case& c : cases) {
    CoinGeckoFixture f;
    f.t->reply(200, "{}");
    f.t->reply(c.status, c.body, c.headers);  // the second window fails: nothing of the first is returned
    // 100 days by the hour need two windows, of 80 and 20 days, so both queued replies are used.
    auto r = f.atoms(Interval::hour(1), 0, 100 * kCgDay);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display().rfind(c.text, 0), 0u) << c.name << ": " << r.error().display();
  }
  // An empty object or empty lists contribute nothing.
  for (const char* body : {"{}", R"({"prices":[],"market_caps":[],"total_volumes":[]})", "[]"}) {
    // The bare array may hold fewer than three lists, here none, whereas the four in the cases
    // above are an error.
    CoinGeckoFixture f;
    f.t->reply(200, body);
    auto r = f.atoms(Interval::day(1), 0, kCgDay);
    ASSERT_TRUE(r) << body;
    EXPECT_TRUE(r->empty());
  }
}

TEST(CoinGeckoTest, KeyAndHostileIds) {
  struct Env {
    const char* value;  // nullptr: unset
    std::optional<std::string> key;
  };
  // Blank values count as no key, including the three bytes of U+3000, a wide space. So does text
  // that is not UTF-8, as the byte 0xFF cannot occur there. A key that passes is kept untouched,
  // with the spaces around it.
  const Env envs[] = {{nullptr, std::nullopt},
                      {"", std::nullopt},
                      {"   \t", std::nullopt},
                      {"\xE3\x80\x80", std::nullopt},
                      {"\xFF"
                       "abc",
                       std::nullopt},
                      {" k1 ", " k1 "},
                      {"CG-abc", "CG-abc"}};
  for (const Env& e : envs) {
    if (e.value) {
      setenv("COINGECKO_API_KEY", e.value, 1);
    } else {
      unsetenv("COINGECKO_API_KEY");
    }
    // Built after the variable is set, because the key is taken at construction. The fixture would
    // not do here, as it clears the key.
    CoinGecko cg;
    EXPECT_EQ(cg.api_key, e.key) << (e.value ? e.value : "(unset)");
    cg.base_url = "http://fake.invalid";
    auto t = std::make_shared<net::ScriptedTransport>();
    cg.client = net::HttpClient(t);
    t->reply(200, "[]");
    ASSERT_TRUE(cg.tickers().run());
    net::Headers want{{"user-agent", cg.user_agent}};
    // The headers are compared as a sequence, so the key has to follow the user agent; with no key
    // the header is absent, not empty.
    if (e.key) want.emplace_back("x-cg-demo-api-key", *e.key);
    EXPECT_EQ(t->requests().at(0).headers, want);
  }
  // The environment belongs to the whole process, so the value from the last row would otherwise
  // reach later tests.
  unsetenv("COINGECKO_API_KEY");
  // A key given empty is sent empty.
  EXPECT_EQ(coingecko::prepare(net::Request{}, "ua", std::string()).headers,
            (net::Headers{{"user-agent", "ua"}, {"x-cg-demo-api-key", ""}}));

  // The id must stay one path segment. Encoding `/`, `?` and `#` keeps it from adding segments or
  // starting a query or fragment, and text outside ASCII is encoded byte by byte.
  const std::pair<const char*, const char*> ok[] = {{"BTC/../x?y#z", "BTC%2F..%2Fx%3Fy%23z"},
                                                    {"BTC USD", "BTC%20USD"},
                                                    {"\xC3\xA9", "%C3%A9"},
                                                    {"bitcoin", "bitcoin"}};
  for (const auto& [id, seg] : ok) {
    CoinGeckoFixture f;
    f.symbol = id;
    f.t->reply(200, "{}");
    ASSERT_TRUE(f.atoms(Interval::day(1), 0, 1'000));
    EXPECT_EQ(f.t->requests().at(0).url, cg_url(0, 2, seg));
  }
  // Encoding leaves dots alone, as the first id above shows, so `.` and `..` would still act as
  // path steps, and an empty id would leave no segment. They are refused before a request is made.
  for (const char* id : {"", ".", ".."}) {
    CoinGeckoFixture f;
    f.symbol = id;
    auto r = f.atoms(Interval::day(1), 0, 1'000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SourceError::Kind::UnknownSymbol);
    EXPECT_TRUE(f.t->events().empty());
  }
}

TEST(CoinGeckoTest, Tickers) {
  CoinGeckoFixture f;
  // An entry may be an object or an array whose first element is the id. The result is sorted, and
  // the id that comes twice is kept twice.
  f.t->reply(200, R"([{"id":"b","symbol":"B"},{"id":"a"},["a"]])");
  auto r = f.c.tickers().run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(f.t->requests().at(0).url, "http://fake.invalid/api/v3/coins/list");
  const std::pair<const char*, const char*> bad[] = {
      {R"([{"symbol":"x"}])", "decode: coins/list JSON: missing field `id`"},
      {R"([{"id":"a","id":"b"}])", "decode: coins/list JSON: duplicate field `id`"},
      {R"({})", "decode: coins/list JSON: invalid type: map"},
  };
  for (const auto& [body, text] : bad) {
    CoinGeckoFixture g;
    g.t->reply(200, body);
    const std::string got = g.c.tickers().run().error().display();
    EXPECT_EQ(got.rfind(text, 0), 0u) << got;
  }
  CoinGeckoFixture h;
  // The list request maps 404 to the same kind as a coin request, although no symbol was asked
  // for.
  h.t->reply(404, "nope");
  EXPECT_EQ(h.c.tickers().run().error().kind(), SourceError::Kind::UnknownSymbol);
}

}  // namespace
}  // namespace kavora::sources
