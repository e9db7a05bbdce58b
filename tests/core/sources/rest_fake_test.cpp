// The REST providers against their fakes over sockets: the shared fault
// table for every provider, hostile symbols, the pauses the far side saw,
// and one random series agreeing across every provider.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_process.hpp"
#include "sources/binance.hpp"
#include "sources/coinbase.hpp"
#include "sources/coingecko.hpp"
#include "sources/kraken.hpp"
#include "sources/okx.hpp"
#include "sources/yahoo.hpp"
#include "net/text.hpp"
#include "util/text.hpp"

namespace kavora::sources {
namespace {

using RestClock = std::chrono::steady_clock;
using testing::FakeProcess;
using K = SourceError::Kind;

net::HttpSettings rest_settings() {
  net::HttpSettings s;
  s.connect_timeout = std::chrono::milliseconds(2000);
  // Far below the fakes' 60 s stalls, far above what a reply of a fake takes on a loaded machine.
  s.read_timeout = std::chrono::milliseconds(2000);
  // 256 << 10 is 262'144 bytes, the number in the error text expected for the "body over max_body"
  // fault, whose reply of 400'000 bytes has to stay above it. Ordinary pages must fit below.
  s.max_body = 256 << 10;
  return s;
}

// The JSON configs repeat this value as `start`, so they have to change together with it.
constexpr std::int64_t kRestStart = 1'600'000'020'000;  // a minute start

// One provider wired to its fake: a download over a range that takes several
// requests where the provider pages (so request 1 is a later page).
struct Provider {
  // Also the key that ties the rows of the own table to their provider, compared as text.
  const char* name;
  std::unique_ptr<FakeProcess> fake;
  // Takes the address and the client at each call, so one client can be carried through all runs.
  std::function<SourceResult<std::vector<Atom>>(const std::string& base, const net::HttpClient&)> run;
  std::size_t clean = 0;  // the bars of a clean run
  // Requests of a clean run, which decide whether a fault can be placed on a second request.
  std::size_t requests = 0;
};

std::vector<Provider> rest_providers() {
  std::vector<Provider> out;
  // 650 bars against a range of 640 minutes leave ten bars beyond the end, so the last bar of the
  // series is never among those asked for.
  const std::string cfg = R"({"start":1600000020000,"count":650})";
  auto add = [&](const char* name, const char* service, auto run) {
    Provider p;
    p.name = name;
    p.fake = std::make_unique<FakeProcess>(service);
    p.fake->config(cfg);
    p.run = run;
    out.push_back(std::move(p));
  };
  const Timestamp since(kRestStart);
  const Timestamp until(kRestStart + 640 * 60'000);
  // The captures are copies because the lambdas outlive this function; references to since and
  // until would dangle once it returns.
  add("okx", "okx", [=](const std::string& base, const net::HttpClient& c) {
    Okx o;
    o.base_url = base;
    o.client = c;
    // Without pauses the times printed and checked in the fault table come from the faults and not
    // from waiting between pages.
    o.pause = std::chrono::nanoseconds(0);
    // 640 bars at 100 a page take several requests, so a fault can hit the second page.
    o.page_limit = 100;
    return o.atoms("BTC-USDT", Interval::minute(1), since, until).run();
  });
  add("kraken", "kraken", [=](const std::string& base, const net::HttpClient& c) {
    Kraken k;
    k.base_url = base;
    k.client = c;
    return k.atoms("XBTUSD", Interval::minute(1), since, until).run();
  });
  add("coinbase", "coinbase", [=](const std::string& base, const net::HttpClient& c) {
    Coinbase b;
    b.base_url = base;
    b.client = c;
    b.pause = std::chrono::nanoseconds(0);
    return b.atoms("BTC-USD", Interval::minute(1), since, until).run();
  });
  add("yahoo", "yahoo", [=](const std::string& base, const net::HttpClient& c) {
    Yahoo y;
    y.base_url = base;
    y.client = c;
    return y.atoms("AAPL", Interval::minute(1), since, until).run();
  });
  add("coingecko", "coingecko", [=](const std::string& base, const net::HttpClient& c) {
    CoinGecko g;
    g.base_url = base;
    g.client = c;
    // Removes the key, so a COINGECKO_API_KEY set on the machine does not change the requests.
    g.api_key.reset();
    g.pause = std::chrono::nanoseconds(0);
    // Hourly samples over 80 days and more: two windows, the series in the second.
    return g.atoms("bitcoin", Interval::hour(1), Timestamp(kRestStart - 80 * 86'400'000LL), until).run();
  });
  return out;
}

struct FaultRow {
  const char* name;
  std::string faults;  // {I}: the request index of a later page (1), or 0 for one-request providers
  // Not looked at when ok is true; the rows that expect success fill in Network only to reach the
  // fields after it.
  K kind;
  bool ok = false;
  // A part of the error text, not the whole of it. An empty string fits every text, so for those
  // rows the kind alone decides.
  std::string text;
};

TEST(RestFakeTest, FaultTable) {
  auto providers = rest_providers();
  // One client serves all providers and faults, so whatever a broken reply leaves behind in it is
  // still there for the next call.
  net::HttpClient client(rest_settings());
  // The clean runs come first because the rows below need their results: the number of bars to
  // compare with and the number of requests to place a fault.
  for (Provider& p : providers) {
    p.fake->reset();
    auto r = p.run(p.fake->url(), client);
    ASSERT_TRUE(r) << p.name << ": " << r.error().display();
    p.clean = r->size();
    p.requests = p.fake->log().size();
  }
  // {J} is the request right after {I}. The reset and close rows break both, so sending the
  // request a second time would not save the run. An empty or a repeated page ends the download
  // with success, and only success is checked there, not how many bars arrived. The redirect is
  // reported as http 302 and not followed.
  const FaultRow shared[] = {
      {"stall before headers", R"([{"index":{I},"kind":"stall_headers","delay":60}])", K::Network, false,
       "read time-out"},
      {"stall mid-body", R"([{"index":{I},"kind":"stall_body","delay":60}])", K::Network, false, "read time-out"},
      {"truncated", R"([{"index":{I},"kind":"truncate"}])", K::Decode, false, "transfer closed with 100 bytes"},
      {"reset", R"([{"index":{I},"kind":"reset"},{"index":{J},"kind":"reset"}])", K::Network, false, ""},
      {"closed at once", R"([{"index":{I},"kind":"close"},{"index":{J},"kind":"close"}])", K::Network, false, ""},
      {"429 Retry-After 3", R"([{"index":{I},"kind":"status","status":429,"headers":[["Retry-After","3"]]}])",
       K::RateLimited, false, "rate limited (retry after 3000ms)"},
      {"500", R"([{"index":{I},"kind":"status","status":500,"body":"<html>boom</html>"}])", K::Http, false,
       "http 500: <html>boom</html>"},
      {"503", R"([{"index":{I},"kind":"status","status":503}])", K::Http, false, "http 503: "},
      {"malformed JSON", R"([{"index":{I},"kind":"malformed"}])", K::Decode, false, " JSON: "},
      {"bad row", R"([{"index":{I},"kind":"bad_row"}])", K::Decode, false, "decode: "},
      {"body over max_body", R"([{"index":{I},"kind":"oversize","size":400000}])", K::Network, false,
       "the reply body exceeds the limit of 262144 bytes"},
      {"302", R"([{"index":{I},"kind":"redirect","location":"http://127.0.0.1:1/x"}])", K::Http, false, "http 302: "},
      {"empty page", R"([{"index":{I},"kind":"empty_page"}])", K::Network, true, ""},
      {"repeated page", R"([{"index":{I},"kind":"repeat_page"}])", K::Network, true, ""},
  };
  struct Own {
    const char* provider;
    FaultRow row;
  };
  // Faults in a form peculiar to one provider, such as an error inside a reply of status 200. The
  // index is written out, 1 for the providers that send several requests here and 0 for Kraken and
  // Yahoo.
  const Own own[] = {
      {"okx",
       {"code 50011",
        R"([{"index":1,"kind":"status","status":200,"body":"{\"code\":\"50011\",\"msg\":\"Too Many Requests\",\"data\":[]}"}])",
        K::RateLimited, false, "rate limited (retry after 0ms)"}},
      {"kraken",
       {"EAPI:Rate limit exceeded",
        R"([{"index":0,"kind":"status","status":200,"body":"{\"error\":[\"EAPI:Rate limit exceeded\"]}"}])",
        K::RateLimited, false, "rate limited (retry after 0ms)"}},
      {"kraken",
       {"EService:Throttled",
        R"([{"index":0,"kind":"status","status":200,"body":"{\"error\":[\"EService:Throttled: 1600000000\"]}"}])",
        K::RateLimited, false, "rate limited (retry after 0ms)"}},
      {"coinbase",
       {"429 Retry-After spaces", R"([{"index":1,"kind":"status","status":429,"headers":[["Retry-After","  5 "]]}])",
        K::RateLimited, false, "rate limited (retry after 5000ms)"}},
      {"yahoo",
       {"Not Found record",
        R"([{"index":0,"kind":"status","status":404,"body":"{\"chart\":{\"result\":null,\"error\":{\"code\":\"Not Found\",\"description\":\"No data found, symbol may be delisted\"}}}"}])",
        K::UnknownSymbol, false, "unknown symbol: No data found, symbol may be delisted"}},
      {"coingecko",
       {"404", R"([{"index":1,"kind":"status","status":404,"body":"{\"error\":\"coin not found\"}"}])",
        K::UnknownSymbol, false,
        "unknown symbol: CoinGecko has no such coin id (ids look like `bitcoin`, not `BTC` \xE2\x80\x94 see "
        "`kavora.tickers(\"cg\")`): {\"error\":\"coin not found\"}"}},
  };
  std::printf("%-10s %-26s %-14s %8s  %s\n", "provider", "fault", "outcome", "ms", "text");
  // An ASSERT inside this lambda returns from the lambda only, so a failed row ends early while
  // the rest of the table still runs.
  auto run_row = [&](Provider& p, const FaultRow& row) {
    // A later page where the provider sends several requests.
    const std::size_t at = p.requests > 1 ? 1 : 0;
    std::string faults = row.faults;
    // Filled in by hand because the JSON is full of braces that a format string would take for its
    // own. The loop ends because the inserted digits never form a new marker.
    for (auto pos = faults.find("{I}"); pos != std::string::npos; pos = faults.find("{I}"))
      faults.replace(pos, 3, std::to_string(at));
    for (auto pos = faults.find("{J}"); pos != std::string::npos; pos = faults.find("{J}"))
      faults.replace(pos, 3, std::to_string(at + 1));
    // The reset comes before the faults are set, so request indexes count from the start of this
    // run and no fault of the row before remains.
    p.fake->reset();
    p.fake->faults(faults);
    const auto t0 = RestClock::now();
    auto got = p.run(p.fake->url(), client);
    const double ms = std::chrono::duration<double, std::milli>(RestClock::now() - t0).count();
    // The c_str() pointers belong to temporaries that live until the end of this statement, so the
    // text has to be printed here and cannot be kept in a variable of type const char*.
    std::printf("%-10s %-26s %-14s %8.1f  %s\n", p.name, row.name,
                got ? fmt::format("ok, {} bars", got->size()).c_str() : SourceError::kind_name(got.error().kind()), ms,
                got ? "" : got.error().display().c_str());
    if (row.ok) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(got) << p.name << " " << row.name << ": " << got.error().display();
    } else {
      ASSERT_FALSE(got) << p.name << " " << row.name;  // nothing of the earlier pages comes back
      EXPECT_EQ(got.error().kind(), row.kind) << p.name << " " << row.name << ": " << got.error().display();
      EXPECT_NE(got.error().display().find(row.text), std::string::npos)
          << p.name << " " << row.name << ": " << got.error().display();
    }
    // rfind with position 0 looks only at the start of the name, so renaming the stall rows would
    // switch off the time checks.
    if (std::string(row.name).rfind("stall", 0) == 0) {
      // Not before the 2 s time-out; the bound, far below the 60 s stall, guards a hang.
      EXPECT_GE(ms, 2000) << p.name << " " << row.name;
      EXPECT_LE(ms, 20000) << p.name << " " << row.name;
    }
    // The same client serves the next call in full.
    p.fake->reset();
    auto again = p.run(p.fake->url(), client);
    ASSERT_TRUE(again) << p.name << " " << row.name << " then: " << again.error().display();
    // The full number of bars shows that neither the fault nor a half-read reply carried over into
    // this call.
    EXPECT_EQ(again->size(), p.clean) << p.name << " " << row.name;
  };
  for (Provider& p : providers) {
    // With zero bars in the clean run, the size comparison after each fault would prove nothing.
    EXPECT_GT(p.clean, 0u) << p.name;
    for (const FaultRow& row : shared) run_row(p, row);
    for (const Own& o : own)
      if (std::string(o.provider) == p.name) run_row(p, o.row);
  }
}

