// BinanceVision through the scripted transport: tokens, plans and URLs, the
// download window (its order, its errors, its bound), the rulings, tickers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/scripted.hpp"
#include "sources/archive/vision.hpp"
#include "zip_writer.hpp"

namespace kavora::sources::archive::vision_tests {
namespace {

using net::ScriptedTransport;

// Both are in milliseconds, the unit of the timestamps below. kDay only ends the range of calls
// that must be refused before any request goes out.
constexpr std::int64_t kDay = 86'400'000, kHour = 3'600'000;

// Whole days since 1970-01-01 become hours, h is added, and the sum is scaled to milliseconds:
// utc(1970, 1, 2, 1) is (1 * 24 + 1) * 3,600,000 = 90,000,000. Nothing checks the parts, so
// callers must pass a real date.
std::int64_t utc(int y, unsigned m, unsigned d, unsigned h = 0) {
  return (time::days_from_civil(y, m, d) * 24 + h) * kHour;
}

// Keeps the plan's order, so the comparisons below fix the order of the files as well as which
// files are planned.
std::vector<std::string> urls(const std::vector<PlanEntry>& plan) {
  std::vector<std::string> out;
  for (const auto& e : plan) out.push_back(e.url);
  return out;
}

TEST(VisionTest, TokensAndRefusals) {
  EXPECT_STREQ(vision_interval_token(Interval::month(1), false), "1mo");
  EXPECT_STREQ(vision_interval_token(Interval::week(1), false), "1w");
  EXPECT_STREQ(vision_interval_token(Interval::minute(15), false), "15m");
  EXPECT_STREQ(vision_interval_token(Interval::hour(12), true), "12h");
  EXPECT_STREQ(vision_interval_token(Interval::day(1), true), "1d");
  // The flag is the futures market. One week and one month stand here with true but have tokens
  // with false above, so support depends on the market as well as on the interval.
  const std::pair<Interval, bool> refused[] = {{Interval::minute(5), true}, {Interval::week(1), true},
                                               {Interval::month(1), true},  {Interval::minute(2), false},
                                               {Interval::day(3), false},   {Interval::hour(3), false}};
  for (const auto& [iv, fut] : refused) {
    SCOPED_TRACE(iv.debug());
    // No reply is scripted: the refusal has to come before the transport is touched, which the
    // empty event list below confirms.
    auto t = std::make_shared<ScriptedTransport>();
    BinanceVision v(fut);
    v.client = net::HttpClient(t);
    auto r = v.atoms("BTCUSDT", iv, Timestamp(0), Timestamp(kDay)).run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SourceError::Kind::UnsupportedInterval);
    EXPECT_EQ(r.error().display(), "unsupported interval: " + iv.debug());
    EXPECT_TRUE(t->events().empty());
  }
}

TEST(VisionTest, Plans) {
  BinanceVision spot(false), fut(true);
  // Both trailing slashes must go before the path is joined, since the expected URLs have a single
  // one after the host.
  spot.base_url = "https://h//";
  fut.base_url = "https://h";
  // The range is only two hours long but has one on each side of midnight on 1 February, so both
  // monthly files are needed.
  EXPECT_EQ(urls(spot.plan("BTCUSDT", Interval::hour(1), utc(2024, 1, 31, 23), utc(2024, 2, 1, 1))),
            (std::vector<std::string>{"https://h/data/spot/monthly/klines/BTCUSDT/1h/BTCUSDT-1h-2024-01.zip",
                                      "https://h/data/spot/monthly/klines/BTCUSDT/1h/BTCUSDT-1h-2024-02.zip"}));
  // Futures plans are grouped by archive kind, not by date: one monthly file for each of three
  // kinds, then one metrics file per day. The end is exclusive, so 7 March gets none.
  EXPECT_EQ(urls(fut.plan("BTCUSDT", Interval::day(1), utc(2024, 3, 5), utc(2024, 3, 7))),
            (std::vector<std::string>{
                "https://h/data/futures/um/monthly/klines/BTCUSDT/1d/BTCUSDT-1d-2024-03.zip",
                "https://h/data/futures/um/monthly/fundingRate/BTCUSDT/BTCUSDT-fundingRate-2024-03.zip",
                "https://h/data/futures/um/monthly/premiumIndexKlines/BTCUSDT/1d/BTCUSDT-1d-2024-03.zip",
                "https://h/data/futures/um/daily/metrics/BTCUSDT/BTCUSDT-metrics-2024-03-05.zip",
                "https://h/data/futures/um/daily/metrics/BTCUSDT/BTCUSDT-metrics-2024-03-06.zip"}));
  EXPECT_EQ(urls(spot.plan("ETHBTC", Interval::month(1), utc(2024, 3, 1), utc(2024, 3, 2))),
            (std::vector<std::string>{"https://h/data/spot/monthly/klines/ETHBTC/1mo/ETHBTC-1mo-2024-03.zip"}));
  // The first daily label holds since; until at a month's start plans no file of that month.
  EXPECT_EQ(periods(Archive::Metrics, utc(2024, 3, 5, 12), utc(2024, 3, 6, 1)),
            (std::vector<std::string>{"2024-03-05", "2024-03-06"}));
  EXPECT_EQ(periods(Archive::Klines, utc(2024, 1, 15), utc(2024, 3, 1)),
            (std::vector<std::string>{"2024-01", "2024-02"}));
  // Crossing a year must roll December over to month 1 of the next year, and one day of January is
  // enough to plan that month.
  EXPECT_EQ(periods(Archive::Klines, utc(2023, 11, 15), utc(2024, 1, 2)),
            (std::vector<std::string>{"2023-11", "2023-12", "2024-01"}));
  // One millisecond before the epoch belongs to the last day of 1969, so the day must be rounded
  // down; truncating towards zero would put it on 1970-01-01 and lose the first label.
  EXPECT_EQ(periods(Archive::Metrics, -1, 1), (std::vector<std::string>{"1969-12-31", "1970-01-01"}));
  // An empty range and, below, a reversed one give no periods rather than an error.
  EXPECT_TRUE(periods(Archive::Klines, 5, 5).empty());
  EXPECT_TRUE(periods(Archive::Metrics, 6, 5).empty());
  // Beyond the calendar: monthly kinds plan nothing; daily ones up to the last day.
  EXPECT_TRUE(periods(Archive::Klines, utc(9999, 12, 31), INT64_MAX).empty());
  EXPECT_EQ(periods(Archive::Metrics, utc(9999, 12, 30), INT64_MAX),
            (std::vector<std::string>{"9999-12-30", "9999-12-31"}));
  // The symbol is one encoded path segment.
  EXPECT_EQ(urls(spot.plan("A/B?", Interval::hour(1), utc(2024, 3, 1), utc(2024, 3, 2))),
            (std::vector<std::string>{"https://h/data/spot/monthly/klines/A%2FB%3F/1h/A%2FB%3F-1h-2024-03.zip"}));
}

// ---- the window

std::string kline_csv(std::int64_t first, int n, std::int64_t step, double close) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    const std::int64_t t = first + i * step;
    // The close rises by 1 per row and the seventh column ends one millisecond before the next row
    // opens. With step kHour and close 100, two rows close at 100 and 101, and the second opens
    // 3,600,000 ms after the first.
    s += fmt::format("{},1,2,0.5,{},10,{},15,42,4,6,0\n", t, close + i, t + step - 1);
  }
  return s;
}

// A scripted archive: each URL's reply and delay; every request and the
// number in flight recorded.
struct ScriptedArchive {
  // Shared with the HTTP client. The handler set in the constructor captures this, so the archive
  // must stay at its address and outlive every download.
  std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
  // Guards the maps and the completion list between concurrent handler calls. The tests and the
  // helpers below touch them without it, so they may do so only before a call starts or after it
  // has returned.
  std::mutex m;
  std::map<std::string, net::Response> replies;
  std::map<std::string, int> delay_ms;
  // The second counter is the highest value the first has reached, which is how the window's bound
  // is measured.
  std::atomic<int> in_flight{0}, most{0};
  std::vector<std::string> order;  // completion order
  ScriptedArchive() {
    // Runs on the downloading threads, several at a time. It counts itself in, looks up its reply,
    // waits out the delay, then logs the completion and counts itself out.
    t->set_handler([this](const net::Request& r) -> Result<net::Response, net::NetError> {
      const int now = ++in_flight;
      int seen = most.load();
      // Raises the peak without a lock. A failed exchange reloads seen, so if another thread has
      // already stored a higher value the loop ends instead of overwriting it.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      int d = 0;
      net::Response resp;
      {
        std::lock_guard<std::mutex> l(m);
        d = delay_ms.count(r.url) ? delay_ms[r.url] : 0;
        // A URL without a scripted reply answers 404, so a missing month is made by leaving it
        // out.
        if (replies.count(r.url))
          resp = replies[r.url];
        else
          resp.status = 404;
      }
      // Sleeps outside the lock. Holding it would make the delays run one after another, and files
      // could no longer finish in the order their delays set.
      std::this_thread::sleep_for(std::chrono::milliseconds(d));
      {
        std::lock_guard<std::mutex> l(m);
        order.push_back(r.url);
      }
      // Counted out before the reply is handed back, so a download started because of this reply
      // cannot push the peak above the window.
      --in_flight;
      return resp;
    });
  }
  // Packs the CSV into a ZIP as the archive would serve it. A second call for the same URL
  // replaces the first reply and its delay.
  void file(const std::string& url, std::string csv, int delay = 0) {
    net::Response r;
    r.status = 200;
    r.body = testing::zip_of(csv);
    replies[url] = std::move(r);
    delay_ms[url] = delay;
  }
  // The body goes out as given, not zipped, so status 200 with arbitrary text makes a corrupt
  // archive.
  void status(const std::string& url, std::uint16_t st, std::string body = "", int delay = 0) {
    net::Response r;
    r.status = st;
    r.body = std::move(body);
    replies[url] = std::move(r);
    delay_ms[url] = delay;
  }
};

