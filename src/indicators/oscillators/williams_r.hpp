#pragma once
// WilliamsR<In>: where the latest close sits within the range of the last
// `period` candles, on the scale -100 (at the lowest low) to 0 (at the
// highest high): (highest - close) × -100 / (highest - lowest), and 0 for a
// window whose highest high equals its lowest low. A bar without a candle
// yields nothing and changes nothing, so value() goes on reporting the last
// candle that came through; the windows span candles, not bars.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "indicators/node/block_columns.hpp"
#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// williams_r(period=14): Williams %R over candles.
inline constexpr ParamDescription kWilliamsRParams[] = {
    describe::child("source", "current", "the candles ranged"),
    describe::count("period", 14, describe::window(2 * sizeof(ExtremeEntry), "window period must be greater than zero"),
                    "the window of the range"),
};
inline constexpr NodeDescription kWilliamsRNode{"williams_r", "oscillators", kWilliamsRParams,
                                                "Williams %R over `period`."};

// What WilliamsR's constructor would stop with: a period of 0 gives
// "window period must be greater than zero".
Status williams_r_check(Count period);

template <class In>
class WilliamsR {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  // Stops as williams_r_check says.
  WilliamsR(Source source, Count period);
  static Result<WilliamsR> create(Source source, Count period);

  std::optional<double> update(const In& in) {
    const std::optional<market::Candle> c = source_.update(in);
    if (!c) return std::nullopt;
    const std::optional<double> hi = highest_.update(c->high);
    const std::optional<double> lo = lowest_.update(c->low);
    if (!hi || !lo) {
      value_.reset();
      return value_;
    }
    const double range = *hi - *lo;
    value_ = range == 0.0 ? 0.0 : (*hi - c->close) * -100.0 / range;
    return value_;
  }

  // update over a column of inputs (or of candle columns read in place),
  // each row's result into `sink`: the highs and lows of a block of candles
  // through the windows' runs, then the index of every row (two rows at a
  // time when every row has a candle; each lane computes exactly what
  // update does).
  static constexpr bool kCandleColumns = std::is_same_v<In, market::Candle>;
  template <class Rows, class Sink>
  void column(const Rows& in, const Sink& sink) {
    constexpr std::size_t kBlock = 512;
    const std::uint64_t period = highest_.period();
    bool took = false;
    bool have = false;
    double v = 0.0;
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      using R = std::remove_cvref_t<decltype(rows)>;
      // Candle columns are read where they stand, other dense rows copied.
      constexpr bool kColumns = std::is_same_v<R, runtime::CandleColumnRows>;
      constexpr bool kDense = kColumns || std::is_same_v<R, runtime::DirectRows<market::Candle>>;
      BlockColumns<5, kBlock> cols;
      double* const hs = cols.column(0);
      double* const ls = cols.column(1);
      double* const cl = cols.column(2);
      double* const fh = cols.column(3);
      double* const fl = cols.column(4);
      for (std::size_t s = 0; s < n; s += kBlock) {
        const std::size_t m = n - s < kBlock ? n - s : kBlock;
        std::size_t c = 0;
        const double* hin = hs;
        const double* lin = ls;
        const double* cin = cl;
        if constexpr (kColumns) {
          hin = rows.cols.high + s;
          lin = rows.cols.low + s;
          cin = rows.cols.close + s;
          c = m;
        } else {
          for (std::size_t i = s; i < s + m; ++i) {
            if (!rows.has(i)) continue;
            const market::Candle& k = rows.get(i);
            hs[c] = k.high;
            ls[c] = k.low;
            cl[c] = k.close;
            ++c;
          }
        }
        if (c == 0) {
          for (std::size_t i = s; i < s + m; ++i) sink.none(b + i);
          continue;
        }
        const std::uint64_t seen = highest_.count();
        highest_.update_run(hin, c, fh);
        lowest_.update_run(lin, c, fl);
        took = true;
        if constexpr (kDense) {
          std::size_t j = 0;
          for (; j < m && seen + j + 1 < period; ++j) sink.none(b + s + j);
          for (; j + 2 <= m; j += 2) {
            Lanes h, l, close;
            std::memcpy(&h, fh + j, sizeof h);
            std::memcpy(&l, fl + j, sizeof l);
            std::memcpy(&close, cin + j, sizeof close);
            const Lanes range = h - l;
            const Lanes q = (h - close) * -100.0 / range;
            const Lanes r = range == 0.0 ? Lanes{0.0, 0.0} : q;
            sink.put(b + s + j, r[0]);
            sink.put(b + s + j + 1, r[1]);
          }
          for (; j < m; ++j) {
            const double range = fh[j] - fl[j];
            sink.put(b + s + j, range == 0.0 ? 0.0 : (fh[j] - cin[j]) * -100.0 / range);
          }
          have = seen + m >= period;
          if (have) {
            const double range = fh[m - 1] - fl[m - 1];
            v = range == 0.0 ? 0.0 : (fh[m - 1] - cin[m - 1]) * -100.0 / range;
          }
        } else {
          std::size_t j = 0;
          for (std::size_t i = s; i < s + m; ++i) {
            if (!rows.has(i)) {
              sink.none(b + i);
              continue;
            }
            have = seen + j + 1 >= period;
            if (have) {
              const double range = fh[j] - fl[j];
              v = range == 0.0 ? 0.0 : (fh[j] - cin[j]) * -100.0 / range;
              sink.put(b + i, v);
            } else {
              sink.none(b + i);
            }
            ++j;
          }
        }
      }
    });
    if (!took) return;
    if (have) {
      value_ = v;
    } else {
      value_.reset();
    }
  }

  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // The high, low and close of the source's candles.
  runtime::CandleFields candle_fields() const noexcept {
    return source_.passes_through()
               ? runtime::CandleFields(runtime::kHighField | runtime::kLowField | runtime::kCloseField)
               : source_.candle_fields();
  }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"highest", "lowest", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return highest_.period(); }
  const Source& source() const noexcept { return source_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  // Two doubles as one register; arithmetic on it is lane by lane.
  typedef double Lanes __attribute__((vector_size(16)));

  Source source_;
  WindowMax highest_;
  WindowMin lowest_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

extern template class ::kavora::indicators::WilliamsR<::kavora::snapshot::Snapshot>;
KAVORA_EXTERN_NODE(::kavora::indicators::WilliamsR<::kavora::snapshot::Snapshot>)
extern template class ::kavora::indicators::WilliamsR<::kavora::market::Candle>;
KAVORA_EXTERN_NODE(::kavora::indicators::WilliamsR<::kavora::market::Candle>)
