#include "indicators/kernels/window_extreme.hpp"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "indicators/kernels/kernel_io.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

namespace {

Result<ExtremeEntry> to_entry(const Json& j) {
  auto t = json::to_tuple(j, 2);
  if (!t) return fail(std::move(t).error());
  auto index = json::to_u64((**t)[0]);
  if (!index) return fail(std::move(index).error());
  auto value = detail::to_sample((**t)[1]);
  if (!value) return fail(std::move(value).error());
  return ExtremeEntry{*index, *value};
}

Result<const Json::array_t*> to_entries(const Json& j) {
  auto arr = json::to_array(j);
  if (!arr) return arr;
  for (const Json& e : **arr) {
    auto r = to_entry(e);
    if (!r) return fail(std::move(r).error());
  }
  return arr;
}

}  // namespace

template <class Op>
WindowExtreme<Op>::WindowExtreme(std::size_t period) : deque_(detail::checked_period(period)) {}

template <class Op>
Json WindowExtreme<Op>::save_state() const {
  Json deque = Json::array();
  for (const ExtremeEntry& e : deque_) deque.push_back(Json::array({Json(e.index), runtime::state::save(e.value)}));
  Json j = Json::object();
  j["period"] = static_cast<std::uint64_t>(period());
  j["deque"] = std::move(deque);
  j["count"] = count_;
  return j;
}

template <class Op>
Result<WindowExtreme<Op>> WindowExtreme<Op>::load_core(const WindowExtreme& configured, const Json& saved) {
  std::size_t p = 0;
  const Json::array_t* deque = nullptr;
  std::uint64_t c = 0;
  KAVORA_TRY(detail::read_record(saved, "WindowExtremeRepr", {"period", "deque", "count"}, 0,
                                 [&](std::size_t i, const Json* v) -> Status {
                                   switch (i) {
                                     case 0: return detail::put(detail::to_size(*v), p);
                                     case 1: return detail::put(to_entries(*v), deque);
                                     default: return detail::put(json::to_u64(*v), c);
                                   }
                                 }));
  if (p == 0) return fail("window period must be greater than zero");
  bool first = true;
  std::uint64_t prev = 0;
  for (const Json& e : *deque) {
    const std::uint64_t index = to_entry(e)->index;
    if (index >= c) return fail(fmt::format("window entry index {} is not behind the sample count {}", index, c));
    if (c - index > p)
      return fail(fmt::format("window entry index {} fell out of the {}-sample window ending at {}", index, p, c));
    if (!first && index <= prev) return fail("window entries are not in increasing index order");
    first = false;
    prev = index;
  }
  if (deque->size() > p)
    return fail(fmt::format("window holds {} entries, more than its period of {}", deque->size(), p));
  // Checked before the storage is allocated; building cannot fail.
  if (p != configured.period()) return fail(detail::saved_period_mismatch(p, configured.period()));
  WindowExtreme k(p);
  for (const Json& e : *deque) k.deque_.push(*to_entry(e));
  k.count_ = c;
  return k;
}

