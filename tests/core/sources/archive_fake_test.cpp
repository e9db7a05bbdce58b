// BinanceVision against the fake archive over sockets: the window as the
// far side sees it, the errors that end a call, archive faults, tickers.
#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_process.hpp"
#include "sources/archive/vision.hpp"

namespace kavora::sources::archive::fake_tests {
namespace {

using testing::FakeProcess;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kHourMs = 3'600'000;

// Milliseconds since 1970 at the start of the month: 2023-01-01 is day 19358, which gives
// 1672531200000. That is far past 32 bits, hence int64.
std::int64_t month_start(int y, unsigned m) { return time::days_from_civil(y, m, 1) * 24 * kHourMs; }

// One fake process serves the whole binary, started on first use. Its settings and log outlive a
// test, so each test calls reset() before its requests.
FakeProcess& fake() {
  static FakeProcess p("vision");
  return p;
}

// Month 3 gives a name ending in 2023-03.zip. The same string keys the fake's delays and faults
// and appears in expected errors, so it must match what the client requests, zero padding
// included.
std::string path(int month, const char* interval = "1h") {
  return fmt::format("/data/spot/monthly/klines/BTCUSDT/{}/BTCUSDT-{}-2023-{:02}.zip", interval, interval, month);
}

BinanceVision client(bool futures = false) {
  // The 5 s read timeout leaves room for the configured delays of up to 0.6 s but is far below the
  // 30 s stalls. The ticker address is separate from base_url and is set by the test that needs
  // it.
  net::HttpSettings s;
  s.connect_timeout = std::chrono::milliseconds(2000);
  s.read_timeout = std::chrono::milliseconds(5000);
  BinanceVision v(futures, s);
  v.base_url = fake().url();
  return v;
}

// A fresh fake: no faults, an empty log, the default series.
void reset(const std::string& config = "{}") {
  // The defaults are sent first and the test's own settings second, so a test names just the keys
  // it changes and the others must keep their defaults.
  fake().reset();
  fake().config(R"({"missing": [], "delays": {}, "statuses": {}, "archive_faults": {}, "header": false,
                    "months": ["2023-01", "2023-12"], "symbols": {"BTCUSDT": ["TRADING", "PERPETUAL"],
                    "ETHUSDT": ["TRADING", "PERPETUAL"], "BTCUSDT_240329": ["TRADING", "CURRENT_QUARTER"],
                    "XRPUSDT": ["BREAK", "PERPETUAL"], "ETHBTC": ["TRADING", ""]}})");
  fake().config(config);
}

// The window ends at the first moment of the month after the last one asked for; twelve months
// need the next year, as month 13 does not exist. `months` runs from 1 to 12.
SourceResult<std::vector<Atom>> year(BinanceVision& v, int months = 12) {
  return v
      .atoms("BTCUSDT", Interval::hour(1), Timestamp(month_start(2023, 1)),
             Timestamp(months == 12 ? month_start(2024, 1) : month_start(2023, static_cast<unsigned>(months) + 1)))
      .run();
}

// Eleven months end at 2023-12-01, 334 * 24 = 8016 hours. For twelve, 12 / 12 adds a year and 12 %
// 12 + 1 = 1 gives January, so 8760.
std::size_t hours_of(int months) {
  return static_cast<std::size_t>(
      (month_start(2023 + months / 12, static_cast<unsigned>(months % 12 + 1)) - month_start(2023, 1)) / kHourMs);
}

TEST(VisionFakeTest, TheWindowAsTheArchiveSeesIt) {
  // Every file takes 80 ms; the later ones finish first.
  std::string delays;
  // Month 1 is held for 0.05 + 0.02 * 11 = 0.27 s and month 12 for 0.05 s, so the answers arrive
  // out of order and the client has to put the atoms back in time order.
  for (int m = 1; m <= 12; ++m)
    delays += fmt::format("{}\"{}\": {}", m > 1 ? "," : "", path(m), 0.05 + 0.02 * (12 - m));
  reset(fmt::format(R"({{"delays": {{{}}}, "header": true}})", delays));
  BinanceVision v = client();
  auto r = year(v);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), hours_of(12));
  for (std::size_t i = 1; i < r->size(); ++i) ASSERT_EQ((*r)[i].time->ms - (*r)[i - 1].time->ms, kHourMs);
  const Json log = fake().log();
  ASSERT_EQ(log.size(), 12u);
  std::vector<double> arrivals, ends;
  int most = 0;
  for (const auto& e : log) {
    arrivals.push_back(e["arrival"].get<double>());
    ends.push_back(e["sent"].get<double>());
    most = std::max(most, e["in_flight"].get<int>());
  }
  EXPECT_LE(most, 8);
  // Sorted separately, since the question is how many transfers had started and ended by a moment,
  // not which ones.
  std::sort(arrivals.begin(), arrivals.end());
  std::sort(ends.begin(), ends.end());
  // The k-th start past the first window waits for k completions and the pause.
  for (std::size_t k = 8; k < arrivals.size(); ++k) {
    // Eight may run at once, so the ninth start, k = 8, needs 1 completion and the twelfth, k =
    // 11, needs 4. The start must also come at least 20 ms after that completion.
    const std::size_t need = k - 7;
    ASSERT_GE(ends.size(), need);
    EXPECT_GE(arrivals[k] - ends[need - 1], 0.020) << "start " << k;
  }
  std::printf("in flight at most %d; first start after a completion %.1f ms after it\n", most,
              (arrivals[8] - ends[0]) * 1000);
}

TEST(VisionFakeTest, TheThirdToFinishFailing) {
  // Months 1 and 2 answer first, month 3 then answers 500; months 4 to 10
  // stall. Twelve planned: eight start, two more after the two completions
  // (the 500 comes late enough for both to have started on a slow machine).
  std::string faults = "[";
  for (int m = 4; m <= 12; ++m)
    faults +=
        fmt::format("{}{{\"kind\": \"stall_headers\", \"delay\": 30, \"path\": \"{}\"}}", m > 4 ? "," : "", path(m));
  faults += "]";
  reset(fmt::format(R"({{"delays": {{"{}": 0.05, "{}": 0.1, "{}": 0.6}}, "statuses": {{"{}": [500, ""]}}}})", path(1),
                    path(2), path(3), path(3)));
  fake().faults(faults);
  BinanceVision v = client();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = year(v);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "http 500: ");
  // Gives the fake time to notice the closed connections before its log is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Json log = fake().log();
  EXPECT_EQ(log.size(), 10u);
  int closed = 0;
  for (const auto& e : log) closed += e["client_closed"].get<bool>();
  EXPECT_EQ(closed, 7);  // months 4 to 10, in flight when the call ended: it did not wait out their stalls
  std::printf("ended after %.0f ms; %zu requests; %d transfers closed by the client\n", ms, log.size(), closed);
}

TEST(VisionFakeTest, CancelDuringStalledTransfers) {
  std::string faults = "[";
  for (int m = 1; m <= 12; ++m)
    faults +=
        fmt::format("{}{{\"kind\": \"stall_headers\", \"delay\": 30, \"path\": \"{}\"}}", m > 1 ? "," : "", path(m));
  reset();
  fake().faults(faults + "]");
  BinanceVision v = client();
  net::CancelToken token;
  Clock::time_point set_at{};
  // set_at is written before cancel() because the main thread reads it as soon as run() has
  // thrown, ahead of the join. The 200 ms let the first eight transfers start.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    set_at = Clock::now();
    token.cancel();
  });
  EXPECT_THROW(v.atoms("BTCUSDT", Interval::hour(1), Timestamp(month_start(2023, 1)), Timestamp(month_start(2024, 1)))
                   .run(token),
               net::Cancelled);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - set_at).count();
  stopper.join();
  EXPECT_LT(ms, 10000);  // a guard only, far below the 30 s stalls; every transfer closed (below)
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Json log = fake().log();
  // No transfer finishes, so no place frees up and the other four months are not requested.
  EXPECT_EQ(log.size(), 8u);
  for (const auto& e : log) EXPECT_TRUE(e["client_closed"].get<bool>());
  std::printf("ended %.1f ms after the token was set; %zu transfers, all closed\n", ms, log.size());
  // The next call on the same client succeeds.
  reset();
  auto again = year(v, 2);
  ASSERT_TRUE(again) << again.error().display();
}

