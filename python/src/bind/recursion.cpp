#include "bind/recursion.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace kavora::py::bind {

namespace {

// Room kept free below the deepest level: the error's own raising, the
// interpreter's frames above and the unwinding all run on it.
constexpr std::size_t kStackReserve = std::size_t{64} << 10;

// The lowest address this thread may reach before refusing to go deeper, or
// 0 when the thread's stack cannot be learnt (no check then).
std::uintptr_t find_stack_floor() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || low == nullptr || size <= 2 * kStackReserve) return 0;
  return reinterpret_cast<std::uintptr_t>(low) + kStackReserve;
}

}  // namespace

bool stack_nearly_full() noexcept {
  thread_local const std::uintptr_t floor = find_stack_floor();
  const char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here) < floor;
}

}  // namespace kavora::py::bind