namespace {

// Two doubles as one register; arithmetic and comparisons run lane by lane.
typedef double Lanes2 __attribute__((vector_size(16)));

Lanes2 load2(const double* p) noexcept {
  Lanes2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store2(double* p, Lanes2 v) noexcept { std::memcpy(p, &v, sizeof v); }

// The extreme of an earlier and a later sample as the deque reports it: the
// later one unless the earlier one is strictly more extreme (ties, +0 and -0
// included, go to the later sample), for ordered values. One maxsd / minsd,
// or maxpd / minpd lane by lane.
template <class Op, class T>
T later_extreme(T earlier, T later) noexcept {
  if constexpr (std::is_same_v<Op, MaxOp>) {
    return earlier > later ? earlier : later;
  } else {
    return earlier < later ? earlier : later;
  }
}

// Longest period the run reduces blockwise, the longest it reduces by
// doubling, and the block (the buffers live on the stack). Longer periods go
// through the deque, whose amortised cost does not grow with the period.
constexpr std::size_t kRunMaxPeriod = 256;
constexpr std::size_t kDoublingMaxPeriod = 32;
constexpr std::size_t kRunBlock = 512;

typedef long long Mask2 __attribute__((vector_size(16)));

bool any_nan(const double* xs, std::size_t n) noexcept {
  Mask2 bad = {0, 0};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Lanes2 v = load2(xs + i);
    bad |= v != v;
  }
  bool nan = (bad[0] | bad[1]) != 0;
  for (; i < n; ++i) nan |= xs[i] != xs[i];
  return nan;
}

// dst[i] := later_extreme(src[i], src[i + w]) for i < cnt, ascending (so dst
// may be src: every pair is read before the stores that could cover it).
template <class Op>
void combine_pass(const double* src, std::size_t w, std::size_t cnt, double* dst) noexcept {
  std::size_t i = 0;
  for (; i + 2 <= cnt; i += 2) store2(dst + i, later_extreme<Op>(load2(src + i), load2(src + i + w)));
  for (; i < cnt; ++i) dst[i] = later_extreme<Op>(src[i], src[i + w]);
}

// dst[i] := the extreme of z[i .. i + 3] for i < len - 3 (len >= 4), as
// (z[i], z[i + 1]) against (z[i + 2], z[i + 3]); the pair extremes of one
// step are the earlier half of the next. Returns whether z[0 .. len) holds
// a NaN.
template <class Op>
bool quad_pass(const double* z, std::size_t len, double* dst) noexcept {
  const std::size_t cnt = len - 3;
  Mask2 bad = {0, 0};
  Lanes2 a = load2(z);
  bad |= a != a;
  Lanes2 prev = later_extreme<Op>(a, load2(z + 1));
  std::size_t i = 0;
  for (; i + 2 <= cnt; i += 2) {
    a = load2(z + i + 2);
    bad |= a != a;
    const Lanes2 next = later_extreme<Op>(a, load2(z + i + 3));
    store2(dst + i, later_extreme<Op>(prev, next));
    prev = next;
  }
  bool nan = (bad[0] | bad[1]) != 0;
  // z[0 .. i + 2) is checked.
  for (std::size_t j = i + 2; j < len; ++j) nan |= z[j] != z[j];
  for (; i < cnt; ++i) {
    dst[i] = later_extreme<Op>(later_extreme<Op>(z[i], z[i + 1]), later_extreme<Op>(z[i + 2], z[i + 3]));
  }
  return nan;
}

// dst[i] := later_extreme(w-extreme at i, w-extreme at i + r) for i < cnt,
// where the w-extreme at j is later_extreme(t[j], t[j + h]) of the extremes
// t of h = w / 2 samples: two overlapping windows of w samples making one
// of w + r.
template <class Op>
void final_pass(const double* t, std::size_t h, std::size_t r, std::size_t cnt, double* dst) noexcept {
  std::size_t i = 0;
  for (; i + 2 <= cnt; i += 2) {
    const Lanes2 x = later_extreme<Op>(load2(t + i), load2(t + i + h));
    const Lanes2 y = later_extreme<Op>(load2(t + i + r), load2(t + i + r + h));
    store2(dst + i, later_extreme<Op>(x, y));
  }
  for (; i < cnt; ++i) {
    dst[i] = later_extreme<Op>(later_extreme<Op>(t[i], t[i + h]), later_extreme<Op>(t[i + r], t[i + r + h]));
  }
}

// out[k] := the extreme of z[k .. k + p - 1] for k < m (p <= 32) by
// doubling: extremes of 4, 8, ... samples, then two overlapping windows of
// the largest power of two w <= p. Ties stay with the later sample at every
// step, so every combination reports the latest of equal extremes. Returns
// whether z[0 .. p - 1 + m) holds a NaN (out is then unspecified).
template <class Op>
bool doubling_extremes(const double* z, std::size_t p, std::size_t m, double* out) noexcept {
  const std::size_t len = p - 1 + m;
  if (p < 4) {
    if (any_nan(z, len)) return true;
    if (p == 1) {
      std::memcpy(out, z, m * sizeof(double));
    } else if (p == 2) {
      combine_pass<Op>(z, 1, m, out);
    } else {
      final_pass<Op>(z, 1, 1, m, out);
    }
    return false;
  }
  double t[kDoublingMaxPeriod - 1 + kRunBlock];
  if (quad_pass<Op>(z, len, t)) return true;
  // t: extremes of w samples, valid below len - w + 1.
  std::size_t w = 4;
  for (; 4 * w <= p; w *= 2) combine_pass<Op>(t, w, len - 2 * w + 1, t);
  if (2 * w > p) {
    combine_pass<Op>(t, p - w, m, out);  // 4 <= p < 8
  } else {
    final_pass<Op>(t, w, p - 2 * w, m, out);  // windows of 2w, 2w <= p < 4w
  }
  return false;
}

// The same by van Herk / Gil-Werman: blocks of p samples from z[0], the
// suffix extreme of the block holding k combined with the prefix extreme of
// the block holding k + p - 1.
// pre holds p - 1 + m values and suf m + p - 1; z holds no NaN.
template <class Op>
void block_extremes_into(const double* z, std::size_t p, std::size_t m, double* out, double* pre,
                         double* suf) noexcept {
  const std::size_t len = p - 1 + m;
  for (std::size_t bs = 0; bs < len; bs += p) {
    const std::size_t be = bs + p < len ? bs + p : len;
    double acc = z[bs];
    pre[bs] = acc;
    for (std::size_t j = bs + 1; j < be; ++j) {
      acc = later_extreme<Op>(acc, z[j]);
      pre[j] = acc;
    }
  }
  // Each block holding a window start lies wholly inside z (its last
  // sample is at most m - 1 + p - 1).
  for (std::size_t bs = 0; bs < m; bs += p) {
    std::size_t j = bs + p - 1;
    double acc = z[j];
    suf[j] = acc;
    while (j > bs) {
      --j;
      acc = later_extreme<Op>(z[j], acc);
      suf[j] = acc;
    }
  }
  for (std::size_t k = 0; k < m; ++k) out[k] = later_extreme<Op>(suf[k], pre[k + p - 1]);
}

template <class Op>
bool block_extremes(const double* z, std::size_t p, std::size_t m, double* out) noexcept {
  if (any_nan(z, p - 1 + m)) return true;
  double pre[kRunMaxPeriod - 1 + kRunBlock];
  double suf[kRunBlock + kRunMaxPeriod];
  block_extremes_into<Op>(z, p, m, out, pre, suf);
  return false;
}

// out[k] := the extreme of z[k .. k + p - 1] for k < m; true (out
// unspecified) when z[0 .. p - 1 + m) holds a NaN.
template <class Op>
bool window_extremes(const double* z, std::size_t p, std::size_t m, double* out) noexcept {
  if (p <= kDoublingMaxPeriod) return doubling_extremes<Op>(z, p, m, out);
  return block_extremes<Op>(z, p, m, out);
}

// The longest period a run reduces through the stand-ins (its buffers grow
// to period + run rows).
constexpr std::size_t kLongRunMaxPeriod = std::size_t{1} << 16;

// update_run for periods beyond the stack buffers of the run, when the run
// holds at least a quarter period of samples, none NaN, and the deque stands
// for the period - 1 samples before the run (that many seen, the newest
// entry the last of them, the entries ordered as update leaves ordered
// values): the stand-ins of those samples (each the first entry at or after
// its index) and the run, the run's windows reduced blockwise over them, then
// the deque rebuilt from the last `period` samples (a stretch of stand-ins
// for one entry keeps its last one, the entry itself). Returns false, having
// changed nothing, otherwise.
template <class Op>
bool long_run_by_blocks(Ring<ExtremeEntry>& deque, std::uint64_t& count, const double* xs, std::size_t n,
                        double* fronts) {
  const std::size_t p = deque.capacity();
  const std::uint64_t start = count;
  if (p > kLongRunMaxPeriod || n == 0 || 4 * n < p || p < 2 || start < p - 1 || deque.empty() ||
      deque.newest().index != start - 1)
    return false;
  for (std::size_t k = 0; k < deque.len(); ++k) {
    const double v = deque[k].value;
    if (!(v == v) || (k > 0 && Op::dominates(v, deque[k - 1].value))) return false;
  }
  if (any_nan(xs, n)) return false;
  thread_local std::vector<double> z, pre, suf;
  thread_local std::vector<ExtremeEntry> kept;
  z.resize(p - 1 + n);
  pre.resize(p - 1 + n);
  suf.resize(n + p - 1);
  std::size_t k = 0;
  for (std::size_t j = 0; j + 1 < p; ++j) {
    const std::uint64_t g = start - (p - 1) + j;
    while (deque[k].index < g) ++k;  // the newest entry, start - 1, stops it
    z[j] = deque[k].value;
  }
  std::memcpy(z.data() + (p - 1), xs, n * sizeof(double));
  block_extremes_into<Op>(z.data(), p, n, fronts, pre.data(), suf.data());
  const double* w = z.data() + (n - 1);
  const std::uint64_t first = start + n - p;  // the index of w[0]
  kept.clear();
  double later = w[p - 1];
  kept.push_back(ExtremeEntry{first + (p - 1), later});
  for (std::size_t j = p - 1; j-- > 0;) {
    if (Op::dominates(later, w[j])) continue;
    later = w[j];
    kept.push_back(ExtremeEntry{first + j, later});
  }
  deque.clear();
  for (std::size_t c = kept.size(); c-- > 0;) deque.push(kept[c]);
  count = start + n;
  return true;
}

}  // namespace

