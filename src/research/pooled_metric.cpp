/*
 * Reduces the members' figures for one key to a mean and a spread, then charges that spread
 * against the mean to give one score.
 */
#include "research/pooled_metric.hpp"

#include <cmath>
#include <vector>

#include "spec/metrics/windows.hpp"

namespace kavora::research {

std::optional<PooledMetric> pool_metric(std::span<const spec::PanelMetrics> members, std::string_view key) {
  std::vector<double> values;
  values.reserve(members.size());
  for (const auto& m : members) {
    const auto v = lookup(m.metrics, key);
    // A left-out figure still counts in the total: members reading 1, NaN and 3 give mean 2,
    // defined 2, members 3.
    if (v && std::isfinite(*v)) values.push_back(*v);
  }
  const auto ms = spec::mean_std(values);
  if (!ms) return std::nullopt;
  return PooledMetric{ms->first, ms->second, values.size(), members.size()};
}

std::optional<double> pooled_ranking_key(std::span<const spec::PanelMetrics> members, std::string_view key,
                                         Direction direction, double k) {
  for (const auto& m : members)
    if (m.metrics.run.ruin_bar) return std::nullopt;
  const auto p = pool_metric(members, key);
  if (!p) return std::nullopt;
  return charge_spread(p->mean, p->std, direction, k);
}

double charge_spread(double mean, double spread, Direction direction, double k) {
  // Returning early keeps the mean exact, since 0 times an infinite spread would be NaN.
  if (k == 0.0) return mean;
  return direction == Direction::Higher ? mean - k * spread : mean + k * spread;
}

}  // namespace kavora::research
