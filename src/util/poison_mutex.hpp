#pragma once
// A mutex that marks itself poisoned when an exception leaves a critical
// section, so later users learn that the guarded data may be half-updated.
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "util/stop.hpp"

namespace kavora {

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
    std::unique_lock g(m_);
    if (poisoned_) stop(poison_message);
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  mutable std::mutex m_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace kavora
