#pragma once
// A panel's shared clock and the analysis of a pooled sweep: every member's
// bars laid on one sorted time line, a range of that line mapped back onto
// each member's own bars, and the members' per-row results turned into a
// replicate score table, its fit, the member-demeaned row scores and each
// member's own pick on the shrunk surface.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "research/directions.hpp"
#include "research/pooled_metric.hpp"
#include "research/shrinkage.hpp"
#include "spec/eval/eval.hpp"
#include "util/result.hpp"

namespace kavora::research {

// One member as the clock sees it: its label (distinct within a panel) and
// the Unix-millisecond time of each of its bars, strictly ascending.
struct MemberAxis {
  std::string name;
  std::vector<std::int64_t> times;
};

class PanelAxis {
 public:
  // The union of the members' times, sorted and de-duplicated, and the
  // readiness prefix: the shared times strictly before the first member
  // becomes ready (its bar at index `readiness`). Fails without members and
  // when no member has more than `readiness` bars.
  static Result<PanelAxis> create(std::vector<MemberAxis> members, std::uint64_t readiness);

  std::span<const std::int64_t> times() const noexcept { return times_; }
  std::span<const MemberAxis> members() const noexcept { return members_; }
  std::uint64_t readiness() const noexcept { return readiness_; }
  std::uint64_t prefix() const noexcept { return prefix_; }

  // The half-open range of the member's own bars that the shared range
  // [start, end) covers, less its warm-up bars; (0, 0) when empty. The
  // member index must lie inside the panel.
  std::pair<std::uint64_t, std::uint64_t> member_range(std::size_t member, std::uint64_t start,
                                                       std::uint64_t end) const;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> member_ranges(std::uint64_t start, std::uint64_t end) const;

 private:
  std::vector<std::int64_t> times_;
  std::vector<MemberAxis> members_;
  std::uint64_t readiness_ = 0;
  std::uint64_t prefix_ = 0;
};

// Member results of one grid row (empty for a row that is not a panel
// evaluation), per row in plan order.
using PanelRows = std::span<const std::vector<spec::PanelMetrics>>;

// Every member name in order of first appearance over the rows.
std::vector<std::string> member_labels(PanelRows rows);

// The rows x labels table of the key's values: one replicate per window
// that defines it, else the whole document's value. Members that are not
// labels are ignored; a name listed twice resolves to its later position.
ScoreTable score_table_of(PanelRows rows, std::span<const std::string> labels, std::string_view key);
ScoreTable score_table(std::vector<std::vector<spec::PanelMetrics>> rows, std::span<const std::string> labels,
                       std::string_view key);

// What the analysis of a pooled sweep returns.
struct PanelSweepAnalysis {
  PanelShrinkage shrinkage;                                         // support filled in
  std::optional<PanelBreadth> selection_breadth;                    // only with member picks and a shrunk surface
  std::vector<DemeanedScore> demeaned;                              // one per grid row
  std::vector<std::string> labels;                                  // member names, in table order
  std::vector<std::pair<std::string, std::size_t>> member_winners;  // (member, row), in label order
};

// None with fewer than two member names or a table too sparse to fit. With a
// direction, each member picks its best row on the shrunk surface (the later
// row on equal values), skipping the rows whose document for that member
// was ruined.
std::optional<PanelSweepAnalysis> analyse_sweep(PanelRows rows, std::string_view key,
                                                std::optional<Direction> direction);

// The trial count of a search whose per-member selections amount to
// `effective` independent searches: ceil(trials x effective), saturating at
// the largest count; the trials unchanged unless effective is above 1.
std::uint64_t breadth_scaled_trials(std::uint64_t trials, double effective);

}  // namespace kavora::research
