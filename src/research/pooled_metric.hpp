#pragma once
// One metric pooled across the members of a panel, and the pooled ranking key
// that charges the dispersion across members against a grid point.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "research/directions.hpp"
#include "spec/eval/eval.hpp"

namespace kavora::research {

struct PooledMetric {
  double mean = 0.0;          // over the members that define the metric
  double std = 0.0;           // population deviation over the same members (0 for one)
  std::uint64_t defined = 0;  // members that define the metric
  std::uint64_t members = 0;  // members pooled over
};

// One grid row's cross-member score with the member level removed.
struct DemeanedScore {
  std::optional<double> mean;  // mean and population deviation of the row's demeaned cells,
  std::optional<double> std;   // both absent when the row has none
  std::uint64_t defined = 0;   // members with a demeaned cell in this row
  std::uint64_t members = 0;   // the panel's member count
};

// The mean and spread of the members' figures under the key, in member
// order. A member whose figure is undefined or not finite is left out (never
// counted as 0); none when no member contributes.
std::optional<PooledMetric> pool_metric(std::span<const spec::PanelMetrics> members, std::string_view key);

// Absent when any member was ruined or no member defines the key; otherwise
// mean - k x std for Higher and mean + k x std for Lower (k >= 0).
std::optional<double> pooled_ranking_key(std::span<const spec::PanelMetrics> members, std::string_view key,
                                         Direction direction, double k);

// The risk-adjusted reading of a (mean, spread) pair: the spread pushes the
// value toward the worse end of the direction; with k = 0 it is the mean.
double charge_spread(double mean, double spread, Direction direction, double k);

}  // namespace kavora::research
