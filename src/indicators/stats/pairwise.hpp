#pragma once
// PairStat<In, Op>: a population statistic of the last `period` bars on
// which both legs yielded a value, the pairs (x from lhs, y from rhs):
//   CovarianceOp   the covariance of x and y;
//   CorrelationOp  the Pearson correlation, limited to [-1, 1]; 0 when either
//                  variance is below 1e-12;
//   BetaOp         the slope of x on y, cov / var_y (lhs the asset, rhs the
//                  benchmark); 0 when var_y is below 1e-12.
// Both legs advance on every bar, lhs first; a bar on which either yields
// nothing yields nothing and leaves the window untouched.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>

#include "indicators/node/flat.hpp"
#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/window_covariance.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

struct CovarianceOp {
  static double output(const PairMoments& m) noexcept { return m.cov; }
};
struct CorrelationOp {
  // A NaN variance takes the formula; the limits pass NaN through.
  static double output(const PairMoments& m) noexcept {
    if (variance_is_flat(m.var_x, m.mean_x) || variance_is_flat(m.var_y, m.mean_y)) return 0.0;
    const double r = m.cov / std::sqrt(m.var_x * m.var_y);
    if (r < -1.0) return -1.0;
    if (r > 1.0) return 1.0;
    return r;
  }
};
struct BetaOp {
  static double output(const PairMoments& m) noexcept {
    if (variance_is_flat(m.var_y, m.mean_y)) return 0.0;
    return m.cov / m.var_y;
  }
};

// correlation, covariance and beta (lhs, rhs, period).
inline constexpr ParamDescription kPairParams[] = {
    describe::child("lhs", "the first series (the asset, for beta)"),
    describe::child("rhs", "the second series (the benchmark, for beta)"),
    describe::count("period", describe::window(2 * sizeof(double), "window period must be greater than zero"),
                    "the number of pairs measured"),
};
inline constexpr NodeDescription kCorrelationNode{"correlation", "rolling statistics", kPairParams,
                                                  "Rolling Pearson correlation of `lhs` and `rhs` over `period`."};
inline constexpr NodeDescription kCovarianceNode{"covariance", "rolling statistics", kPairParams,
                                                 "Rolling population covariance of `lhs` and `rhs` over `period`."};
inline constexpr NodeDescription kBetaNode{"beta", "rolling statistics", kPairParams,
                                           "Rolling beta of `lhs` against `rhs` over `period`."};

// What PairStat's constructor would stop with.
Status pairwise_check(Count period);

template <class In, class Op>
class PairStat {
 public:
  using Input = In;
  using Output = double;
  using Leg = runtime::Chain<In, double>;

  // Stops as pairwise_check says.
  PairStat(Leg lhs, Leg rhs, Count period);
  static Result<PairStat> create(Leg lhs, Leg rhs, Count period);

