#pragma once
// A mutex that marks itself poisoned when an exception leaves a critical
// section, so later users learn that the guarded data may be half-updated.
#include <atomic>
#include <cstdint>
#include <exception>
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
    if (poisoned_) stop(poison_message);
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  mutable WordLock m_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace kavora
