#pragma once
// Skewness<In> and Kurtosis<In>: the population standardised third and
// fourth moments of the last `period` source values, m3 / m2^1.5 and the raw
// m4 / m2² (no 3 subtracted); both 0 while m2 is flat for the window's
// mean (node/flat.hpp: at rounding level of its scale). The moments
// run over the samples oldest first about the running-sum mean.
#include <cmath>

#include "indicators/node/flat.hpp"
#include "indicators/node/rolling_stat.hpp"
#include "indicators/node/description.hpp"

namespace kavora::indicators {

struct SkewnessOp {
  // A flat m2 gives 0 (a NaN m2 takes the formula); pow(m2, 1.5), not m2·√m2.
  static double output(const WindowStats& w, double) noexcept {
    const CentralMoments m = w.central_moments();
    if (variance_is_flat(m.m2, m.mean)) return 0.0;
    return m.m3 / std::pow(m.m2, 1.5);
  }
};
struct KurtosisOp {
  static double output(const WindowStats& w, double) noexcept {
    const CentralMoments m = w.central_moments();
    if (variance_is_flat(m.m2, m.mean)) return 0.0;
    return m.m4 / (m.m2 * m.m2);
  }
};

template <class In>
using Skewness = RollingStat<In, SkewnessOp>;
template <class In>
using Kurtosis = RollingStat<In, KurtosisOp>;

// skewness(source, period) and kurtosis(source, period).
inline constexpr ParamDescription kMomentsParams[] = {
    describe::child("source", "close", "the values measured"),
    describe::count("period", describe::window(sizeof(double), "window period must be greater than zero"),
                    "the number of values measured"),
};
inline constexpr NodeDescription kSkewnessNode{"skewness", "rolling statistics", kMomentsParams,
                                               "Rolling population skewness of `source` over `period`."};
inline constexpr NodeDescription kKurtosisNode{"kurtosis", "rolling statistics", kMomentsParams,
                                               "Rolling population excess kurtosis of `source` over `period`."};

// What Skewness's and Kurtosis's constructors would stop with.
inline Status moments_check(Count period) { return check_params(kSkewnessNode, {period}); }

}  // namespace kavora::indicators

KAVORA_EXTERN_NODES(RollingStat, SkewnessOp)
KAVORA_EXTERN_NODES(RollingStat, KurtosisOp)
