#include "indicators/kernels/window_stats.hpp"

#include <cmath>
#include <cstring>

#include "indicators/kernels/kernel_io.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

WindowStats::WindowStats(std::size_t period) : samples_(detail::checked_period(period)) {}

double WindowStats::centred_sum_sq(double mean) const noexcept {
  if (samples_.empty()) return 0.0;
  if (samples_.full()) {
    // One run in slot order, wherever head is: the slot order fixes the rounding.
    const auto s = samples_.slots();
    return centred_sum_sq_run(s.data(), s.size(), mean);
  }
  const auto a = samples_.first_run();
  double total = centred_sum_sq_run(a.data(), a.size(), mean);
  const auto b = samples_.second_run();
  if (!b.empty()) total = total + centred_sum_sq_run(b.data(), b.size(), mean);
  return total;
}

CentralMoments WindowStats::central_moments() const noexcept {
  const double p = static_cast<double>(period());
  const double mean = sum_ / p;
  double m2 = 0.0, m3 = 0.0, m4 = 0.0;
  samples_.for_each([&](double x) {
    const double d = x - mean;
    const double d2 = d * d;
    m2 = m2 + d2;
    m3 = m3 + d * d2;
    m4 = m4 + d2 * d2;
  });
  return CentralMoments{mean, m2 / p, m3 / p, m4 / p};
}

double WindowStats::mean_abs_dev() const noexcept {
  const double p = static_cast<double>(period());
  const double mean = sum_ / p;
  double acc = 0.0;
  samples_.for_each([&](double x) { acc = acc + std::fabs(x - mean); });
  return acc / p;
}

DownsideDev WindowStats::downside_dev(double target) const noexcept {
  const double p = static_cast<double>(period());
  double acc = 0.0;
  samples_.for_each([&](double x) {
    const double diff = x - target;
    const double d = diff < 0.0 ? diff : 0.0;  // a NaN difference counts as 0
    acc = acc + d * d;
  });
  const double ms = acc / p;
  return DownsideDev{std::sqrt(ms), ms};
}

namespace {

typedef double F64x4 __attribute__((vector_size(32)));
typedef long long I64x4 __attribute__((vector_size(32)));

// The four windows' means and partial sums (lane l the sum of the slots at
// positions l modulo 4), stepped by one block of four slots at a time. Its
// members are always inlined, so they compile for the instruction set of
// the function that runs them (no lambda there: a lambda would not inherit
// it).
struct FourSums {
  F64x4 m0, m1, m2, m3;
  F64x4 a0, a1, a2, a3;

  // A block that every window reads alike.
  [[gnu::always_inline]] void add(F64x4 v) noexcept {
    const F64x4 d0 = v - m0, d1 = v - m1, d2 = v - m2, d3 = v - m3;
    a0 = a0 + d0 * d0;
    a1 = a1 + d1 * d1;
    a2 = a2 + d2 * d2;
    a3 = a3 + d3 * d3;
  }
  // A block holding pushed slots: window k reads `old` in the lanes pushed
  // after push k (push[l] > k), `v` elsewhere, bit for bit.
  [[gnu::always_inline]] void add_pushed(F64x4 v, F64x4 old, I64x4 push) noexcept {
    const F64x4 d0 = pick(v, old, push, 0) - m0, d1 = pick(v, old, push, 1) - m1;
    const F64x4 d2 = pick(v, old, push, 2) - m2, d3 = pick(v, old, push, 3) - m3;
    a0 = a0 + d0 * d0;
    a1 = a1 + d1 * d1;
    a2 = a2 + d2 * d2;
    a3 = a3 + d3 * d3;
  }
  [[gnu::always_inline]] static F64x4 pick(F64x4 v, F64x4 old, I64x4 push, long long k) noexcept {
    const I64x4 k4 = {k, k, k, k};
    const I64x4 later = push > k4;
    I64x4 bits, old_bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::memcpy(&old_bits, &old, sizeof old_bits);
    const I64x4 mixed = (old_bits & later) | (bits & ~later);
    F64x4 out;
    std::memcpy(&out, &mixed, sizeof out);
    return out;
  }
};

}  // namespace

namespace detail {

// The four-window pass: every slot block loaded once, each
// window's mean and four partial sums in one 256-bit register of its own.
[[gnu::target("avx2")]] void centred_sum_sq_four_avx2(const double* slots, std::size_t cap, std::size_t h,
                                                      const double* evicted, const double* mean,
                                                      double* out) noexcept {
  // The slots of the four pushes.
  std::size_t pos[4];
  for (std::size_t j = 0; j < 4; ++j) pos[j] = h + j < cap ? h + j : h + j - cap;
  const F64x4 zero = {0.0, 0.0, 0.0, 0.0};
  FourSums acc{{mean[0], mean[0], mean[0], mean[0]}, {mean[1], mean[1], mean[1], mean[1]},
               {mean[2], mean[2], mean[2], mean[2]}, {mean[3], mean[3], mean[3], mean[3]},
               zero, zero, zero, zero};
  const std::size_t blocks = cap / 4;
  // The blocks holding a pushed slot, in order (the pushes may wrap from
  // the last slots to the first); the others are read as they are.
  std::size_t marked[4];
  std::size_t count = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t q = pos[j] / 4;
    bool seen = q >= blocks;
    for (std::size_t r = 0; r < count; ++r) seen = seen || marked[r] == q;
    if (!seen) marked[count++] = q;
  }
  for (std::size_t r = 1; r < count; ++r)
    for (std::size_t t = r; t > 0 && marked[t - 1] > marked[t]; --t) {
      const std::size_t x = marked[t];
      marked[t] = marked[t - 1];
      marked[t - 1] = x;
    }
  std::size_t b = 0;
  for (std::size_t r = 0; r <= count; ++r) {
    const std::size_t stop = r < count ? marked[r] : blocks;
    for (; b < stop; ++b) {
      F64x4 v;
      std::memcpy(&v, slots + 4 * b, sizeof v);
      acc.add(v);
    }
    if (r == count) break;
    // Its slots read one by one (they were just written), with the evicted
    // value and the push of each pushed one.
    const std::size_t p = 4 * b;
    F64x4 v = zero, old = zero;
    I64x4 push = {-1, -1, -1, -1};
    for (std::size_t l = 0; l < 4; ++l) {
      v[l] = slots[p + l];
      for (std::size_t j = 0; j < 4; ++j)
        if (pos[j] == p + l) {
          old[l] = evicted[j];
          push[l] = static_cast<long long>(j);
        }
    }
    acc.add_pushed(v, old, push);
    ++b;
  }
  const F64x4 sums[4] = {acc.a0, acc.a1, acc.a2, acc.a3};
  for (std::size_t k = 0; k < 4; ++k) {
    double p0 = sums[k][0];
    for (std::size_t p = 4 * blocks; p < cap; ++p) {
      double x = slots[p];
      for (std::size_t j = k + 1; j < 4; ++j)
        if (pos[j] == p) x = evicted[j];
      const double d = x - mean[k];
      p0 = p0 + d * d;
    }
    out[k] = (p0 + sums[k][1]) + (sums[k][2] + sums[k][3]);
  }
}

bool has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace detail

Json WindowStats::save_state() const {
  Json j = Json::object();
  j["period"] = static_cast<std::uint64_t>(period());
  j["window"] = samples_.save_state();
  j["sum"] = runtime::state::save(sum_);
  if (samples_.full() && samples_.head() != 0) j["head"] = static_cast<std::uint64_t>(samples_.head());
  return j;
}

Result<WindowStats> WindowStats::load_core(const WindowStats& configured, const Json& saved) {
  std::size_t p = 0;
  const Json::array_t* window = nullptr;
  double sum = 0.0;
  KAVORA_TRY(detail::read_record(saved, "WindowStatsRepr", {"period", "window", "sum"}, 0,
                                 [&](std::size_t i, const Json* v) -> Status {
                                   switch (i) {
                                     case 0: return detail::put(detail::to_size(*v), p);
                                     case 1: return detail::put(detail::to_samples(*v), window);
                                     default: return detail::put(detail::to_sample(*v), sum);
                                   }
                                 }));
  if (p == 0) return fail("window period must be greater than zero");
  if (window->size() > p) return fail(detail::too_many_samples(window->size(), p));
  auto head = detail::saved_head(saved, p, window->size());
  if (!head) return fail(std::move(head).error());
  // Checked before the storage is allocated; building cannot fail.
  if (p != configured.period()) return fail(detail::saved_period_mismatch(p, configured.period()));
  WindowStats k(p);
  for (const Json& e : *window) k.samples_.push(*detail::to_sample(e));
  k.samples_.rotate_head_to(*head);
  k.sum_ = sum;
  return k;
}

}  // namespace kavora::indicators
