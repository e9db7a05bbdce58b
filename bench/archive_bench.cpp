// The archive: one month of 1-minute spot klines (44,640 rows) unzipped,
// parsed and assembled on one thread; a year of them (12 files, 525,600
// bars) decoded as they arrive from memory; the same year from the fake
// archive over sockets.
//
//   build/bench/bench/archive_bench [--benchmark_filter=...]
// The fake runs as `python3 -m tests.fakes.serve vision` from the checkout.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "../tests/core/fake_process.hpp"
#include "../tests/core/sources/zip_writer.hpp"
#include "net/scripted.hpp"
#include "sources/archive/vision.hpp"

namespace kavora {
namespace {

using namespace sources::archive;
using sources::Interval;
using sources::Timestamp;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMin = 60'000;

std::int64_t month_start(int y, unsigned m) { return time::days_from_civil(y, m, 1) * 1440 * kMin; }

// A month of 1-minute rows as the archive writes them (about 150 bytes a row).
std::string month_csv(int y, unsigned m) {
  const std::int64_t a = month_start(y, m), b = m == 12 ? month_start(y + 1, 1) : month_start(y, m + 1);
  std::string out;
  out.reserve(static_cast<std::size_t>((b - a) / kMin) * 152);
  double price = 42'283.58;
  std::uint64_t x = 88172645463325252ull ^ static_cast<std::uint64_t>(a);
  for (std::int64_t t = a; t < b; t += kMin) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const double o = price, c = price * (1 + (static_cast<double>(x % 2001) - 1000) * 1e-6);
    price = c;
    const double v = 35.38488 + static_cast<double>(x % 977) * 0.01;
    fmt::format_to(std::back_inserter(out), "{},{:.8f},{:.8f},{:.8f},{:.8f},{:.8f},{},{:.8f},{},{:.8f},{:.8f},0\n", t,
                   o, std::max(o, c) * 1.0002, std::min(o, c) * 0.9998, c, v, t + kMin - 1, v * c, 1000 + x % 900,
                   v / 2, v * c / 2);
  }
  return out;
}

std::string url_of(unsigned m) {
  return fmt::format("http://h.invalid/data/spot/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-2023-{:02}.zip", m);
}

struct Year {
  std::vector<std::string> bodies;
  std::size_t text_bytes = 0, body_bytes = 0;
  Year() {
    for (unsigned m = 1; m <= 12; ++m) {
      const std::string csv = month_csv(2023, m);
      text_bytes += csv.size();
      bodies.push_back(testing::zip_of(csv));
      body_bytes += bodies.back().size();
    }
  }
};
const Year& year() {
  static const Year y;
  return y;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key)));
  return 0;
}
void reset_peak() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    (void)!write(fd, "5", 1);
    close(fd);
  }
}