TEST(VisionFakeTest, FilesThatFail) {
  // One unreadable file fails the whole call, with its address in the message, while a 404 month
  // is skipped: 8016 atoms from eleven months. When no file is found at all, the answer is an
  // unknown symbol. The honest bomb is refused at the limit of 256 MiB, the lying one for
  // outgrowing the size it declares.
  struct Row {
    const char* name;
    std::string config;
    bool ok;
    std::string text;  // the display text, or its start
    std::size_t atoms = 0;
  } rows[] = {
      {"a corrupt zip in month 5", fmt::format(R"({{"archive_faults": {{"{}": "not_zip"}}}})", path(5)), false,
       fmt::format("decode: {}{}: not a readable zip: ", fake().url(), path(5))},
      {"a cut zip", fmt::format(R"({{"archive_faults": {{"{}": "truncated"}}}})", path(5)), false,
       fmt::format("decode: {}{}: not a readable zip: ", fake().url(), path(5))},
      {"crc", fmt::format(R"({{"archive_faults": {{"{}": "crc"}}}})", path(2)), false,
       fmt::format("decode: {}{}: decompressing zip entry: Invalid checksum", fake().url(), path(2))},
      {"an honest bomb", fmt::format(R"({{"archive_faults": {{"{}": "honest_bomb"}}}})", path(7)), false,
       fmt::format("decode: {}{}: zip entry larger than 268435456 bytes", fake().url(), path(7))},
      {"a lying bomb", fmt::format(R"({{"archive_faults": {{"{}": "lying_bomb"}}}})", path(7)), false,
       fmt::format("decode: {}{}: decompressing zip entry: the data inflates past its declared size of 1024 bytes",
                   fake().url(), path(7))},
      {"not utf-8", fmt::format(R"({{"archive_faults": {{"{}": "not_utf8"}}}})", path(1)), false,
       fmt::format("decode: {}{}: decompressing zip entry: stream did not contain valid UTF-8", fake().url(), path(1))},
      {"an empty zip", fmt::format(R"({{"archive_faults": {{"{}": "empty_zip"}}}})", path(12)), false,
       fmt::format("decode: {}{}: zip archive is empty", fake().url(), path(12))},
      {"429", fmt::format(R"({{"statuses": {{"{}": [429, ""]}}}})", path(3)), false, "rate limited (retry after 0ms)"},
      {"a 404 month skipped", R"({"months": ["2023-01", "2023-11"]})", true, "", hours_of(11)},
      {"every file 404", R"({"months": ["2025-01", "2025-02"]})", false,
       "unknown symbol: binance archive has no klines files for BTCUSDT (spot) from 2023-01 to 2023-12"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset(row.config);
    BinanceVision v = client();
    auto r = year(v);
    ASSERT_EQ(r.has_value(), row.ok) << (r ? std::string("ok") : r.error().display());
    if (r) {
      EXPECT_EQ(r->size(), row.atoms);
    } else {
      // Compares the start only: some texts go on with a reason that is not pinned here.
      EXPECT_EQ(r.error().display().substr(0, row.text.size()), row.text) << r.error().display();
    }
    // The next call on the same client succeeds.
    reset();
    auto again = year(v, 2);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->size(), hours_of(2));
  }
}

TEST(VisionFakeTest, FuturesFilesWithAndWithoutHeaders) {
  for (const char* header : {"false", "true"}) {
    SCOPED_TRACE(header);
    reset(fmt::format(R"({{"header": {}}})", header));
    BinanceVision v = client(true);
    // Three days of hourly bars are 72 atoms, with or without a header line in the files.
    auto r = v.atoms("BTCUSDT", Interval::hour(1), Timestamp(month_start(2023, 3)),
                     Timestamp(month_start(2023, 3) + 3 * 24 * kHourMs))
                 .run();
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 72u);
    std::size_t funding = 0;
    for (const Atom& a : *r) {
      ASSERT_TRUE(a.candle);
      ASSERT_EQ(a.overlays->values().size(), 12u);
      // Slot 4 is filled on some bars only, so it is counted, 72 / 8 = 9, whereas the slots listed
      // next must be filled on each bar.
      funding += a.overlays->values()[4].has_value();
      for (std::size_t p : {0, 1, 5, 6, 8, 11}) EXPECT_TRUE(a.overlays->values()[p].has_value()) << p;
    }
    EXPECT_EQ(funding, 9u);  // every 8 hours
    // The request log: klines, fundingRate, premiumIndexKlines, three metrics days.
    EXPECT_EQ(fake().log().size(), 6u);
  }
}

TEST(VisionFakeTest, Tickers) {
  reset();
  for (bool fut : {false, true}) {
    // Spot keeps the symbols with status TRADING; futures also require PERPETUAL, which drops
    // BTCUSDT_240329 and ETHBTC. XRPUSDT is in BREAK and missing from both.
    BinanceVision v = client(fut);
    v.exchange_info_url = fake().url() + (fut ? "/fapi/v1/exchangeInfo" : "/api/v3/exchangeInfo");
    auto r = v.tickers().run();
    ASSERT_TRUE(r) << r.error().display();
    if (fut) {
      EXPECT_EQ(*r, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
    } else {
      EXPECT_EQ(*r, (std::vector<std::string>{"BTCUSDT", "BTCUSDT_240329", "ETHBTC", "ETHUSDT"}));
    }
  }
  // Duplicates kept, byte-wise order.
  reset(R"({"symbols": [["b", "TRADING", "PERPETUAL"], ["B", "TRADING", "PERPETUAL"], ["a", "TRADING", "PERPETUAL"],
                        ["b", "TRADING", "PERPETUAL"], ["c", "TRADING", ""]]})");
  BinanceVision v = client(true);
  v.exchange_info_url = fake().url() + "/fapi/v1/exchangeInfo";
  auto r = v.tickers().run();
  ASSERT_TRUE(r);
  // The symbols went in as a list, since an object could not hold "b" twice. Upper-case B sorts
  // ahead of a by byte value; c has no contract type and is left out.
  EXPECT_EQ(*r, (std::vector<std::string>{"B", "a", "b", "b"}));
}

}  // namespace
}  // namespace kavora::sources::archive::fake_tests
