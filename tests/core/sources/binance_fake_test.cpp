// Binance against the fake service over sockets: one row per fault, what the
// download gives, how long it took, and the next call on the same client.
#include <chrono>
#include <cstdio>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_process.hpp"
#include "sources/binance.hpp"

namespace kavora::sources {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FakeProcess;

constexpr std::int64_t kStart = 1'600'000'020'000;  // a minute start

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

net::HttpSettings test_settings() {
  net::HttpSettings s;
  s.connect_timeout = std::chrono::milliseconds(2000);
  // Far below the fake's 60 s stalls, far above what a reply of the fake takes on a loaded machine.
  s.read_timeout = std::chrono::milliseconds(2000);
  s.max_body = 64 << 10;
  return s;
}

struct Row {
  const char* name;
  std::string faults;      // the fake's schedule
  SourceError::Kind kind;  // the outcome, or:
  bool ok = false;         // success with `atoms` bars
  std::size_t atoms = 0;
  std::string text;                   // a part of the display text
  double min_ms = 0, max_ms = 30000;  // elapsed: at least (a time-out, a drip), and a guard against a hang
};

TEST(BinanceFakeTest, FaultTable) {
  FakeProcess fake("binance");
  FakeProcess other("binance");                          // the target of the redirect
  fake.config(R"({"start":1600000020000,"count":23})");  // 5 pages of 5, the last of 3

  Binance b;
  b.base_url = fake.url();
  b.client = net::HttpClient(test_settings());
  b.page_limit = 5;
  b.pause = std::chrono::milliseconds(0);
  auto run = [&](Binance& src) {
    return src.atoms("BTCUSDT", Interval::minute(1), Timestamp(kStart), std::nullopt).run();
  };

  using K = SourceError::Kind;
  const std::string redirect =
      fmt::format(R"([{{"index":0,"kind":"redirect","location":"{}/api/v3/klines"}}])", other.url());
  const Row rows[] = {
      // 60 s stalls: the 2 s time-out ends them (the guard is far below)
      {"stall before headers", R"([{"index":0,"kind":"stall_headers","delay":60}])", K::Network, false, 0,
       "read time-out: no data received for 2000 ms (GET " + fake.url() + "/api/v3/klines)", 2000, 20000},
      {"stall mid-body", R"([{"index":1,"kind":"stall_body","delay":60}])", K::Network, false, 0, "read time-out", 2000,
       20000},
      {"slow drip", R"([{"index":0,"kind":"drip","chunk":100,"delay":0.1}])", K::Network, true, 23, "", 500},
      {"truncated", R"([{"index":0,"kind":"truncate"}])", K::Decode, false, 0,
       "kline JSON: transfer closed with 100 bytes remaining to read"},
      // libcurl sends a request once more when a reused connection dies before
      // any byte of the answer (the idle keep-alive race), so both attempts fail here.
      {"reset", R"([{"path":"/api/v3/klines","kind":"reset","times":2}])", K::Network, false, 0, "(GET "},
      {"closed at once", R"([{"path":"/api/v3/klines","kind":"close","times":2}])", K::Network, false, 0,
       "Empty reply from server"},
      {"429 Retry-After 3", R"([{"index":0,"kind":"status","status":429,"headers":[["Retry-After","3"]]}])",
       K::RateLimited, false, 0, "rate limited (retry after 3000ms)"},
      {"429 Retry-After date",
       R"([{"index":0,"kind":"status","status":429,"headers":[["Retry-After","Wed, 21 Oct 2015 07:28:00 GMT"]]}])",
       K::RateLimited, false, 0, "rate limited (retry after 0ms)"},
      {"429 Retry-After +5 padded", R"([{"index":2,"kind":"status","status":429,"headers":[["Retry-After"," +5 "]]}])",
       K::RateLimited, false, 0, "rate limited (retry after 5000ms)"},
      {"418", R"([{"index":0,"kind":"status","status":418}])", K::RateLimited, false, 0,
       "rate limited (retry after 0ms)"},
      {"500", R"([{"index":0,"kind":"status","status":500,"body":"<html>boom</html>"}])", K::Http, false, 0,
       "http 500: <html>boom</html>"},
      {"503", R"([{"index":0,"kind":"status","status":503}])", K::Http, false, 0, "http 503: "},
      {"unknown symbol",
       R"([{"index":0,"kind":"status","status":400,"body":"{\"code\":-1121,\"msg\":\"Invalid symbol.\"}"}])",
       K::UnknownSymbol, false, 0, "unknown symbol: Invalid symbol."},
      {"duplicate keys", R"([{"index":0,"kind":"duplicate_keys","status":400}])", K::Http, false, 0,
       "http 400: {\"code\":-1121,\"code\":-1100"},
      {"malformed JSON", R"([{"index":0,"kind":"malformed"}])", K::Decode, false, 0, "kline JSON: "},
      {"bad row on page 3 of 5", R"([{"index":2,"kind":"bad_row"}])", K::Decode, false, 0,
       "decode: kline `open` = \"oops\": invalid float literal"},
      {"empty page", R"([{"index":0,"kind":"empty_page"}])", K::Network, true, 0, ""},
      {"repeated page", R"([{"index":1,"kind":"repeat_page"}])", K::Network, true, 5, ""},
      {"body over max_body", R"([{"index":0,"kind":"oversize","size":100000}])", K::Network, false, 0,
       "the reply body exceeds the limit of 65536 bytes"},
      {"chunked body over max_body", R"([{"index":0,"kind":"oversize","size":100000,"chunked":true}])", K::Network,
       false, 0, "the reply body exceeds the limit of 65536 bytes"},
      {"302 to another port", redirect, K::Http, false, 0, "http 302: "},
  };
  std::printf("%-28s %-14s %9s  %s\n", "fault", "outcome", "ms", "text");
  for (const Row& r : rows) {
    fake.reset();
    fake.faults(r.faults);
    const auto t0 = Clock::now();
    auto got = run(b);
    const double ms = ms_since(t0);
    if (r.ok) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().display();
      EXPECT_EQ(got->size(), r.atoms) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().kind(), r.kind) << r.name << ": " << got.error().display();
      EXPECT_NE(got.error().display().find(r.text), std::string::npos) << r.name << ": " << got.error().display();
    }
    EXPECT_GE(ms, r.min_ms) << r.name;
    EXPECT_LE(ms, r.max_ms) << r.name;
    std::printf("%-28s %-14s %9.1f  %s\n", r.name,
                got ? fmt::format("ok, {} bars", got->size()).c_str() : SourceError::kind_name(got.error().kind()), ms,
                got ? "" : got.error().display().c_str());
    // The same client serves the next call.
    fake.reset();
    auto again = run(b);
    ASSERT_TRUE(again) << r.name << " then: " << again.error().display();
    EXPECT_EQ(again->size(), 23u) << r.name;
  }
  EXPECT_TRUE(other.log().empty());  // the redirect was not followed

  // Refused: nothing listens on the port.
  Binance refused = b;
  refused.base_url = fmt::format("http://127.0.0.1:{}", testing::closed_port());
  auto t0 = Clock::now();
  auto r = run(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SourceError::Kind::Network);
  std::printf("%-28s %-14s %9.1f  %s\n", "refused", "Network", ms_since(t0), r.error().display().c_str());
  EXPECT_TRUE(run(b));

  // A file:// base and a header with a CR never reach the far side.
  fake.reset();
  Binance file = b;
  file.base_url = "file:///etc";
  r = run(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "network error: the URL scheme is not http or https (GET file:///etc/api/v3/klines)");
  net::Request cr = net::Request::get(fake.url(), "/api/v3/exchangeInfo");
  cr.headers = {{"X-Note", "a\rInjected: 1"}};
  auto sent = b.client.send(cr, net::CancelToken());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "invalid header value for `X-Note` (GET " + fake.url() + "/api/v3/exchangeInfo)");
  EXPECT_TRUE(fake.log().empty());
  std::printf("%-28s %-14s %9s  %s\n", "file:// base", "Network", "-", "the URL scheme is not http or https");
  std::printf("%-28s %-14s %9s  %s\n", "CR in a header", "Network", "-", sent.error().text.c_str());
}