// The archive is declared before the source and so is destroyed after it: the state captured by
// the handler outlives the source that uses the transport.
struct Client {
  ScriptedArchive a;
  BinanceVision v{false};
  Client() {
    v.base_url = "http://h.invalid";
    v.client = net::HttpClient(a.t);
  }
  // Must match the URL the source plans for hourly spot klines, base address included; a mismatch
  // would show up as a 404 for every file.
  std::string url(int y, unsigned m) const {
    return fmt::format("http://h.invalid/data/spot/monthly/klines/BTCUSDT/1h/BTCUSDT-1h-{:04}-{:02}.zip", y, m);
  }
  // Months 2023-01 .. of one hourly file each with a row on the 1st at 00:00.
  void months(int n, int delay = 0) {
    for (int k = 0; k < n; ++k) {
      // Months run on into the next year: k = 11 is 2023-12 and k = 12 is 2024-01. The closes of
      // file k start at 100 * (k + 1), which tells the files apart in the results.
      const int y = 2023 + k / 12;
      const unsigned m = static_cast<unsigned>(k % 12 + 1);
      a.file(url(y, m), kline_csv(utc(y, m, 1), 2, kHour, 100.0 * (k + 1)), delay);
    }
  }
  SourceResult<std::vector<Atom>> atoms(int n_months) {
    // The end is the first of the month after the last one wanted. For 12 months that is
    // 2024-01-01, and being exclusive it leaves December 2023 as the last file.
    const int y = 2023 + n_months / 12;
    const unsigned m = static_cast<unsigned>(n_months % 12 + 1);
    return v.atoms("BTCUSDT", Interval::hour(1), Timestamp(utc(2023, 1, 1)), Timestamp(utc(y, m, 1))).run();
  }
};

TEST(VisionWindowTest, ReverseCompletionComesBackInPlanOrder) {
  Client c;
  // The delays fall from 180 ms for January to 30 ms for June, so the files finish in the reverse
  // of their plan order.
  for (int k = 0; k < 6; ++k)
    c.a.file(c.url(2023, static_cast<unsigned>(k + 1)), kline_csv(utc(2023, k + 1, 1), 2, kHour, 100.0 * (k + 1)),
             (6 - k) * 30);
  auto r = c.atoms(6);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 12u);
  for (std::size_t i = 1; i < r->size(); ++i) EXPECT_LT((*r)[i - 1].time->ms, (*r)[i].time->ms);
  EXPECT_EQ((*r)[0].candle->close, 100.0);
  // Two rows per file put the first row of June at index 10.
  EXPECT_EQ((*r)[10].candle->close, 600.0);
  EXPECT_EQ(c.a.order.front(), c.url(2023, 6));  // the last planned finished first
  // Pauses: one per start after the first window.
  std::size_t pauses = 0;
  for (const auto& e : c.a.t->events()) {
    if (!e.is_pause) continue;
    EXPECT_EQ(e.pause, std::chrono::milliseconds(20));
    ++pauses;
  }
  EXPECT_EQ(pauses, 0u);  // six files, a window of eight: all start at once
}

