/*
 * Walks a parameter grid forward over a panel: every row runs once per member over the full
 * history, and each fold only slices those reports. In-sample slices choose a consensus row and,
 * under shrink, a row per member; the out-of-sample slices of the chosen rows are stitched into
 * one composite per member. The steps depend on each other in order: readiness fixes the clock,
 * the clock fixes the folds, and the reports must exist before any fold is scored. Reports,
 * in-sample documents, ruin flags and the shrunk surface share one index, row * M + member.
 */
#include "research/panel_walkforward.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "research/lattice.hpp"
#include "research/pool.hpp"
#include "research/pooled_metric.hpp"
#include "spec/metrics/windows.hpp"
#include "util/text.hpp"

namespace kavora::research::panel {

namespace {

// Replicate windows start at this many bars of in-sample span, one per this
// many bars, at most kMostReplicates of them.
constexpr std::uint64_t kReplicateSpan = 60;
// Must not exceed kReplicateSpan, or the window count could be 0 and replicate_windows would
// divide by it. At 60 and 30 the shortest span that is split gives two windows.
constexpr std::uint64_t kBarsPerReplicate = 30;
constexpr std::uint64_t kMostReplicates = 4;

spec::Error plain(std::string message) { return spec::Error(std::move(message)); }

// Returns the message of the first rule broken, or nothing. It runs before any work, and later
// steps rely on it: the shrink path reads the ranking without testing for it.
std::optional<std::string> check_request(std::span<const Subgrid> subgrids, std::size_t members,
                                         const PanelWalkForwardRequest& request) {
  if (subgrids.empty()) return "pooled walkforward: called with zero subgrids";
  if (members == 0) return "pooled walkforward: called with zero panel members";
  // The negated test rejects NaN along with negative values.
  if (!(request.risk_aversion >= 0.0))
    return fmt::format("--risk-aversion must be >= 0 (got {})", text::plain_float(request.risk_aversion));
  if (request.smoothing && !request.best_by)
    return "--smooth needs --best-by: there is no ranking key to average over the neighbourhood";
  if (request.shrink && !request.best_by)
    return "--shrink needs --best-by: partial pooling shrinks a *ranking key* toward the panel's "
           "consensus, and without one there is no surface for a member to select off";
  if (request.shrink && request.risk_aversion > 0.0)
    return "--shrink and --risk-aversion are rival answers to the same question. `-k` charges a "
           "parameter set for the spread between members; --shrink models that spread and lets each "
           "member move by however much of it is real. Applying both pays for the same disagreement "
           "twice. Pick one";
  if (request.smoothing)
    if (auto s = request.smoothing->validate_against(subgrids); !s) return std::move(s).error();
  return std::nullopt;
}

// One pair's in-sample result over the member's bars [s, e), with its
// replicate windows under shrink.
spec::PanelMetrics in_sample(const backtest::RunReport& report, std::string name, std::uint64_t s, std::uint64_t e,
                             bool shrink, const spec::MetricSettings& settings) {
  spec::PanelMetrics out;
  out.name = std::move(name);
  // Metrics come from a slice of the full run, so nothing is run again for a fold. The caller
  // makes sure that s lies before e.
  out.metrics = spec::from_report(spec::report_slice(report, s, e), settings);
  if (shrink)
    for (const auto& [ws, we] : replicate_windows(s, e)) {
      spec::WindowMetrics w;
      w.start_bar = ws;
      // The windows are half-open while end_bar names the last bar inside.
      w.end_bar = we - 1;
      w.metrics = spec::from_report(spec::report_slice(report, ws, we), settings);
      out.windowed.push_back(std::move(w));
    }
  return out;
}

PanelShrinkage summary_of(const Decomposition& d, const ScoreTable& table) {
  PanelShrinkage s = d.summary;
  s.support = table.support();
  return s;
}

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint64_t>> replicate_windows(std::uint64_t s, std::uint64_t e) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // The test comes before the subtraction because unsigned values would wrap when e is below s.
  const std::uint64_t k = e > s ? e - s : 0;
  if (k < kReplicateSpan) return out;
  // A span of 100 gives 3 windows of length 33, and one of 200 reaches the cap with 4 windows of
  // 50.
  const std::uint64_t n = std::min(k / kBarsPerReplicate, kMostReplicates);
  const std::uint64_t len = k / n;
  // The last window runs to e and absorbs the remainder: [0, 100) splits into [0, 33), [33, 66)
  // and [66, 100), leaving no bar out.
  for (std::uint64_t i = 0; i < n; ++i) out.emplace_back(s + i * len, i + 1 == n ? e : s + (i + 1) * len);
  return out;
}

Result<PanelWalkForward, spec::Error> panel_walkforward(std::span<const Subgrid> subgrids,
                                                        std::vector<MemberAxis> members,
                                                        const PanelWalkForwardRequest& request,
                                                        const MemberReadinessFn& readiness, const MemberRunFn& run,
                                                        const MemberFillFn& fill_at) {
  using R = Result<PanelWalkForward, spec::Error>;
  const auto failed = [](std::string message) { return R(Err{plain(std::move(message))}); };
  if (auto c = check_request(subgrids, members.size(), request)) return failed(std::move(*c));

  PanelWalkForward out;
  out.columns = compute_union_columns(subgrids);
  const auto plan = walkforward_detail::grid_plan(subgrids);
  const std::size_t rows = plan.size();
  // Counted now because members is moved into the axis below; after that the names and times are
  // read through clock.
  const std::size_t M = members.size();
  // Pair p stands for row p / M and member p % M: with three members, pair 7 is row 2, member 1.
  const std::size_t pairs = rows * M;
  const auto params = walkforward_detail::plan_params(subgrids, plan);

  auto pool = build_pool(request.jobs);
  if (!pool) return failed(std::move(pool).error());

  // Readiness over every pair: the slowest pair's stable bars.
  auto need =
      walkforward_detail::slowest_need(*pool, pairs, [&](std::size_t p) { return readiness(params[p / M], p % M); });
  if (!need) return failed(std::move(need).error());

  // The slowest pair's need applies to every member, so all rows are compared over the same bars
  // of a member.
  auto axis = PanelAxis::create(std::move(members), *need);
  if (!axis) return failed(std::move(axis).error());
  out.axis = std::move(*axis);
  const PanelAxis& clock = out.axis;

  // Fold lengths count shared clock bars; a member with gaps has fewer bars of its own in a fold.
  auto layout =
      walkforward_layout(clock.times().size(), clock.prefix(), request.is_bars, request.oos_bars, request.embargo_bars);
  if (!layout)
    return R(Err{spec::Error::context(
        fmt::format("pooled walkforward over {} members on a shared clock of {} bars (the union of every member's, "
                    "of which {} are the readiness prefix)",
                    M, clock.times().size(), clock.prefix()),
        plain(std::move(layout).error()))});
  out.layout = std::move(*layout);

  // Every pair runs once over its member's whole history.
  const auto member_bars = [&](std::size_t p) { return clock.members()[p % M].times.size(); };
  // A report needs one bar for each of its member's times, because the ranges from member_range
  // index straight into it.
  auto ran = walkforward_detail::run_all(
      *pool, pairs, [&](std::size_t p) { return run(params[p / M], p % M); },
      [&](std::size_t p, std::size_t got) {
        return fmt::format("pooled walkforward: grid row {} ran {} bars of member `{}`'s {}", p / M, got,
                           clock.members()[p % M].name, member_bars(p));
      },
      member_bars);
  if (!ran) return failed(std::move(ran).error());
  const std::vector<backtest::RunReport> reports = std::move(*ran);
  if (reports.empty()) return failed("pooled walkforward: empty fold or grid");

  const spec::MetricSettings& settings = request.settings;
  // One report's metrics serve to resolve the requested columns and the ranking key, so a bad name
  // fails before the folds are worked.
  const spec::Metrics reference = spec::from_report(reports.front(), settings);
  auto columns = walkforward_detail::metric_columns_of(request.metric_names, reference);
  if (!columns) return failed(std::move(columns).error());
  out.metric_columns = std::move(*columns);
  if (request.best_by) {
    auto ranking = walkforward_detail::ranking_of(*request.best_by, reference);
    if (!ranking) return failed(std::move(ranking).error());
    out.ranking = PanelRanking{ranking->key, ranking->key, ranking->direction};
  }
  // Collects one value per fold for each pair, so folds act as the replicates of the decomposition
  // after the loop.
  std::optional<ScoreTable> run_table;
  if (out.ranking) run_table.emplace(rows, M);

  std::vector<std::string> names;
  names.reserve(M);
  for (const auto& m : clock.members()) names.push_back(m.name);
  // Each member has its own account, starting from the full request.cash.
  std::vector<StitchedRun> stitched(M, StitchedRun(request.cash));

  std::vector<std::optional<spec::PanelMetrics>> is_docs(pairs);
  std::vector<std::vector<spec::PanelMetrics>> is_rows(rows);
  // vector<bool> packs neighbours into shared words, so concurrent writes would race; it is filled
  // in the serial loop, not in the pool pieces.
  std::vector<bool> ruined(pairs);
  std::vector<std::optional<double>> keys(rows), column(rows);
  out.folds.reserve(out.layout.size());
  for (std::size_t f = 0; f < out.layout.size(); ++f) {
    // Cancellation is read once per fold and discards the folds already finished.
    if (request.cancel != nullptr && request.cancel->load(std::memory_order_relaxed)) return failed("interrupted");
    const FoldRange& fold = out.layout[f];
    const auto is_ranges = clock.member_ranges(fold.is_start, fold.is_end);
    // Each piece writes only the is_docs slots of its own pairs, so no lock is needed and the
    // result does not depend on scheduling.
    pool->for_each_piece(pairs, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        const auto [s, e] = is_ranges[p % M];
        // The slot still holds the moved-from document of the previous fold, which would pass for
        // a result if this member has no bars now.
        is_docs[p].reset();
        if (s < e) is_docs[p] = in_sample(reports[p], names[p % M], s, e, request.shrink, settings);
      }
    });
    for (std::size_t r = 0; r < rows; ++r) {
      is_rows[r].clear();
      for (std::size_t m = 0; m < M; ++m) {
        auto& doc = is_docs[r * M + m];
        // Read before the document is moved out below. A member without in-sample bars counts as
        // not ruined.
        ruined[r * M + m] = doc && doc->metrics.run.ruin_bar.has_value();
        if (!doc) continue;
        if (run_table)
          if (const auto v = lookup(doc->metrics, out.ranking->key)) run_table->push(r, m, *v);
        // Members without a document are skipped, so a position in is_rows[r] is not a member
        // index; the table matches by name instead.
        is_rows[r].push_back(std::move(*doc));
      }
    }

