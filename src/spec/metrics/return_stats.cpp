/*
 * Reduces one run's per-bar returns and equity curve to two groups of figures, in an order where
 * later ratios reuse earlier results. A first pass over the returns gives the mean, which the
 * second needs for central moments and threshold sums. Quantiles, median and tail mean are then
 * read from a partly ordered copy, so the caller's data stays untouched. The ratios come last,
 * built from the mean, volatility, growth rate and quantiles. A ratio whose divisor is zero,
 * negative or not finite is left absent.
 */
#include "spec/metrics/return_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "metrics/normal.hpp"
#include "metrics/order.hpp"

namespace kavora::spec {

namespace {

// 1 - 0.95 in double precision: a hair above 0.05.
const double kPv = 1.0 - 0.95;

// NaN fails the comparison and infinity fails the second test, so a divisor that passes gives a
// meaningful ratio.
bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// The two ranks of the quantile at level p over n >= 2 sorted values.
struct QuantilePos {
  std::uint64_t lo = 0, hi = 0;
  double f = 0.0;
};
QuantilePos quantile_pos(double p, std::uint64_t n) {
  // Linear interpolation between neighbouring ranks: with n = 11 and p = 0.05, h is 0.5, so lo =
  // 0, hi = 1 and f = 0.5, halfway between the two smallest values. n must be at least 1, or n - 1
  // wraps around.
  const double h = p * static_cast<double>(n - 1);
  QuantilePos q;
  const double fl = std::floor(h);
  q.lo = fl > 0.0 ? static_cast<std::uint64_t>(fl) : 0;
  if (q.lo > n - 1) q.lo = n - 1;
  // At the top rank hi stays on n - 1 instead of running past the end.
  q.hi = q.lo + 1 < n - 1 ? q.lo + 1 : n - 1;
  q.f = h - static_cast<double>(q.lo);
  return q;
}

// Order statistics of a scratch copy of the returns, looked up by rank.
class OrderStats {
 public:
  OrderStats(std::span<const double> returns, std::vector<std::uint64_t> ranks)
      : scratch_(returns.begin(), returns.end()) {
    // Small samples ask for the same rank several times: with n = 2 the whole list collapses to 0
    // and 1. Sorting first is what lets unique drop the repeats.
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    metrics::select_each(scratch_, ranks, 0, found_);
    // at() does a binary search by rank, so the pairs must be in rank order.
    std::sort(found_.begin(), found_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // The rank must be one passed to the constructor; the search result is read without a check for
  // a missing rank.
  double at(std::uint64_t rank) const {
    const auto it = std::lower_bound(found_.begin(), found_.end(), rank,
                                     [](const auto& p, std::uint64_t r) { return p.first < r; });
    return it->second;
  }
  // The k smallest, ascending: every requested rank has only no larger
  // values before it, so with k - 1 requested they are the first k.
  std::vector<double> smallest(std::size_t k) const {
    std::vector<double> out(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(k));
    metrics::stable_sort_nan_equal(out);
    return out;
  }

 private:
  std::vector<double> scratch_;
  std::vector<std::pair<std::uint64_t, double>> found_;
};

}  // namespace

ReturnSections return_sections(const ReturnInputs& in) {
  ReturnSections out;
  ReturnsSection& rs = out.returns;
  RiskAdjustedSection& ra = out.risk_adjusted;
  const auto r = in.returns;
  const std::uint64_t n = r.size();
  const double nf = static_cast<double>(n);
  const double B = in.bars_per_year;
  const double R = in.risk_free_rate;
  // The annual rate spread evenly over the bars: 0.05 over 250 bars gives a threshold of 0.0002
  // per bar.
  const double tau = B > 0.0 ? R / B : 0.0;
  const double e0 = in.initial_equity;
  const double e1 = n > 0 ? in.equity[n - 1] : e0;
  const double root_b = std::sqrt(B > 0.0 ? B : 0.0);

  // CAGR, under its conditions.
  std::optional<double> cagr;
  // For 100 growing to 121 over 500 bars at 250 a year, years is 2 and the rate is 1.21^0.5 - 1 =
  // 0.1. The tests below keep a negative base out of pow, and years > 0 also rejects an infinite
  // B.
  const double years = nf / B;
  if (n > 0 && B > 0.0 && e0 > 0.0 && e1 >= 0.0 && years > 0.0) cagr = std::pow(e1 / e0, 1.0 / years) - 1.0;

  rs.total = e0 == 0.0 ? 0.0 : (e1 - e0) / e0;
  rs.total_pct = 100.0 * rs.total;
  if (cagr) rs.cagr_pct = 100.0 * *cagr;

  // Pass one: sum, extremes, positive count.
  double sum = -0.0;
  double best = -std::numeric_limits<double>::infinity();
  double worst = std::numeric_limits<double>::infinity();
  std::uint64_t positive = 0;
  bool unordered = false;  // a NaN leaves the returns without order statistics
  for (double x : r) {
    // Only NaN differs from itself. It also fails the three comparisons below, so it touches
    // neither the extremes nor the count, but it does reach the sum.
    unordered |= x != x;
    sum += x;
    if (x > best) best = x;
    if (x < worst) worst = x;
    if (x > 0.0) ++positive;
  }
  const double mean = n > 0 ? sum / nf : 0.0;

  // Pass two: central moments and the threshold sums.
  double s2 = -0.0, s3 = -0.0, s4 = -0.0, down_sq = -0.0, upside = -0.0, downside = -0.0;
  for (double x : r) {
    const double d = x - mean;
    const double d2 = d * d;
    s2 += d2;
    s3 += d2 * d;
    s4 += d2 * d2;
    const double t = x - tau;
    if (x < tau) down_sq += t * t;
    // A return equal to tau counts as upside with a gain of 0, and a NaN enters neither sum.
    if (t >= 0.0) {
      upside += t;
    } else if (t < 0.0) {
      downside += tau - x;
    }
  }

  if (n > 0) {
    rs.mean_bar = mean;
    rs.best_bar = best;
    rs.worst_bar = worst;
    rs.positive_bars_pct = 100.0 * static_cast<double>(positive) / nf;
    // The population variance, divided by n, while stddev_bar below divides by n - 1. Returns of
    // -1 and 1 give t = 1, kurtosis 1 - 3 = -2 and a stddev_bar of sqrt(2). When t is zero, both
    // shape figures stay absent.
    const double t = s2 / nf;
    if (t != 0.0) {
      rs.skewness = (s3 / nf) / std::pow(t, 1.5);
      rs.kurtosis = (s4 / nf) / (t * t) - 3.0;
    }
  }
  rs.stddev_bar = n >= 2 ? std::sqrt(s2 / static_cast<double>(n - 1)) : 0.0;
  const double vol = rs.stddev_bar * root_b;
  rs.annualized_mean_pct = n > 0 ? 100.0 * B * mean : 0.0;  // 0 with no bars, whatever B
  rs.annualized_volatility_pct = 100.0 * vol;

  // Order statistics: every rank needed, resolved in one selection pass. Two
  // or more returns with a NaN among them have none: NaN, the tail ratio absent.
  if (n >= 2 && unordered) {
    rs.median_bar = rs.var_95 = rs.cvar_95 = std::numeric_limits<double>::quiet_NaN();
  } else if (n == 1) {
    // With one return every quantile is that return, so the tail ratio is 1 when it exists at all.
    const double x = r[0];
    rs.median_bar = x;
    rs.var_95 = -x;
    rs.cvar_95 = -x;
    if (std::isfinite(x) && x != 0.0) rs.tail_ratio = std::fabs(x / x);
  } else if (n >= 2) {
    const QuantilePos qv = quantile_pos(kPv, n), q05 = quantile_pos(0.05, n), q95 = quantile_pos(0.95, n);
    // k is how many of the lowest returns form the tail, at least one: n = 11 gives floor(0.5) + 1
    // = 1, and n = 41 gives 3. The cap at n keeps the later copy inside the data.
    const double kf = std::floor(kPv * static_cast<double>(n - 1)) + 1.0;
    const std::uint64_t k = kf < nf ? static_cast<std::uint64_t>(kf) : n;
    // Rank k - 1 is requested for smallest(k), which relies on it to have the k lowest values at
    // the front.
    std::vector<std::uint64_t> ranks{qv.lo, qv.hi, q05.lo, q05.hi, q95.lo, q95.hi, k - 1};
    if (n % 2 == 1) {
      ranks.push_back(n / 2);
    } else {
      ranks.push_back(n / 2 - 1);
      ranks.push_back(n / 2);
    }
    const OrderStats os(r, std::move(ranks));
    auto quantile = [&](const QuantilePos& q) { return (1.0 - q.f) * os.at(q.lo) + q.f * os.at(q.hi); };
    rs.median_bar = n % 2 == 1 ? os.at(n / 2) : (os.at(n / 2 - 1) + os.at(n / 2)) * 0.5;
    // Negated so that a loss reads as a positive number; cvar_95 follows the same sign.
    rs.var_95 = -quantile(qv);
    double tail = -0.0;
    for (double x : os.smallest(k)) tail += x;
    rs.cvar_95 = -tail / static_cast<double>(k);
    const double p5 = quantile(q05);
    if (std::isfinite(p5) && p5 != 0.0) rs.tail_ratio = std::fabs(quantile(q95) / p5);
  }

  // Risk-adjusted ratios.
  const double excess = B * mean - R;
  if (n >= 2 && positive_finite(vol)) ra.sharpe = excess / vol;
  // The squared shortfalls are averaged over all n bars, not just those below tau.
  const double down = n > 0 ? root_b * std::sqrt(down_sq / nf) : 0.0;
  if (positive_finite(down)) ra.sortino = excess / down;
  if (cagr && positive_finite(in.drawdown_max)) ra.calmar = *cagr / in.drawdown_max;
  if (positive_finite(downside)) ra.omega = upside / downside;

  double ulcer_sum = -0.0;
  double peak = 0.0;
  for (double e : in.equity) {
    if (e > peak) peak = e;
    // Bars before the first positive equity add nothing to the sum but still count in nf. An
    // equity of 100 then 90 gives falls of 0 and -0.1, so the index is sqrt(0.01 / 2), about
    // 0.071.
    if (peak > 0.0) {
      const double dd = (e - peak) / peak;
      ulcer_sum += dd * dd;
    }
  }
  ra.ulcer_index = n > 0 ? std::sqrt(ulcer_sum / nf) : 0.0;
  // isnormal also turns away subnormal values, whose tiny size would blow the quotient up.
  if (cagr && positive_finite(ra.ulcer_index) && std::isnormal(ra.ulcer_index))
    ra.ulcer_performance_index = (*cagr - R) / ra.ulcer_index;

  // Skewness and kurtosis are set together above, so testing one covers reading both.
  if (n >= 2 && ra.sharpe && rs.skewness && B > 0.0) {
    // The ratio is brought back to a per-bar scale, since n counts bars. With sr = 0.1, n = 101
    // and zero skewness and kurtosis, v is 1.005 and z is about 0.998.
    const double sr = *ra.sharpe / std::sqrt(B);
    const double v = 1.0 - *rs.skewness * sr + (*rs.kurtosis + 2.0) * 0.25 * sr * sr;
    if (positive_finite(v)) {
      const double b = 0.0 / std::sqrt(B);
      const double z = std::sqrt(static_cast<double>(n - 1)) * (sr - b) / std::sqrt(v);
      if (std::isfinite(z)) ra.probabilistic_sharpe = metrics::normal_cdf(z);
    }
  }
  return out;
}

}  // namespace kavora::spec