TEST(RestFakeTest, HostileSymbolsAndTheKeyHeader) {
  FakeProcess cb("coinbase"), cg("coingecko");
  net::HttpClient client(rest_settings());
  Coinbase b;
  b.base_url = cb.url();
  b.client = client;
  CoinGecko g;
  g.base_url = cg.url();
  g.client = client;
  g.api_key.reset();
  // The second value is the path segment the fake must see, or nullptr when the symbol has to be
  // refused without a request. Escaping works byte by byte, so the two bytes C3 A9 become %C3%A9.
  // The empty string and the two dot names have nothing to escape, and as whole segments they
  // would change the path.
  const std::pair<const char*, const char*> hostile[] = {{"BTC/../x?y#z", "BTC%2F..%2Fx%3Fy%23z"},
                                                         {"BTC USD", "BTC%20USD"},
                                                         {"\xC3\xA9", "%C3%A9"},
                                                         {"", nullptr},
                                                         {".", nullptr},
                                                         {"..", nullptr}};
  for (const auto& [sym, seg] : hostile) {
    // Clears both logs, so the sizes checked below count this symbol alone.
    cb.reset();
    cg.reset();
    auto r1 = b.atoms(sym, Interval::minute(1), Timestamp(kRestStart), Timestamp(kRestStart + 60'000)).run();
    auto r2 = g.atoms(sym, Interval::day(1), Timestamp(kRestStart), Timestamp(kRestStart + 60'000)).run();
    ASSERT_FALSE(r1);
    ASSERT_FALSE(r2);
    // The kind is the same whether the source refused the symbol or the fake answered that it does
    // not know it; the logs below tell the two apart.
    EXPECT_EQ(r1.error().kind(), K::UnknownSymbol) << r1.error().display();
    EXPECT_EQ(r2.error().kind(), K::UnknownSymbol) << r2.error().display();
    const Json l1 = cb.log(), l2 = cg.log();
    if (seg == nullptr) {
      EXPECT_TRUE(l1.empty());
      EXPECT_TRUE(l2.empty());
      continue;
    }
    ASSERT_EQ(l1.size(), 1u);
    ASSERT_EQ(l2.size(), 1u);
    EXPECT_EQ(l1[0]["path"], fmt::format("/api/v3/brokerage/market/products/{}/candles", seg));
    EXPECT_EQ(l2[0]["path"], fmt::format("/api/v3/coins/{}/market_chart/range", seg));
    std::printf("%-14s coinbase %s | coingecko %s\n", text::debug_str(sym).c_str(),
                l1[0]["path"].get<std::string>().c_str(), l2[0]["path"].get<std::string>().c_str());
  }
  // The key header: present only when the variable is set and not blank.
  const std::pair<const char*, bool> envs[] = {
      {nullptr, false}, {"", false}, {" \t ", false}, {"\xE3\x80\x80", false}, {" CG-key ", true}};
  for (const auto& [value, sent] : envs) {
    if (value) {
      setenv("COINGECKO_API_KEY", value, 1);
    } else {
      unsetenv("COINGECKO_API_KEY");
    }
    // Created anew in each turn, after the variable has been changed, so that it starts from the
    // current environment.
    CoinGecko k;
    k.base_url = cg.url();
    k.client = client;
    cg.reset();
    ASSERT_TRUE(k.tickers().run());
    const Json log = cg.log();
    ASSERT_EQ(log.size(), 1u);
    std::optional<std::string> key;
    // Header names are compared in lower case because HTTP does not distinguish case in them.
    for (const auto& h : log[0]["headers"])
      if (net::ascii_lower(h[0].get<std::string>()) == "x-cg-demo-api-key") key = h[1].get<std::string>();
    EXPECT_EQ(key.has_value(), sent) << (value ? value : "(unset)");
    if (sent) {
      // HTTP drops the blanks around a header value on arrival; the client sent them.
      EXPECT_NE(key->find("CG-key"), std::string::npos) << *key;
    }
  }
  // Leaves the variable unset, so the last key does not reach tests that run later in this
  // process.
  unsetenv("COINGECKO_API_KEY");
  // A Yahoo user agent with a control byte fails as Network before any request.
  FakeProcess yh("yahoo");
  Yahoo y;
  y.base_url = yh.url();
  y.client = client;
  // The line break would start a second header if it were sent as it is. The error names the
  // header at fault, and the empty log below shows that nothing went out.
  y.user_agent = "kavora\r\nX-Injected: 1";
  auto ry = y.atoms("AAPL", Interval::day(1), Timestamp(kRestStart), Timestamp(kRestStart + 86'400'000)).run();
  ASSERT_FALSE(ry);
  EXPECT_EQ(ry.error().kind(), K::Network) << ry.error().display();
  EXPECT_NE(ry.error().display().find("invalid header value for `User-Agent`"), std::string::npos);
  EXPECT_TRUE(yh.log().empty());
  y.user_agent = "kavora\tok";  // a tab is allowed
  EXPECT_TRUE(y.atoms("AAPL", Interval::day(1), Timestamp(kRestStart), Timestamp(kRestStart + 86'400'000)).run());
  // The count is one although this is the second call, because the refused one never reached the
  // fake.
  ASSERT_EQ(yh.log().size(), 1u);

  // A key with a control byte fails before any request, and its text is not shown.
  CoinGecko bad;
  bad.base_url = cg.url();
  bad.client = client;
  bad.api_key = "sec\nret";
  cg.reset();
  auto r = bad.tickers().run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Network);
  // Looks for the part before the line break, so even a key cut off at the control byte would be
  // noticed.
  EXPECT_EQ(r.error().display().find("sec"), std::string::npos) << r.error().display();
  EXPECT_TRUE(cg.log().empty());
}

// Time from sending reply i - 1 to the arrival of request i, both taken by the fake, converted
// from seconds to milliseconds. The time spent producing a reply is not part of it. The index has
// to be at least 1.
double rest_gap_ms(const Json& log, std::size_t i) {
  return (log[i]["arrival"].get<double>() - log[i - 1]["sent"].get<double>()) * 1000.0;
}

// Here the sources keep their default pauses, which the other tests in this file that download
// several pages set to zero.
TEST(RestFakeTest, PausesSeenByTheFarSide) {
  FakeProcess okx("okx"), cb("coinbase"), cg("coingecko");
  // 350 bars at 100 a page make four requests, the last with 50 rows.
  okx.config(R"({"start":1600000020000,"count":350})");
  cb.config(R"({"start":1600000020000,"count":700})");
  cg.config(R"({"start":1600000020000,"count":100})");
  net::HttpClient client(rest_settings());
  Okx o;
  o.base_url = okx.url();
  o.client = client;
  ASSERT_TRUE(
      o.atoms("BTC-USDT", Interval::minute(1), Timestamp(kRestStart), Timestamp(kRestStart + 350 * 60'000)).run());
  Coinbase b;
  b.base_url = cb.url();
  b.client = client;
  ASSERT_TRUE(
      b.atoms("BTC-USD", Interval::minute(1), Timestamp(kRestStart), Timestamp(kRestStart + 700 * 60'000)).run());
  CoinGecko g;
  g.base_url = cg.url();
  g.client = client;
  g.api_key.reset();
  ASSERT_TRUE(
      g.atoms("bitcoin", Interval::hour(1), Timestamp(kRestStart), Timestamp(kRestStart + 200 * 86'400'000LL)).run());
  // Each row gives the name, the fake, the exact number of requests and the shortest pause allowed
  // in milliseconds.
  const std::tuple<const char*, FakeProcess*, std::size_t, double> rows[] = {{"okx", &okx, 4, 120},
                                                                             {"coinbase", &cb, 3, 120},
                                                                             {"coingecko", &cg, 3, 1500}};
  for (const auto& [name, fake, requests, pause_ms] : rows) {
    const Json log = fake->log();
    // With at least three requests there are at least two gaps, so `least` cannot keep its start
    // value and pass by accident.
    ASSERT_EQ(log.size(), requests) << name;
    double least = 1e9;
    for (std::size_t i = 1; i < log.size(); ++i) least = std::min(least, rest_gap_ms(log, i));
    std::printf("%-10s %zu requests, smallest gap %.1f ms (pause %.0f ms)\n", name, log.size(), least, pause_ms);
    // Only a lower bound is checked, since a busy machine can make a gap longer.
    EXPECT_GE(least, pause_ms) << name;
  }
}

// One random series served by every fake: the same times and OHLCV from every
// candle provider over the same range, ascending, no time twice; CoinGecko's
// samples in the buckets floor_to_bucket gives.
TEST(RestFakeTest, ProvidersAgree) {
  FakeProcess bn("binance"), okx("okx"), kr("kraken"), cb("coinbase"), yh("yahoo"), cg("coingecko");
  FakeProcess* all[] = {&bn, &okx, &kr, &cb, &yh, &cg};
  net::HttpClient client(rest_settings());
  // The fixed seed makes the rounds the same on each run. A draw added or removed anywhere in the
  // loop shifts the values of those after it.
  std::mt19937_64 rng(20261218);
  const std::pair<Interval, const char*> intervals[] = {{Interval::minute(1), "1m"},   {Interval::minute(5), "5m"},
                                                        {Interval::minute(15), "15m"}, {Interval::minute(30), "30m"},
                                                        {Interval::hour(1), "1h"},     {Interval::day(1), "1d"}};
  for (int round = 0; round < 8; ++round) {
    // The 6 is the number of entries in `intervals` and has to follow it.
    const auto [iv, key] = intervals[rng() % 6];
    const int count = 50 + static_cast<int>(rng() % 600);
    // Gives 0, 0.15 or 0.3, so some rounds have no gaps and others do.
    const double gap = (rng() % 3) * 0.15;
    // The doubled braces come out as single ones. Every fake gets this same text, seed included,
    // which is what makes their series comparable.
    const std::string cfg =
        fmt::format(R"({{"seed":{},"start":1600000000000,"count":{},"gap_rate":{}}})", round, count, gap);
    for (FakeProcess* f : all) {
      f->config(cfg);
      f->reset();
    }
    // One fake is asked for the whole series, and its answer is the expectation for all five
    // candle providers.
    const Json info = okx.info(fmt::format("interval={}", key));
    const auto times = info["times"].get<std::vector<std::int64_t>>();
    ASSERT_GE(times.size(), 3u);
    // Whole seconds (Coinbase and Yahoo ask in seconds); before the last bar,
    // which Kraken reports as still forming.
    const std::int64_t lo = times.front(), hi = times.back();
    // Falls in the first third of the series, cut to a whole second, which leaves room for until
    // after it.
    const std::int64_t since =
        (lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>((hi - lo) / 3 + 1))) / 1000 * 1000;
    // At least one second after since and at most hi. With 10'000 ms left and a draw of 7'345, the
    // draw is cut to 7'000 and until becomes since + 8'000. The modulus is not zero because since
    // lies before hi.
    const std::int64_t until = std::min<std::int64_t>(
        hi, since + 1000 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - since)) / 1000 * 1000);
    std::vector<std::int64_t> want;
    std::vector<std::vector<double>> ohlcv;
    for (std::size_t i = 0; i < times.size(); ++i) {
      // The range includes since and excludes until, the rule every provider is held to below. A
      // narrow range may hold no bar at all, and then an empty result is the right one.
      if (times[i] >= since && times[i] < until) {
        want.push_back(times[i]);
        ohlcv.push_back(info["bars"][i].get<std::vector<double>>());
      }
    }
    std::map<std::string, SourceResult<std::vector<Atom>>> got;
    const Timestamp s(since), u(until);
    {
      Binance x;
      x.base_url = bn.url();
      x.client = client;
      x.pause = std::chrono::nanoseconds(0);
      got.emplace("binance", x.atoms("BTCUSDT", iv, s, u).run());
    }
    {
      Okx x;
      x.base_url = okx.url();
      x.client = client;
      x.pause = std::chrono::nanoseconds(0);
      got.emplace("okx", x.atoms("BTC-USDT", iv, s, u).run());
    }
    {
      Kraken x;
      x.base_url = kr.url();
      x.client = client;
      got.emplace("kraken", x.atoms("XBTUSD", iv, s, u).run());
    }
    {
      Coinbase x;
      x.base_url = cb.url();
      x.client = client;
      x.pause = std::chrono::nanoseconds(0);
      got.emplace("coinbase", x.atoms("BTC-USD", iv, s, u).run());
    }
    {
      Yahoo x;
      x.base_url = yh.url();
      x.client = client;
      got.emplace("yahoo", x.atoms("AAPL", iv, s, u).run());
    }
    for (auto& [name, r] : got) {
      ASSERT_TRUE(r) << name << " round " << round << ": " << r.error().display();
      std::vector<std::int64_t> seen;
      for (const Atom& a : *r) seen.push_back(a.time->ms);
      // Comparing the whole list covers order, repeats and missing bars at once, and it has to
      // stop the test on failure because the loop below indexes the atoms by the size of `want`.
      ASSERT_EQ(seen, want) << name << " round " << round << " " << key;
      for (std::size_t i = 0; i < want.size(); ++i) {
        const market::Candle& c = *(*r)[i].candle;
        // The values are compared exactly, with no tolerance. The expected row is read from its
        // second element on, which leaves open, high, low, close and volume.
        EXPECT_EQ((std::vector<double>{c.open, c.high, c.low, c.close, c.volume}),
                  (std::vector<double>(ohlcv[i].begin() + 1, ohlcv[i].end())))
            << name << " round " << round << " bar " << i;
      }
    }
    // CoinGecko: hourly samples into hour buckets, or daily ones into day buckets.
    const bool daily = std::string(key) == "1d";
    const Interval civ = daily ? Interval::day(1) : Interval::hour(1);
    // Set before info is read, so that the expected samples have the same spacing as those the
    // source will receive.
    cg.config(daily ? R"({"sample_interval":"1d"})" : R"({"sample_interval":"1h"})");
    const Json cinfo = cg.info(daily ? "interval=1d" : "interval=1h");
    CoinGecko x;
    x.base_url = cg.url();
    x.client = client;
    x.api_key.reset();
    x.pause = std::chrono::nanoseconds(0);
    auto r = x.atoms("bitcoin", civ, s, u).run();
    ASSERT_TRUE(r) << r.error().display();
    // emplace does not overwrite, so the first sample of each bucket gives its price, and the map
    // keeps the buckets in ascending order.
    std::map<std::int64_t, double> first;
    for (const auto& smp : cinfo["samples"]) {
      const auto t = static_cast<std::int64_t>(smp[0].get<double>());
      const std::int64_t b = floor_to_bucket(Timestamp(t), civ).ms;
      // The bucket start decides whether a sample counts, so one taken after since is still
      // dropped if its bucket began earlier. The upper limit rounds until to the next whole
      // second: 1'600'000'500'000 gives 1'600'000'501'000. Later samples are left out even when
      // their bucket starts in the range.
      if (b >= since && b < until && t <= (until / 1000 + 1) * 1000) first.emplace(b, smp[1].get<double>());
    }
    // Has to hold before the walk below, which indexes the atoms by the position in the map.
    ASSERT_EQ(r->size(), first.size()) << "round " << round;
    std::size_t i = 0;
    // The map and the atoms are both ascending, so they can be walked side by side.
    for (const auto& [b, price] : first) {
      EXPECT_EQ((*r)[i].time->ms, b);
      EXPECT_EQ(*(*r)[i].overlays->values()[0]->real(), price);
      ++i;
    }
    std::printf("round %d: %s, %zu bars agree across 5 providers; coingecko %zu %s buckets\n", round, key, want.size(),
                r->size(), daily ? "day" : "hour");
  }
}

}  // namespace
}  // namespace kavora::sources
