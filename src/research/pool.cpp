#include "research/pool.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>

namespace kavora::research {

ResearchPool::~ResearchPool() {
  // Release the arena's threads before the raised limit goes.
  if (arena_) arena_->terminate();
}

void ResearchPool::for_each_piece(std::size_t n, std::size_t piece,
                                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  const std::size_t grain = piece == 0 ? 1 : piece;
  execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, grain),
        [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); }, tbb::simple_partitioner());
  });
}

std::size_t pool_threads(std::optional<std::uint64_t> jobs) {
  if (jobs && *jobs > 0) return static_cast<std::size_t>(*jobs);
  const int n = tbb::info::default_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

Result<ResearchPool> build_pool(std::optional<std::uint64_t> jobs) {
  const std::size_t threads = pool_threads(jobs);
  const auto failed = [&](std::string_view why) {
    return fail(fmt::format("building the research worker pool of {} threads for `jobs` failed: {}", threads, why));
  };
  if (threads > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return failed(fmt::format("a pool holds at most {} threads", std::numeric_limits<int>::max()));
  ResearchPool pool;
  try {
    const std::size_t allowed =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    if (threads > allowed)
      pool.limit_ = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
    pool.arena_ = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
    pool.arena_->initialize();
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  pool.threads_ = threads;
  return pool;
}

}  // namespace kavora::research
