// The rolling statistics: of one source `Indicator` by the source dispatch
// (sources.hpp: over_source), and of two (`correlation`, `covariance`,
// `beta`) over copies of both chains paired into their common root.
#include <fmt/format.h>

#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "bind/error.hpp"
#include "convert/arguments.hpp"
#include "indicators/stats/moments.hpp"
#include "indicators/stats/pairwise.hpp"
#include "indicators/stats/percentile.hpp"
#include "indicators/stats/stddev.hpp"
#include "indicators/stats/variance_ratio.hpp"

namespace kavora::py::constructors::stats {

using convert::ensure_period;

namespace {

// Shared by stddev and zscore. source_period runs it after its own zero test and before the source
// is dispatched, so a refused period costs no copy of the chain.
auto stddev_checks() {
  return [](Count p) { refuse(indicators::stddev_check(p)); };
}
// The same for skewness and kurtosis, which share one check.
auto moments_checks() {
  return [](Count p) { refuse(indicators::moments_check(p)); };
}

// lhs, rhs, period converted in that order; the period checks; then the
// paired copies of both chains.
template <class Op>
Ref pair_stat(const Call& c) {
  IndicatorArg lhs(c[0], "lhs");
  IndicatorArg rhs(c[1], "rhs");
  const std::uint64_t period = c.count(2);
  ensure_period(period);
  refuse(indicators::pairwise_check(period));
  // Both legs arrive in their common root, so the input type read off the left leg also fits the
  // right one. The legs keep their order, which matters to beta.
  return classes::wrap_indicator(carriers::box_pair(paired_copies(lhs, rhs), [&](auto l, auto r) {
    using I = typename decltype(l)::Input;
    return indicators::PairStat<I, Op>(std::move(l), std::move(r), period);
  }));
}

}  // namespace

// The build lambda is generic because over_source may call it with a chain of any root; InputOf
// then picks the matching input type for the node.
Ref stddev(const Call& c) {
  return source_period(c, stddev_checks(), [](auto chain, Count p) {
    return indicators::StdDev<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

Ref zscore(const Call& c) {
  return source_period(c, stddev_checks(), [](auto chain, Count p) {
    return indicators::ZScore<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

Ref skewness(const Call& c) {
  return source_period(c, moments_checks(), [](auto chain, Count p) {
    return indicators::Skewness<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

Ref kurtosis(const Call& c) {
  return source_period(c, moments_checks(), [](auto chain, Count p) {
    return indicators::Kurtosis<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

Ref percentile_rank(const Call& c) {
  return source_period(
      c, [](Count p) { refuse(indicators::percentile_rank_check(p)); },
      [](auto chain, Count p) { return indicators::PercentileRank<InputOf<decltype(chain)>>(std::move(chain), p); });
}

// Written out because source_period passes on a period alone. All three arguments are converted
// before any range is tested, so a pct of the wrong type is reported even when the period is zero.
Ref percentile(const Call& c) {
  IndicatorArg src(c[0], "source");
  const std::uint64_t period = c.count(1);
  const double pct = c.number(2);
  ensure_period(period);
  // The pct range, then the window size.
  refuse(indicators::percentile_check(period, pct));
  return classes::wrap_indicator(over_source(src, [&](auto chain) {
    return indicators::Percentile<InputOf<decltype(chain)>>(std::move(chain), period, pct);
  }));
}

// Lag is tested before period, because the period's bound depends on it. With lag 3, period 4
// leaves 4 - 2 = 2 < 3 and is refused, while period 5 leaves 3 and passes. Testing period < 2
// first keeps the unsigned subtraction from wrapping, and it also refuses zero, so ensure_period
// is not called.
Ref variance_ratio(const Call& c) {
  IndicatorArg src(c[0], "source");
  const std::uint64_t period = c.count(1);
  const std::uint64_t lag = c.count(2);
  // Read from the node's description at compile time, so the test and its message follow the
  // catalogue.
  constexpr std::uint64_t kLeast = indicators::kVarianceRatioNode.param("lag")->least;
  if (lag < kLeast) bind::raise_value_error(fmt::format("lag must be at least {}", kLeast));
  // period >= lag + 2, compared without overflowing lag + 2.
  if (period < 2 || period - 2 < lag)
    bind::raise_value_error("period must be at least lag + 2 (need >1 overlapping block)");
  refuse(indicators::variance_ratio_check(period, lag));
  return classes::wrap_indicator(over_source(src, [&](auto chain) {
    return indicators::VarianceRatio<InputOf<decltype(chain)>>(std::move(chain), period, lag);
  }));
}

Ref correlation(const Call& c) { return pair_stat<indicators::CorrelationOp>(c); }
Ref covariance(const Call& c) { return pair_stat<indicators::CovarianceOp>(c); }
Ref beta(const Call& c) { return pair_stat<indicators::BetaOp>(c); }

}  // namespace kavora::py::constructors::stats