  std::optional<double> update(const In& in);
  // update over a column of inputs (or of candle columns read in place),
  // each row's result into `sink`: legs that read no shared cell each run
  // their column a chunk at a time, legs that may read one advance row by
  // row, lhs first.
  static constexpr bool kCandleColumns = std::is_same_v<In, market::Candle>;
  template <class Rows, class Sink>
  void column(const Rows& in, const Sink& sink);
  // The fields both legs read.
  runtime::CandleFields candle_fields() const noexcept {
    return runtime::CandleFields(lhs_.candle_fields() | rhs_.candle_fields());
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // The legs read as one source: W = max(wl, wr, 1), S = max(sl, sr, 1);
  // warm-up W + period - 1, unstable S - W (0 if a leg's stable count is
  // below its warm-up), stable their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"cov", "lhs", "rhs", "value"}; the marker is not recorded.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return cov_.period(); }
  const WindowCovariance& window() const noexcept { return cov_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  Leg lhs_;
  Leg rhs_;
  WindowCovariance cov_;
  std::optional<double> value_;
};

namespace detail {
// kernel(rows) over a leg's results for the rows `chunk`: the rows
// themselves for a pass-through leg (given its last input by the caller),
// else its column into `buf`.
template <class In, class Kernel>
void leg_rows(runtime::Chain<In, double>& leg, std::span<const In> chunk, std::optional<double>* buf, Kernel&& kernel) {
  if constexpr (std::is_same_v<In, double>) {
    if (leg.passes_through()) {
      kernel(runtime::DirectRows<double>{chunk.data()});
      return;
    }
  }
  leg.update_column(chunk, std::span<std::optional<double>>(buf, chunk.size()));
  kernel(runtime::OptionalRows<double>{buf});
}
// The same over candle columns: the column itself for a leg that runs a
// plain field leaf (given its last candle by the caller), else its column
// over the chunk's candles, staged with the fields it reads.
template <class Kernel>
void leg_rows(runtime::Chain<market::Candle, double>& leg, const runtime::CandleColumnSpan& chunk,
              std::optional<double>* buf, Kernel&& kernel) {
  if (const double* col = runtime::held_column(leg, chunk)) {
    kernel(runtime::DirectRows<double>{col});
    return;
  }
  market::Candle staged[runtime::kColumnChunk];
  runtime::stage_candles(chunk, leg.candle_fields(), staged);
  leg.update_column(std::span<const market::Candle>(staged, chunk.size()),
                    std::span<std::optional<double>>(buf, chunk.size()));
  kernel(runtime::OptionalRows<double>{buf});
}
// Row i of the inputs.
template <class In>
const In& row_at(std::span<const In> in, std::size_t i) noexcept {
  return in[i];
}
inline market::Candle row_at(const runtime::CandleColumnSpan& in, std::size_t i) noexcept { return in.candle(i); }
}  // namespace detail

template <class In, class Op>
template <class Rows, class Sink>
void PairStat<In, Op>::column(const Rows& in, const Sink& sink) {
  if (in.empty()) return;
  if (lhs_.reads_shared_cell() || rhs_.reads_shared_cell()) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (update(detail::row_at(in, i))) {
        sink.put(i, *value_);
      } else {
        sink.none(i);
      }
    }
    return;
  }
  bool have = false;
  double v = 0.0;
  std::optional<double> bx[runtime::kColumnChunk];
  std::optional<double> by[runtime::kColumnChunk];
  for (std::size_t b = 0; b < in.size(); b += runtime::kColumnChunk) {
    const std::size_t n = in.size() - b < runtime::kColumnChunk ? in.size() - b : runtime::kColumnChunk;
    const auto chunk = in.subspan(b, n);
    detail::leg_rows(lhs_, chunk, bx, [&](const auto& xs) {
      detail::leg_rows(rhs_, chunk, by, [&](const auto& ys) {
        cov_.update_each([&](std::size_t i) { return xs.has(i) && ys.has(i); }, xs, ys, n,
                         [&](std::size_t i, bool full, const PairMoments& m, double) {
                           have = full;
                           if (full) {
                             v = Op::output(m);
                             sink.put(b + i, v);
                           } else {
                             sink.none(b + i);
                           }
                         });
      });
    });
  }
  if constexpr (std::is_same_v<In, double>) {
    if (lhs_.passes_through()) lhs_.update(in.back());
    if (rhs_.passes_through()) rhs_.update(in.back());
  } else if constexpr (std::is_same_v<Rows, runtime::CandleColumnSpan>) {
    const market::Candle last = in.candle(in.size() - 1);
    if (runtime::held_column(lhs_, in)) lhs_.update(last);
    if (runtime::held_column(rhs_, in)) rhs_.update(last);
  }
  if (have) {
    value_ = v;
  } else {
    value_.reset();
  }
}

template <class In>
using Covariance = PairStat<In, CovarianceOp>;
template <class In>
using Correlation = PairStat<In, CorrelationOp>;
template <class In>
using Beta = PairStat<In, BetaOp>;

}  // namespace kavora::indicators

KAVORA_EXTERN_NODES(PairStat, CovarianceOp)
KAVORA_EXTERN_NODES(PairStat, CorrelationOp)
KAVORA_EXTERN_NODES(PairStat, BetaOp)