    PanelFoldRow row;
    row.fold = f;
    row.is_range = {fold.is_start, fold.is_end};
    row.oos_range = {fold.oos_start, fold.oos_end};
    // Row 0 stands when there is no ranking key, and again when no row has a usable score.
    std::size_t winner = 0;
    std::optional<std::vector<std::optional<double>>> shrunk;
    if (out.ranking) {
      const std::string& key = out.ranking->key;
      const Direction dir = out.ranking->direction;
      std::optional<Decomposition> d;
      ScoreTable table;
      // A table that cannot be decomposed leaves d empty, and the fold falls back to the pooled
      // key.
      if (request.shrink) {
        table = score_table_of(is_rows, names, key);
        d = table.decompose();
      }
      if (d) {
        // The consensus surface; a row that ruined any member never selects.
        // The fold's own reading exists only where its in-sample window was
        // split into replicates (an unreplicated table measures no
        // disagreement).
        if (d->summary.disagreement) row.shrinkage = summary_of(*d, table);
        for (std::size_t r = 0; r < rows; ++r) {
          keys[r].reset();
          bool any_ruined = false;
          for (std::size_t m = 0; m < M; ++m) any_ruined = any_ruined || ruined[r * M + m];
          // The consensus score is the grand mean plus the row's effect: 0.8 and 0.1 give 0.9. A
          // row without an effect stays absent.
          if (d->row_effects[r] && !any_ruined) keys[r] = d->grand_mean + *d->row_effects[r];
        }
        shrunk = d->shrunk(table);
      } else {
        // Also reached under shrink when the fit fails; check_request has made sure that
        // risk_aversion is 0 in that case.
        for (std::size_t r = 0; r < rows; ++r)
          keys[r] = pooled_ranking_key(is_rows[r], key, dir, request.risk_aversion);
      }
      if (request.smoothing) {
        auto s = smooth_keys(subgrids, keys, *request.smoothing);
        if (!s) return failed(std::move(s).error());
        // The smoothed keys replace the raw ones before the winner is chosen, so a row can win
        // through its neighbourhood without the best raw key.
        for (std::size_t r = 0; r < rows; ++r) keys[r] = (*s)[r].key;
        winner = argbest(keys, dir).value_or(0);
        row.is_smoothed = (*s)[winner];
      } else {
        winner = argbest(keys, dir).value_or(0);
      }
    }

