#pragma once
// TrueRange<In> and Atr<In>: the size of a bar's move over a candle source.
// The true range is high - low widened to cover a gap from the previous
// close; the average true range is its Wilder average, seeded by the mean
// of the first `period` true ranges. A bar without a candle yields nothing
// and changes nothing: value() still reports the last result.
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "indicators/instances.hpp"
#include "indicators/smoothing/wilder_state.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// The true range of a bar (high h, low l) after a close pc: m = h - l when
// that exceeds |h - pc|, else |h - pc|; then m when it exceeds |l - pc|,
// else |l - pc|. Ordered comparisons: a NaN operand selects the right one.
inline double true_range_after(double h, double l, double pc) noexcept {
  const double range = h - l;
  const double up = std::fabs(h - pc);
  const double m = range > up ? range : up;
  const double down = std::fabs(l - pc);
  return m > down ? m : down;
}

template <class In>
class TrueRange {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  explicit TrueRange(Source source);

  std::optional<double> update(const In& in);
  // update over a column of inputs (the source batched a chunk at a time).
  void update_column(std::span<const In> in, std::span<std::optional<double>> out) {
    const std::size_t k = in.size() < out.size() ? in.size() : out.size();
    std::optional<market::Candle> cs[runtime::kColumnChunk];
    std::optional<double> pc = prev_close_;
    std::optional<double> v = value_;
    for (std::size_t b = 0; b < k; b += runtime::kColumnChunk) {
      const std::size_t n = k - b < runtime::kColumnChunk ? k - b : runtime::kColumnChunk;
      source_.update_slice(in.subspan(b, n), std::span<std::optional<market::Candle>>(cs, n));
      for (std::size_t i = 0; i < n; ++i) {
        const std::optional<market::Candle>& c = cs[i];
        if (!c) {
          out[b + i].reset();
          continue;
        }
        const double tr = pc ? true_range_after(c->high, c->low, *pc) : c->high - c->low;
        pc = c->close;
        v = tr;
        out[b + i] = tr;
      }
    }
    prev_close_ = pc;
    value_ = v;
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1), u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const;
  void reset();
  // {"prev_close", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  const Source& source() const noexcept { return source_; }
  std::optional<double> prev_close() const noexcept { return prev_close_; }

 private:
  Source source_;
  std::optional<double> prev_close_;
  std::optional<double> value_;
};

template <class In>
class Atr {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  // Stops as wilder_check (rma.hpp) says.
  Atr(Source source, Count period);
  static Result<Atr> create(Source source, Count period);

  std::optional<double> update(const In& in);
  // update over a column of inputs (the true ranges computed a chunk at a time).
  void update_column(std::span<const In> in, std::span<std::optional<double>> out) {
    const std::size_t k = in.size() < out.size() ? in.size() : out.size();
    std::optional<double> trs[runtime::kColumnChunk];
    std::optional<double> v = value_;
    for (std::size_t b = 0; b < k; b += runtime::kColumnChunk) {
      const std::size_t n = k - b < runtime::kColumnChunk ? k - b : runtime::kColumnChunk;
      true_range_.update_column(in.subspan(b, n), std::span<std::optional<double>>(trs, n));
      for (std::size_t i = 0; i < n; ++i) {
        if (!trs[i]) {
          out[b + i].reset();
          continue;
        }
        v = state_.update(*trs[i]);
        out[b + i] = v;
      }
    }
    value_ = v;
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u + s(period), and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const;
  void reset();
  // {"state", "true_range", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return state_.period(); }
  const TrueRange<In>& true_range() const noexcept { return true_range_; }

 private:
  TrueRange<In> true_range_;
  WilderState state_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
#define KAVORA_TRUE_RANGE_EXTERN(R)                         \
  extern template class ::kavora::indicators::TrueRange<R>; \
  KAVORA_EXTERN_NODE(::kavora::indicators::TrueRange<R>)    \
  extern template class ::kavora::indicators::Atr<R>;       \
  KAVORA_EXTERN_NODE(::kavora::indicators::Atr<R>)
KAVORA_FOR_EACH_CANDLE_ROOT(KAVORA_TRUE_RANGE_EXTERN)
#undef KAVORA_TRUE_RANGE_EXTERN
