// Bare loops of the indicators' own arithmetic, compiled with the project's
// flags: what a pass over 10^6 float64 bars costs with nothing but the
// operations the indicators define (the same expressions, in the same
// order), reading input arrays and writing fresh output arrays as TA-Lib
// does (see Output). It is the floor the column forms of `feed` are measured against; the loops
// keep their state in locals and call nothing.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include <sys/mman.h>

#include "bench_common.hpp"

namespace kavora::bench {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Columns {
  std::vector<double> high, low, close, volume;
};
const Columns& columns() {
  static const Columns c = [] {
    Columns out;
    for (const Candle& k : walk<1000, Volume::Random>()) {
      out.high.push_back(k.high);
      out.low.push_back(k.low);
      out.close.push_back(k.close);
      out.volume.push_back(k.volume);
    }
    return out;
  }();
  return c;
}

// A fresh output array for every pass, as every caller of TA-Lib's
// functions or of kavora's `feed` gets one: allocated as NumPy's np.empty
// allocates (malloc, then madvise(MADV_HUGEPAGE) on its whole pages from
// 4 MiB on, NumPy's default on Linux), left uninitialised, first touched
// by the loop and freed after the pass.
//
// Where a freed array goes decides what the next one costs: given back to
// the system, the next pass faults its pages in again (about 1 ms per 8 MB
// here, three times that for MACD's three lines); kept on the heap, the
// next pass reuses it warm. The process of talib_compare.py holds its
// inputs and frames on the heap above the outputs, so its passes reuse
// them; the heap here is set up to do the same (no array mapped on its own,
// no trimming), or the floor would pay faults the passes it is held
// against do not.
[[maybe_unused]] const bool kHeapKept = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

class Output {
 public:
  explicit Output(std::size_t n) : p_(static_cast<double*>(std::malloc(n * sizeof(double)))) {
    if (p_ == nullptr) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(double);
    if (bytes >= (std::size_t{1} << 22)) {
      const auto at = reinterpret_cast<std::uintptr_t>(p_);
      const std::uintptr_t offset = 4096 - at % 4096;
      madvise(reinterpret_cast<void*>(at + offset), bytes - offset, MADV_HUGEPAGE);
    }
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { std::free(p_); }
  double& operator[](std::size_t i) noexcept { return p_[i]; }
  double* data() noexcept { return p_; }

 private:
  double* p_;
};

void per_bar_rate(benchmark::State& state, std::size_t lines = 1) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBars));
  state.counters["ns/bar"] = benchmark::Counter(static_cast<double>(state.iterations() * kBars),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["lines"] = static_cast<double>(lines);
}

// sum := x + (sum - evicted); the mean sum / period once full.
void FloorSma(benchmark::State& state) {
  const auto& x = columns().close;
  const std::size_t p = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Output out(x.size());
    double sum = 0.0;
    const double n = static_cast<double>(p);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i < p) {
        sum = x[i] + sum;
        out[i] = i + 1 == p ? sum / n : kNaN;
      } else {
        sum = x[i] + (sum - x[i - p]);
        out[i] = sum / n;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state);
}
BENCHMARK(FloorSma)->Arg(10)->Arg(20)->Arg(100)->Arg(1000);

// v := (x * alpha) + ((1 - alpha) * v).
void FloorEma(benchmark::State& state) {
  const auto& x = columns().close;
  const double alpha = 2.0 / (20.0 + 1.0);
  for (auto _ : state) {
    Output out(x.size());
    double v = x[0];
    out[0] = v;
    for (std::size_t i = 1; i < x.size(); ++i) {
      v = (x[i] * alpha) + ((1.0 - alpha) * v);
      out[i] = v;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state);
}
BENCHMARK(FloorEma);

// Wilder's step ((p - 1) * v + x) / p after a seed of the first p values' mean.
struct Wilder {
  double v = 0.0, sum = 0.0, keep, p;
  std::size_t seen = 0, period;
  bool seeded = false;
  explicit Wilder(std::size_t n) : keep(-1.0 + static_cast<double>(n)), p(static_cast<double>(n)), period(n) {}
  bool step(double x) {
    if (seeded) {
      v = (keep * v + x) / p;
      return true;
    }
    sum = x + sum;
    if (++seen == period) {
      v = sum / static_cast<double>(seen);
      seeded = true;
    }
    return seeded;
  }
};

// The averages of the up and down moves; 100 - 100 / (gain / loss + 1).
void FloorRsi(benchmark::State& state) {
  const auto& x = columns().close;
  for (auto _ : state) {
    Output out(x.size());
    Wilder gain(14), loss(14);
    out[0] = kNaN;
    for (std::size_t i = 1; i < x.size(); ++i) {
      const double d = x[i] - x[i - 1];
      const double up = d > 0.0 ? d : 0.0;
      const double down = d < 0.0 ? -d : 0.0;
      const bool g = gain.step(up);
      const bool l = loss.step(down);
      out[i] = g && l ? (loss.v == 0.0 ? 100.0 : 100.0 - 100.0 / (gain.v / loss.v + 1.0)) : kNaN;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state);
}
BENCHMARK(FloorRsi);

// The true range max(h - l, |h - pc|, |l - pc|) and its Wilder average.
void FloorAtr(benchmark::State& state) {
  const auto& c = columns();
  for (auto _ : state) {
    Output out(c.close.size());
    Wilder avg(14);
    for (std::size_t i = 0; i < c.close.size(); ++i) {
      double tr = c.high[i] - c.low[i];
      if (i > 0) {
        const double pc = c.close[i - 1];
        const double up = std::fabs(c.high[i] - pc);
        const double m = tr > up ? tr : up;
        const double down = std::fabs(c.low[i] - pc);
        tr = m > down ? m : down;
      }
      out[i] = avg.step(tr) ? avg.v : kNaN;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state);
}
BENCHMARK(FloorAtr);

// The weighted average: sum := x + (sum - evicted), weighted := (p * x) +
// (weighted - old sum), divided by p (p + 1) / 2; while filling, the k-th
// value weighs k.
void FloorWma(benchmark::State& state) {
  const auto& x = columns().close;
  constexpr std::size_t p = 20;
  const double pf = static_cast<double>(p), div = static_cast<double>(p * (p + 1) / 2);
  for (auto _ : state) {
    Output out(x.size());
    double sum = 0.0, weighted = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i < p) {
        sum = x[i] + sum;
        weighted = (static_cast<double>(i + 1) * x[i]) + weighted;
        out[i] = i + 1 == p ? weighted / div : kNaN;
      } else {
        const double old = sum;
        sum = x[i] + (old - x[i - p]);
        weighted = (pf * x[i]) + (weighted - old);
        out[i] = weighted / div;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state);
}
BENCHMARK(FloorWma);

// MACD 12 / 26 / 9: the fast and slow averages' difference, its average and
// their difference, each average (x * alpha) + ((1 - alpha) * v) seeded
// with its first value; three lines.
void FloorMacd(benchmark::State& state) {
  const auto& x = columns().close;
  const double af = 2.0 / 13.0, as = 2.0 / 27.0, ag = 2.0 / 10.0;
  const double bf = 1.0 - af, bs = 1.0 - as, bg = 1.0 - ag;
  for (auto _ : state) {
    Output m(x.size()), g(x.size()), h(x.size());
    double f = x[0], s = x[0], q = 0.0;
    m[0] = 0.0;
    g[0] = q;
    h[0] = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i) {
      f = (x[i] * af) + (bf * f);
      s = (x[i] * as) + (bs * s);
      const double d = f - s;
      q = (d * ag) + (bg * q);
      m[i] = d;
      g[i] = q;
      h[i] = d - q;
    }
    benchmark::DoNotOptimize(m.data());
    benchmark::DoNotOptimize(g.data());
    benchmark::DoNotOptimize(h.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state, 3);
}
BENCHMARK(FloorMacd);

// The extreme of the last p values: the extreme so far and where it lies, a
// new value taking over when it is at least as extreme, a scan of the window
// when the extreme leaves it.
template <bool Max>
struct RollingExtreme {
  const std::vector<double>& x;
  std::size_t p;
  double best = 0.0;
  std::size_t at = 0;
  static bool over(double a, double b) { return Max ? a >= b : a <= b; }
  // The extreme of x[i + 1 - p .. i] (i + 1 >= p), stepped from i - 1.
  double step(std::size_t i) {
    if (i + 1 == p || (!over(x[i], best) && at + p <= i)) {
      at = i + 1 - p;
      best = x[at];
      for (std::size_t j = at + 1; j <= i; ++j)
        if (over(x[j], best)) {
          best = x[j];
          at = j;
        }
    } else if (over(x[i], best)) {
      best = x[i];
      at = i;
    }
    return best;
  }
};

void FloorMax(benchmark::State& state) {
  const auto& x = columns().close;
  const std::size_t p = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Output out(x.size());
    RollingExtreme<true> hi{x, p};
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = i + 1 < p ? kNaN : hi.step(i);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state);
}
BENCHMARK(FloorMax)->Arg(10)->Arg(20)->Arg(100)->Arg(1000);

// Williams %R 14: the highest high and lowest low of the window, then
// (high - close) * -100 / range, 0 for a flat range.
void FloorWilliamsR(benchmark::State& state) {
  const auto& c = columns();
  constexpr std::size_t p = 14;
  for (auto _ : state) {
    Output out(c.close.size());
    RollingExtreme<true> hi{c.high, p};
    RollingExtreme<false> lo{c.low, p};
    for (std::size_t i = 0; i < c.close.size(); ++i) {
      if (i + 1 < p) {
        out[i] = kNaN;
        continue;
      }
      const double h = hi.step(i), l = lo.step(i);
      const double range = h - l;
      out[i] = range == 0.0 ? 0.0 : (h - c.close[i]) * -100.0 / range;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state);
}
BENCHMARK(FloorWilliamsR);

// On-balance volume: the total plus the volume on a rise, minus it on a fall.
void FloorObv(benchmark::State& state) {
  const auto& c = columns();
  for (auto _ : state) {
    Output out(c.close.size());
    double t = c.volume[0];
    out[0] = t;
    for (std::size_t i = 1; i < c.close.size(); ++i) {
      const double cl = c.close[i], pc = c.close[i - 1];
      t = cl > pc ? t + c.volume[i] : (cl < pc ? t - c.volume[i] : t);
      out[i] = t;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state);
}
BENCHMARK(FloorObv);

// MFI 14: the typical price ((h + l) + c) / 3, its money flow volume * tp
// into the rising or falling window, the window sums x + (sum - evicted),
// then 100 - 100 / (pos / neg + 1) of the sums' means, 100 when neg is 0.
void FloorMfi(benchmark::State& state) {
  const auto& c = columns();
  constexpr std::size_t p = 14;
  const double n = static_cast<double>(p);
  std::vector<double> up(c.close.size()), down(c.close.size());
  for (auto _ : state) {
    Output out(c.close.size());
    double prev = ((c.high[0] + c.low[0]) + c.close[0]) / 3.0, ps = 0.0, ns = 0.0;
    out[0] = kNaN;
    for (std::size_t i = 1; i < c.close.size(); ++i) {
      const double tp = ((c.high[i] + c.low[i]) + c.close[i]) / 3.0;
      const double x = c.volume[i] * tp;
      up[i] = tp > prev ? x : 0.0;
      down[i] = tp < prev ? x : 0.0;
      prev = tp;
      if (i <= p) {
        ps = up[i] + ps;
        ns = down[i] + ns;
        if (i < p) {
          out[i] = kNaN;
          continue;
        }
      } else {
        ps = up[i] + (ps - up[i - p]);
        ns = down[i] + (ns - down[i - p]);
      }
      const double pm = ps / n, nm = ns / n;
      out[i] = nm == 0.0 ? 100.0 : 100.0 - 100.0 / (pm / nm + 1.0);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state);
}
BENCHMARK(FloorMfi);

// ADX 14: the upward and downward moves that count, their Wilder averages
// and the true range's, the lines dm * 100 / tr, DX = |+DI - -DI| * 100 /
// (+DI + -DI) and its Wilder average; three lines.
void FloorAdx(benchmark::State& state) {
  const auto& c = columns();
  constexpr std::size_t p = 14;
  const std::size_t rows = c.close.size();
  for (auto _ : state) {
    Output pl(rows), mi(rows), ax(rows);
    Wilder up(p), down(p), tr(p), dx(p);
    pl[0] = mi[0] = ax[0] = kNaN;
    for (std::size_t i = 1; i < rows; ++i) {
      const double h = c.high[i], l = c.low[i];
      const double mu = h - c.high[i - 1], md = c.low[i - 1] - l;
      const double cu = (md < mu && 0.0 < mu) ? mu : 0.0;
      const double cd = (mu < md && 0.0 < md) ? md : 0.0;
      const double pc = c.close[i - 1];
      const double range = h - l, a = std::fabs(h - pc), b = std::fabs(l - pc);
      const double m = range > a ? range : a;
      const bool ready = up.step(cu) & down.step(cd) & tr.step(m > b ? m : b);
      if (!ready) {
        pl[i] = mi[i] = ax[i] = kNaN;
        continue;
      }
      const double pd = tr.v == 0.0 ? 0.0 : (up.v * 100.0) / tr.v;
      const double nd = tr.v == 0.0 ? 0.0 : (down.v * 100.0) / tr.v;
      const double total = pd + nd;
      const bool adx = dx.step(total == 0.0 ? 0.0 : (std::fabs(pd - nd) * 100.0) / total);
      pl[i] = pd;
      mi[i] = nd;
      ax[i] = adx ? dx.v : kNaN;
    }
    benchmark::DoNotOptimize(pl.data());
    benchmark::DoNotOptimize(mi.data());
    benchmark::DoNotOptimize(ax.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state, 3);
}
BENCHMARK(FloorAdx);

// Σ (x - mean)² over a full window's slots in four partial sums by position
// (leftovers to the first), then (p0 + p1) + (p2 + p3).
double centred(const double* s, std::size_t n, double mean) {
  double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double a = s[i] - mean, b = s[i + 1] - mean, c = s[i + 2] - mean, d = s[i + 3] - mean;
    p0 = p0 + a * a;
    p1 = p1 + b * b;
    p2 = p2 + c * c;
    p3 = p3 + d * d;
  }
  for (; i < n; ++i) {
    const double a = s[i] - mean;
    p0 = p0 + a * a;
  }
  return (p0 + p1) + (p2 + p3);
}

// One pass of a window of p values over x: the running sum x + (sum -
// evicted) and the slots, row(i, sum, slots) once the window is full, none(i)
// before. Inlined into each loop.
template <class Row, class None>
[[gnu::always_inline]] inline void window_pass(const std::vector<double>& x, std::vector<double>& ring, Row row,
                                               None none) {
  const std::size_t p = ring.size();
  double sum = 0.0;
  std::size_t head = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i < p) {
      ring[i] = x[i];
      sum = x[i] + sum;
      if (i + 1 < p) {
        none(i);
        continue;
      }
    } else {
      const double e = ring[head];
      ring[head] = x[i];
      if (++head == p) head = 0;
      sum = x[i] + (sum - e);
    }
    row(i, sum, ring.data());
  }
}

// The population standard deviation: the running sum's mean, the centred
// sum of squares recomputed over the window every bar.
void FloorStdDev(benchmark::State& state) {
  const auto& x = columns().close;
  const std::size_t p = static_cast<std::size_t>(state.range(0));
  const double n = static_cast<double>(p);
  std::vector<double> ring(p);
  for (auto _ : state) {
    Output out(x.size());
    window_pass(
        x, ring, [&](std::size_t i, double sum, const double* s) { out[i] = std::sqrt(centred(s, p, sum / n) / n); },
        [&](std::size_t i) { out[i] = kNaN; });
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state);
}
BENCHMARK(FloorStdDev)->Arg(20)->Arg(100)->Arg(1000);

// Bollinger 20 / 2: the mean and the bands k deviations about it, three lines.
void FloorBollinger(benchmark::State& state) {
  const auto& x = columns().close;
  constexpr std::size_t p = 20;
  const double n = static_cast<double>(p), k = 2.0;
  std::vector<double> ring(p);
  for (auto _ : state) {
    Output up(x.size()), mid(x.size()), lo(x.size());
    window_pass(
        x, ring,
        [&](std::size_t i, double sum, const double* s) {
          const double mean = sum / n;
          const double w = std::sqrt(centred(s, p, mean) / n) * k;
          up[i] = mean + w;
          mid[i] = mean;
          lo[i] = mean - w;
        },
        [&](std::size_t i) { up[i] = mid[i] = lo[i] = kNaN; });
    benchmark::DoNotOptimize(up.data());
    benchmark::DoNotOptimize(mid.data());
    benchmark::DoNotOptimize(lo.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state, 3);
}
BENCHMARK(FloorBollinger);

// The population variances and covariance of a full window of p pairs (p
// a multiple of four) about (mx, my): the three centred sums in four
// partial sums each, by position.
struct PairVar {
  double vx, vy, cov;
};
[[gnu::always_inline]] inline PairVar pair_moments(const double* rx, const double* ry, std::size_t p, double mx,
                                                   double my) {
  double xx[4] = {0, 0, 0, 0}, yy[4] = {0, 0, 0, 0}, xy[4] = {0, 0, 0, 0};
  for (std::size_t j = 0; j + 4 <= p; j += 4)
    for (std::size_t q = 0; q < 4; ++q) {
      const double dx = rx[j + q] - mx, dy = ry[j + q] - my;
      xx[q] = xx[q] + dx * dx;
      yy[q] = yy[q] + dy * dy;
      xy[q] = xy[q] + dx * dy;
    }
  const double n = static_cast<double>(p);
  return PairVar{((xx[0] + xx[1]) + (xx[2] + xx[3])) / n, ((yy[0] + yy[1]) + (yy[2] + yy[3])) / n,
                 ((xy[0] + xy[1]) + (xy[2] + xy[3])) / n};
}

// Pearson correlation over 20 pairs: running sums for the means, the three
// centred sums recomputed over the window in four partial sums each, the
// flat-variance floors and the limits to [-1, 1].
void FloorCorrelation(benchmark::State& state) {
  const auto& c = columns();
  constexpr std::size_t p = 20;
  const double n = static_cast<double>(p);
  std::vector<double> rx(p), ry(p);
  const auto flat = [](double var, double mean) { return std::isfinite(var) && var <= (1e-9 * 1e-9) * (mean * mean); };
  for (auto _ : state) {
    Output out(c.close.size());
    double sx = 0.0, sy = 0.0;
    std::size_t head = 0;
    for (std::size_t i = 0; i < c.close.size(); ++i) {
      const double x = c.high[i], y = c.low[i];
      if (i < p) {
        rx[i] = x;
        ry[i] = y;
        sx = x + sx;
        sy = y + sy;
        if (i + 1 < p) {
          out[i] = kNaN;
          continue;
        }
      } else {
        const double ex = rx[head], ey = ry[head];
        rx[head] = x;
        ry[head] = y;
        if (++head == p) head = 0;
        sx = (x + sx) - ex;
        sy = (y + sy) - ey;
      }
      const double mx = sx / n, my = sy / n;
      const auto [vx, vy, cov] = pair_moments(rx.data(), ry.data(), p, mx, my);
      double r = 0.0;
      if (!flat(vx, mx) && !flat(vy, my)) {
        r = cov / std::sqrt(vx * vy);
        r = r < -1.0 ? -1.0 : (r > 1.0 ? 1.0 : r);
      }
      out[i] = r;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state);
}
BENCHMARK(FloorCorrelation);

// The least-squares line through 20 (bar, value) pairs: running sums of
// both (added first, then the evicted pair subtracted), the three centred
// sums recomputed over the window in four partial sums each, the flat
// floors, and the four lines (slope, the line at the oldest and the newest
// bar, r² limited to 1).
void FloorLinReg(benchmark::State& state) {
  const auto& y = columns().close;
  constexpr std::size_t p = 20;
  const double n = static_cast<double>(p);
  std::vector<double> rx(p), ry(p);
  const auto flat = [](double var, double mean) { return std::isfinite(var) && var <= (1e-9 * 1e-9) * (mean * mean); };
  for (auto _ : state) {
    Output slope(y.size()), icept(y.size()), value(y.size()), r2(y.size());
    double sx = 0.0, sy = 0.0, bar = 0.0;
    std::size_t head = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double x = bar, v = y[i];
      bar = x + 1.0;
      if (i < p) {
        rx[i] = x;
        ry[i] = v;
        sx = x + sx;
        sy = v + sy;
        if (i + 1 < p) {
          slope[i] = icept[i] = value[i] = r2[i] = kNaN;
          continue;
        }
      } else {
        const double ex = rx[head], ey = ry[head];
        rx[head] = x;
        ry[head] = v;
        if (++head == p) head = 0;
        sx = (x + sx) - ex;
        sy = (v + sy) - ey;
      }
      const double mx = sx / n, my = sy / n;
      const auto [vx, vy, cov] = pair_moments(rx.data(), ry.data(), p, mx, my);
      const double b = vx < 1e-12 ? 0.0 : cov / vx;
      double r = 0.0;
      if (!(vx < 1e-12 || flat(vy, my))) {
        const double q = (cov * cov) / (vx * vy);
        r = 1.0 < q ? 1.0 : q;
      }
      slope[i] = b;
      icept[i] = (rx[head] - mx) * b + my;
      value[i] = (x - mx) * b + my;
      r2[i] = r;
    }
    benchmark::DoNotOptimize(slope.data());
    benchmark::DoNotOptimize(icept.data());
    benchmark::DoNotOptimize(value.data());
    benchmark::DoNotOptimize(r2.data());
    benchmark::ClobberMemory();
  }
  per_bar_rate(state, 4);
}
BENCHMARK(FloorLinReg);

}  // namespace
}  // namespace kavora::bench
