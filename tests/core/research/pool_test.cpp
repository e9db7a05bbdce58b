/*
 * Builds real worker pools and checks how many threads run the work, where nested work goes and
 * what is left when a pool ends. Work enters through for_each_piece or execute, and the lambdas
 * report back through atomics, a locked set of thread ids or vector slots that belong to one
 * index. Concurrency is shown by a meeting that succeeds only when n tasks are in flight together.
 * Waits stop after ten seconds, so a pool with too few threads gives a failure and not a hang.
 */
#include "research/pool.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "util/stop.hpp"

namespace kavora::research::pool_tests {
namespace {

using Clock = std::chrono::steady_clock;

// The distinct threads that ran some work.
class ThreadSet {
 public:
  // Pool threads call this concurrently, hence the lock. Repeated calls from one thread leave the
  // set unchanged.
  void note() {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.insert(std::this_thread::get_id());
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.size();
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> ids_;
};

// Counts the worker threads inside an arena.
class ArenaWorkers : public tbb::task_scheduler_observer {
 public:
  // An observer is inactive until observe(true), so the count starts here.
  explicit ArenaWorkers(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  // Observation ends while the counter and the overridden callbacks still exist, before the base
  // destructor runs.
  ~ArenaWorkers() override { observe(false); }
  // The thread that submits the work enters with worker false and is not counted, so zero means
  // that the pool's own threads have left.
  void on_scheduler_entry(bool worker) override { inside_ += worker ? 1 : 0; }
  void on_scheduler_exit(bool worker) override { inside_ -= worker ? 1 : 0; }
  int inside() const { return inside_.load(); }

 private:
  std::atomic<int> inside_{0};
};

ResearchPool pool_of(std::optional<std::uint64_t> jobs) {
  auto r = build_pool(jobs);
  if (!r) ADD_FAILURE() << r.error();
  return std::move(r).value();
}

// n tasks that each wait for all n to have started; true when all passed
// within the bound.
bool all_meet(ResearchPool& pool, std::size_t n) {
  std::atomic<std::size_t> arrived{0}, passed{0};
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Pieces of one index matter: a piece of two would wait on its first index while its second
  // could not arrive.
  pool.for_each_piece(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      ++arrived;
      while (arrived.load() < n && Clock::now() < deadline) std::this_thread::yield();
      // The loop also ends at the deadline, so the count is read again. With three threads and n =
      // 4, three tasks time out at arrived = 3 and do not pass, even though the fourth arrives
      // later.
      if (arrived.load() >= n) ++passed;
    }
  });
  return passed.load() == n;
}

TEST(ResearchPoolTest, Sizes) {
  const auto cores = static_cast<std::size_t>(tbb::info::default_concurrency());
  EXPECT_EQ(pool_threads(std::nullopt), cores);
  EXPECT_EQ(pool_threads(0), cores);
  EXPECT_EQ(pool_threads(3), 3u);
  EXPECT_EQ(pool_of(std::nullopt).threads(), cores);
  EXPECT_EQ(pool_of(0).threads(), cores);
  // 2^40 is far above 2^31 - 1, the largest int, and comes back as an error value, not an
  // exception.
  auto big = build_pool(std::uint64_t{1} << 40);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(),
            "building the research worker pool of 1099511627776 threads for `jobs` failed: a pool holds at most "
            "2147483647 threads");
}

TEST(ResearchPoolTest, OneJobRunsOnOneThread) {
  ResearchPool pool = pool_of(1);
  EXPECT_EQ(pool.threads(), 1u);
  ThreadSet threads;
  pool.for_each_piece(64, 1, [&](std::size_t, std::size_t) {
    threads.note();
    // Nested parallel work must also stay on the single thread, or a second id would enter the
    // set.
    tbb::parallel_for(0, 64, [&](int) { threads.note(); });
  });
  EXPECT_EQ(threads.size(), 1u);
}

TEST(ResearchPoolTest, EveryThreadRunsAtOnce) {
  const auto cores = static_cast<std::size_t>(tbb::info::default_concurrency());
  const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  // Twice the core count exceeds the default parallelism, so that size passes only if the pool
  // raises the limit.
  for (std::size_t n : {std::size_t{4}, 2 * cores}) {
    {
      ResearchPool pool = pool_of(n);
      EXPECT_EQ(pool.threads(), n);
      EXPECT_TRUE(all_meet(pool, n)) << n << " threads";
      EXPECT_EQ(pool.execute([] { return tbb::this_task_arena::max_concurrency(); }), static_cast<int>(n));
    }
    // The raised limit goes with the pool.
    EXPECT_EQ(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), allowed);
  }
}

TEST(ResearchPoolTest, PoolsAtTheSameTimeEachGetTheirThreads) {
  const auto cores = static_cast<std::size_t>(tbb::info::default_concurrency());
  const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  // Together these ask for 2 * cores + 7 threads, so a limit sized for just one of the pools would
  // leave some meeting short.
  const std::size_t sizes[] = {cores + 4, cores, 3};
  std::atomic<int> met{0};
  std::vector<std::thread> calls;
  for (std::size_t n : sizes) {
    calls.emplace_back([n, &met] {
      ResearchPool pool = pool_of(n);
      if (all_meet(pool, n)) ++met;
    });
  }
  // Each pool is destroyed before its thread ends, so after the joins the limit must be back at
  // its earlier value.
  for (auto& t : calls) t.join();
  EXPECT_EQ(met.load(), 3);
  EXPECT_EQ(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), allowed);
}

TEST(ResearchPoolTest, NestedWorkStaysOnThePool) {
  ResearchPool pool = pool_of(2);
  ThreadSet threads;
  std::atomic<int> outside{0};
  pool.for_each_piece(8, 1, [&](std::size_t, std::size_t) {
    tbb::parallel_for(0, 2000, [&](int) {
      threads.note();
      if (tbb::this_task_arena::max_concurrency() != 2) ++outside;
      // The volatile keeps the loop from being optimised away, giving each task enough work for
      // other threads to join in.
      volatile double x = 0;
      for (int k = 0; k < 200; ++k) x = x + std::sqrt(static_cast<double>(k));
    });
  });
  EXPECT_LE(threads.size(), 2u);
  EXPECT_EQ(outside.load(), 0);
  // Outside any research pool, parallel work uses the process-wide arena.
  int concurrency = 0;
  tbb::parallel_for(0, 1, [&](int) { concurrency = tbb::this_task_arena::max_concurrency(); });
  EXPECT_EQ(concurrency, tbb::info::default_concurrency());
}

TEST(ResearchPoolTest, AStopComesBackAndTheThreadsLeave) {
  auto pool = std::make_unique<ResearchPool>(pool_of(4));
  // Declared after the pool, so it is destroyed first, while the arena it observes still exists.
  ArenaWorkers workers(pool->arena());
  std::atomic<int> started{0};
  try {
    pool->for_each_piece(1000, 1, [&](std::size_t begin, std::size_t) {
      ++started;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (begin == 500) stop("point 500 failed");
    });
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_STREQ(s.what(), "point 500 failed");
  }
  EXPECT_LT(started.load(), 1000);  // the rest was cancelled
  // Workers may leave the arena slightly after the call has returned, so the count is polled.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (workers.inside() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(workers.inside(), 0);
  // The same through execute, and the pool still works afterwards.
  EXPECT_THROW(pool->execute([] {
    tbb::parallel_for(0, 10, [](int i) {
      if (i == 3) stop("x");
    });
  }),
               Stop);
  EXPECT_TRUE(all_meet(*pool, 4));
}

TEST(ResearchPoolTest, ResultsByIndexDoNotDependOnTheThreads) {
  constexpr std::size_t kPoints = 5000;
  const auto run = [](std::uint64_t jobs) {
    ResearchPool pool = pool_of(jobs);
    std::vector<double> out(kPoints);
    pool.for_each_piece(kPoints, 7, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        // Nested work of the point, collected by position too.
        std::vector<double> parts(32);
        tbb::parallel_for(0, 32, [&](int j) { parts[j] = std::sin(static_cast<double>(i * 32 + j)); });
        // Adding by position after the nested loop fixes the rounding order, which the exact
        // comparisons below depend on.
        double sum = 0;
        for (double p : parts) sum += p;
        out[i] = sum;
      }
    });
    return out;
  };
  const auto one = run(1);
  EXPECT_EQ(run(2), one);
  EXPECT_EQ(run(8), one);
}

}  // namespace
}  // namespace kavora::research::pool_tests
