#pragma once
// The worker pool of one research call (a sweep, a walk-forward run): a task
// arena of exactly `jobs` threads, built at the start of the call and dropped
// at its end. Every parallel phase of the call runs inside it through
// execute(), so parallel work started by one of its tasks (a grid point's
// windows or panel members) stays on its threads; parallel work started
// outside any research pool runs on the process-wide pool. In a process
// that may not use the scheduler (a fork child, util/scheduler.hpp) the pool
// has no arena and its work runs on the calling thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "util/result.hpp"

namespace kavora::research {

class ResearchPool {
 public:
  ResearchPool(ResearchPool&&) noexcept;
  ResearchPool& operator=(ResearchPool&&) noexcept;
  ~ResearchPool();

  // The number of threads that run the pool's work (the calling thread of
  // execute() takes one of the slots while it waits).
  std::size_t threads() const { return threads_; }

  // Runs f inside the pool and returns its result; the caller blocks until
  // f and the work it started have finished. An exception thrown by f or by
  // any task it started (a stop) comes back here.
  template <class F>
  decltype(auto) execute(F&& f) {
    if (!arena_) return std::forward<F>(f)();
    return arena_->execute(std::forward<F>(f));
  }

  // Runs body(begin, end) over [0, n) in contiguous pieces of at least
  // `piece` items (0 counts as 1), in parallel inside the pool.
  void for_each_piece(std::size_t n, std::size_t piece, const std::function<void(std::size_t, std::size_t)>& body);

  // The arena itself, for observers in tests (a pool built where the
  // scheduler is usable).
  tbb::task_arena& arena() { return *arena_; }

 private:
  friend Result<ResearchPool> build_pool(std::optional<std::uint64_t> jobs);
  ResearchPool() = default;

  // The pool's share of the process's thread limit. Declared first so it
  // outlives the arena.
  class LimitShare;
  std::unique_ptr<LimitShare> share_;
  std::unique_ptr<tbb::task_arena> arena_;
  std::size_t threads_ = 0;
};

// The thread count of a pool built for `jobs`: jobs when present and above
// 0, otherwise the default concurrency (the processors this process may run
// on, and 1 when that is unknown).
std::size_t pool_threads(std::optional<std::uint64_t> jobs);

// A pool of pool_threads(jobs) threads. oneTBB caps the threads of all
// arenas together (at the core count by default), so while the research
// pools alive hold more threads than that, the cap is raised to their sum.
// A failure reads "building the research worker pool of N threads for
// `jobs` failed: ...".
Result<ResearchPool> build_pool(std::optional<std::uint64_t> jobs);

}  // namespace kavora::research