template <class Op>
void WindowExtreme<Op>::push_run(const double* xs, std::size_t n, double* fronts) noexcept {
  ExtremeEntry* const d = deque_.data();
  const std::size_t cap = deque_.capacity();
  std::size_t head = deque_.head(), len = deque_.len();
  std::uint64_t count = count_;
  for (std::size_t r = 0; r < n; ++r) {
    const double x = xs[r];
    const std::uint64_t i = count;
    ++count;
    while (len != 0 && i - d[head].index >= cap) {
      if (++head == cap) head = 0;
      --len;
    }
    while (len != 0) {
      std::size_t t = head + len - 1;
      if (t >= cap) t -= cap;
      if (!Op::dominates(x, d[t].value)) break;
      --len;
    }
    if (len < cap) {
      std::size_t t = head + len;
      if (t >= cap) t -= cap;
      d[t] = ExtremeEntry{i, x};
      ++len;
    } else {
      d[head] = ExtremeEntry{i, x};
      if (++head == cap) head = 0;
    }
    fronts[r] = d[head].value;
  }
  deque_.set_position(head, len);
  count_ = count;
}

template <class Op>
void WindowExtreme<Op>::update_run(const double* xs, std::size_t n, double* fronts) {
  const std::size_t p = period();
  if (p > kRunMaxPeriod) {
    if (!long_run_by_blocks<Op>(deque_, count_, xs, n, fronts)) push_run(xs, n, fronts);
    return;
  }
  if (n < 2 * p) {
    push_run(xs, n, fronts);
    return;
  }
  const std::uint64_t start = count_;  // the index of xs[0]
  double scratch[kRunMaxPeriod];
  // The deque as update leaves it after the rows before `end`, from the deque
  // as it stood before the run (end < p) or from the last p of those rows,
  // which alone determine it: the samples no later one of them dominates,
  // oldest first.
  auto rebuild = [&](std::size_t end) {
    if (end < p) {
      push_run(xs, end, scratch);
      return;
    }
    const double* w = xs + (end - p);
    deque_.clear();
    count_ = start + (end - p);
    if (any_nan(w, p)) {
      push_run(w, p, scratch);
      return;
    }
    ExtremeEntry kept[kRunMaxPeriod];
    std::size_t c = 0;
    double later = w[p - 1];
    kept[c++] = ExtremeEntry{start + (end - 1), later};
    for (std::size_t j = p - 1; j-- > 0;) {
      if (Op::dominates(later, w[j])) continue;
      later = w[j];
      kept[c++] = ExtremeEntry{start + (end - p) + j, later};
    }
    while (c > 0) deque_.push(kept[--c]);
    count_ = start + end;
  };
  // Whether the deque has taken every row before the current one.
  bool current = true;
  // The windows of the first p - 1 rows reach back before the run. What they
  // hold there is what the deque holds: the extreme of the samples from
  // index g to start - 1 is the first entry at or after g, so one sample per
  // index standing for that entry's value reduces to the same extremes.
  // Without p - 1 samples behind, or with entries update would not have left
  // (a NaN, an order out of place), those rows go through the deque.
  bool stand_in = p > 1 && start >= p - 1 && !deque_.empty() && deque_.newest().index == start - 1;
  for (std::size_t k = 0; stand_in && k < deque_.len(); ++k) {
    const double v = deque_[k].value;
    stand_in = v == v && (k == 0 || !Op::dominates(v, deque_[k - 1].value));
  }
  if (stand_in) {
    double first[2 * kRunMaxPeriod];
    std::size_t k = 0;
    for (std::size_t j = 0; j + 1 < p; ++j) {
      const std::uint64_t g = start - (p - 1) + j;
      while (deque_[k].index < g) ++k;  // the newest entry, start - 1, stops it
      first[j] = deque_[k].value;
    }
    std::memcpy(first + (p - 1), xs, (p - 1) * sizeof(double));
    if (window_extremes<Op>(first, p, p - 1, fronts)) {
      push_run(xs, p - 1, fronts);
    } else {
      current = false;
    }
  } else {
    push_run(xs, p - 1, fronts);
  }
  // From row p - 1 on, every window lies inside the run.
  for (std::size_t e = p - 1; e < n;) {
    const std::size_t m = n - e < kRunBlock ? n - e : kRunBlock;
    if (window_extremes<Op>(xs + (e - (p - 1)), p, m, fronts + e)) {
      if (!current) rebuild(e);
      push_run(xs + e, m, fronts + e);
      current = true;
    } else {
      current = false;
    }
    e += m;
  }
  if (!current) rebuild(n);
}

template class WindowExtreme<MaxOp>;
template class WindowExtreme<MinOp>;

}  // namespace kavora::indicators