TEST(VisionWindowTest, WindowBoundAndPauses) {
  // A window of 0 must behave as a window of 1 and not stall, hence the maximum with 1 in the
  // expectations.
  for (std::size_t conc : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    SCOPED_TRACE(conc);
    Client c;
    c.v.concurrency = conc;
    c.months(12, 15);
    // The first window's files are held long enough for all of them to be
    // in flight together, however slowly a loaded machine starts the tasks.
    for (unsigned m = 1; m <= std::max<std::size_t>(conc, 1); ++m) c.a.delay_ms[c.url(2023, m)] = 500;
    auto r = c.atoms(12);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->size(), 24u);
    // Equality checks both sides: the bound is not exceeded, and the window is really filled.
    EXPECT_EQ(static_cast<std::size_t>(c.a.most.load()), std::max<std::size_t>(conc, 1));
    std::size_t pauses = 0;
    for (const auto& e : c.a.t->events()) pauses += e.is_pause;
    // Twelve files with a window of 3 leave 9 starts after the first three, each with its pause; a
    // window of 8 leaves 4.
    EXPECT_EQ(pauses, 12 - std::max<std::size_t>(conc, 1));
  }
  Client z;
  // Three of the five files start after the first window, yet a zero pause must record no pause
  // event at all, not one of length zero.
  z.v.pause = std::chrono::nanoseconds(0);
  z.v.concurrency = 2;
  z.months(5);
  ASSERT_TRUE(z.atoms(5));
  for (const auto& e : z.a.t->events()) EXPECT_FALSE(e.is_pause);
}

TEST(VisionWindowTest, ErrorsEndTheCall) {
  {
    // The third download to finish answers 500 with an empty body: the
    // two completions before it started two more, and nothing starts after.
    // The completions are far enough apart for a loaded machine to start
    // each task in between.
    Client c;
    c.months(12, 1500);
    c.a.delay_ms[c.url(2023, 1)] = 300;
    c.a.delay_ms[c.url(2023, 2)] = 600;
    c.a.status(c.url(2023, 3), 500, "", 900);
    auto r = c.atoms(12);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "http 500: ");
    // Eight start at once, and the completions at 300 and 600 ms start the ninth and tenth. The
    // failure at 900 ms comes while the others, held for 1500 ms, are still in flight.
    EXPECT_EQ(c.a.t->requests().size(), 10u);
    EXPECT_EQ(c.a.most.load(), 8);
  }
  {
    // A corrupt ZIP in month 5 of 12: Decode naming its URL, no atoms.
    Client c;
    c.months(12);
    c.a.status(c.url(2023, 5), 200, "<html>oops</html>");
    auto r = c.atoms(12);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SourceError::Kind::Decode);
    EXPECT_EQ(r.error().text(), c.url(2023, 5) + ": not a readable zip: Not a zip archive");
  }
  {
    // A ZIP without an entry.
    Client c;
    c.months(2);
    // Only the body is swapped; the 200 status stays, so the failure comes from reading the
    // archive and not from HTTP.
    c.a.replies[c.url(2023, 2)].body = testing::make_zip({});
    auto r = c.atoms(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "decode: " + c.url(2023, 2) + ": zip archive is empty");
  }
  {
    // A 404 month is skipped; every file 404 names the symbol.
    Client c;
    c.months(3);
    c.a.replies.erase(c.url(2023, 3));
    auto r = c.atoms(3);
    ASSERT_TRUE(r);
    // Two months of two rows each remain.
    EXPECT_EQ(r->size(), 4u);
    Client none;
    auto n = none.atoms(3);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), SourceError::Kind::UnknownSymbol);
    EXPECT_EQ(n.error().display(),
              "unknown symbol: binance archive has no klines files for BTCUSDT (spot) from 2023-01 to 2023-03");
  }
  {
    // Statuses through map_http_error.
    struct Row {
      std::uint16_t status;
      std::string body;
      net::Headers headers;
      std::string want;
    } rows[] = {
        {429, "", {{"Retry-After", "7"}}, "rate limited (retry after 7000ms)"},
        {429, "", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "rate limited (retry after 0ms)"},
        {418, "", {{"Retry-After", "-1"}}, "rate limited (retry after 0ms)"},
        {400, R"({"code":-1121,"msg":"Invalid symbol."})", {}, "unknown symbol: Invalid symbol."},
        {400, R"({"code":-1100,"msg":"x"})", {}, R"(http 400: {"code":-1100,"msg":"x"})"},
        {503, "<html>busy</html>", {}, "http 503: <html>busy</html>"},
    };
    // A Retry-After that is a date or negative counts as 0, and the header name matches in either
    // case. A 400 becomes an unknown symbol only for code -1121; with -1100 it keeps its status
    // and body.
    for (const Row& row : rows) {
      Client c;
      c.months(1);
      c.a.replies[c.url(2023, 1)] = net::Response{row.status, row.headers, row.body, std::nullopt};
      auto r = c.atoms(1);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), row.want);
    }
  }
  {
    // A transport failure is Network; a symbol no path can hold asks nothing.
    Client c;
    // The failure takes precedence over the archive's handler, which would have answered 404 and
    // led to an unknown symbol instead.
    c.a.t->fail("connection refused");
    auto r = c.atoms(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "network error: connection refused");
    // Percent-encoding cannot rescue these, unlike the slash in the plan test: an empty segment
    // names nothing, and dot segments are resolved away in a URL path.
    for (const char* bad : {"", ".", ".."}) {
      Client d;
      auto e = d.v.atoms(bad, Interval::hour(1), Timestamp(0), Timestamp(kDay)).run();
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().kind(), SourceError::Kind::UnknownSymbol);
      EXPECT_TRUE(d.a.t->events().empty());
    }
  }
  {
    // An empty plan: no request, no atoms.
    Client c;
    auto r = c.v.atoms("BTCUSDT", Interval::hour(1), Timestamp(utc(2024, 1, 2)), Timestamp(utc(2024, 1, 1))).run();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(c.a.t->events().empty());
  }
}

TEST(VisionWindowTest, AnExceptionInATaskIsDecode) {
  auto t = std::make_shared<ScriptedTransport>();
  // The exception leaves the transport inside a download task. It must come back as an error value
  // from run, and the two planned files, which both throw, must yield a single error.
  t->set_handler([](const net::Request&) -> Result<net::Response, net::NetError> { throw std::runtime_error("boom"); });
  BinanceVision v(false);
  v.base_url = "http://h.invalid";
  v.client = net::HttpClient(t);
  auto r = v.atoms("BTCUSDT", Interval::hour(1), Timestamp(utc(2024, 1, 1)), Timestamp(utc(2024, 3, 1))).run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "decode: archive task panicked: boom");
}