    // Every member starts on the consensus row and leaves it only through a pick of its own.
    std::vector<std::size_t> traded(M, winner);
    if (shrunk) {
      // Each member's own pick on the shrunk surface, skipping the rows that
      // ruined it.
      for (std::size_t u = 0; u < M; ++u) {
        // Only this member's ruin blanks a row here, while the consensus above drops a row that
        // ruined any member. A member may therefore pick a row the consensus could not.
        for (std::size_t r = 0; r < rows; ++r) column[r] = ruined[r * M + u] ? std::nullopt : (*shrunk)[r * M + u];
        if (request.smoothing) {
          // Each member's column is smoothed separately, after its ruined rows are blanked.
          auto s = smooth_keys(subgrids, column, *request.smoothing);
          if (!s) return failed(std::move(s).error());
          for (std::size_t r = 0; r < rows; ++r) column[r] = (*s)[r].key;
        }
        const auto pick = argbest(column, out.ranking->direction);
        // Without a pick the member trades the consensus row and leaves no MemberWinner record.
        if (!pick) continue;
        traded[u] = *pick;
        const auto& [sg, c] = plan[*pick];
        row.member_winners.push_back(MemberWinner{names[u],
                                                  project_row(subgrids[sg], subgrids[sg].combos[c], out.columns), *pick,
                                                  *pick != winner});
      }
    }