TEST(BinanceFakeTest, HttpsWithAndWithoutTheCa) {
  FakeProcess fake("binance", true);
  fake.config(R"({"start":1600000020000,"count":7})");
  Binance b;
  b.base_url = fake.url();
  net::HttpSettings s = test_settings();
  s.ca_file = fake.ca_file();
  b.client = net::HttpClient(s);
  b.page_limit = 5;
  auto r = b.atoms("BTCUSDT", Interval::minute(1), Timestamp(kStart), std::nullopt).run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->size(), 7u);
  auto tickers = b.tickers().run();
  ASSERT_TRUE(tickers);
  EXPECT_EQ(*tickers, (std::vector<std::string>{"BTCUSDT", "ETHBTC", "ETHUSDT", "abcUSDT"}));

  Binance plain = b;
  plain.client = net::HttpClient(test_settings());  // the system store does not know the CA
  auto bad = plain.atoms("BTCUSDT", Interval::minute(1), Timestamp(kStart), std::nullopt).run();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SourceError::Kind::Network);
  std::printf("https without the CA: %s\n", bad.error().display().c_str());
  EXPECT_NE(bad.error().display().find("certificate"), std::string::npos);
}

// Random series, intervals, ranges and page limits: exactly the slice
// [since, until) in order, the page count of the paging rule, every gap
// between pages at least the pause.
TEST(BinanceFakeTest, PagingProperty) {
  FakeProcess fake("binance");
  std::mt19937_64 rng(20261217);
  const std::pair<Interval, const char*> intervals[] = {{Interval::minute(1), "1m"}, {Interval::minute(15), "15m"},
                                                        {Interval::hour(4), "4h"},   {Interval::day(1), "1d"},
                                                        {Interval::week(1), "1w"},   {Interval::month(1), "1M"}};
  net::HttpClient client(test_settings());
  for (int round = 0; round < 24; ++round) {
    const auto [iv, token] = intervals[rng() % 6];
    const int count = static_cast<int>(rng() % 120);
    const double gap = (rng() % 3) * 0.2;
    fake.config(fmt::format(R"({{"seed":{},"start":1600000000000,"count":{},"gap_rate":{}}})", round, count, gap));
    fake.reset();
    const Json info = fake.info(fmt::format("symbol=ETHUSDT&interval={}", token));
    std::vector<std::int64_t> times = info["times"].get<std::vector<std::int64_t>>();
    const std::int64_t lo = times.empty() ? 1'600'000'000'000 : times.front(), hi = times.empty() ? lo : times.back();
    const std::int64_t span = hi - lo + 1;
    const std::int64_t since =
        lo - span / 10 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span / 2 + 1));
    const bool bounded = rng() % 4 != 0;
    const std::int64_t until = since + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span + 2));
    Binance b;
    b.base_url = fake.url();
    b.client = client;
    b.page_limit = 1 + rng() % 25;
    b.pause = std::chrono::milliseconds(rng() % 2 == 0 ? 0 : 20);
    std::optional<Timestamp> u;
    if (bounded) u = Timestamp(until);
    auto got = b.atoms("ETHUSDT", iv, Timestamp(since), u).run();
    ASSERT_TRUE(got) << got.error().display();

    std::vector<std::int64_t> want;
    for (std::int64_t t : times)
      if (t >= since && (!bounded || t < until)) want.push_back(t);
    std::vector<std::int64_t> seen;
    for (const Atom& a : *got) seen.push_back(a.time->ms);
    ASSERT_EQ(seen, want) << "round " << round;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto k = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), want[i]) - times.begin());
      EXPECT_EQ(got->at(i).candle->close, info["closes"][k].get<double>());
    }

    // Pages as the rule counts them: a full page asks again, a short or empty one ends.
    std::size_t pages = 0;
    if (!bounded || since < until) {
      std::size_t at = 0;
      for (;;) {
        ++pages;
        const std::size_t n = std::min<std::size_t>(b.page_limit, want.size() - at);
        at += n;
        if (n == 0 || n < b.page_limit) break;
        if (bounded && want[at - 1] + 1 >= until) break;
      }
    }
    const Json log = fake.log();
    ASSERT_EQ(log.size(), pages) << "round " << round;
    for (std::size_t i = 1; i < log.size(); ++i) {
      const double gap_s = log[i]["arrival"].get<double>() - log[i - 1]["sent"].get<double>();
      EXPECT_GE(gap_s * 1e9, static_cast<double>(b.pause.count())) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kavora::sources
