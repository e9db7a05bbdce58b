#include "runtime/depth.hpp"
#include "runtime/shared_reads.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <new>

#include <fmt/format.h>

#include "util/stop.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define KAVORA_FIBER_ANNOTATIONS 1
#endif

namespace kavora::runtime {

void check_chain_depth(Count depth) {
  if (depth > kMaxChainDepth)
    throw LimitStop(fmt::format("a chain nests at most {} levels; this one would nest {}", kMaxChainDepth, depth));
}

namespace detail {
thread_local Count* t_child_depth = nullptr;
thread_local bool* t_shared_reads = nullptr;
}  // namespace detail

namespace stack::detail {

thread_local std::uintptr_t t_floor = 0;

namespace {

// The room a level may use below the point where it asked: its own frames,
// a batch's row buffers, and whatever a leaf calls (formatting, JSON).
constexpr std::size_t kReserve = std::size_t{256} << 10;
// A segment, with an inaccessible page at its bottom so that an overrun
// faults instead of writing into its neighbour.
constexpr std::size_t kSegmentSize = std::size_t{16} << 20;
constexpr std::size_t kKeptSegments = 4;

std::size_t page_size() noexcept {
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
}

// The mapped segments of a thread not in use, unmapped when it ends.
struct SegmentCache {
  char* kept[kKeptSegments] = {};
  std::size_t count = 0;
  ~SegmentCache() {
    for (std::size_t i = 0; i < count; ++i) munmap(kept[i], kSegmentSize);
  }
  // Out of line: its locals stay out of run_on_segment's frame, which
  // getcontext (returning twice, to the compiler) would have them clobbered in.
  [[gnu::noinline]] char* take() {
    if (count > 0) return kept[--count];
    void* p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (mprotect(p, page_size(), PROT_NONE) != 0) {
      munmap(p, kSegmentSize);
      throw std::bad_alloc();
    }
    return static_cast<char*>(p);
  }
  void give_back(char* s) noexcept {
    if (count < kKeptSegments) {
      kept[count++] = s;
    } else {
      munmap(s, kSegmentSize);
    }
  }
};

thread_local SegmentCache t_segments;

struct SegmentCall {
  void (*fn)(void*);
  void* context;
  std::exception_ptr error;
  ucontext_t caller;
  ucontext_t callee;
#if KAVORA_FIBER_ANNOTATIONS
  void* fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
#endif
};

thread_local SegmentCall* t_call = nullptr;

void segment_entry() {
  SegmentCall* call = t_call;
#if KAVORA_FIBER_ANNOTATIONS
  __sanitizer_finish_switch_fiber(nullptr, &call->caller_bottom, &call->caller_size);
#endif
  try {
    call->fn(call->context);
  } catch (...) {
    call->error = std::current_exception();
  }
#if KAVORA_FIBER_ANNOTATIONS
  __sanitizer_start_switch_fiber(nullptr, call->caller_bottom, call->caller_size);
#endif
  setcontext(&call->caller);
}

}  // namespace

std::uintptr_t find_floor() noexcept {
  std::uintptr_t floor = 1;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr) {
      const auto base = reinterpret_cast<std::uintptr_t>(low);
      floor = base + (size > kReserve ? kReserve : size);
    }
    pthread_attr_destroy(&attr);
  }
  t_floor = floor;
  return floor;
}

void run_on_segment(void (*fn)(void*), void* context) {
  char* segment = t_segments.take();
  SegmentCall call{fn, context, nullptr, {}, {}};
  if (getcontext(&call.callee) != 0) {
    t_segments.give_back(segment);
    throw std::bad_alloc();
  }
  call.callee.uc_stack.ss_sp = segment;
  call.callee.uc_stack.ss_size = kSegmentSize;
  call.callee.uc_link = nullptr;
  makecontext(&call.callee, &segment_entry, 0);

  SegmentCall* const saved_call = t_call;
  const std::uintptr_t saved_floor = t_floor;
  t_call = &call;
  t_floor = reinterpret_cast<std::uintptr_t>(segment) + page_size() + kReserve;
#if KAVORA_FIBER_ANNOTATIONS
  __sanitizer_start_switch_fiber(&call.fake_stack, segment, kSegmentSize);
#endif
  swapcontext(&call.caller, &call.callee);
#if KAVORA_FIBER_ANNOTATIONS
  __sanitizer_finish_switch_fiber(call.fake_stack, nullptr, nullptr);
#endif
  t_floor = saved_floor;
  t_call = saved_call;
  t_segments.give_back(segment);
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace stack::detail

}  // namespace kavora::runtime
