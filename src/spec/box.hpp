#pragma once
// Box<T>: one value on the heap with value semantics. Copying a box copies
// the value (never shares it), so a tree of boxes is a tree, not a graph.
#include <memory>
#include <utility>

#include "util/stop.hpp"

namespace kavora::spec {

template <class T>
class Box {
 public:
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() {
    if (!p_) stop("use of a moved-from box");
    return p_.get();
  }
  const T* get() const {
    if (!p_) stop("use of a moved-from box");
    return p_.get();
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace kavora::spec
