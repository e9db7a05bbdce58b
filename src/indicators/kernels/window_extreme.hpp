#pragma once
// WindowExtreme<Op>: the maximum (MaxOp) or minimum (MinOp) of the last
// `period` samples in amortised constant time, through a monotonic deque of
// (index, value) entries kept in a ring.
//
// Entry indices strictly increase from front to back and lie in
// [count - period, count - 1]. For ordered values MaxOp values strictly
// decrease (MinOp: increase) from front to back, so the front entry is the
// window's extreme and, among equal extremes, the most recent one. A NaN
// entry is never dominated (comparisons with NaN are false) and keeps later
// samples from dropping the entries in front of it until it expires.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "indicators/kernels/ring.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

// Operator markers selecting the comparison direction.
struct MaxOp {
  // Whether a new sample x dominates (replaces) an older candidate c.
  static constexpr bool dominates(double x, double c) noexcept { return x >= c; }
};
struct MinOp {
  static constexpr bool dominates(double x, double c) noexcept { return x <= c; }
};

struct ExtremeEntry {
  std::uint64_t index;
  double value;
};

template <class Op>
class WindowExtreme {
 public:
  // Period 0 stops with "window period must be greater than zero".
  explicit WindowExtreme(std::size_t period);

  // The extreme of the last `period` samples, once `period` samples have
  // been seen.
  std::optional<double> update(double x) {
    const std::uint64_t i = count_;
    ++count_;
    const std::size_t period = deque_.capacity();
    while (!deque_.empty() && i - deque_.oldest().index >= period) deque_.pop_front();
    while (!deque_.empty() && Op::dominates(x, deque_.newest().value)) deque_.pop_back();
    deque_.push(ExtremeEntry{i, x});
    if (count_ < period) return std::nullopt;
    return deque_.oldest().value;
  }

  std::size_t period() const noexcept { return deque_.capacity(); }
  // Samples seen since creation or reset; the next sample gets this index.
  std::uint64_t count() const noexcept { return count_; }
  std::size_t entries() const noexcept { return deque_.len(); }
  // Precondition: at least one sample seen.
  const ExtremeEntry& front() const noexcept { return deque_.oldest(); }
  const Ring<ExtremeEntry>& deque() const noexcept { return deque_; }

  // update(xs[i]) for every i < n, in order, with fronts[i] := the deque's
  // front after sample i (the extreme update gives once count() >= period();
  // before that a value update does not report). Same values and same state
  // as n calls of update. A run of at least twice the period (up to 256) is
  // reduced blockwise without the deque: ties go to the later sample, as
  // the deque keeps them, and the rows whose windows reach back before the
  // run read the deque's entries in place of the samples they stand for.
  // The deque is then rebuilt from the last `period` samples, which alone
  // determine it. Blocks holding a NaN, shorter runs and longer periods go
  // through the deque.
  void update_run(const double* xs, std::size_t n, double* fronts);

  // Entries and count := 0; period and storage stay.
  void reset() noexcept {
    deque_.clear();
    count_ = 0;
  }

  // {"period", "deque": [[index, value], ...] front first, "count"}.
  Json save_state() const;
  static Result<WindowExtreme> load_core(const WindowExtreme& configured, const Json& saved);

 private:
  // update(xs[i]) for i < n through the deque, fronts[i] := its front (the
  // plain part of update_run).
  void push_run(const double* xs, std::size_t n, double* fronts) noexcept;

  Ring<ExtremeEntry> deque_;
  std::uint64_t count_ = 0;
};

extern template class WindowExtreme<MaxOp>;
extern template class WindowExtreme<MinOp>;

using WindowMax = WindowExtreme<MaxOp>;
using WindowMin = WindowExtreme<MinOp>;

}  // namespace kavora::indicators
