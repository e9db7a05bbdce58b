/*
 * Evaluates every combination of a set of subgrids and returns the rows, ranked when a metric to
 * rank by is given. optimize checks the request, evaluates the first plan entry alone to resolve
 * metric names against its document, and leaves the rest to evaluate_rest, whose workers store
 * each row at its plan index. Panel analysis, ranking keys and smoothing depend on that plan
 * order, so sorting comes after them. A failed evaluation ends the sweep with a message and no
 * partial result.
 */
#include "research/sweep.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>

#include "research/pool.hpp"
#include "spec/metrics/names.hpp"
#include "util/text.hpp"
#include "util/scheduler.hpp"

namespace kavora::research {
namespace {

// The document the metric names are resolved against: the single document,
// the first window's, the first member's; none for an empty list.
const spec::Metrics* reference_document(const Evaluation& e) {
  if (const auto* s = std::get_if<Evaluation::Single>(&e.value)) return &*s->metrics;
  if (const auto* w = std::get_if<Evaluation::Windowed>(&e.value))
    return w->windows.empty() ? nullptr : &w->windows.front().metrics;
  const auto& p = std::get<Evaluation::Panel>(e.value);
  return p.members.empty() ? nullptr : &p.members.front().metrics;
}

Result<std::vector<std::pair<std::string, std::string>>> metric_columns_of(const std::vector<std::string>& names,
                                                                           const spec::Metrics& doc) {
  std::vector<std::pair<std::string, std::string>> out;
  // No requested names means every metric the reference document flattens to.
  if (names.empty()) {
    for (const auto& [name, value] : spec::flatten(doc)) out.emplace_back(std::string(name), std::string(name));
    return out;
  }
  out.reserve(names.size());
  for (const auto& name : names) {
    auto resolved = spec::resolve_metric(name, doc);
    if (!resolved) return fail(std::move(resolved).error());
    // Both halves of the pair take the resolved name, not the text that was asked for.
    out.emplace_back(resolved->second, resolved->second);
  }
  return out;
}

Result<BestBy> best_by_of(const std::string& name, const spec::Metrics& doc) {
  auto resolved = spec::resolve_metric(name, doc);
  if (!resolved) return fail(std::move(resolved).error());
  const std::optional<Direction> dir = direction_for(resolved->second);
  // A metric without a known direction cannot be ranked, as nothing says whether higher or lower
  // is better.
  if (!dir) return fail(no_direction_message(name));
  return BestBy{resolved->second, resolved->second, *dir};
}

Row row_of(const Subgrid& subgrid, std::span<const Json> combo, std::span<const std::string> columns,
           Evaluation evaluation) {
  Row row;
  row.values = project_row(subgrid, combo, columns);
  row.evaluation = std::move(evaluation);
  return row;
}

// The first failure of the pool's points, and the flag the workers read
// before starting another point.
class FirstFailure {
 public:
  void record(std::string message) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Later failures are dropped. First means first to take the lock, not lowest in the plan, so
    // with several failing points the reported one may differ between runs.
    if (!message_) message_ = std::move(message);
    stopped_.store(true, std::memory_order_release);
  }
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
  std::optional<std::string> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Moving out leaves the optional engaged with a moved-from string, so this is meant for one
    // call, after the workers have finished.
    return std::move(message_);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> message_;
  std::atomic<bool> stopped_{false};
};

// Plan entries 1 .. N-1 on the pool, in pieces of at least `piece` entries,
// each row stored at its plan index.
Status evaluate_rest(ResearchPool& pool, std::span<const Subgrid> subgrids,
                     std::span<const std::pair<std::size_t, std::size_t>> plan, std::span<const std::string> columns,
                     const EvaluateFn& evaluate, std::vector<Row>& rows) {
  // Needs a plan of at least one entry, or the subtraction wraps; optimize refuses an empty plan
  // before calling.
  const std::size_t rest = plan.size() - 1;
  if (rest == 0) return {};
  const std::size_t piece = sweep_piece(rest, pool.threads());
  const std::size_t pieces = rest / piece;  // every piece holds at least `piece` entries
  FirstFailure failure;
  const auto run_piece = [&](std::size_t p) {
    // Multiplying before dividing spreads the remainder over the pieces. With 10 entries and a
    // piece of 3 there are 3 pieces, starting at 1, 4 and 7 and ending at 11, so they hold 3, 3
    // and 4. The leading 1 skips the entry already evaluated.
    const std::size_t begin = 1 + rest * p / pieces;
    const std::size_t end = 1 + rest * (p + 1) / pieces;
    for (std::size_t i = begin; i < end; ++i) {
      // The flag is read between points only, so an evaluation already running goes on to its end
      // after another has failed.
      if (failure.stopped()) return;
      const auto [s, c] = plan[i];
      const Subgrid& sub = subgrids[s];
      const ParamMap params = combine_params(sub.fixed, sub.axes, sub.combos[c]);
      // Workers call this at the same time on one shared function object, so the callback must
      // tolerate concurrent calls.
      auto evaluated = evaluate(params);
      if (!evaluated) return failure.record(std::move(evaluated).error());
      // The pieces do not overlap and rows already has its full size, so each element has one
      // writer and needs no lock.
      rows[i] = row_of(sub, sub.combos[c], columns, std::move(*evaluated));
    }
  };
  pool.execute([&] {
    // A grain of 1 with the simple partitioner splits the range down to single pieces, which
    // leaves the amount of work per task to sweep_piece.
    scheduler::parallel_for(
        tbb::blocked_range<std::size_t>(0, pieces, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t p = r.begin(); p != r.end(); ++p) run_piece(p);
        },
        tbb::simple_partitioner());
  });
  if (auto message = failure.take()) return fail(std::move(*message));
  return {};
}

// The panel analysis of a ranked sweep with panel rows: each row's
// member-demeaned score, each member's own winner on the shrunk surface
// (its cells copied from the plan-ordered rows), the fit summary and the
// selection breadth. The member lists are lent to the analysis and moved
// back, so no document is copied.
void analyse_panel(std::vector<Row>& rows, const BestBy& best, bool shrink, Sweep& out) {
  const auto is_panel = [](const Row& r) { return std::holds_alternative<Evaluation::Panel>(r.evaluation.value); };
  if (std::none_of(rows.begin(), rows.end(), is_panel)) return;
  // Rows without a panel keep an empty list here, so the positions still match those of rows.
  std::vector<std::vector<spec::PanelMetrics>> members(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto* p = std::get_if<Evaluation::Panel>(&rows[i].evaluation.value)) members[i] = std::move(p->members);
  const std::optional<PanelSweepAnalysis> analysis =
      analyse_sweep(members, best.key, shrink ? std::optional(best.direction) : std::nullopt);
  // The lists go back before the early return below; otherwise rows would lose their members
  // whenever the analysis yields nothing.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto* p = std::get_if<Evaluation::Panel>(&rows[i].evaluation.value)) p->members = std::move(members[i]);
  if (!analysis) return;
  for (std::size_t i = 0; i < rows.size() && i < analysis->demeaned.size(); ++i)
    rows[i].demeaned = analysis->demeaned[i];
  out.member_winners.reserve(analysis->member_winners.size());
  // The row index refers to plan order, so the values must be copied before optimize sorts the
  // rows.
  for (const auto& [member, row] : analysis->member_winners)
    out.member_winners.push_back(MemberWinner{member, rows[row].values});
  out.shrinkage = analysis->shrinkage;
  out.selection_breadth = analysis->selection_breadth;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> sweep_plan(std::span<const Subgrid> subgrids) {
  // Subgrids in order, then their combinations in order: sizes 2 and 3 give (0,0), (0,1), (1,0),
  // (1,1), (1,2).
  std::vector<std::pair<std::size_t, std::size_t>> plan;
  plan.reserve(total_points(subgrids));
  for (std::size_t s = 0; s < subgrids.size(); ++s)
    for (std::size_t c = 0; c < subgrids[s].combos.size(); ++c) plan.emplace_back(s, c);
  return plan;
}

std::size_t sweep_piece(std::size_t points, std::size_t threads) {
  // Aims at about 16 pieces per thread, so that slow points can be evened out between threads; a
  // count of 0 threads is taken as 1.
  const std::size_t per = 16 * (threads == 0 ? 1 : threads);
  // Rounds up without adding to points first, which could overflow. For 1000 points on 4 threads,
  // 1000 / 64 gives 15 and the remainder makes it 16. The result is never 0, because evaluate_rest
  // divides by it.
  const std::size_t piece = points / per + (points % per != 0 ? 1 : 0);
  return piece == 0 ? 1 : piece;
}

Result<Sweep> optimize(std::vector<Subgrid> subgrids, const SweepRequest& request, const EvaluateFn& evaluate) {
  const double k = request.risk_aversion;
  // NaN is refused with the negative values: it would poison every key.
  if (!(k >= 0.0)) return fail(fmt::format("--risk-aversion must be >= 0 (got {})", text::plain_float(k)));
  if (k > 0.0 && request.shrink)
    return fail(
        "--shrink and --risk-aversion are rival answers to the same question. `-k` charges a parameter set for the "
        "spread between members; --shrink models that spread and lets each member move by however much of it is "
        "real. Applying both pays for the same disagreement twice. Pick one");
  if (request.smoothing && !request.best_by)
    return fail("--smooth needs --best-by: there is no ranking key to average over the neighbourhood");
  if (subgrids.empty()) return fail("optimize: called with zero subgrids");
  // Done before the first evaluation, so a mistyped axis name costs no computing.
  if (request.smoothing) KAVORA_TRY(request.smoothing->validate_against(subgrids));

  Sweep out;
  out.shrink = request.shrink;
  out.columns = compute_union_columns(subgrids);
  out.subgrid_labels.reserve(subgrids.size());
  for (const auto& sub : subgrids) out.subgrid_labels.emplace_back(subgrid_label(sub, out.columns), sub.combos.size());
  const auto plan = sweep_plan(subgrids);
  // Subgrids may be present and yet hold no combinations, in which case plan.front() below would
  // have nothing to return.
  if (plan.empty()) return fail("optimize: called with zero subgrids");

  // The first point alone, before any pool exists: the columns and the
  // ranking key come from its document.
  const auto [s0, c0] = plan.front();
  auto first = evaluate(combine_params(subgrids[s0].fixed, subgrids[s0].axes, subgrids[s0].combos[c0]));
  if (!first) return fail(std::move(first).error());
  // This points into first, so the metric columns and the ranking metric must be settled before
  // first is moved into rows[0].
  const spec::Metrics* reference = reference_document(*first);
  if (reference == nullptr) return fail(kNoDocument);
  auto metric_columns = metric_columns_of(request.metric_names, *reference);
  if (!metric_columns) return fail(std::move(metric_columns).error());
  out.metric_columns = std::move(*metric_columns);
  if (request.best_by) {
    auto best = best_by_of(*request.best_by, *reference);
    if (!best) return fail(std::move(best).error());
    out.best_by = std::move(*best);
  }

  // Allocated in full up front, because the workers assign by index and growing the vector would
  // move rows under them.
  std::vector<Row> rows(plan.size());
  rows[0] = row_of(subgrids[s0], subgrids[s0].combos[c0], out.columns, std::move(*first));
  if (plan.size() > 1) {
    auto pool = build_pool(request.jobs);
    if (!pool) return fail(std::move(pool).error());
    KAVORA_TRY(evaluate_rest(*pool, subgrids, plan, out.columns, evaluate, rows));
  }

  if (out.best_by) {
    const BestBy& best = *out.best_by;
    // Runs before the keys are built, since it fills in the demeaned scores they use, and while
    // row indices still equal plan indices.
    analyse_panel(rows, best, request.shrink, out);
    // Runs parallel to rows; an absent key marks a row that has no rank.
    std::vector<std::optional<double>> keys;
    keys.reserve(rows.size());
    // Under shrinkage a row lacking a demeaned mean falls back to ranking_value, where k is 0
    // because a positive one was refused together with shrink.
    for (const auto& row : rows) {
      // Under shrinkage a row is ranked by its member-demeaned mean; a ruined
      // row never ranks.
      if (request.shrink && row.demeaned && row.demeaned->mean)
        keys.push_back(row.evaluation.ruined() ? std::nullopt : row.demeaned->mean);
      else
        keys.push_back(ranking_value(row.evaluation, best.key, best.direction, k));
    }
    if (request.smoothing) {
      const Smoothing& smoothing = *request.smoothing;
      // The keys go in by plan position, which is how they are matched to the points of the
      // subgrids.
      auto smoothed = smooth_keys(subgrids, keys, smoothing);
      if (!smoothed) return fail(std::move(smoothed).error());
      auto scales = resolved_axis_scales(subgrids, smoothing);
      if (!scales) return fail(std::move(scales).error());
      out.axis_scales = std::move(*scales);
      out.plateau =
          plateau_size(subgrids, *smoothed, best.direction == Direction::Lower, smoothing.scales, kPlateauBand);
      // The smoothed keys replace the raw ones for the ranking, and each row keeps its key and
      // support for the reader.
      for (std::size_t i = 0; i < rows.size(); ++i) {
        keys[i] = (*smoothed)[i].key;
        rows[i].smoothed = (*smoothed)[i];
      }
      out.smoothing = smoothing;
    }
    // From here on a row's position no longer tells its plan entry, so anything that pairs rows
    // with subgrids belongs above.
    sort_by_keys(rows, keys, best.direction);
  }
  out.dsr = compute_dsr_context(rows);
  // The breadth is only set by analyse_panel, so the trial count stays unscaled for sweeps that
  // are unranked or have no panel rows.
  if (out.dsr && out.selection_breadth)
    out.dsr->trials = breadth_scaled_trials(out.dsr->trials, out.selection_breadth->effective);
  out.rows = std::move(rows);
  // Taken from out.rows because rows has just been moved from. A front row exists since an empty
  // plan was refused.
  const Evaluation& head = out.rows.front().evaluation;
  if (const auto* p = std::get_if<Evaluation::Panel>(&head.value)) out.pooled = p->members.size();
  out.windowed = std::holds_alternative<Evaluation::Windowed>(head.value);
  return out;
}

}  // namespace kavora::research
