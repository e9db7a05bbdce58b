// Downloads: parsing kline pages from memory (the SAX page reader beside the
// DOM), 10^6 bars over 1000 pages from the fake Binance service, and 32
// downloads from 32 threads through one client capped at 8 connections.
//
//   build/bench/bench/data_bench [--benchmark_filter=...]
// The fake runs as `python3 -m tests.fakes.serve binance` from the checkout.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "../tests/core/fake_process.hpp"
#include "sources/binance.hpp"

namespace kavora {
namespace {

using sources::Atom;
using sources::Timestamp;
using Clock = std::chrono::steady_clock;

// A 1000-row page as the service writes it (prices as texts, 12 fields,
// about 171 bytes a row).
std::string kline_page(std::size_t rows) {
  std::string out = "[";
  double price = 27'000.0;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t t = 1'600'000'000'000 + static_cast<std::int64_t>(i) * 60'000;
    const double o = price, c = price * (1 + ((i * 7919) % 200 - 100) * 1e-5);
    price = c;
    // The comma goes before each row but the first, so the array never ends in a trailing comma.
    if (i) out += ",";
    // Prices and volumes are quoted, times and the trade count are bare. The close time is the
    // last millisecond of the minute: the first row runs from 1600000000000 to 1600000059999 and
    // the next opens at 1600000060000.
    out += fmt::format(R"([{},"{:.8f}","{:.8f}","{:.8f}","{:.8f}","{:.8f}",{},"{:.8f}",{},"{:.8f}","{:.8f}","0"])", t,
                       o, std::max(o, c) * 1.001, std::min(o, c) * 0.999, c, 148'976.11427815 + i % 17, t + 59'999,
                       (148'976.11427815 + i % 17) * c, 100'000 + i % 900, 74'488.1, 74'488.1 * c);
  }
  return out + "]";
}

void BM_ParsePageSax(benchmark::State& state) {
  const std::string page = kline_page(1000);
  const auto& schema = sources::binance_schema();
  // Decodes each row as the reader meets it, with no tree in between. A decode error is handed
  // back to the reader and nullopt means the row was taken. Both pointers must be set before the
  // page is read, and their targets must outlive the read.
  struct Sink final : sources::RowSink {
    std::vector<Atom>* out;
    const market::SchemaPtr* schema;
    std::optional<sources::SourceError> row(const sources::RowView& r) override {
      auto a = sources::decode_row(r, *schema);
      if (!a) return std::move(a).error();
      out->push_back(std::move(*a));
      return std::nullopt;
    }
  };
  for (auto _ : state) {
    std::vector<Atom> atoms;
    // Room for the whole page up front, so growing the vector is not part of the measured time.
    atoms.reserve(1000);
    Sink sink;
    sink.out = &atoms;
    sink.schema = &schema;
    auto o = sources::read_row_page(page, sink);
    // The count is checked as well as the two errors, which catches a page that ends early without
    // reporting one.
    if (o.json_error || o.row_error || atoms.size() != 1000) state.SkipWithError("bad page");
    benchmark::DoNotOptimize(atoms.data());
  }
  state.counters["bars/s"] = benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["page_kB"] = page.size() / 1000.0;
}
BENCHMARK(BM_ParsePageSax)->Unit(benchmark::kMicrosecond);

// Same page and same reserved vector as the SAX benchmark, but the whole page becomes a Json tree
// before the first row is decoded, and building that tree is timed too.
void BM_ParsePageDom(benchmark::State& state) {
  const std::string page = kline_page(1000);
  const auto& schema = sources::binance_schema();
  for (auto _ : state) {
    std::vector<Atom> atoms;
    atoms.reserve(1000);
    const Json j = Json::parse(page);
    for (const Json& row : j) atoms.push_back(*sources::decode_row(row, schema));
    benchmark::DoNotOptimize(atoms.data());
  }
  state.counters["bars/s"] = benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParsePageDom)->Unit(benchmark::kMicrosecond);

// The transport's time, to split a download's wall time into network and parsing.
class Timed final : public net::Transport {
 public:
  explicit Timed(std::shared_ptr<net::Transport> inner) : inner_(std::move(inner)) {}
  // Adds up the time of every send, failed ones included, and keeps the largest body rather than
  // the last. The totals and spans are plain fields without a lock, so one instance must not serve
  // several threads at once.
  Result<net::Response, net::NetError> send(const net::Request& r, const net::CancelToken& t) override {
    const auto t0 = Clock::now();
    auto out = inner_->send(r, t);
    send_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (out) body_bytes = std::max(body_bytes, out->body.size());
    spans.emplace_back(t0, Clock::now());
    return out;
  }
  // Each request's start and end as the client saw them.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
  // Forwarded untimed, so deliberate waits do not count as network time.
  void pause(std::chrono::nanoseconds d, const net::CancelToken& t) override { inner_->pause(d, t); }
  double send_s = 0;
  std::size_t body_bytes = 0;

 private:
  std::shared_ptr<net::Transport> inner_;
};

// The key must start the line and include its colon: for "VmRSS:    1234 kB" the rest is parsed
// from after the colon, stol skips the blanks and stops at the unit, giving 1234. Returns -1 when
// no line matches or the file cannot be opened.
long status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

void BM_FakeMillionBars(benchmark::State& state) {
  testing::FakeProcess fake("binance");
  constexpr std::int64_t kStart = 1'500'000'000'000;
  fake.config(fmt::format(R"({{"start":{},"count":1000000}})", kStart));
  sources::Binance b;
  b.base_url = fake.url();
  b.pause = std::chrono::nanoseconds(0);
  auto timed = std::make_shared<Timed>(net::curl_transport({}));
  b.client = net::HttpClient(timed);
  // One million minutes after the start, 1560000000000, which matches the count given to the fake.
  const Timestamp until(kStart + 1'000'000LL * 60'000);
  // The fake builds the series on its first request.
  (void)b.atoms("BTCUSDT", sources::Interval::minute(1), Timestamp(kStart), Timestamp(kStart + 60'000)).run();
  for (auto _ : state) {
    // The warm-up request went through the same transport, so its time is dropped here. The
    // largest body needs no reset, being a maximum.
    timed->send_s = 0;
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long rss0 = status_kb("VmRSS:");
    const auto t0 = Clock::now();
    auto r = b.atoms("BTCUSDT", sources::Interval::minute(1), Timestamp(kStart), until).run();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Read while the result is still alive, so the final RSS includes the atoms and the peak above
    // it is what the download needed only for a while.
    const long hwm = status_kb("VmHWM:"), rss1 = status_kb("VmRSS:");
    if (!r || r->size() != 1'000'000) {
      state.SkipWithError("download failed");
      break;
    }
    state.SetIterationTime(wall);
    state.counters["wall_s"] = wall;
    state.counters["network_share"] = timed->send_s / wall;
    // The remainder of the wall time, so anything done outside send counts as parsing: 4 s of
    // sending in a 10 s run gives shares of 0.4 and 0.6.
    state.counters["parse_share"] = 1 - timed->send_s / wall;
    state.counters["bars/s"] = 1e6 / wall;
    state.counters["atoms_MB"] = (rss1 - rss0) / 1024.0;
    state.counters["peak_minus_atoms_kB"] = static_cast<double>(hwm - rss1);
    state.counters["page_body_kB"] = timed->body_bytes / 1024.0;
    state.counters["sizeof_Atom"] = sizeof(Atom);
  }
}
BENCHMARK(BM_FakeMillionBars)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Fake32Downloads(benchmark::State& state) {
  testing::FakeProcess fake("binance");
  // A whole multiple of 60,000 ms, so the series starts exactly on a minute.
  constexpr std::int64_t kStart = 1'600'000'020'000;
  std::string symbols = "{";
  for (int i = 0; i < 32; ++i) symbols += fmt::format(R"({}"S{}USDT":"TRADING")", i ? "," : "", i);
  symbols += "}";
  fake.config(fmt::format(R"({{"start":{},"count":4500,"symbols":{}}})", kStart, symbols));
  net::HttpSettings s;
  s.max_host_connections = 8;
  net::HttpClient client(s);
  for (auto _ : state) {
    fake.reset();
    std::atomic<int> ok{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes only its own slot and no lock is needed.
    std::vector<std::shared_ptr<Timed>> seen(32);
    for (int i = 0; i < 32; ++i)
      threads.emplace_back([&, i] {
        sources::Binance b;
        b.base_url = fake.url();
        // One wrapper per download keeps the unlocked totals and spans apart, while the shared
        // transport below makes the connection cap apply to all 32 together.
        seen[i] = std::make_shared<Timed>(client.transport());  // the shared client underneath
        b.client = net::HttpClient(seen[i]);
        auto r =
            b.atoms(fmt::format("S{}USDT", i), sources::Interval::minute(1), Timestamp(kStart), std::nullopt).run();
        // Adds 1 only for a complete series; a failed or short download adds 0 and shows up in the
        // check after the join.
        ok += r && r->size() == 4500;
      });
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (ok != 32) state.SkipWithError("a download failed");
    state.SetIterationTime(wall);
    // What the fake saw: requests in flight at every arrival, and per
    // download the gaps between the last bytes of one page handed to the
    // socket and the next page's arrival; and the gaps the client saw
    // between a reply and its next request.
    const Json log = fake.log();
    int most = 0;
    std::map<std::string, std::vector<std::pair<double, double>>> per;
    for (const auto& e : log) {
      most = std::max(most, e["in_flight"].get<int>());
      const std::string q = e["query"].get<std::string>();
      // Cuts out the "symbol=S3USDT" part as the key. When it is the last parameter, z is npos and
      // substr stops at the end of the text.
      const auto a = q.find("symbol="), z = q.find('&', a);
      per[q.substr(a, z - a)].emplace_back(e["arrival"].get<double>(), e["sent"].get<double>());
    }
    double min_gap = 1e9;
    for (auto& [sym, v] : per) {
      // Orders each symbol's requests by arrival, so that neighbours in the list are successive
      // pages.
      std::sort(v.begin(), v.end());
      // A page sent at 1.200 s and the next request arriving at 1.203 s give a gap of 0.003,
      // reported as 3 ms.
      for (std::size_t i = 1; i < v.size(); ++i) min_gap = std::min(min_gap, v[i].first - v[i - 1].second);
    }
    state.counters["wall_s"] = wall;
    state.counters["requests"] = static_cast<double>(log.size());
    state.counters["max_in_flight"] = most;
    state.counters["min_page_gap_ms_fake"] = min_gap * 1e3;
    double client_gap = 1e9;
    for (const auto& t : seen)
      for (std::size_t i = 1; i < t->spans.size(); ++i)
        client_gap =
            std::min(client_gap,
                     std::chrono::duration<double, std::milli>(t->spans[i].first - t->spans[i - 1].second).count());
    state.counters["min_page_gap_ms_client"] = client_gap;
  }
}
BENCHMARK(BM_Fake32Downloads)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kavora
