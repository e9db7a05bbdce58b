#pragma once
// oneTBB's scheduler and fork. The scheduler keeps process-wide state (its
// worker threads, their sleep and wake machinery, its locks) that a fork
// child inherits without the threads and possibly with a lock held by a
// thread that does not exist there. So the scheduler belongs to the process
// that first used it: a process forked from one that had used it never
// touches it and runs its parallel work on the calling thread instead, with
// the same results (every parallel loop of the module writes its items by
// position). A child of a process that never used it claims it for itself.
//
// Every use of the scheduler in the module goes through usable().
#include <utility>

#include <oneapi/tbb/parallel_for.h>

namespace kavora::scheduler {

// Whether this process may use the scheduler: true in the process that used
// it first (claimed on the first call that finds it unclaimed).
bool usable() noexcept;

// tbb::parallel_for(range, body, partitioner...) where the scheduler is
// usable, otherwise body(range) on the calling thread.
template <class Range, class Body, class... Partitioner>
void parallel_for(const Range& range, const Body& body, Partitioner&&... partitioner) {
  if (usable()) {
    tbb::parallel_for(range, body, std::forward<Partitioner>(partitioner)...);
  } else if (!range.empty()) {
    body(range);
  }
}

}  // namespace kavora::scheduler
