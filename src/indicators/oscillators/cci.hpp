#pragma once
// Cci<In>: the commodity channel index of a Real source: how far the newest
// value lies from the mean of the last `period` values, in units of 0.015
// times their mean absolute deviation; 0 when the deviation is flat for the
// mean (at rounding level of its scale, node/flat.hpp). The
// mean is the window's running sum over the period (never recomputed from
// the window), so a NaN keeps the index NaN until a reset or a load. A bar
// without a source value yields nothing and leaves the window untouched.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "indicators/node/flat.hpp"
#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// cci(source, period=20): the commodity channel index.
inline constexpr ParamDescription kCciParams[] = {
    describe::child("source", "close", "the values measured"),
    describe::count("period", 20, describe::window(sizeof(double), "window period must be greater than zero"),
                    "the window of the mean and deviation"),
};
inline constexpr NodeDescription kCciNode{"cci", "oscillators", kCciParams,
                                          "Commodity channel index of `source` over `period`."};

// What Cci's constructor would stop with: a period of 0 gives
// "window period must be greater than zero".
Status cci_check(Count period);

template <class In>
class Cci {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as cci_check says.
  Cci(Source source, Count period);
  static Result<Cci> create(Source source, Count period);

  std::optional<double> update(const In& in);
  // update over a column of inputs, each row's result into `sink`. The
  // samples of a block of rows go through the window (its state in locals)
  // and into one line after the samples the window held before them, so
  // the window of every row is a run of that line; the deviations of four
  // rows then run side by side in two lane pairs, each lane summing its own
  // window oldest first as update does. Over candle columns, the source
  // runs over candles staged with the fields it reads.
  static constexpr bool kCandleColumns = std::is_same_v<In, market::Candle>;
  template <class Rows, class Sink>
  void column(const Rows& in, const Sink& sink) {
    if (in.empty()) return;
    const std::size_t p = stats_.period();
    const double period = static_cast<double>(p);
    // The line: up to p - 1 earlier samples, then a block's samples.
    constexpr std::size_t kBlock = runtime::kColumnChunk;
    constexpr std::size_t kInline = 512;
    double inline_line[kInline + kBlock];
    std::vector<double> heap_line;
    double* line = inline_line;
    if (p > kInline) {
      heap_line.resize(p - 1 + kBlock);
      line = heap_line.data();
    }
    bool have = value_.has_value();
    double last = have ? *value_ : 0.0;
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      alignas(16) double sums[kBlock];
      alignas(16) double res[kBlock];
      bool full[kBlock];
      WindowStats::Cursor w = stats_.cursor();
      for (std::size_t s = 0; s < n; s += kBlock) {
        const std::size_t m = n - s < kBlock ? n - s : kBlock;
        // The newest min(len, p - 1) samples held, oldest first.
        const std::size_t before = w.len < p - 1 ? w.len : p - 1;
        std::size_t at = w.head + (w.len - before);
        if (at >= w.cap) at -= w.cap;
        for (std::size_t k = 0; k < before; ++k) {
          line[k] = w.slots[at];
          if (++at == w.cap) at = 0;
        }
        std::size_t c = 0;
        for (std::size_t i = s; i < s + m; ++i) {
          if (!rows.has(i)) continue;
          const double x = rows.get(i);
          line[before + c] = x;
          full[c] = w.push(x);
          sums[c] = w.sum;
          ++c;
        }
        // Rows with a full window: j >= first. Row j's window is
        // line[before + j + 1 - p .. before + j].
        std::size_t first = 0;
        while (first < c && !full[first]) ++first;
        std::size_t j = first;
        for (; j + 4 <= c; j += 4) {
          const double* win = line + (before + j + 1 - p);
          const Lanes mean_a = Lanes{sums[j], sums[j + 1]} / period;
          const Lanes mean_b = Lanes{sums[j + 2], sums[j + 3]} / period;
          Lanes acc_a = {0.0, 0.0};
          Lanes acc_b = {0.0, 0.0};
          for (std::size_t t = 0; t < p; ++t) {
            Lanes xa, xb;
            std::memcpy(&xa, win + t, sizeof xa);
            std::memcpy(&xb, win + t + 2, sizeof xb);
            acc_a = acc_a + abs_lanes(xa - mean_a);
            acc_b = acc_b + abs_lanes(xb - mean_b);
          }
          Lanes xa, xb;
          std::memcpy(&xa, win + p - 1, sizeof xa);
          std::memcpy(&xb, win + p + 1, sizeof xb);
          const Lanes ra = index_of(xa, mean_a, acc_a / period);
          const Lanes rb = index_of(xb, mean_b, acc_b / period);
          std::memcpy(res + j, &ra, sizeof ra);
          std::memcpy(res + j + 2, &rb, sizeof rb);
        }
        for (; j < c; ++j) {
          const double* win = line + (before + j + 1 - p);
          const double mean = sums[j] / period;
          double acc = 0.0;
          for (std::size_t t = 0; t < p; ++t) acc = acc + std::fabs(win[t] - mean);
          const double d = acc / period;
          res[j] = spread_is_flat(d, mean) ? 0.0 : (win[p - 1] - mean) / (d * 0.015);
        }
        std::size_t q = 0;
        for (std::size_t i = s; i < s + m; ++i) {
          if (rows.has(i) && full[q]) {
            sink.put(b + i, res[q]);
          } else {
            sink.none(b + i);
          }
          if (rows.has(i)) ++q;
        }
        // The last row decides the value: a row without a sample or with a
        // window not yet full clears it.
        have = rows.has(s + m - 1) && c > 0 && full[c - 1];
        if (have) last = res[c - 1];
      }
      stats_.commit(w);
    });
    if (have) {
      value_ = last;
    } else {
      value_.reset();
    }
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"source", "stats", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return stats_.period(); }
  const Source& source() const noexcept { return source_; }
  // The fields its source reads.
  runtime::CandleFields candle_fields() const noexcept { return source_.candle_fields(); }
  const WindowStats& stats() const noexcept { return stats_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  // Two doubles as one register; arithmetic on it is lane by lane.
  typedef double Lanes __attribute__((vector_size(16)));
  typedef long long LaneMask __attribute__((vector_size(16)));

  // fabs of each lane (the sign bit cleared, as std::fabs does).
  static Lanes abs_lanes(Lanes x) noexcept {
    const LaneMask magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(x) & magnitude);
  }
  // The index of sample x from its window's mean and mean deviation d, lane
  // by lane: 0 for a deviation flat for the mean (node/flat.hpp; a NaN or
  // infinite one takes the formula).
  static Lanes index_of(Lanes x, Lanes mean, Lanes d) noexcept {
    const Lanes r = (x - mean) / (d * 0.015);
    const Lanes inf = {__builtin_inf(), __builtin_inf()};
    return (d <= abs_lanes(mean) * kFlatRelative) & (abs_lanes(d) < inf) ? Lanes{0.0, 0.0} : r;
  }

  Source source_;
  WindowStats stats_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

KAVORA_EXTERN_NODES(Cci)
