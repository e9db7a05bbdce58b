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
#include <optional>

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
    describe::count("period", describe::window(2 * sizeof(double), "window period must be greater than zero"), "the number of pairs measured"),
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
