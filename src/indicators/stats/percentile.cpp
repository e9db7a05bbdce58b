/*
 * Keeps a sliding window of source values in ascending order and turns it, bar by bar, into either
 * an interpolated quantile or the rank of the newest value. Each bar passes through the source,
 * then the window, then quantile_of or rank_of, and the result is cached for value(). A bar
 * without a source value, or one that leaves the window unfilled, clears that cache. Parameters
 * are checked by the same rules whether a node is built through create, which returns an error, or
 * the constructor, which stops.
 */
#include "indicators/stats/percentile.hpp"

#include "indicators/node/lifecycle.hpp"
#include <cmath>

#include "indicators/node/rolling_stat.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"

namespace kavora::indicators {

namespace {

// The ring and the ascending copy: two floats a slot.
constexpr std::size_t kSlotBytes = kPercentileSlotBytes;

// Index 2 is the place of pct in kPercentileParams, so reordering that table changes what is
// checked here.
Status pct_check(double pct) { return check_param(kPercentileParams[2], pct); }

// The constructor calls this through a comma expression in the initializer of window_, so a bad
// pct stops before the period is looked at, as in percentile_check.
double checked_pct(double pct) {
  auto s = pct_check(pct);
  if (!s) stop(std::move(s).error());
  return pct;
}

}  // namespace

Status percentile_check(Count period, double pct) {
  // The pct is checked before the period.
  KAVORA_TRY(pct_check(pct));
  return check_param(kPercentileParams[1], period);
}

Status percentile_rank_check(Count period) { return check_params(kPercentileRankNode, {period}); }

// For n = 4 and pct = 0.5, h is 1.5, lo 1, hi 2 and frac 0.5, giving the midpoint of s[1] and
// s[2].
double quantile_of(const double* s, std::size_t n, double pct) noexcept {
  if (n == 1) return s[0];
  const double h = static_cast<double>(n - 1) * pct;
  std::size_t lo = static_cast<std::size_t>(std::floor(h));
  if (lo > n - 1) lo = n - 1;  // (n - 1) rounded up to a float above it
  // At pct = 1, lo is already the last index; holding hi there too keeps the read inside the run.
  const std::size_t hi = lo + 1 < n - 1 ? lo + 1 : n - 1;
  const double frac = h - static_cast<double>(lo);
  return (1.0 - frac) * s[lo] + frac * s[hi];
}

double rank_of(const WindowQuantile& w, double x) noexcept {
  const auto sorted = w.sorted();
  std::size_t count = sorted.size();
  // A NaN x skips the search and keeps the full count, so it ranks 1 in a full window.
  if (!std::isnan(x)) {
    // NaN samples are not greater than x; among the ordered ones, the upper
    // bound of x.
    const auto ordered = w.ordered();
    // Binary search for the first sample above x. With ordered {1, 2, 2, 5} and x = 2, base goes
    // to 3, then 5 ends the search: three of four, rank 0.75. Equal samples move base past them,
    // so ties count.
    std::size_t base = 0, size = ordered.size();
    while (size > 0) {
      const std::size_t half = size / 2;
      if (x < ordered[base + half]) {
        size = half;
      } else {
        base += half + 1;
        size -= half + 1;
      }
    }
    count = w.nan_count() + base;
  }
  return static_cast<double>(count) / static_cast<double>(w.period());
}

// Percentile.

template <class In>
Percentile<In>::Percentile(Source source, Count period, double pct)
    : source_(std::move(source)), window_((checked_pct(pct), checked_window_period(period, kSlotBytes))), pct_(pct) {}

template <class In>
Result<Percentile<In>> Percentile<In>::create(Source source, Count period, double pct) {
  KAVORA_TRY(percentile_check(period, pct));
  return Percentile(std::move(source), period, pct);
}

template <class In>
std::optional<double> Percentile<In>::update(const In& in) {
  const std::optional<double> x = source_.update(in);
  // The window advances only on a present value, so a gap clears the result but does not shorten
  // or age the window.
  if (x && window_.update(*x)) {
    const auto s = window_.sorted();
    value_ = quantile_of(s.data(), s.size(), pct_);
  } else {
    value_.reset();
  }
  return value_;
}

template <class In>
Count Percentile<In>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), period());
}
template <class In>
Count Percentile<In>::unstable_bars() const {
  return source_.unstable_bars();
}
// reset, save_state and load_state all work from this one list, so a member added here reaches all
// three. Self is const for saving and mutable for the other two.
template <class In>
template <class Self>
auto Percentile<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::kernel("window", self.window_),
                          lifecycle::param("pct", json::from_f64(self.pct_)), lifecycle::field("value", self.value_));
}

template <class In>
void Percentile<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Percentile<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Percentile<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

// PercentileRank.

template <class In>
PercentileRank<In>::PercentileRank(Source source, Count period)
    : source_(std::move(source)), window_(checked_window_period(period, kSlotBytes)) {}

template <class In>
Result<PercentileRank<In>> PercentileRank<In>::create(Source source, Count period) {
  KAVORA_TRY(percentile_rank_check(period));
  return PercentileRank(std::move(source), period);
}

template <class In>
std::optional<double> PercentileRank<In>::update(const In& in) {
  const std::optional<double> x = source_.update(in);
  if (x && window_.update(*x)) {
    // The window already holds x at this point, so the rank is at least 1 / period.
    value_ = rank_of(window_, *x);
  } else {
    value_.reset();
  }
  return value_;
}

template <class In>
Count PercentileRank<In>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), period());
}
// The window forgets a value after `period` newer ones, so it adds no unstable bars to those of
// the source.
template <class In>
Count PercentileRank<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
template <class Self>
auto PercentileRank<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::kernel("window", self.window_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void PercentileRank<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json PercentileRank<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status PercentileRank<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(Percentile)
KAVORA_INSTANTIATE_NODES(PercentileRank)