TEST(VisionWindowTest, CancelEndsTheCall) {
  Client c;
  c.months(4, 300);
  net::CancelToken token;
  // By 50 ms the four downloads, fewer than the default window, should be asleep in the handler,
  // so the cancel arrives in the middle of the call.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // Cancellation leaves run as an exception, not as a SourceError, so callers have to handle it
  // apart from the result.
  EXPECT_THROW(
      c.v.atoms("BTCUSDT", Interval::hour(1), Timestamp(utc(2023, 1, 1)), Timestamp(utc(2023, 5, 1))).run(token),
      net::Cancelled);
  // The thread refers to the local token, so it must be joined before the token goes out of scope.
  stopper.join();
  // The scripted handler cannot be interrupted: the call waits for its
  // 300 ms, and the bound only guards a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// Random plans, delays and completion orders: a window of 1 and of 8 give
// the same atoms.
TEST(VisionWindowTest, ConcurrencyDoesNotChangeTheAtoms) {
  // A fixed seed repeats the same generator sequence on each run.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 8; ++round) {
    const int n = 1 + static_cast<int>(rng() % 10);
    // The files are drawn once per round and served to both windows, so a difference in the atoms
    // can come only from the window.
    std::vector<std::string> csvs;
    std::vector<int> delays;
    std::vector<bool> missing;
    for (int k = 0; k < n; ++k) {
      const int y = 2023 + k / 12;
      const unsigned m = static_cast<unsigned>(k % 12 + 1);
      // Rows of the month, some spilling into the next (overlaps between files).
      std::string s;
      const int rows = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < rows; ++i) {
        // Offsets reach 959 hours, just under 40 days and longer than any month. Rows are drawn
        // unsorted and may repeat a time within a file.
        const std::int64_t t = utc(y, m, 1) + static_cast<std::int64_t>(rng() % (40 * 24)) * kHour;
        s += fmt::format("{},1,2,0.5,{},10,{},{},42,4,6,0\n", t, static_cast<double>(rng() % 1000), t + kHour - 1,
                         rng() % 5 == 0 ? std::string() : std::to_string(rng() % 77));
      }
      csvs.push_back(s);
      delays.push_back(static_cast<int>(rng() % 25));
      missing.push_back(rng() % 6 == 0);
    }
    // With every month missing the call would fail as an unknown symbol, so the first is put back.
    if (std::all_of(missing.begin(), missing.end(), [](bool b) { return b; })) missing[0] = false;
    std::vector<std::vector<Atom>> results;
    for (std::size_t conc : {std::size_t{1}, std::size_t{8}}) {
      Client c;
      c.v.concurrency = conc;
      c.v.pause = std::chrono::nanoseconds(0);
      for (int k = 0; k < n; ++k)
        if (!missing[static_cast<std::size_t>(k)])
          c.a.file(c.url(2023 + k / 12, static_cast<unsigned>(k % 12 + 1)), csvs[static_cast<std::size_t>(k)],
                   delays[static_cast<std::size_t>(k)]);
      auto r = c.atoms(n);
      ASSERT_TRUE(r) << r.error().display();
      results.push_back(std::move(*r));
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (std::size_t i = 0; i < results[0].size(); ++i) {
      const Atom &a = results[0][i], &b = results[1][i];
      EXPECT_EQ(a.time->ms, b.time->ms);
      // Presence is compared first and fatally, because the closes below are read through both
      // optionals.
      ASSERT_EQ(a.candle.has_value(), b.candle.has_value());
      if (a.candle) {
        EXPECT_EQ(a.candle->close, b.candle->close);
      }
      EXPECT_EQ(a.overlays->values(), b.overlays->values());
    }
  }
}

// Months decoded into atoms on arrival and gathered in plan order while the
// rest download give what the same files' records give through the merge:
// months that keep to themselves (gathered whole) and months that spill
// into the next (gathering stops there), rows unsorted and repeated, months
// missing, files finishing in any order.
TEST(VisionWindowTest, GatheredAtomsMatchTheMerge) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 10; ++round) {
    const int n = 2 + static_cast<int>(rng() % 9);
    // 28 days fit even February 2023, so in even rounds no file reaches into the next month; 40
    // days exceed every month, so odd rounds can overlap.
    const int spread_days = round % 2 == 0 ? 28 : 40;
    Client c;
    c.v.pause = std::chrono::nanoseconds(0);
    std::vector<FileRecords> recs;
    // Must be the same range that atoms(n) asks for, or the reference decode would keep different
    // rows from the download.
    const Window w{Interval::hour(1), utc(2023, 1, 1), utc(2023 + n / 12, static_cast<unsigned>(n % 12 + 1), 1)};
    for (int k = 0; k < n; ++k) {
      const unsigned m = static_cast<unsigned>(k + 1);
      std::string s;
      const int rows = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < rows; ++i) {
        // In order most rounds, shuffled in some files of the others.
        const std::int64_t step = round % 3 == 0 && k % 2 == 0 ? static_cast<std::int64_t>(rng() % (spread_days * 24))
                                                               : i * spread_days * 24 / rows;
        const std::int64_t t = utc(2023, m, 1) + step * kHour;
        s += fmt::format("{},1,2,0.5,{},10,{},{},42,4,6,0\n", t, static_cast<double>(rng() % 1000), t + kHour - 1,
                         rng() % 5 == 0 ? std::string() : std::to_string(rng() % 77));
      }
      // Skips both the reply and the reference records, so the month is absent on both sides.
      // January is always kept, which avoids the unknown symbol error.
      if (rng() % 6 == 0 && k > 0) continue;  // missing
      c.a.file(c.url(2023, m), s, static_cast<int>(rng() % 15));
      // The reference takes the plain CSV, with no ZIP or download involved, and is built in month
      // order, the order of the plan.
      recs.push_back(decode_file(Archive::Klines, c.url(2023, m), s, w));
    }
    auto got = c.atoms(n);
    ASSERT_TRUE(got) << got.error().display();
    auto want = assemble(std::move(recs), binance_vision_schema(false));
    ASSERT_TRUE(want);
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      const Atom &a = (*got)[i], &b = (*want)[i];
      ASSERT_EQ(a.time->ms, b.time->ms);
      ASSERT_EQ(a.candle.has_value(), b.candle.has_value());
      if (a.candle) {
        EXPECT_EQ(a.candle->close, b.candle->close);
      }
      EXPECT_EQ(a.overlays->values(), b.overlays->values());
    }
  }
}

TEST(VisionTest, Tickers) {
  const std::string body = R"({"symbols":[
    {"symbol":"ETHUSDT","status":"TRADING","contractType":"PERPETUAL"},
    {"symbol":"BTCUSDT","status":"TRADING","contractType":"PERPETUAL"},
    {"symbol":"BTCUSDT_240329","status":"TRADING","contractType":"CURRENT_QUARTER"},
    {"symbol":"XRPUSDT","status":"BREAK","contractType":"PERPETUAL"},
    {"symbol":"NOTYPE","status":"TRADING"},
    {"symbol":"NOSTATUS"},
    {"symbol":"BTCUSDT","status":"TRADING","contractType":"PERPETUAL"},
    {"symbol":"abc","status":"TRADING","contractType":"PERPETUAL"}]})";
  for (bool fut : {false, true}) {
    auto t = std::make_shared<ScriptedTransport>();
    t->reply(200, body);
    BinanceVision v(fut);
    v.exchange_info_url = "http://x.invalid/info";
    v.client = net::HttpClient(t);
    auto r = v.tickers().run();
    ASSERT_TRUE(r) << r.error().display();
    if (fut) {
      // Only trading perpetuals remain. The order is by byte, so lowercase abc follows the
      // capitals, and a symbol listed twice stays twice.
      EXPECT_EQ(*r, (std::vector<std::string>{"BTCUSDT", "BTCUSDT", "ETHUSDT", "abc"}));
    } else {
      // Spot ignores the contract type, so the quarterly contract and the entry without a type
      // stay. The halted symbol and the one without a status are dropped in both markets.
      EXPECT_EQ(*r, (std::vector<std::string>{"BTCUSDT", "BTCUSDT", "BTCUSDT_240329", "ETHUSDT", "NOTYPE", "abc"}));
    }
    EXPECT_EQ(t->requests().at(0).url, "http://x.invalid/info");
  }
  struct Row {
    std::string body;
    // No value means the call must fail; otherwise it is the number of tickers.
    std::optional<std::size_t> n;
    std::string error;
  } rows[] = {
      {"{}", 0, ""},
      {R"({"symbols":[{"status":"TRADING"}]})", std::nullopt, "decode: exchangeInfo JSON: missing field `symbol`"},
      {"[1", std::nullopt, "decode: exchangeInfo JSON: "},
  };
  for (const Row& row : rows) {
    auto t = std::make_shared<ScriptedTransport>();
    t->reply(200, row.body);
    BinanceVision v(true);
    v.client = net::HttpClient(t);
    auto r = v.tickers().run();
    ASSERT_EQ(r.has_value(), row.n.has_value()) << row.body;
    if (r) {
      EXPECT_EQ(r->size(), *row.n);
    } else {
      // Compared as a prefix, since for broken JSON the row gives only the start of the message
      // and the parser's own wording follows.
      EXPECT_EQ(r.error().display().substr(0, row.error.size()), row.error);
    }
    // The default address is the live exchange of the market.
    EXPECT_EQ(t->requests().at(0).url, "https://fapi.binance.com/fapi/v1/exchangeInfo");
  }
}

}  // namespace
}  // namespace kavora::sources::archive::vision_tests
