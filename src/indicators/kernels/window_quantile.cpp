#include "indicators/kernels/window_quantile.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "indicators/kernels/kernel_io.hpp"
#include "runtime/work.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

WindowQuantile::WindowQuantile(std::size_t period) : window_(detail::checked_period(period)) {
  // The copy briefly holds period + 1 samples during an update.
  sorted_.reserve(period + 1);
}

WindowQuantile::WindowQuantile(const WindowQuantile& other) : window_(other.window_), nans_(other.nans_) {
  sorted_.reserve(period() + 1);
  sorted_.assign(other.sorted_.begin(), other.sorted_.end());
}

WindowQuantile& WindowQuantile::operator=(const WindowQuantile& other) {
  if (this != &other) {
    WindowQuantile copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool WindowQuantile::update(double x) {
  // Keeping the samples sorted moves up to the whole window per update.
  runtime::note_work(sorted_.size() / 8);
  const std::optional<double> evicted = window_.push(x);
  if (evicted) {
    replace_sorted(*evicted, x);
  } else {
    insert_sorted(x);
  }
  return window_.full();
}

namespace {
// The lower bound of x among the ascending s[0..n): the first position not
// below it.
std::size_t lower_bound_of(const double* s, std::size_t n, double x) noexcept {
  if (n == 0) return 0;
  std::size_t base = 0, size = n;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (x > s[mid]) base = mid;
    size -= half;
  }
  return x > s[base] ? base + 1 : base;
}
}  // namespace

void WindowQuantile::replace_sorted(double y, double x) {
  // What insert_sorted(x) then remove_sorted(y) leave, with one shift of
  // the samples between the two positions. Positions are in the copy as it
  // stands (x not yet in, y still in).
  double* const s = sorted_.data();
  const std::size_t n = sorted_.size();
  std::size_t out;  // the sample remove_sorted takes
  if (std::isnan(y)) {
    out = nans_ - 1;
  } else {
    // The last ordered sample not greater than y: among equal values the
    // oldest, which is y itself.
    const double* o = s + nans_;
    const std::size_t m = n - nans_;
    std::size_t base = 0;
    if (m > 0) {
      std::size_t size = m;
      while (size > 1) {
        const std::size_t half = size / 2;
        const std::size_t mid = base + half;
        if (!(o[mid] > y)) base = mid;
        size -= half;
      }
    }
    if (m == 0 || o[base] < y || o[base] > y) {
      // Not held (the copy always holds the window): the two steps as they are.
      insert_sorted(x);
      remove_sorted(y);
      return;
    }
    out = nans_ + base;
  }
  // Where insert_sorted puts x, in the copy as it stands.
  const std::size_t in = std::isnan(x) ? 0 : nans_ + lower_bound_of(s + nans_, n - nans_, x);
  move_into(out, in, x);
  if (std::isnan(x)) ++nans_;
  if (std::isnan(y)) --nans_;
}

void WindowQuantile::move_into(std::size_t out, std::size_t in, double x) noexcept {
  double* const s = sorted_.data();
  if (out < in) {
    std::memmove(s + out, s + out + 1, (in - 1 - out) * sizeof(double));
    s[in - 1] = x;
  } else {
    std::memmove(s + in + 1, s + in, (out - in) * sizeof(double));
    s[in] = x;
  }
}

void WindowQuantile::insert_sorted(double x) {
  if (std::isnan(x)) {
    // The front of the NaN block: NaNs are kept newest first.
    sorted_.insert(sorted_.begin(), x);
    ++nans_;
    return;
  }
  // Lower bound among the ordered samples: before any equal values.
  const std::size_t pos = lower_bound_of(sorted_.data() + nans_, sorted_.size() - nans_, x);
  sorted_.insert(sorted_.begin() + static_cast<std::ptrdiff_t>(nans_ + pos), x);
}

void WindowQuantile::remove_sorted(double y) {
  if (std::isnan(y)) {
    // The oldest NaN held is the last of the NaN block.
    sorted_.erase(sorted_.begin() + static_cast<std::ptrdiff_t>(nans_ - 1));
    --nans_;
    return;
  }
  // The last element not greater than y: among equal values the oldest,
  // which is y itself.
  const double* s = sorted_.data() + nans_;
  const std::size_t m = sorted_.size() - nans_;
  if (m == 0) return;
  std::size_t base = 0, size = m;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (!(s[mid] > y)) base = mid;
    size -= half;
  }
  if (!(s[base] < y) && !(s[base] > y)) sorted_.erase(sorted_.begin() + static_cast<std::ptrdiff_t>(nans_ + base));
}

void WindowQuantile::rebuild_sorted() {
  // The layout a live kernel keeps: NaNs first, then ascending, both newest
  // first among equals, so start from the window newest first and sort stably.
  sorted_.clear();
  for (std::size_t i = window_.len(); i-- > 0;) sorted_.push_back(window_[i]);
  const auto mid = std::stable_partition(sorted_.begin(), sorted_.end(), [](double v) { return std::isnan(v); });
  nans_ = static_cast<std::size_t>(mid - sorted_.begin());
  std::stable_sort(mid, sorted_.end(), [](double a, double b) { return a < b; });
}

Json WindowQuantile::save_state() const {
  Json sorted = Json::array();
  for (double v : sorted_) sorted.push_back(runtime::state::save(v));
  Json j = Json::object();
  j["period"] = static_cast<std::uint64_t>(period());
  j["window"] = window_.save_state();
  j["sorted"] = std::move(sorted);
  return j;
}

Result<WindowQuantile> WindowQuantile::load_core(const WindowQuantile& configured, const Json& saved) {
  std::size_t p = 0;
  const Json::array_t* window = nullptr;
  KAVORA_TRY(detail::read_record(saved, "WindowQuantileRepr", {"period", "window"}, 0,
                                 [&](std::size_t i, const Json* v) -> Status {
                                   if (i == 0) return detail::put(detail::to_size(*v), p);
                                   return detail::put(detail::to_samples(*v), window);
                                 }));
  if (p == 0) return fail("window period must be greater than zero");
  if (window->size() > p) return fail(detail::too_many_samples(window->size(), p));
  // Checked before the storage is allocated; building cannot fail.
  if (p != configured.period()) return fail(detail::saved_period_mismatch(p, configured.period()));
  WindowQuantile k(p);
  for (const Json& e : *window) k.window_.push(*detail::to_sample(e));
  k.rebuild_sorted();
  return k;
}

}  // namespace kavora::indicators