// One month on one thread: inflate, parse, assemble.
void BM_MonthOneThread(benchmark::State& state) {
  const std::string& body = year().bodies[0];
  const Window w{Interval::minute(1), month_start(2023, 1), month_start(2023, 2)};
  const auto schema = binance_vision_schema(false);
  double inflate = 0, parse = 0, assemble_s = 0;
  std::size_t bars = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto text = unzip_single(body);
    const auto t1 = Clock::now();
    std::vector<FileRecords> recs;
    recs.push_back(decode_file(Archive::Klines, url_of(1), *text, w, schema));
    text = std::string();
    const auto t2 = Clock::now();
    auto atoms = assemble(std::move(recs), schema);
    const auto t3 = Clock::now();
    bars = atoms->size();
    inflate += secs(t1 - t0), parse += secs(t2 - t1), assemble_s += secs(t3 - t2);
    benchmark::DoNotOptimize(atoms);
  }
  const double n = static_cast<double>(state.iterations());
  const double total = inflate + parse + assemble_s;
  state.counters["bars"] = static_cast<double>(bars);
  state.counters["Mbars_per_s"] = static_cast<double>(bars) * n / total / 1e6;
  state.counters["inflate_ms"] = inflate / n * 1e3;
  state.counters["parse_ms"] = parse / n * 1e3;
  state.counters["assemble_ms"] = assemble_s / n * 1e3;
  state.counters["body_kB"] = static_cast<double>(body.size()) / 1e3;
}
BENCHMARK(BM_MonthOneThread)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A year from memory: the window hands each body to its download task at
// once; tasks inflate and parse as they arrive, then one assembly.
void BM_YearFromMemory(benchmark::State& state) {
  const Year& y = year();
  auto t = std::make_shared<net::ScriptedTransport>();
  std::map<std::string, std::size_t> index;
  for (unsigned m = 1; m <= 12; ++m) index[url_of(m)] = m - 1;
  t->set_handler([&](const net::Request& r) -> Result<net::Response, net::NetError> {
    net::Response resp;
    resp.status = 200;
    resp.body = y.bodies[index.at(r.url)];
    return resp;
  });
  net::HttpClient client(t);
  std::vector<PlanEntry> plan;
  for (unsigned m = 1; m <= 12; ++m) plan.push_back({Archive::Klines, url_of(m)});
  FetchOptions o;
  o.pause = std::chrono::nanoseconds(0);
  o.window = Window{Interval::minute(1), month_start(2023, 1), month_start(2024, 1)};
  const auto schema = binance_vision_schema(false);
  o.schema = schema;
  double fetch = 0, assemble_s = 0;
  std::size_t bars = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto files = fetch_concurrently(client, plan, o, net::CancelToken());
    const auto t1 = Clock::now();
    auto atoms = assemble(std::move(*files), schema);
    const auto t2 = Clock::now();
    bars = atoms->size();
    fetch += secs(t1 - t0), assemble_s += secs(t2 - t1);
    benchmark::DoNotOptimize(atoms);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bars"] = static_cast<double>(bars);
  state.counters["Mbars_per_s"] = static_cast<double>(bars) * n / (fetch + assemble_s) / 1e6;
  state.counters["decode_ms"] = fetch / n * 1e3;
  state.counters["assemble_ms"] = assemble_s / n * 1e3;
}
BENCHMARK(BM_YearFromMemory)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same year from the fake archive over sockets, the default window (8,
// 20 ms): wall time, the most in flight at the fake, and the peak RSS above
// the final RSS that holds the atoms.
void BM_YearFromFake(benchmark::State& state) {
  static testing::FakeProcess fake("vision");
  fake.reset();
  fake.config(R"({"months": ["2023-01", "2023-12"]})");
  BinanceVision v(false);
  v.base_url = fake.url();
  auto run = [&] {
    return v.atoms("BTCUSDT", Interval::minute(1), Timestamp(month_start(2023, 1)), Timestamp(month_start(2024, 1)))
        .run();
  };
  { auto warm = run(); }  // the fake builds and keeps its files
  double wall = 0;
  std::size_t bars = 0, peak_over = 0, atoms_kib = 0;
  int most = 0;
  for (auto _ : state) {
    fake.reset();
    const std::size_t base = status_kib("VmRSS:");
    reset_peak();
    const auto t0 = Clock::now();
    auto atoms = run();
    wall += secs(Clock::now() - t0);
    const std::size_t peak = status_kib("VmHWM:"), fin = status_kib("VmRSS:");
    if (!atoms) {
      state.SkipWithError(atoms.error().display().c_str());
      return;
    }
    bars = atoms->size();
    peak_over = std::max(peak_over, peak > fin ? peak - fin : 0);
    atoms_kib = fin > base ? fin - base : 0;
    for (const auto& e : fake.log()) most = std::max(most, e["in_flight"].get<int>());
  }
  const double n = static_cast<double>(state.iterations());
  // The budget: 8 bodies and 2 texts of the largest month the fake serves.
  std::size_t body = 0, text = 0;
  for (unsigned m = 1; m <= 12; ++m) {
    net::Request r;
    r.url = fake.url() + url_of(m).substr(8);
    auto resp = v.client.send(r, net::CancelToken());
    if (!resp) continue;
    body = std::max(body, resp->body.size());
    if (auto t = unzip_single(resp->body)) text = std::max(text, t->size());
  }
  state.counters["budget_MiB"] = static_cast<double>(8 * body + 2 * text) / (1 << 20);
  state.counters["bars"] = static_cast<double>(bars);
  state.counters["wall_ms"] = wall / n * 1e3;
  state.counters["Mbars_per_s"] = static_cast<double>(bars) * n / wall / 1e6;
  state.counters["in_flight_max"] = most;
  state.counters["peak_minus_final_MiB"] = static_cast<double>(peak_over) / 1024;
  state.counters["atoms_MiB"] = static_cast<double>(atoms_kib) / 1024;
}
BENCHMARK(BM_YearFromFake)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kavora