    const auto oos_ranges = clock.member_ranges(fold.oos_start, fold.oos_end);
    for (std::size_t u = 0; u < M; ++u) {
      const auto [s, e] = oos_ranges[u];
      // A member with no bars in the out-of-sample range sits the fold out: it gets no metrics,
      // and its composite does not grow.
      if (s >= e) continue;
      // Takes the slice from the run of the row this member trades, which may differ from the
      // winner. The flag is true for the final fold alone.
      auto piece = deployed_piece(reports[traded[u] * M + u], s, e, f + 1 == out.layout.size(),
                                  [&](std::uint64_t bar, const market::Symbol& symbol, double units) {
                                    return fill_at(u, bar, symbol, units);
                                  });
      if (!piece) return failed(std::move(piece).error());
      row.metrics_oos.push_back(spec::PanelMetrics{names[u], spec::from_report(*piece, settings), {}});
      // Pieces join in fold order, the order composite_keys walks, so equity values and bar times
      // can be paired later.
      stitched[u].append(*piece);
    }

    const auto& [sg, c] = plan[winner];
    row.row = winner;
    row.values = project_row(subgrids[sg], subgrids[sg].combos[c], out.columns);
    // These are the consensus row's in-sample results, even for members that trade another row.
    // Moving them out is fine because is_rows is cleared at the next fold.
    row.metrics_is = std::move(is_rows[winner]);
    out.folds.push_back(std::move(row));
  }

  out.composites.reserve(M);
  for (std::size_t u = 0; u < M; ++u) {
    MemberComposite comp;
    // The report is read while the stitched run is whole, before the take calls below hand its
    // series over.
    comp.metrics = spec::from_report(stitched[u].report(), settings);
    comp.member = names[u];
    comp.equity = stitched[u].take_equity();
    comp.fills = stitched[u].take_fills();
    comp.rejections = stitched[u].take_rejections();
    out.composites.push_back(std::move(comp));
  }
  // Stays unset without a ranking key or when the values of all folds together are too sparse to
  // fit.
  if (run_table)
    if (const auto d = run_table->decompose()) out.shrinkage = summary_of(*d, *run_table);
  out.is_bars = request.is_bars;
  out.oos_bars = request.oos_bars;
  out.embargo_bars = request.embargo_bars;
  out.cash = request.cash;
  return out;
}

