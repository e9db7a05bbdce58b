// The REST providers' reading and decoding from memory: each client runs on a
// scripted transport whose replies are ready-made bodies (no socket, no
// pause), so the time is the client's own: parsing, decoding, filtering and
// sorting. OKX 100-row pages, Coinbase 300-candle windows, Kraken one
// 720-row reply, Yahoo one chart of 10^5 rows, CoinGecko samples.
//
//   build/bench/bench/rest_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "net/scripted.hpp"
#include "sources/coinbase.hpp"
#include "sources/coingecko.hpp"
#include "sources/kraken.hpp"
#include "sources/okx.hpp"
#include "sources/yahoo.hpp"

namespace kavora {
namespace {

using sources::Atom;
using sources::Interval;
using sources::Timestamp;

// Milliseconds, and a whole multiple of 60,000, so the one-minute bars start on minute boundaries
// and kT0 / 1000 is exact for the bodies that carry seconds.
constexpr std::int64_t kT0 = 1'600'000'020'000;

// A repeatable price walk without a random generator: p holds the last close, which becomes the
// next open, and i counts the bars made. Each benchmark starts its own, so their bodies do not
// depend on the order in which they run.
struct Price {
  double p = 27'000.0;
  std::size_t i = 0;
  // o, h, l, c, v of the next bar.
  std::array<double, 5> next() {
    // The move per bar lies between -0.1% and +0.099%. Bar 0 gives 27,000 x 0.999 = 26,973; for
    // bar 1, 7919 % 200 = 119, a rise of 0.019%.
    const double o = p, c = p * (1 + static_cast<double>((i * 7919) % 200) * 1e-5 - 1e-3);
    p = c;
    ++i;
    // High and low are pushed 0.1% beyond open and close, so the bar is consistent whichever way
    // it moved. The counter has already advanced here, so the first volume is 149.97611427.
    return {o, std::max(o, c) * 1.001, std::min(o, c) * 0.999, c, 148.97611427 + static_cast<double>(i % 17)};
  }
};

// Queues the bodies in the order given, so they must stand in the order in which the client will
// ask for them. The caller receives the transport through t and shares it with the client.
net::HttpClient replies(const std::vector<std::string>& bodies, std::shared_ptr<net::ScriptedTransport>& t) {
  t = std::make_shared<net::ScriptedTransport>();
  for (const auto& b : bodies) t->reply(200, b);
  return net::HttpClient(t);
}

// Runs one fetch per pass and checks that it yields exactly `bars` bars, so a decoder that drops
// rows cannot pass for a fast one. `counted` is the number behind the rate when the input rows are
// not the output bars; 0 means the same as `bars`.
template <class Run>
void rest_loop(benchmark::State& state, const std::vector<std::string>& bodies, std::size_t bars, Run run,
               std::size_t counted = 0) {
  if (counted == 0) counted = bars;
  std::size_t bytes = 0;
  for (const auto& b : bodies) bytes += b.size();
  for (auto _ : state) {
    // Each pass gets a new transport with its full set of replies. Copying the bodies into it is
    // setup, so the clock is stopped meanwhile.
    state.PauseTiming();
    std::shared_ptr<net::ScriptedTransport> t;
    net::HttpClient client = replies(bodies, t);
    state.ResumeTiming();
    auto r = run(client);
    if (!r || r->size() != bars) state.SkipWithError(r ? "wrong bar count" : r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["bars/s"] =
      benchmark::Counter(static_cast<double>(counted * state.iterations()), benchmark::Counter::kIsRate);
  // The mean size of one body, in units of 1000 bytes.
  state.counters["body_kB"] = static_cast<double>(bytes) / 1000.0 / static_cast<double>(bodies.size());
}

// 10 pages of 100 rows, newest first.
void BM_OkxPages(benchmark::State& state) {
  std::vector<std::string> bodies;
  Price px;
  std::vector<std::string> rows;
  for (int i = 0; i < 1000; ++i) {
    const auto b = px.next();
    // Row i starts at minute i, so the rows are stored oldest first and the paging below turns
    // them round. The two fields after the volume both hold volume times close.
    rows.push_back(fmt::format(R"(["{}","{:.8f}","{:.8f}","{:.8f}","{:.8f}","{:.8f}","{:.8f}","{:.8f}","1"])",
                               kT0 + i * 60'000, b[0], b[1], b[2], b[3], b[4], b[4] * b[3], b[4] * b[3]));
  }
  // Page 0 holds rows 999 down to 900 and page 9 holds 99 down to 0; entry 5 of page 3 is row 999
  // - 300 - 5 = 694.
  for (int page = 0; page < 10; ++page) {
    std::string body = R"({"code":"0","msg":"","data":[)";
    for (int k = 0; k < 100; ++k) body += (k ? "," : "") + rows[static_cast<std::size_t>(999 - page * 100 - k)];
    bodies.push_back(body + "]}");
  }
  rest_loop(state, bodies, 1000, [](const net::HttpClient& c) {
    sources::Okx o;
    o.client = c;
    return o.atoms("BTC-USDT", Interval::minute(1), Timestamp(kT0), Timestamp(kT0 + 1000 * 60'000)).run();
  });
}
BENCHMARK(BM_OkxPages)->Unit(benchmark::kMicrosecond);

// 4 windows of 300 candles (the last 100), newest first.
void BM_CoinbaseWindows(benchmark::State& state) {
  std::vector<std::string> bodies;
  Price px;
  for (int w = 0; w < 4; ++w) {
    std::vector<std::string> rows;
    // Three full windows and one of 100 make the 1000 bars that the check expects.
    const int n = w < 3 ? 300 : 100;
    for (int k = 0; k < n; ++k) {
      const auto b = px.next();
      rows.push_back(fmt::format(
          R"({{"start":"{}","low":"{:.8f}","high":"{:.8f}","open":"{:.8f}","close":"{:.8f}","volume":"{:.8f}"}})",
          (kT0 / 1000) + (w * 300 + k) * 60, b[2], b[1], b[0], b[3], b[4]));
    }
    std::string body = R"({"candles":[)";
    // The windows follow each other oldest first, but the candles inside one are written
    // backwards. The first one written is therefore k = n - 1, the one that takes no comma.
    for (int k = n - 1; k >= 0; --k) body += (k != n - 1 ? "," : "") + rows[static_cast<std::size_t>(k)];
    bodies.push_back(body + "]}");
  }
  rest_loop(state, bodies, 1000, [](const net::HttpClient& c) {
    sources::Coinbase b;
    b.client = c;
    return b.atoms("BTC-USD", Interval::minute(1), Timestamp(kT0), Timestamp(kT0 + 1000 * 60'000)).run();
  });
}
BENCHMARK(BM_CoinbaseWindows)->Unit(benchmark::kMicrosecond);

void BM_KrakenReply(benchmark::State& state) {
  Price px;
  std::string body = R"({"error":[],"result":{"XXBTZUSD":[)";
  for (int i = 0; i < 720; ++i) {
    const auto b = px.next();
    // The rows are written oldest first, with the time in seconds and unquoted. The field before
    // the volume is the midpoint of open and close.
    body += fmt::format(R"({}[{},"{:.1f}","{:.1f}","{:.1f}","{:.1f}","{:.1f}","{:.8f}",{}])", i ? "," : "",
                        kT0 / 1000 + i * 60, b[0], b[1], b[2], b[3], (b[0] + b[3]) / 2, b[4], 100 + i % 50);
  }
  // The last field repeats the start of the final row, number 719. The four closing braces are two
  // escaped ones, which end the result and the reply.
  body += fmt::format(R"(],"last":{}}}}})", kT0 / 1000 + 719 * 60);
  rest_loop(state, {body}, 720, [](const net::HttpClient& c) {
    sources::Kraken k;
    k.client = c;
    return k.atoms("XBTUSD", Interval::minute(1), Timestamp(kT0), std::nullopt).run();
  });
}
BENCHMARK(BM_KrakenReply)->Unit(benchmark::kMicrosecond);

void BM_YahooChart(benchmark::State& state) {
  constexpr int n = 100'000;
  Price px;
  std::string ts, cols[5], adj;
  for (int i = 0; i < n; ++i) {
    const auto b = px.next();
    const char* sep = i ? "," : "";
    ts += fmt::format("{}{}", sep, kT0 / 1000 + i * 60);
    // Column 4 is the volume, scaled by 1000 and rounded to a whole number. The prices are printed
    // with as many digits as they need to read back exactly, so their length varies.
    for (int k = 0; k < 5; ++k) cols[k] += fmt::format("{}{}", sep, k == 4 ? std::round(b[4] * 1000) : b[k]);
    adj += fmt::format("{}{}", sep, b[3] * 0.98);
  }
  const std::string body = fmt::format(
      R"({{"chart":{{"result":[{{"meta":{{"symbol":"AAPL"}},"timestamp":[{}],"indicators":{{"quote":[{{"open":[{}],"high":[{}],"low":[{}],"close":[{}],"volume":[{}]}}],"adjclose":[{{"adjclose":[{}]}}]}}}}],"error":null}}}})",
      ts, cols[0], cols[1], cols[2], cols[3], cols[4], adj);
  rest_loop(state, {body}, n, [](const net::HttpClient& c) {
    sources::Yahoo y;
    y.client = c;
    // The product is taken in 64 bits: 100,000 x 60,000 is 6 x 10^9, too large for an int.
    return y.atoms("AAPL", Interval::minute(1), Timestamp(kT0), Timestamp(kT0 + std::int64_t{n} * 60'000)).run();
  });
}
BENCHMARK(BM_YahooChart)->Unit(benchmark::kMillisecond);

// One window of 10^4 hourly samples of each series into day buckets: bars/s counts samples.
void BM_CoinGeckoSamples(benchmark::State& state) {
  constexpr int n = 10'000;
  Price px;
  std::string lists[3];
  for (int i = 0; i < n; ++i) {
    const auto b = px.next();
    // Sample i falls somewhere inside hour i: the added offset stays below 3,600,000 ms, so the
    // times are uneven but still strictly rising. Sample 1 lies 7,919 ms into its hour.
    const std::int64_t t = kT0 + std::int64_t{i} * 3'600'000 + (i * 7919) % 3'600'000;
    const char* sep = i ? "," : "";
    lists[0] += fmt::format("{}[{},{}]", sep, t, b[3]);
    lists[1] += fmt::format("{}[{},{}]", sep, t, b[3] * 19.5e6);
    lists[2] += fmt::format("{}[{},{}]", sep, t, b[4] * 1e6);
  }
  const std::string body =
      fmt::format(R"({{"prices":[{}],"market_caps":[{}],"total_volumes":[{}]}})", lists[0], lists[1], lists[2]);
  // The next midnight after kT0. The + 1 relies on kT0 lying inside a day; on an exact midnight it
  // would skip a whole day.
  const std::int64_t first_day = (kT0 / 86'400'000 + 1) * 86'400'000;  // the day of kT0 starts before since
  const std::int64_t until = kT0 + std::int64_t{n} * 3'600'000;
  // Counts the days that start in [first_day, until), with the last, partial one included. Here
  // 35,958,419,999 / 86,400,000 gives 416, so 417 days are expected.
  const auto days = static_cast<std::size_t>((until - 1 - first_day) / 86'400'000 + 1);
  rest_loop(
      state, {body}, days,
      [until](const net::HttpClient& c) {
        sources::CoinGecko g;
        g.client = c;
        return g.atoms("bitcoin", Interval::day(1), Timestamp(kT0), Timestamp(until)).run();
      },
      n);
}
BENCHMARK(BM_CoinGeckoSamples)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavora
