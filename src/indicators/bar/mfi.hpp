#pragma once
// Mfi<In>: the money flow index over `period` candles, a volume-weighted
// relative strength on the scale 0 to 100. Each candle's raw money flow
// (volume × typical price) is positive flow when the typical price rose
// against the previous candle's, negative flow when it fell and neither
// otherwise; the index is 100 - 100 / (p / n + 1) of the mean positive and
// negative flows of the last `period` steps, and 100 when the negative mean
// is zero. The first candle only seeds the previous typical price. A bar
// without a candle yields nothing and changes nothing.
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "indicators/node/block_columns.hpp"
#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// mfi(period=14) over candles.
inline constexpr ParamDescription kMfiParams[] = {
    describe::child("source", "current", "the candles read"),
    describe::count("period", 14, describe::window(2 * sizeof(double), "window period must be greater than zero"),
                    "the number of flows summed"),
};
inline constexpr NodeDescription kMfiNode{"mfi", "bar indicators", kMfiParams, "Money-flow index over `period`."};

// What Mfi's constructor would stop with: a period of 0 gives
// "window period must be greater than zero".
Status mfi_check(Count period);

template <class In>
class Mfi {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  // Stops as mfi_check says.
  Mfi(Source source, Count period);
  static Result<Mfi> create(Source source, Count period);

  std::optional<double> update(const In& in) {
    const std::optional<market::Candle> c = source_.update(in);
    if (!c) return std::nullopt;
    const double tp = ((c->high + c->low) + c->close) / 3.0;
    if (!prev_typical_) {
      prev_typical_ = tp;
      value_.reset();
      return value_;
    }
    const double prev = *prev_typical_;
    prev_typical_ = tp;
    const double v = c->volume;
    positive_.update(tp > prev ? v * tp : 0.0);
    negative_.update(tp < prev ? v * tp : 0.0);
    if (!positive_.full()) {
      value_.reset();
      return value_;
    }
    const double p = positive_.sum() / static_cast<double>(positive_.period());
    const double n = negative_.sum() / static_cast<double>(negative_.period());
    value_ = n == 0.0 ? 100.0 : 100.0 - 100.0 / (p / n + 1.0);
    return value_;
  }

  // update over a column of inputs (or of candle columns read in place),
  // each row's result into `sink`, the previous price and both windows in
  // locals. Once the windows are full, a
  // run of candles goes two rows per lane pair, each lane computing exactly
  // what update does.
  static constexpr bool kCandleColumns = std::is_same_v<In, market::Candle>;
  template <class Rows, class Sink>
  void column(const Rows& in, const Sink& sink) {
    const double period = static_cast<double>(positive_.period());
    bool have = false;
    double last = 0.0;
    bool took = false;
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      using R = std::remove_cvref_t<decltype(rows)>;
      constexpr bool kDense =
          std::is_same_v<R, runtime::CandleColumnRows> || std::is_same_v<R, runtime::DirectRows<market::Candle>>;
      bool seeded = prev_typical_.has_value();
      double prev = seeded ? *prev_typical_ : 0.0;
      WindowStats::Cursor pos = positive_.cursor();
      WindowStats::Cursor neg = negative_.cursor();
      bool any = false;
      bool ready = false;
      double v = 0.0;
      // update on the locals for a present candle: whether it gives a value
      // (then in v).
      auto step = [&](const market::Candle& k) {
        const double tp = ((k.high + k.low) + k.close) / 3.0;
        if (!seeded) {
          prev = tp;
          seeded = true;
          return false;
        }
        const double pv = prev;
        prev = tp;
        const double vol = k.volume;
        const bool full = pos.push(tp > pv ? vol * tp : 0.0);
        neg.push(tp < pv ? vol * tp : 0.0);
        if (!full) return false;
        const double pm = pos.sum / period;
        const double nm = neg.sum / period;
        v = nm == 0.0 ? 100.0 : 100.0 - 100.0 / (pm / nm + 1.0);
        return true;
      };
      std::size_t i = 0;
      if constexpr (kDense) {
        for (; i < n && !(seeded && pos.len == pos.cap && neg.len == neg.cap); ++i) {
          any = true;
          ready = step(rows.get(i));
          if (ready) {
            sink.put(b + i, v);
          } else {
            sink.none(b + i);
          }
        }
        // A block's flows first, then its window sums with each pair's index
        // computed kLag pairs behind its sums, so that the divisions of one
        // pair overlap the sums of the next ones.
        constexpr std::size_t kBlock = 256;
        constexpr std::size_t kLag = 8;
        BlockColumns<4, kBlock> cols;
        double* const up = cols.column(0);
        double* const down = cols.column(1);
        double* const ps = cols.column(2);
        double* const ns = cols.column(3);
        while (n - i >= 2) {
          const std::size_t m = (n - i < kBlock ? n - i : kBlock) & ~std::size_t{1};
          const Lanes zero = {0.0, 0.0};
          for (std::size_t j = 0; j < m; j += 2) {
            const auto& k0 = rows.get(i + j);
            const auto& k1 = rows.get(i + j + 1);
            const Lanes t = ((Lanes{k0.high, k1.high} + Lanes{k0.low, k1.low}) + Lanes{k0.close, k1.close}) / 3.0;
            const Lanes pv = {prev, t[0]};
            prev = t[1];
            const Lanes x = Lanes{k0.volume, k1.volume} * t;
            const Lanes u = t > pv ? x : zero;
            const Lanes d = t < pv ? x : zero;
            std::memcpy(up + j, &u, sizeof u);
            std::memcpy(down + j, &d, sizeof d);
          }
          auto sums = [&](std::size_t j) {
            pos.push_full(up[j]);
            neg.push_full(down[j]);
            const double p0 = pos.sum;
            const double n0 = neg.sum;
            pos.push_full(up[j + 1]);
            neg.push_full(down[j + 1]);
            const Lanes pm = Lanes{p0, pos.sum} / period;
            const Lanes nm = Lanes{n0, neg.sum} / period;
            std::memcpy(ps + j, &pm, sizeof pm);
            std::memcpy(ns + j, &nm, sizeof nm);
          };
          auto index = [&](std::size_t j) {
            Lanes pm, nm;
            std::memcpy(&pm, ps + j, sizeof pm);
            std::memcpy(&nm, ns + j, sizeof nm);
            const Lanes idx = 100.0 - 100.0 / (pm / nm + 1.0);
            const Lanes r = nm == 0.0 ? Lanes{100.0, 100.0} : idx;
            sink.put(b + i + j, r[0]);
            sink.put(b + i + j + 1, r[1]);
            v = r[1];
          };
          const std::size_t lag = 2 * kLag < m ? 2 * kLag : m;
          std::size_t j = 0;
          for (; j < lag; j += 2) sums(j);
          for (; j < m; j += 2) {
            sums(j);
            index(j - lag);
          }
          for (j = m - lag; j < m; j += 2) index(j);
          i += m;
          any = true;
          ready = true;
        }
      }
      for (; i < n; ++i) {
        if (!rows.has(i)) {
          sink.none(b + i);
          continue;
        }
        any = true;
        ready = step(rows.get(i));
        if (ready) {
          sink.put(b + i, v);
        } else {
          sink.none(b + i);
        }
      }
      positive_.commit(pos);
      negative_.commit(neg);
      if (seeded) prev_typical_ = prev;
      if (any) {
        took = true;
        have = ready;
        last = v;
      }
    });
    if (!took) return;
    if (have) {
      value_ = last;
    } else {
      value_.reset();
    }
  }

  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // The high, low, close and volume of the source's candles.
  runtime::CandleFields candle_fields() const noexcept {
    return source_.passes_through() ? runtime::CandleFields(runtime::kHighField | runtime::kLowField |
                                                            runtime::kCloseField | runtime::kVolumeField)
                                    : source_.candle_fields();
  }
  // max(w, 1) + period, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"negative", "positive", "prev_typical", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return positive_.period(); }
  const Source& source() const noexcept { return source_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  // Two doubles as one register; arithmetic on it is lane by lane.
  typedef double Lanes __attribute__((vector_size(16)));

  Source source_;
  std::optional<double> prev_typical_;
  WindowStats positive_;
  WindowStats negative_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

extern template class ::kavora::indicators::Mfi<::kavora::snapshot::Snapshot>;
KAVORA_EXTERN_NODE(::kavora::indicators::Mfi<::kavora::snapshot::Snapshot>)
extern template class ::kavora::indicators::Mfi<::kavora::market::Candle>;
KAVORA_EXTERN_NODE(::kavora::indicators::Mfi<::kavora::market::Candle>)