// ---- readings of a finished run ----

std::vector<std::pair<std::string, std::uint64_t>> PanelWalkForward::departures() const {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (const auto& fold : folds)
    for (const auto& w : fold.member_winners) {
      // A pick equal to the consensus row is recorded in the fold but is no departure, so a member
      // that never departs is missing from the result.
      if (!w.departed) continue;
      const auto at = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == w.member; });
      if (at == counts.end())
        counts.emplace_back(w.member, 1);
      else
        ++at->second;
    }
  // Ties go by name, which makes the order repeatable: B with 3, A with 1 and C with 3 come out as
  // B, C, A.
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return counts;
}

std::vector<std::vector<std::int64_t>> PanelWalkForward::composite_keys() const {
  std::vector<std::vector<std::int64_t>> keys(composites.size());
  for (std::size_t u = 0; u < composites.size() && u < axis.members().size(); ++u) {
    const auto& own = axis.members()[u].times;
    for (const auto& fold : layout) {
      // The same folds and the same mapping as in the run give back the bars each member traded.
      // An empty range is (0, 0) and inserts nothing.
      const auto [s, e] = axis.member_range(u, fold.oos_start, fold.oos_end);
      keys[u].insert(keys[u].end(), own.begin() + static_cast<std::ptrdiff_t>(s),
                     own.begin() + static_cast<std::ptrdiff_t>(e));
    }
  }
  return keys;
}

std::vector<spec::PanelMetrics> PanelWalkForward::composite_members() const {
  std::vector<spec::PanelMetrics> out;
  out.reserve(composites.size());
  for (const auto& c : composites) out.push_back(spec::PanelMetrics{c.member, c.metrics, {}});
  return out;
}

std::optional<PanelBreadth> PanelWalkForward::effective_breadth() const {
  const auto keys = composite_keys();
  std::vector<std::vector<double>> returns(composites.size());
  std::vector<BreadthSeries> series;
  series.reserve(composites.size());
  for (std::size_t u = 0; u < composites.size(); ++u) {
    // The first return is measured against the starting cash: from 1000, equity of 1010 and then
    // 999.9 gives 0.01 and -0.01.
    double previous = cash;
    returns[u].reserve(composites[u].equity.size());
    for (const double v : composites[u].equity) {
      // After an equity of 0 no ratio exists, so the return is taken as 0.
      returns[u].push_back(previous == 0.0 ? 0.0 : (v - previous) / previous);
      previous = v;
    }
    // Cutting both to the shorter length leaves every return with a time.
    const std::size_t n = std::min(keys[u].size(), returns[u].size());
    // The spans point into keys and returns, so both must outlive the call below; returns has its
    // full size from the start, and its vectors do not move.
    series.push_back(
        BreadthSeries{std::span<const std::int64_t>(keys[u]).first(n), std::span<const double>(returns[u]).first(n)});
  }
  // The qualifier is needed because the plain name would find this member function first.
  return research::effective_breadth(series);
}

}  // namespace kavora::research::panel
