// The download runtime against the fake service: cancelling, the worker
// threads, the per-host cap and a forked child.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_process.hpp"
#include "net/http.hpp"

namespace kavora::net {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FakeProcess;

int runtime_threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    n += name == "kavora-sources";
  }
  closedir(d);
  return n;
}

Request info(const FakeProcess& fake) { return Request::get(fake.url(), "/api/v3/exchangeInfo"); }

// Waits (up to 2 s) until the fake has finished with every logged request.
Json settled_log(FakeProcess& fake) {
  for (int i = 0; i < 200; ++i) {
    Json log = fake.log();
    bool open = false;
    for (const auto& e : log) open = open || e["end"].is_null();
    if (!open) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fake.log();
}

TEST(RuntimeTest, CancelEndsAStalledTransferAndThePause) {
  FakeProcess fake("binance");
  HttpClient client;
  fake.faults(R"([{"index":0,"kind":"stall_headers","delay":10}])");
  CancelToken token;
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled_at = Clock::now();
    token.cancel();
  });
  bool thrown = false;
  try {
    (void)client.send(info(fake), token);
  } catch (const Cancelled&) {
    thrown = true;
  }
  const auto ended = Clock::now();
  canceller.join();
  ASSERT_TRUE(thrown);
  const double ms = std::chrono::duration<double, std::milli>(ended - cancelled_at).count();
  std::printf("cancel during a stalled transfer: ended %.2f ms after the token was set\n", ms);
  // The stall was cut, not served (the log below); the bound, half the 10 s
  // stall, only guards a hang (the printed figure is the one to read).
  EXPECT_LT(ms, 5000.0);
  const Json log = settled_log(fake);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0]["client_closed"].get<bool>());  // the connection was closed, not left hanging

  // The runtime serves the next operation.
  auto next = client.send(info(fake), CancelToken());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);

  // A pause is cut short too.
  CancelToken t2;
  std::thread c2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t2.cancel();
  });
  const auto p0 = Clock::now();
  EXPECT_THROW(client.pause(std::chrono::seconds(10), t2), Cancelled);
  c2.join();
  const double pause_ms = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
  EXPECT_LT(pause_ms, 5000.0);  // a guard only: half the 10 s pause

  // A poll on the waiting thread cancels too (the interpreter's signal check).
  fake.reset();
  fake.faults(R"([{"index":0,"kind":"stall_headers","delay":10}])");
  CancelToken t3;
  const auto q0 = Clock::now();
  t3.set_poll([&] { return Clock::now() - q0 > std::chrono::milliseconds(100); });
  EXPECT_THROW((void)client.send(info(fake), t3), Cancelled);
  const double poll_ms = std::chrono::duration<double, std::milli>(Clock::now() - q0).count();
  EXPECT_GE(poll_ms, 100.0);
  EXPECT_LT(poll_ms, 5000.0);  // a guard only: half the 10 s stall
}

TEST(RuntimeTest, TwoWorkerThreadsWhateverTheLoad) {
  FakeProcess fake("binance");
  HttpClient shared;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      HttpClient own;  // half the operations on a client of their own
      for (int i = 0; i < 25; ++i) {
        auto r = ((i + t) % 2 ? shared : own).send(info(fake), CancelToken());
        ok += r && r->status == 200;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(runtime_threads(), 2);
}

TEST(RuntimeTest, PerHostCapBoundsRequestsInFlight) {
  FakeProcess fake("binance");
  HttpSettings s;
  s.max_host_connections = 8;
  HttpClient client(s);
  // The first eight requests are held for 2 s: all eight are in flight
  // together however slowly a loaded machine starts the threads.
  std::string faults = "[";
  for (int i = 0; i < 8; ++i)
    faults += fmt::format(R"({}{{"index":{},"kind":"stall_headers","delay":2}})", i ? "," : "", i);
  fake.faults(faults + "]");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 32; ++t)
    threads.emplace_back([&] {
      auto r = client.send(info(fake), CancelToken());
      ok += r && r->status == 200;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 32);
  int most = 0;
  for (const auto& e : fake.log()) most = std::max(most, e["in_flight"].get<int>());
  EXPECT_EQ(most, 8);
}

TEST(RuntimeTest, ForkedChildUsesNewConnections) {
  FakeProcess fake("binance");
  HttpClient client;
  ASSERT_TRUE(client.send(info(fake), CancelToken()));
  const pid_t pid = fork();
  if (pid == 0) {
    // The child: its own runtime, its own connections; and the CI guard's
    // proxies make a default host fail at once.
    auto r = client.send(info(fake), CancelToken());
    if (!r || r->status != 200) _exit(1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    const auto t0 = Clock::now();
    auto out = HttpClient().send(Request::get("https://default-host.invalid", "/api/v3/exchangeInfo"), CancelToken());
    // At once: the bound, half the 10 s connect time-out, only guards a wait.
    if (out || std::chrono::duration<double>(Clock::now() - t0).count() > 5.0) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(client.send(info(fake), CancelToken()));  // the parent's runtime is untouched
  const Json log = settled_log(fake);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[1]["connection"], log[0]["connection"]);  // the child's
  EXPECT_EQ(log[2]["connection"], log[0]["connection"]);  // the parent's pooled connection
  EXPECT_EQ(runtime_threads(), 2);
}

}  // namespace
}  // namespace kavora::net
