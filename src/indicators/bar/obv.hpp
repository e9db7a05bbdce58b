#pragma once
// Obv<In>: the on-balance volume line, a running total that adds a candle's
// volume when its close is above the previous close, subtracts it when the
// close is below and stays put otherwise (equal closes, or a NaN on either
// side). The line starts at the first candle's own volume. A bar without a
// candle yields nothing and changes nothing, so value() goes on reporting
// the total of the last candle.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// obv() over candles.
inline constexpr ParamDescription kObvParams[] = {
    describe::child("source", "current", "the candles read"),
};
inline constexpr NodeDescription kObvNode{"obv", "bar indicators", kObvParams, "On-balance volume (cumulative)."};

namespace detail {
// The total after a candle of close cl and volume v, given the total t and
// the previous close pc: t + v above it, t - v below, t otherwise (the
// choice update makes), selected by masks so that a row costs no branch and
// the total's dependency chain is one add and the select.
inline double obv_step(double t, double pc, double cl, double v) noexcept {
#if defined(__SSE2__)
  const __m128d tv = _mm_set_sd(t);
  const __m128d c = _mm_set_sd(cl);
  const __m128d p = _mm_set_sd(pc);
  const __m128d x = _mm_set_sd(v);
  const __m128d gt = _mm_cmplt_sd(p, c);
  const __m128d lt = _mm_cmplt_sd(c, p);
  const __m128d up = _mm_and_pd(_mm_add_sd(tv, x), gt);
  const __m128d down = _mm_and_pd(_mm_sub_sd(tv, x), lt);
  const __m128d same = _mm_andnot_pd(_mm_or_pd(gt, lt), tv);
  return _mm_cvtsd_f64(_mm_or_pd(_mm_or_pd(up, down), same));
#else
  const std::uint64_t up = std::bit_cast<std::uint64_t>(t + v);
  const std::uint64_t down = std::bit_cast<std::uint64_t>(t - v);
  const std::uint64_t gt = std::uint64_t{0} - static_cast<std::uint64_t>(cl > pc);
  const std::uint64_t lt = std::uint64_t{0} - static_cast<std::uint64_t>(cl < pc);
  return std::bit_cast<double>((up & gt) | (down & lt) | (std::bit_cast<std::uint64_t>(t) & ~(gt | lt)));
#endif
}
}  // namespace detail

template <class In>
class Obv {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  explicit Obv(Source source);

  std::optional<double> update(const In& in) {
    const std::optional<market::Candle> c = source_.update(in);
    if (!c) return std::nullopt;
    const double cl = c->close;
    const double v = c->volume;
    double total = v;
    if (prev_close_ && value_) {
      if (cl > *prev_close_) {
        total = *value_ + v;
      } else if (cl < *prev_close_) {
        total = *value_ - v;
      } else {
        total = *value_;
      }
    }
    prev_close_ = cl;
    value_ = total;
    return value_;
  }

  // update over a column of inputs, each row's result into `sink`, the
  // previous close and the total in locals (detail::obv_step once both are
  // there).
  static constexpr bool kCandleColumns = std::is_same_v<In, market::Candle>;
  template <class Rows, class Sink>
  void column(const Rows& in, const Sink& sink) {
    bool have_prev = prev_close_.has_value();
    double prev = have_prev ? *prev_close_ : 0.0;
    bool have_total = value_.has_value();
    double total = have_total ? *value_ : 0.0;
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      // Copies in registers: the captured ones could alias the sink's stores.
      double t = total;
      double pc = prev;
      std::size_t i = 0;
      for (; i < n && !(have_prev && have_total); ++i) {
        if (!rows.has(i)) {
          sink.none(b + i);
          continue;
        }
        const auto& c = rows.get(i);
        t = c.volume;
        pc = c.close;
        have_prev = true;
        have_total = true;
        sink.put(b + i, t);
      }
      for (; i < n; ++i) {
        if (!rows.has(i)) {
          sink.none(b + i);
          continue;
        }
        const auto& c = rows.get(i);
        t = detail::obv_step(t, pc, c.close, c.volume);
        pc = c.close;
        sink.put(b + i, t);
      }
      total = t;
      prev = pc;
    });
    if (have_prev) prev_close_ = prev;
    if (have_total) value_ = total;
  }

  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1), u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"prev_close", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  const Source& source() const noexcept { return source_; }
  std::optional<double> prev_close() const noexcept { return prev_close_; }
  // The close and volume of the source's candles.
  runtime::CandleFields candle_fields() const noexcept {
    return source_.passes_through() ? runtime::CandleFields(runtime::kCloseField | runtime::kVolumeField)
                                    : source_.candle_fields();
  }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  Source source_;
  std::optional<double> prev_close_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

extern template class ::kavora::indicators::Obv<::kavora::snapshot::Snapshot>;
KAVORA_EXTERN_NODE(::kavora::indicators::Obv<::kavora::snapshot::Snapshot>)
extern template class ::kavora::indicators::Obv<::kavora::market::Candle>;
KAVORA_EXTERN_NODE(::kavora::indicators::Obv<::kavora::market::Candle>)
