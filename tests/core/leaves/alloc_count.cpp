// Counts global operator new calls, so tests can show that a leaf's update
// allocates nothing once it is warm.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
// The count only rises, so callers compare two readings. Its constant initialisation makes it
// usable by allocations that run before other globals are constructed.
std::atomic<std::uint64_t> g_allocations{0};

void* counted_alloc(std::size_t n) {
  // Relaxed order is enough: the total is all that matters, and no other data is published through
  // it.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // operator new must not return null for size 0, but malloc(0) may.
  if (n == 0) n = 1;
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace kavora::testing {
std::uint64_t allocation_count() noexcept { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace kavora::testing

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
// Without the catch, bad_alloc would leave a noexcept function and end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
// Must stay paired with the malloc in counted_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
