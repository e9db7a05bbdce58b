/*
 * Lays the members' bars on one shared clock and analyses their pooled sweep results.
 * PanelAxis::create merges the times and fixes the readiness, and member_range then converts
 * shared positions to a member's own by comparing times, since the same index means different
 * moments on the two lines. analyse_sweep goes from labels to a score table, decomposes it, and
 * reads both the demeaned row scores and the shrunk surface from that one fit. Its flat arrays are
 * row-major, with row r and member m at r * M + m.
 */
#include "research/panel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "spec/metrics/windows.hpp"

namespace kavora::research {

namespace panel_detail {

// How many of the ascending times lie strictly before t.
std::uint64_t count_before(std::span<const std::int64_t> times, std::int64_t t) {
  // For times 10, 20, 30 and t = 20 this is 1, which is also the index of the first time at or
  // after t.
  return static_cast<std::uint64_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

}  // namespace panel_detail

// ---- PanelAxis ----

Result<PanelAxis> PanelAxis::create(std::vector<MemberAxis> members, std::uint64_t readiness) {
  if (members.empty()) return fail("pooled panel: no members \u2014 pooling needs at least one instrument");
  PanelAxis axis;
  std::size_t total = 0;
  for (const auto& m : members) total += m.times.size();
  axis.times_.reserve(total);
  for (const auto& m : members) axis.times_.insert(axis.times_.end(), m.times.begin(), m.times.end());
  std::sort(axis.times_.begin(), axis.times_.end());
  axis.times_.erase(std::unique(axis.times_.begin(), axis.times_.end()), axis.times_.end());

  std::optional<std::int64_t> ready;
  for (const auto& m : members) {
    // A member this short never becomes ready, yet its times stay in the union.
    if (m.times.size() <= readiness) continue;
    const std::int64_t t = m.times[static_cast<std::size_t>(readiness)];
    // The earliest ready member sets the prefix. With readiness 2, times 10, 20, 30 are ready at
    // 30 and times 20, 30, 40 at 40; 30 wins, and two of the shared times 10, 20, 30, 40 lie
    // before it.
    if (!ready || t < *ready) ready = t;
  }
  if (!ready)
    return fail(
        fmt::format("pooled panel: no member has more than {} bars, which is the grid's readiness "
                    "requirement \u2014 every member would be warming up for its whole history",
                    readiness));
  axis.prefix_ = panel_detail::count_before(axis.times_, *ready);
  axis.readiness_ = readiness;
  // Moved last, because the loops above still read the members.
  axis.members_ = std::move(members);
  return axis;
}

std::pair<std::uint64_t, std::uint64_t> PanelAxis::member_range(std::size_t member, std::uint64_t start,
                                                                std::uint64_t end) const {
  // at() throws on a member index outside the panel.
  const std::span<const std::int64_t> own = members_.at(member).times;
  const std::uint64_t length = times_.size();
  if (start >= end || length == 0) return {0, 0};
  // Clamping keeps the lookup below inside the shared times.
  const std::uint64_t at = start < length - 1 ? start : length - 1;
  std::uint64_t first = panel_detail::count_before(own, times_[static_cast<std::size_t>(at)]);
  // Each member sheds its own first readiness_ bars here, so one that starts late on the clock
  // warms up later than the shared prefix.
  if (first < readiness_) first = readiness_;
  // The range stops before the shared time at end; an end at or past the clock's length has no
  // such time and takes all the member's remaining bars. With shared times 10, 20, 30, 40 and own
  // times 20, 40, the range [1, 3) gives {0, 1} at readiness 0.
  const std::uint64_t last =
      end < length ? panel_detail::count_before(own, times_[static_cast<std::size_t>(end)]) : own.size();
  if (first < last) return {first, last};
  return {0, 0};
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> PanelAxis::member_ranges(std::uint64_t start,
                                                                              std::uint64_t end) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(members_.size());
  for (std::size_t m = 0; m < members_.size(); ++m) out.push_back(member_range(m, start, end));
  return out;
}

// ---- score tables ----

std::vector<std::string> member_labels(PanelRows rows) {
  std::vector<std::string> labels;
  // The keys are views of the names inside rows, which outlive this map.
  std::map<std::string_view, bool> seen;
  for (const auto& row : rows)
    for (const auto& m : row)
      if (seen.emplace(m.name, true).second) labels.push_back(m.name);
  return labels;
}

namespace panel_detail {

std::map<std::string_view, std::size_t> label_index(std::span<const std::string> labels) {
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < labels.size(); ++i) index[labels[i]] = i;  // a repeat takes the later position
  return index;
}

}  // namespace panel_detail

ScoreTable score_table_of(PanelRows rows, std::span<const std::string> labels, std::string_view key) {
  const auto index = panel_detail::label_index(labels);
  ScoreTable table(rows.size(), labels.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const auto& member : rows[r]) {
      const auto at = index.find(member.name);
      if (at == index.end()) continue;
      const std::size_t m = at->second;
      // One window that defines the key is enough to leave out the whole document's value, which
      // would otherwise count as a further replicate.
      bool from_windows = false;
      for (const auto& w : member.windowed) {
        if (const auto v = lookup(w.metrics, key)) {
          table.push(r, m, *v);
          from_windows = true;
        }
      }
      if (from_windows) continue;
      if (const auto v = lookup(member.metrics, key)) table.push(r, m, *v);
    }
  }
  return table;
}

ScoreTable score_table(std::vector<std::vector<spec::PanelMetrics>> rows, std::span<const std::string> labels,
                       std::string_view key) {
  return score_table_of(rows, labels, key);
}

// ---- the sweep analysis ----

std::optional<PanelSweepAnalysis> analyse_sweep(PanelRows rows, std::string_view key,
                                                std::optional<Direction> direction) {
  PanelSweepAnalysis out;
  out.labels = member_labels(rows);
  if (out.labels.size() < 2) return std::nullopt;
  const ScoreTable table = score_table_of(rows, out.labels, key);
  const auto d = table.decompose();
  if (!d) return std::nullopt;
  const std::size_t M = out.labels.size();

  const auto demeaned = d->demeaned(table);
  out.demeaned.reserve(rows.size());
  std::vector<double> present;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    present.clear();
    for (std::size_t m = 0; m < M; ++m)
      if (const auto& v = demeaned[r * M + m]) present.push_back(*v);
    DemeanedScore score;
    // Without a mean and spread the score keeps its defaults, but the count of defined members is
    // still recorded.
    if (const auto ms = spec::mean_std(present)) {
      score.mean = ms->first;
      score.std = ms->second;
    }
    score.defined = present.size();
    score.members = M;
    out.demeaned.push_back(score);
  }

  if (direction) {
    if (const auto shrunk = d->shrunk(table)) {
      // A ruined run never selects: a member skips the rows whose document
      // for it records a ruin bar.
      const auto index = panel_detail::label_index(out.labels);
      // Absent members stay false here; their cells depend on the shrunk surface alone.
      std::vector<bool> ruined(rows.size() * M, false);
      for (std::size_t r = 0; r < rows.size(); ++r)
        for (const auto& member : rows[r])
          if (const auto at = index.find(member.name); at != index.end() && member.metrics.run.ruin_bar)
            ruined[r * M + at->second] = true;
      // One buffer serves all members, since each pass overwrites every row.
      std::vector<std::optional<double>> column(rows.size());
      for (std::size_t m = 0; m < M; ++m) {
        for (std::size_t r = 0; r < rows.size(); ++r)
          column[r] = ruined[r * M + m] ? std::nullopt : (*shrunk)[r * M + m];
        // A member without any eligible value gets no entry, so member_winners can be shorter than
        // labels and must be matched by name.
        if (const auto best = argbest(column, *direction)) out.member_winners.emplace_back(out.labels[m], *best);
      }
      out.selection_breadth = selection_breadth(*d, table);
    }
  }

  out.shrinkage = d->summary;
  // Set after the summary is copied, which would overwrite it.
  out.shrinkage.support = table.support();
  return out;
}

std::uint64_t breadth_scaled_trials(std::uint64_t trials, double effective) {
  // Written as a negation so that NaN also returns the trials unchanged.
  if (!(effective > 1.0)) return trials;
  // 10 trials at 2.35 scale to 23.5 and round up to 24.
  const double scaled = std::ceil(static_cast<double>(trials) * effective);
  // 2^64 is the first double past the largest count.
  if (!(scaled < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

}  // namespace kavora::research
