#pragma once
// How deep a chain may nest, and the stack its walks run on.
//
// A chain nests at most kMaxChainDepth levels: a leaf is one level, a node
// one more than its deepest child, and composing a deeper chain stops with
// LimitStop (a ValueError at the Python entry points).
//
// Every walk over a chain (an update, a batch, a copy, a state, the
// destruction) descends once per level. So that a chain of the full depth
// fits any thread's stack, each level runs through stack::deep: while the
// room left on the current stack is above a reserve, the level simply runs;
// below it, the level runs on a stack segment of its own (mapped once and
// kept per thread) and returns to the caller's stack when it is done. An
// exception thrown on a segment is carried back and rethrown on the
// caller's stack, so a walk behaves the same on whatever stack it runs.
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/sat.hpp"

namespace kavora::runtime {

inline constexpr Count kMaxChainDepth = 10'000;
// A chain of at most this many levels updates (and reads its value) without
// the stack check of every level (see Chain::update).
inline constexpr Count kUnguardedDepth = 16;

// Stops (LimitStop) when `depth` exceeds kMaxChainDepth:
// "a chain nests at most 10000 levels; this one would nest <depth>".
void check_chain_depth(Count depth);

namespace stack {

namespace detail {
// The lowest frame address at which the current stack still has its
// reserve; 0 until it is first looked up on this thread.
extern thread_local std::uintptr_t t_floor;
std::uintptr_t find_floor() noexcept;
// Runs fn(context) on a fresh segment of this thread (see above); throws
// std::bad_alloc when no segment can be mapped.
void run_on_segment(void (*fn)(void*), void* context);
}  // namespace detail

// Whether the current stack is down to its reserve.
inline bool low() noexcept {
  const auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::uintptr_t floor = detail::t_floor;
  if (floor == 0) [[unlikely]]
    floor = detail::find_floor();
  return sp < floor;
}

// f(), on a fresh segment when the current stack is down to its reserve.
template <class F>
std::invoke_result_t<F&> deep(F&& f) {
  using R = std::invoke_result_t<F&>;
  if (!low()) [[likely]]
    return f();
  if constexpr (std::is_void_v<R>) {
    detail::run_on_segment([](void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(); }, &f);
  } else {
    struct Call {
      std::remove_reference_t<F>* f;
      std::optional<R> out;
    } call{&f, std::nullopt};
    detail::run_on_segment(
        [](void* c) {
          auto* k = static_cast<Call*>(c);
          k->out.emplace((*k->f)());
        },
        &call);
    return std::move(*call.out);
  }
}

// The same for what must not throw (destruction): without a segment, f
// runs on the current stack.
template <class F>
void deep_noexcept(F&& f) noexcept {
  if (!low()) [[likely]] {
    f();
    return;
  }
  struct Call {
    std::remove_reference_t<F>* f;
    bool ran;
  } call{&f, false};
  try {
    detail::run_on_segment(
        [](void* c) {
          auto* k = static_cast<Call*>(c);
          k->ran = true;
          (*k->f)();
        },
        &call);
  } catch (...) {
  }
  if (!call.ran) f();
}

}  // namespace stack

namespace detail {
// While a node is being erased, the deepest chain moved or copied is noted
// here: the node is moved into its erased form, and its children with it.
extern thread_local Count* t_child_depth;
inline void note_child_depth(Count depth) noexcept {
  if (Count* d = t_child_depth; d != nullptr && *d < depth) *d = depth;
}
// Notes the depth of the chains moved or copied during its lifetime.
class DepthProbe {
 public:
  DepthProbe() noexcept : saved_(t_child_depth) { t_child_depth = &deepest_; }
  ~DepthProbe() { t_child_depth = saved_; }
  DepthProbe(const DepthProbe&) = delete;
  DepthProbe& operator=(const DepthProbe&) = delete;
  Count deepest() const noexcept { return deepest_; }

 private:
  Count deepest_ = 0;
  Count* saved_;
};
}  // namespace detail

}  // namespace kavora::runtime
