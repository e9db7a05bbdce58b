#pragma once
// RollingStat<In, Op>: one statistic of the last `period` values a Real
// source yielded, read off a WindowStats once the window is full. The
// standard deviation, z-score, skewness and kurtosis are this node with
// their own output rule Op:
//   static constexpr bool kSlotOrder;  // whether it sums in slot order
//   static double output(const WindowStats& full_window, const SlotPhase&, double newest);
//
// A bar on which the source yields nothing yields nothing and leaves the
// window untouched (the window counts values, not bars). Values enter
// unfiltered: a NaN or an infinity stays in the running sum, so every later
// output is NaN until reset or the load of an earlier state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "indicators/instances.hpp"
#include "indicators/settling.hpp"
#include "indicators/stats/window_stats.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// What a window of `period` slots of `slot_bytes` bytes would stop with at
// construction: "window period must be greater than zero" for 0, or the
// too-large message of check_window_size when it could never be held.
Status window_period_check(Count period, std::size_t slot_bytes);
// The same check as a stop; returns period.
std::size_t checked_window_period(Count period, std::size_t slot_bytes);

// Calls f(lane, slot) for the n slots of a ring taken cyclically from slot
// `start`: lane is the position within its block of four for the complete
// blocks, 0 for the n mod 4 slots left over (the fixed four-partial-sum
// order of the window reductions).
template <class T, class F>
void for_each_lane(std::span<const T> slots, std::size_t start, F&& f) {
  const std::size_t n = slots.size();
  const std::size_t blocks = n - n % 4;
  std::size_t p = start;
  for (std::size_t j = 0; j < n; ++j) {
    f(j < blocks ? (j & 3u) : std::size_t{0}, slots[p]);
    if (++p == n) p = 0;
  }
}

// The slot order a full window would have had if it had never been
// restored. A restored window holds its oldest sample in slot 0, while the
// window it was saved from held it wherever its head had come to; a
// reduction that runs in slot order (the squared deviations of the standard
// deviation) reads the restored slots from `shift` on to add its terms in
// the saved window's order, so a resumed run repeats the uninterrupted one
// to the last bit. A fresh or reset window has shift 0.
class SlotPhase {
 public:
  std::size_t shift() const noexcept { return shift_; }
  void reset() noexcept { shift_ = 0; }

  // The head the window would have: saved beside the window as "head".
  std::uint64_t head(const WindowStats& w) const noexcept {
    if (!w.full()) return 0;
    const std::size_t p = w.period();
    return (w.window().head() + (p - shift_)) % p;
  }
  // After the window was restored (oldest sample in slot 0) from a window
  // whose head was `saved` (null: 0). A head outside a full window is
  // refused; a window that is not full always starts at slot 0.
  Status restore(const WindowStats& w, const Json& saved);

  // Σ (x - mean)² of a full window in that slot order.
  double centred_sum_sq(const WindowStats& w, double mean) const noexcept;

 private:
  std::size_t shift_ = 0;
};

template <class In, class Op>
class RollingStat {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as window_period_check(period, sizeof(double)) says.
  RollingStat(Source source, Count period)
      : source_(std::move(source)), stats_(checked_window_period(period, sizeof(double))) {}
  static Result<RollingStat> create(Source source, Count period) {
    KAVORA_TRY(window_period_check(period, sizeof(double)));
    return RollingStat(std::move(source), period);
  }

  std::optional<double> update(const In& in) {
    const std::optional<double> x = source_.update(in);
    if (x && stats_.update(*x)) {
      value_ = Op::output(stats_, phase_, *x);
    } else {
      value_.reset();
    }
    return value_;
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, the source's unstable count, their saturating sum.
  Count warm_up_bars() const { return window_warm_up(source_.warm_up_bars(), stats_.period()); }
  Count unstable_bars() const { return source_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    source_.reset();
    value_.reset();
    stats_.reset();
    phase_.reset();
  }

  // {"source", "stats", "value"}, and "head" (SlotPhase) when Op sums in
  // slot order.
  Json save_state() const {
    Json j = Json::object();
    j["source"] = source_.save_state();
    j["stats"] = stats_.save_state();
    if constexpr (Op::kSlotOrder) j["head"] = phase_.head(stats_);
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& doc) {
    auto l = runtime::state::Loader::open(doc);
    if (!l) return fail(std::move(l).error());
    KAVORA_TRY(l->child("source", source_));
    KAVORA_TRY(l->kernel("stats", stats_));
    phase_.reset();
    if constexpr (Op::kSlotOrder) {
      auto h = phase_.restore(stats_, l->member("head"));
      if (!h) return fail("field `head`: " + std::move(h).error());
    }
    return l->field("value", value_);
  }

  Count period() const noexcept { return stats_.period(); }
  const Source& source() const noexcept { return source_; }
  const WindowStats& stats() const noexcept { return stats_; }

 private:
  Source source_;
  WindowStats stats_;
  SlotPhase phase_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators
