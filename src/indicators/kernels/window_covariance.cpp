/*
 * Computes the means, variances and covariance of a window of pairs, and saves and restores that
 * window. Means come from the running sums; squares and products are summed afresh around them on
 * every call. Floating-point results depend on the order of addition, and a full window is summed
 * in slot order. The saved form therefore carries the head slot and the running sums, and a
 * restore puts both back.
 */
#include "indicators/kernels/window_covariance.hpp"

#include <cstring>

#include "indicators/kernels/kernel_io.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

namespace {

typedef double F64x2 __attribute__((vector_size(16)));

}  // namespace

// Each sum in four partial sums by position within blocks of four pairs,
// leftovers to position 0, then (p0 + p1) + (p2 + p3). The squares of a pair
// run as one register (dx², dy²) per position, the products as one number
// per position; every partial sum stays in a register over the run.
detail::PairPartials detail::pair_run_sums(const WindowCovariance::Pair* v, std::size_t n, double mx,
                                           double my) noexcept {
  // Without padding, one pair is exactly the 16 bytes that the copy below moves into a register.
  static_assert(sizeof(WindowCovariance::Pair) == 2 * sizeof(double));
  const F64x2 m = {mx, my};
  F64x2 s0 = {0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;  // (xx, yy) of positions 0..3
  double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0;     // xy of positions 0..3
  // Lane 0 holds x - mx and lane 1 holds y - my. Copying the bytes avoids reading a Pair through a
  // vector pointer.
  const auto centred = [v, m](std::size_t i) noexcept {
    F64x2 p;
    std::memcpy(&p, &v[i], sizeof p);
    return p - m;
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const F64x2 d0 = centred(i), d1 = centred(i + 1), d2 = centred(i + 2), d3 = centred(i + 3);
    s0 = s0 + d0 * d0;
    c0 = c0 + d0[0] * d0[1];
    s1 = s1 + d1 * d1;
    c1 = c1 + d1[0] * d1[1];
    s2 = s2 + d2 * d2;
    c2 = c2 + d2[0] * d2[1];
    s3 = s3 + d3 * d3;
    c3 = c3 + d3[0] * d3[1];
  }
  // With n = 10 the blocks cover pairs 0 to 7, and pairs 8 and 9 both join position 0.
  for (; i < n; ++i) {
    const F64x2 d = centred(i);
    s0 = s0 + d * d;
    c0 = c0 + d[0] * d[1];
  }
  return PairPartials{(s0[0] + s1[0]) + (s2[0] + s3[0]), (s0[1] + s1[1]) + (s2[1] + s3[1]), (c0 + c1) + (c2 + c3)};
}

WindowCovariance::WindowCovariance(std::size_t period) : window_(detail::checked_period(period)) {}

// The divisor is the period. For period 2 holding (1, 2) and (3, 6), the means are 2 and 4, the
// sums xx = 2, yy = 8, xy = 4, and the results 1, 4 and 2.
PairMoments WindowCovariance::moments() const noexcept {
  const double p = static_cast<double>(period());
  const double mx = sum_x_ / p;
  const double my = sum_y_ / p;
  detail::PairPartials s;
  // A full ring has no stale slots, so the storage is summed as one run from slot 0, wherever the
  // head stands. Starting at the head would group the pairs differently and could change the last
  // bits.
  if (window_.full()) {
    const auto all = window_.slots();
    s = detail::pair_run_sums(all.data(), all.size(), mx, my);
  } else if (!window_.empty()) {
    const auto a = window_.first_run();
    s = detail::pair_run_sums(a.data(), a.size(), mx, my);
    const auto b = window_.second_run();
    if (!b.empty()) {
      const detail::PairPartials t = detail::pair_run_sums(b.data(), b.size(), mx, my);
      s.xx = s.xx + t.xx;
      s.yy = s.yy + t.yy;
      s.xy = s.xy + t.xy;
    }
  }
  return PairMoments{mx, my, s.xx / p, s.yy / p, s.xy / p};
}

Json WindowCovariance::save_state() const {
  Json window = Json::array();
  for (const Pair& e : window_)
    window.push_back(Json::array({runtime::state::save(e.first), runtime::state::save(e.second)}));
  Json j = Json::object();
  j["period"] = static_cast<std::uint64_t>(period());
  j["window"] = std::move(window);
  j["sum_x"] = runtime::state::save(sum_x_);
  j["sum_y"] = runtime::state::save(sum_y_);
  // Head 0 is left out because a restore reads an absent head as 0.
  if (window_.full() && window_.head() != 0) j["head"] = static_cast<std::uint64_t>(window_.head());
  return j;
}

namespace {
// Checks every pair up front, which lets the restore dereference each conversion later without
// testing it.
Result<const Json::array_t*> to_pairs(const Json& j) {
  auto arr = json::to_array(j);
  if (!arr) return arr;
  for (const Json& e : **arr) {
    auto r = detail::to_sample_pair(e);
    if (!r) return fail(std::move(r).error());
  }
  return arr;
}
}  // namespace

Result<WindowCovariance> WindowCovariance::load_core(const WindowCovariance& configured, const Json& saved) {
  std::size_t p = 0;
  const Json::array_t* window = nullptr;
  double sx = 0.0, sy = 0.0;
  KAVORA_TRY(detail::read_record(saved, "WindowCovarianceRepr", {"period", "window", "sum_x", "sum_y"}, 0,
                                 [&](std::size_t i, const Json* v) -> Status {
                                   switch (i) {
                                     case 0: return detail::put(detail::to_size(*v), p);
                                     case 1: return detail::put(to_pairs(*v), window);
                                     case 2: return detail::put(detail::to_sample(*v), sx);
                                     default: return detail::put(detail::to_sample(*v), sy);
                                   }
                                 }));
  // A zero period in the saved data must fail here, since the constructor would stop on it
  // instead.
  if (p == 0) return fail("window period must be greater than zero");
  // An overfull window has to be refused before the pushes, which would otherwise silently evict
  // its oldest pairs.
  if (window->size() > p) return fail(detail::too_many_samples(window->size(), p));
  auto head = detail::saved_head(saved, p, window->size());
  if (!head) return fail(std::move(head).error());
  // Checked before the storage is allocated; building cannot fail.
  if (p != configured.period()) return fail(detail::saved_period_mismatch(p, configured.period()));
  // The pairs in saved order from slot 0 (as Ring::from_logical builds them).
  WindowCovariance k(p);
  for (const Json& e : *window) k.window_.push(*detail::to_sample_pair(e));
  // The pushes leave the oldest pair in slot 0. With period 3 and head 2, the pairs move to slots
  // 2, 0 and 1, oldest first.
  k.window_.rotate_head_to(*head);
  // The saved sums are taken as they are, because adding the window up again could round
  // differently.
  k.sum_x_ = sx;
  k.sum_y_ = sy;
  return k;
}

}  // namespace kavora::indicators
