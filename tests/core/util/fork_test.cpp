// A fork child and the process-wide state it inherits: a ForkMutex held by
// another thread at the fork is free in the child, and the scheduler stays
// with the process that used it first.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "util/fork_mutex.hpp"
#include "util/scheduler.hpp"

namespace kavora {
namespace {

// Runs `child` in a forked child and returns its exit status (-1 when it
// did not exit normally).
template <class F>
int in_child(F&& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ForkMutex, IsFreeInAChildWhateverAnotherThreadHeld) {
  static ForkMutex m;  // process-wide, as its uses are
  std::atomic<bool> stop{false};
  std::atomic<long> sections{0};
  std::thread holder([&] {
    while (!stop.load()) {
      std::lock_guard lock(m);
      sections.fetch_add(1);
    }
  });
  while (sections.load() == 0) std::this_thread::yield();
  // The fork waits for the holder to leave its section; the child's lock
  // then succeeds at once (a held lock would make try_lock fail forever).
  for (int k = 0; k < 50; ++k) EXPECT_EQ(in_child([] { return m.try_lock() ? 0 : 1; }), 0);
  stop.store(true);
  holder.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(Scheduler, StaysWithTheProcessThatUsedItFirst) {
  ASSERT_TRUE(scheduler::usable());
  std::atomic<int> items{0};
  scheduler::parallel_for(tbb::blocked_range<int>(0, 1000),
                          [&](const tbb::blocked_range<int>& r) { items.fetch_add(static_cast<int>(r.size())); });
  EXPECT_EQ(items.load(), 1000);
  // The child does not touch the scheduler and runs the loop in one piece.
  EXPECT_EQ(in_child([] {
              if (scheduler::usable()) return 1;
              int calls = 0, seen = 0;
              scheduler::parallel_for(tbb::blocked_range<int>(0, 1000), [&](const tbb::blocked_range<int>& r) {
                ++calls;
                seen += static_cast<int>(r.size());
              });
              scheduler::parallel_for(tbb::blocked_range<int>(0, 0), [&](const tbb::blocked_range<int>&) { ++calls; });
              return calls == 1 && seen == 1000 ? 0 : 2;
            }),
            0);
  EXPECT_TRUE(scheduler::usable());
}

}  // namespace
}  // namespace kavora
