#include "util/scheduler.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace kavora::scheduler {

namespace {
std::atomic<pid_t> g_owner{0};  // the process that uses the scheduler, 0 before the first use
}  // namespace

bool usable() noexcept {
  const pid_t self = ::getpid();
  pid_t owner = g_owner.load(std::memory_order_acquire);
  if (owner == 0 && g_owner.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) return true;
  return owner == self;
}

}  // namespace kavora::scheduler
