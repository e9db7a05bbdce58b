#pragma once
// Ring<T>: a fixed-capacity ring buffer holding the most recent samples of a
// stream in arrival order. Storage is allocated once, zero-filled, at
// creation; a push never allocates.
//
// The samples, oldest first, occupy slots head, head + 1, ... wrapping from
// capacity - 1 to 0, so as storage they form at most two contiguous runs
// (first_run(), second_run()). Head moves only when a full ring is pushed
// (or the oldest sample is popped), so a ring filled from empty has head 0.
// Slots outside the window keep stale values and are never read.
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

template <class T>
class Ring {
 public:
  using value_type = T;

  // Capacity 0 stops with "ring capacity must be greater than zero".
  explicit Ring(std::size_t capacity) : slots_(checked_capacity(capacity)) {}

  // A ring built by Ring(capacity) followed by push() of every item, oldest
  // first: given more items than capacity it ends full with the last
  // `capacity` items.
  template <class Range>
  static Ring from_logical(std::size_t capacity, const Range& items) {
    Ring r(capacity);
    for (const auto& x : items) r.push(T(x));
    return r;
  }
  static Ring from_logical(std::size_t capacity, std::initializer_list<T> items) {
    Ring r(capacity);
    for (const auto& x : items) r.push(x);
    return r;
  }

  // Appends x; returns the evicted (oldest) element when the ring was full.
  std::optional<T> push(T x) {
    const std::size_t cap = slots_.size();
    if (len_ < cap) {
      std::size_t t = head_ + len_;
      if (t >= cap) t -= cap;
      slots_[t] = std::move(x);
      ++len_;
      return std::nullopt;
    }
    std::optional<T> evicted(std::move(slots_[head_]));
    slots_[head_] = std::move(x);
    if (++head_ == cap) head_ = 0;
    return evicted;
  }

  // Deque operations (used by the monotonic deque of WindowExtreme).
  // Precondition for both pops: not empty.
  void pop_front() noexcept {
    if (++head_ == slots_.size()) head_ = 0;
    --len_;
  }
  void pop_back() noexcept { --len_; }

  // Empties the ring: head 0, len 0; the slots keep their stale contents.
  // Moves the storage of a full ring so that its oldest sample sits in slot
  // `head`; the logical order is unchanged. Used by restores that keep the
  // slot layout, so slot-order reductions resume bit for bit.
  void rotate_head_to(std::size_t head) {
    if (!full() || head >= slots_.size() || head == head_) return;
    std::vector<T> moved(slots_.size());
    for (std::size_t i = 0; i < len_; ++i) moved[(head + i) % slots_.size()] = std::move(slots_[slot_of(i)]);
    slots_ = std::move(moved);
    head_ = head;
  }

  void clear() noexcept {
    head_ = 0;
    len_ = 0;
  }

  std::size_t len() const noexcept { return len_; }
  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return len_ == 0; }
  bool full() const noexcept { return len_ == slots_.size(); }
  std::size_t head() const noexcept { return head_; }

  // The i-th sample, oldest first (i < len).
  const T& operator[](std::size_t i) const noexcept { return slots_[slot_of(i)]; }
  // Precondition for both: not empty.
  const T& oldest() const noexcept { return slots_[head_]; }
  const T& newest() const noexcept { return slots_[slot_of(len_ - 1)]; }

  // The samples as storage: the run from head, then the wrapped run (empty
  // unless head + len exceeds capacity).
  std::span<const T> first_run() const noexcept {
    const std::size_t cap = slots_.size();
    const std::size_t end = head_ + len_ < cap ? head_ + len_ : cap;
    return std::span<const T>(slots_.data() + head_, end - head_);
  }
  std::span<const T> second_run() const noexcept {
    const std::size_t cap = slots_.size();
    const std::size_t n = head_ + len_ > cap ? head_ + len_ - cap : 0;
    return std::span<const T>(slots_.data(), n);
  }
  // Raw access for batch loops that keep head and len in locals: the slots,
  // and the position committed afterwards (head < capacity, len <= capacity).
  T* data() noexcept { return slots_.data(); }
  void set_position(std::size_t head, std::size_t len) noexcept {
    head_ = head;
    len_ = len;
  }
  // Every storage slot, in slot order (stale ones included).
  std::span<const T> slots() const noexcept { return std::span<const T>(slots_); }

  // Iteration oldest to newest.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const Ring* r, std::size_t i) : r_(r), i_(i) {}
    reference operator*() const { return (*r_)[i_]; }
    pointer operator->() const { return &(*r_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto c = *this;
      ++i_;
      return c;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const Ring* r_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, len_); }

  // Calls f(x) for every sample, oldest first, run by run.
  template <class F>
  void for_each(F&& f) const {
    for (const T& x : first_run()) f(x);
    for (const T& x : second_run()) f(x);
  }

  // The saved form of a lookback buffer (Ring<std::optional<double>>) or a
  // sample window (Ring<double>): a bare array, oldest first; a missing or
  // non-finite sample is written as null.
  Json save_state() const requires(std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>);

  // Restores a lookback buffer of the given capacity from its saved array:
  // null is a missing sample, a number a present one. Fails with the
  // reader's messages or "window holds {} samples, more than its capacity of
  // {}"; capacity 0 stops as the constructor does.
  static Result<Ring> load_window(std::size_t capacity,
                                  const Json& saved) requires std::is_same_v<T, std::optional<double>>;

 private:
  static std::size_t checked_capacity(std::size_t capacity) {
    if (capacity == 0) stop("ring capacity must be greater than zero");
    // An impossible size is a memory error, never a length_error.
    if (capacity > std::vector<T>().max_size()) throw std::bad_alloc();
    return capacity;
  }
  std::size_t slot_of(std::size_t i) const noexcept {
    std::size_t s = head_ + i;
    return s >= slots_.size() ? s - slots_.size() : s;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

template <class T>
Json Ring<T>::save_state() const requires(std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(len_);
  for_each([&](const T& x) {
    if constexpr (std::is_same_v<T, double>) {
      out.push_back(runtime::state::save(x));
    } else {
      out.push_back(runtime::state::save(x));
    }
  });
  return out;
}

template <class T>
Result<Ring<T>> Ring<T>::load_window(std::size_t capacity,
                                     const Json& saved) requires std::is_same_v<T, std::optional<double>> {
  auto arr = json::to_array(saved);
  if (!arr) return fail(std::move(arr).error());
  for (const Json& e : **arr) {
    auto v = json::to_opt_f64(e);
    if (!v) return fail(std::move(v).error());
  }
  const std::size_t n = (*arr)->size();
  if (n > capacity)
    return fail("window holds " + std::to_string(n) + " samples, more than its capacity of " +
                std::to_string(capacity));
  Ring r(capacity);
  for (const Json& e : **arr) r.push(*json::to_opt_f64(e));
  return r;
}

}  // namespace kavora::indicators
