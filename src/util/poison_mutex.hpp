#pragma once
// A mutex that marks itself poisoned when an exception leaves a critical
// section, so later users learn that the guarded data may be half-updated.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "util/stop.hpp"

namespace kavora {

// A lock of one word: taking it free costs one compare-and-swap and giving
// it back one exchange; only a contended lock waits in the kernel (state 2:
// held, with a thread that may be waiting).
class WordLock {
 public:
  WordLock() = default;
  WordLock(const WordLock&) = delete;
  WordLock& operator=(const WordLock&) = delete;

  void lock() noexcept {
    std::uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) wait_for_it();
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  void wait_for_it() noexcept {
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }

  std::atomic<std::uint32_t> state_{0};
};

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  bool poisoned() const {
    std::lock_guard g(m_);
    return poisoned_;
  }

  // Runs f(value) under the lock. A poisoned mutex stops with `poison_message`;
  // an exception escaping f poisons it and propagates.
  template <class F>
  decltype(auto) with(F&& f, const std::string& poison_message) {
    std::lock_guard g(m_);
    return unlocked(std::forward<F>(f), poison_message);
  }
  // The same without the lock, for a caller that no other thread can meet
  // here until it returns (see sole_owner): the poison rule holds alike.
  template <class F>
  decltype(auto) unlocked(F&& f, const std::string& poison_message) {
    if (poisoned_) stop(poison_message);
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // For such a caller too, whose work cannot throw (so it poisons nothing):
  // the flag, and the value to work on in place when the flag is clear.
  bool poisoned_alone() const noexcept { return poisoned_; }
  T& value_alone() noexcept { return value_; }

 private:
  mutable WordLock m_;
  bool poisoned_ = false;
  T value_{};
};

// Whether the handle `cell` is the only owner of its cell (use_count() ==
// 1); for the holder of the handle (a caller with the handle to itself: a
// non-const use), who may then use the cell without its lock
// (PoisonMutex::unlocked, poisoned_alone, value_alone) until it returns:
// - no other handle exists, so no other thread reaches the cell (the cell is
//   reached only through its handles; a reference to it is borrowed from one
//   and used on its holder's thread), and
// - no other handle can appear until then, since the only way to one is a
//   copy of this handle, which no other thread may take while its holder
//   uses it (a data race on the handle itself); and a thread that dropped
//   the last other handle before is seen whole: its accesses came before
//   its release of the count, which the acquire fence below pairs with the
//   load of the count that saw it.
// A shared cell takes the lock as before. The poison rule is the same on
// both paths: a poisoned cell stops with its message, an exception leaving
// the work poisons it.
template <class T>
[[gnu::always_inline]] inline bool sole_owner(std::shared_ptr<PoisonMutex<T>>& cell) noexcept {
  if (cell.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// Runs f(value) on the cell of the handle `cell` as PoisonMutex::with does,
// without the lock when the handle is the cell's only owner (sole_owner).
template <class T, class F>
decltype(auto) with_owned(std::shared_ptr<PoisonMutex<T>>& cell, F&& f, const std::string& poison_message) {
  if (sole_owner(cell)) return cell->unlocked(std::forward<F>(f), poison_message);
  return cell->with(std::forward<F>(f), poison_message);
}

}  // namespace kavora
