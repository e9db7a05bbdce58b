#include "research/pool.hpp"
#include "util/scheduler.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <mutex>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

namespace kavora::research {

namespace {

// The threads of every live research pool, and the one raised limit that
// covers them. oneTBB applies the smallest of several limits, so there is
// never more than one: it is replaced whenever the sum changes.
class PoolThreads {
 public:
  void add(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ += n;
    refresh();
  }
  void remove(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ -= n;
    refresh();
  }

 private:
  void refresh() {
    control_.reset();
    const std::size_t base = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    if (live_ > base)
      control_ = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, live_);
  }

  std::mutex mutex_;
  std::size_t live_ = 0;
  std::unique_ptr<tbb::global_control> control_;
};

// Never destroyed, so a pool that outlives static destruction still finds it.
PoolThreads& pool_threads_registry() {
  static PoolThreads* registry = new PoolThreads();
  return *registry;
}

}  // namespace

class ResearchPool::LimitShare {
 public:
  explicit LimitShare(std::size_t n) : n_(n) { pool_threads_registry().add(n_); }
  ~LimitShare() { pool_threads_registry().remove(n_); }
  LimitShare(const LimitShare&) = delete;
  LimitShare& operator=(const LimitShare&) = delete;

 private:
  std::size_t n_;
};

ResearchPool::ResearchPool(ResearchPool&&) noexcept = default;
ResearchPool& ResearchPool::operator=(ResearchPool&&) noexcept = default;

ResearchPool::~ResearchPool() {
  // Release the arena's threads before its share of the limit goes.
  if (arena_) arena_->terminate();
}

void ResearchPool::for_each_piece(std::size_t n, std::size_t piece,
                                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  const std::size_t grain = piece == 0 ? 1 : piece;
  execute([&] {
    scheduler::parallel_for(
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
  pool.threads_ = threads;
  if (!scheduler::usable()) return pool;
  try {
    pool.share_ = std::make_unique<ResearchPool::LimitShare>(threads);
    pool.arena_ = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
    pool.arena_->initialize();
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  return pool;
}

}  // namespace kavora::research
