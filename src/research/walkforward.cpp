/*
 * Turns one whole-input run per grid point into a winner per fold and one continuous composite.
 * The largest readiness need fixes the prefix, the prefix fixes the fold layout, and after the
 * runs every later step only slices the stored reports. In each fold the in-sample slices are
 * scored in parallel, the winner's out-of-sample slice gets entry and exit fills, and the result
 * is stitched on. A point is known by its index in the plan, which parameter maps, reports, scores
 * and keys share. Folds are handled in order, because each piece is scaled from the level the
 * previous one left.
 */
#include "research/walkforward.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "market/symbol_table.hpp"
#include "research/lattice.hpp"
#include "research/pool.hpp"
#include "spec/metrics/names.hpp"
#include "spec/metrics/windows.hpp"

namespace kavora::research {

// The checks run in an order that keeps the later arithmetic valid: the subtraction can't wrap, at
// least one fold fits, and the divisor isn't zero. An `oos_bars` of 0 can pass the fit check but
// not the embargo check, since even an embargo of 0 is >= 0.
Result<std::vector<FoldRange>> walkforward_layout(std::uint64_t total, std::uint64_t prefix, std::uint64_t is_bars,
                                                  std::uint64_t oos_bars, std::uint64_t embargo_bars) {
  if (prefix >= total)
    return fail(
        fmt::format("walkforward: prefix skip ({} bars) is >= total bars ({}); the strategy grid's readiness "
                    "period doesn't fit in the input",
                    prefix, total));
  const std::uint64_t usable = total - prefix;
  // is + oos compared without overflow; the message names their sum.
  if (is_bars > usable || oos_bars > usable - is_bars)
    return fail(
        fmt::format("walkforward: one IS+OOS fold ({}+{} = {} bars) doesn't fit into the usable range ({} "
                    "bars, after skipping {} for readiness) \u2014 shrink the windows or extend the input",
                    is_bars, oos_bars, count128_text(static_cast<Count128>(is_bars) + oos_bars), usable, prefix));
  if (embargo_bars >= oos_bars)
    return fail(
        fmt::format("walkforward: embargo ({} bars) >= OS ({} bars) \u2014 the entire out-of-sample window "
                    "would be embargoed",
                    embargo_bars, oos_bars));
  // Rounds down. With total 1050, prefix 100, 300 in-sample and 200 out-of-sample bars, usable is
  // 950 and n = 650 / 200 = 3, leaving 50 bars over.
  const std::uint64_t n = (usable - is_bars) / oos_bars;
  std::vector<FoldRange> folds;
  folds.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    FoldRange f;
    f.is_start = prefix + i * oos_bars;
    f.is_end = f.is_start + is_bars;
    // The last fold absorbs the remainder. In the example its in-sample window is [500, 800), and
    // its out-of-sample window ends at 1050 instead of 1000.
    f.oos_end = i + 1 == n ? total : f.is_end + oos_bars;
    // With an embargo of 10 the example's windows are [410, 600), [610, 800) and [810, 1050). The
    // embargoed bars belong to no out-of-sample window, so the composite's bars are not contiguous
    // input bars.
    f.oos_start = std::min(f.oos_end, f.is_end + embargo_bars);
    folds.push_back(f);
  }
  return folds;
}

// ---- stitching ----

void StitchedRun::append(const backtest::RunReport& piece) {
  // A piece that starts at 10000 when the composite stands at 12000 is multiplied by 1.2, which
  // keeps its returns and joins the curves without a jump. Only equity is scaled; fills keep their
  // traded units and prices.
  const double scale = piece.initial_equity > 0.0 ? level_ / piece.initial_equity : 1.0;
  // Must be read before the curve grows: it is the composite index of the piece's bar 0, and both
  // fills and rejections are shifted by it.
  const std::uint64_t offset = equity_.size();
  equity_.reserve(equity_.size() + piece.equity_curve.size());
  for (const double v : piece.equity_curve) equity_.push_back(v * scale);
  for (const auto& f : piece.fills) {
    fills_.push_back(f);
    fills_.back().bar += offset;
  }
  for (const auto& r : piece.rejections) {
    rejections_.push_back(r);
    rejections_.back().bar += offset;
  }
  // The next piece continues from here. The guard covers an empty first piece, which leaves the
  // level at the starting cash.
  if (!equity_.empty()) level_ = equity_.back();
}

// Copies the stored vectors, so it has to be called before the `take_` methods move them out.
backtest::RunReport StitchedRun::report() const {
  backtest::RunReport r = backtest::RunReport::from_curve(equity_, cash_);
  r.fills = fills_;
  r.rejections = rejections_;
  // Ruin is looked for on the stitched, scaled curve and its bar counts composite bars; the
  // pieces' own ruin bars are not carried over.
  const auto ruined = std::find_if(equity_.begin(), equity_.end(), [](double v) { return v <= 0.0; });
  if (ruined != equity_.end()) r.ruin_bar = static_cast<std::uint64_t>(ruined - equity_.begin());
  return r;
}

// ---- the deployed piece of a fold ----

namespace {

// A position this small is flat, as the account counts it.
constexpr double kFlatUnits = 1e-8;

// Each symbol's position after the fills before bar `end`, netted fill by
// fill as the account nets them, in the order of the symbols' first fills.
market::SymbolTable<double> positions_before(std::span<const backtest::Fill> fills, std::uint64_t end) {
  market::SymbolTable<double> held;
  for (const auto& f : fills) {
    // Stopping at the first later fill is right only if the fills are in ascending bar order.
    if (f.bar >= end) break;
    double& units = held[f.order.symbol];
    const double next = f.order.side == wallet::Side::Buy ? units + f.order.units : units - f.order.units;
    // Snaps rounding residue to zero. Buying 0.3 and selling 0.1 then 0.2 leaves about -3e-17 in
    // doubles, which would otherwise draw a boundary fill of its own.
    units = std::fabs(next) <= kFlatUnits ? 0.0 : next;
  }
  return held;
}

// The fills that take the positions held after bar `end` - 1 to flat (or,
// with `sign` = -1, from flat to them) at `bar`'s close, stamped `at`, and
// what they take from the equity marked at that close.
Result<double> boundary_fills(std::span<const backtest::Fill> fills, std::uint64_t end, double sign, std::uint64_t bar,
                              std::uint64_t at, const BoundaryFillFn& fill_at, std::vector<backtest::Fill>& out) {
  double change = 0.0;
  for (const auto& [symbol, units] : positions_before(fills, end)) {
    // A symbol that was traded and closed stays in the table at zero and needs no fill.
    if (units == 0.0) continue;
    // For a long of 10, `sign` = 1 asks for -10, a closing sale, and `sign` = -1 asks for +10, an
    // opening purchase. Shorts mirror this.
    auto f = fill_at(bar, symbol, -sign * units);
    if (!f) return fail(std::move(f).error());
    const double delta = f->order.side == wallet::Side::Buy ? f->order.units : -f->order.units;
    // The curve is already marked at the close, so only the gap between mark and fill price
    // counts, plus commission. Buying 10 at 100.05 against a mark of 100 with commission 1 gives
    // 10 * -0.05 - 1 = -1.5; selling 10 at 99.95 gives the same.
    change += delta * (f->mark - f->order.price) - f->order.commission;
    out.push_back(backtest::Fill{at, std::move(f->order)});
  }
  return change;
}

}  // namespace

Result<backtest::RunReport> deployed_piece(const backtest::RunReport& run, std::uint64_t start, std::uint64_t end,
                                           bool keep_open, const BoundaryFillFn& fill_at) {
  backtest::RunReport piece = spec::report_slice(run, start, end);
  // An empty slice leaves before any fill is requested, and before `size() - 1` below could wrap.
  if (piece.equity_curve.empty()) return piece;
  // Nothing can be held before bar 0, and there is no earlier close to trade at.
  if (start > 0) {
    std::vector<backtest::Fill> opening;
    // Positions come from the full run's fills, since the slice alone can't tell what was already
    // open. The price is that of input bar `start - 1`, but the fill is stamped on the piece's bar
    // 0.
    auto opened = boundary_fills(run.fills, start, -1.0, start - 1, 0, fill_at, opening);
    if (!opened) return fail(std::move(opened).error());
    if (!opening.empty()) {
      // The entry cost is paid before the first bar, so it lowers every level of the piece. The
      // initial equity stays as sliced, so the cost counts against the piece's return.
      for (double& v : piece.equity_curve) v += *opened;
      piece.fills.insert(piece.fills.begin(), std::make_move_iterator(opening.begin()),
                         std::make_move_iterator(opening.end()));
    }
  }
  if (!keep_open) {
    // Index of the piece's final bar, where closing fills are stamped; they are priced at input
    // bar `end - 1`.
    const std::uint64_t last = piece.equity_curve.size() - 1;
    std::vector<backtest::Fill> closing;
    auto closed = boundary_fills(run.fills, end, 1.0, end - 1, last, fill_at, closing);
    if (!closed) return fail(std::move(closed).error());
    if (!closing.empty()) {
      // The exit happens at the final close, so earlier levels are untouched.
      piece.equity_curve.back() += *closed;
      piece.fills.insert(piece.fills.end(), std::make_move_iterator(closing.begin()),
                         std::make_move_iterator(closing.end()));
    }
  }
  return piece;
}

// ---- shared steps ----

namespace walkforward_detail {

// Calls already running when another fails still finish; the flag only stops new ones. The error
// is read without the lock at the end, which relies on the pool returning only after its pieces
// are done.
Status each_until_failure(ResearchPool& pool, std::size_t n, const std::function<Status(std::size_t)>& body) {
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<std::string> error;
  pool.for_each_piece(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (failed.load(std::memory_order_acquire)) return;
      Status s = body(i);
      if (!s) {
        std::lock_guard lock(mu);
        // Keeps the first failure recorded, which depends on thread timing and need not be the
        // lowest index.
        if (!error) error = std::move(s).error();
        failed.store(true, std::memory_order_release);
        return;
      }
    }
  });
  if (error) return fail(std::move(*error));
  return {};
}

// Subgrids with 2 and 3 combinations give (0,0), (0,1), (1,0), (1,1), (1,2), so point 3 is
// combination 1 of subgrid 1.
std::vector<std::pair<std::size_t, std::size_t>> grid_plan(std::span<const Subgrid> subgrids) {
  std::vector<std::pair<std::size_t, std::size_t>> plan;
  plan.reserve(total_points(subgrids));
  for (std::size_t s = 0; s < subgrids.size(); ++s)
    for (std::size_t c = 0; c < subgrids[s].combos.size(); ++c) plan.emplace_back(s, c);
  return plan;
}

std::vector<ParamMap> plan_params(std::span<const Subgrid> subgrids,
                                  std::span<const std::pair<std::size_t, std::size_t>> plan) {
  std::vector<ParamMap> params;
  params.reserve(plan.size());
  for (const auto& [s, c] : plan)
    params.push_back(combine_params(subgrids[s].fixed, subgrids[s].axes, subgrids[s].combos[c]));
  return params;
}

Result<std::uint64_t> slowest_need(ResearchPool& pool, std::size_t n,
                                   const std::function<Result<std::uint64_t>(std::size_t)>& need) {
  // Sized up front so that each parallel call writes just its own slot and needs no lock.
  std::vector<std::uint64_t> needs(n, 0);
  if (auto s = each_until_failure(pool, n,
                                  [&](std::size_t i) -> Status {
                                    auto r = need(i);
                                    if (!r) return fail(std::move(r).error());
                                    needs[i] = *r;
                                    return {};
                                  });
      !s)
    return fail(std::move(s).error());
  return needs.empty() ? 0 : *std::max_element(needs.begin(), needs.end());
}

Result<std::vector<backtest::RunReport>> run_all(ResearchPool& pool, std::size_t n,
                                                 const std::function<Result<backtest::RunReport>(std::size_t)>& run,
                                                 const std::function<std::string(std::size_t, std::size_t)>& too_short,
                                                 const std::function<std::size_t(std::size_t)>& bars) {
  std::vector<backtest::RunReport> reports(n);
  if (auto s = each_until_failure(pool, n,
                                  [&](std::size_t i) -> Status {
                                    auto r = run(i);
                                    if (!r) return fail(std::move(r).error());
                                    // Folds are cut from the run: it must cover them.
                                    if (r->equity_curve.size() < bars(i))
                                      return fail(too_short(i, r->equity_curve.size()));
                                    // Stored by index, so the order of the reports doesn't depend
                                    // on which run finishes first.
                                    reports[i] = std::move(*r);
                                    return {};
                                  });
      !s)
    return fail(std::move(s).error());
  return reports;
}

// Label and key are the same string here: the resolved name, not the spelling the caller used.
Result<std::vector<std::pair<std::string, std::string>>> metric_columns_of(std::span<const std::string> names,
                                                                           const spec::Metrics& templ) {
  std::vector<std::pair<std::string, std::string>> columns;
  if (names.empty()) {
    for (const auto& [name, value] : spec::flatten(templ)) columns.emplace_back(name, name);
    return columns;
  }
  for (const auto& name : names) {
    auto resolved = spec::resolve_metric(name, templ);
    if (!resolved) return fail(std::move(resolved).error());
    columns.emplace_back(resolved->second, resolved->second);
  }
  return columns;
}

Result<WalkForwardRanking> ranking_of(std::string_view best_by, const spec::Metrics& templ) {
  auto resolved = spec::resolve_metric(best_by, templ);
  if (!resolved) return fail(std::move(resolved).error());
  // A metric can resolve and still have no known better direction; ranking by it is then refused.
  const auto direction = direction_for(resolved->second);
  if (!direction) return fail(no_direction_message(best_by));
  return WalkForwardRanking{resolved->second, *direction};
}

}  // namespace walkforward_detail

// ---- the driver ----

Result<WalkForwardResult> walkforward(std::span<const Subgrid> subgrids, const WalkForwardRequest& request,
                                      const ReadinessFn& readiness, const RunFn& run, const BoundaryFillFn& fill_at) {
  // Cheap argument checks come before any callback is called.
  if (subgrids.empty()) return fail("walkforward: called with zero subgrids");
  const bool ranked = request.best_by.has_value();
  if (request.smoothing)
    if (auto s = request.smoothing->validate_against(subgrids); !s) return fail(std::move(s).error());

  WalkForwardResult out;
  out.columns = compute_union_columns(subgrids);
  const auto plan = walkforward_detail::grid_plan(subgrids);
  const std::size_t P = plan.size();
  const auto params = walkforward_detail::plan_params(subgrids, plan);

  auto pool = build_pool(request.jobs);
  if (!pool) return fail(std::move(pool).error());

  // Readiness: the slowest point's needs are every fold's prefix.
  auto prefix = walkforward_detail::slowest_need(*pool, P, [&](std::size_t i) { return readiness(params[i]); });
  if (!prefix) return fail(std::move(prefix).error());
  out.prefix_skip = *prefix;

  auto layout =
      walkforward_layout(request.total_bars, out.prefix_skip, request.is_bars, request.oos_bars, request.embargo_bars);
  if (!layout) return fail(std::move(layout).error());
  out.layout = std::move(*layout);

  // Every point runs once over the whole input.
  const std::uint64_t needed = out.layout.back().oos_end;
  auto ran = walkforward_detail::run_all(
      *pool, P, [&](std::size_t i) { return run(params[i]); },
      [&](std::size_t i, std::size_t got) {
        return fmt::format("walkforward: grid point {} ran {} bars of an input of {}", i, got, needed);
      },
      [&](std::size_t) { return needed; });
  if (!ran) return fail(std::move(ran).error());
  const std::vector<backtest::RunReport> reports = std::move(*ran);
  // Subgrids without combinations give an empty plan, which is caught here before `front()` is
  // used.
  if (reports.empty()) return fail("walkforward: empty fold or grid");

  const spec::MetricSettings& settings = request.settings;
  // Metric names can be resolved only against a real document, so a misspelled name is reported
  // after the runs.
  const spec::Metrics templ = spec::from_report(reports.front(), settings);
  auto columns = walkforward_detail::metric_columns_of(request.metric_names, templ);
  if (!columns) return fail(std::move(columns).error());
  out.metric_columns = std::move(*columns);
  if (ranked) {
    auto ranking = walkforward_detail::ranking_of(*request.best_by, templ);
    if (!ranking) return fail(std::move(ranking).error());
    out.ranking = std::move(*ranking);
  }

  StitchedRun composite(request.cash);
  std::vector<spec::Metrics> is_docs(P);
  std::vector<std::optional<double>> keys(P);
  out.folds.reserve(out.layout.size());
  for (std::size_t f = 0; f < out.layout.size(); ++f) {
    // Checked between folds only, so a fold in progress is completed first. Relaxed order is
    // enough because the flag guards no other data.
    if (request.cancel != nullptr && request.cancel->load(std::memory_order_relaxed)) return fail("interrupted");
    const FoldRange& fold = out.layout[f];
    // Scores every point, ranked or not, since the winner's in-sample figures go into the row.
    // Each index writes its own slot.
    pool->for_each_piece(P, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        is_docs[i] = spec::from_report(spec::report_slice(reports[i], fold.is_start, fold.is_end), settings);
      }
    });

    WalkForwardRow row;
    row.fold = f;
    // Point 0 is the fallback: it is used when no ranking was asked for and when no best key is
    // found.
    std::size_t winner = 0;
    if (out.ranking) {
      for (std::size_t i = 0; i < P; ++i) keys[i] = ranking_lookup(is_docs[i], out.ranking->key);
      std::optional<std::vector<SmoothedKey>> smoothed;
      if (request.smoothing) {
        auto s = smooth_keys(subgrids, keys, *request.smoothing);
        if (!s) return fail(std::move(s).error());
        // The smoothed keys replace the raw ones, so selection can prefer a point whose own figure
        // is not the best.
        for (std::size_t i = 0; i < P; ++i) keys[i] = (*s)[i].key;
        smoothed = std::move(*s);
      }
      winner = argbest(keys, out.ranking->direction).value_or(0);
      if (smoothed) {
        row.is_smoothed = (*smoothed)[winner].key;
        row.is_support = (*smoothed)[winner].support;
      }
    }

    // Only the winner trades the window, so only its piece is scored.
    auto piece = deployed_piece(reports[winner], fold.oos_start, fold.oos_end, f + 1 == out.layout.size(), fill_at);
    if (!piece) return fail(std::move(piece).error());
    composite.append(*piece);

    const auto& [s, c] = plan[winner];
    row.point = winner;
    row.values = project_row(subgrids[s], subgrids[s].combos[c], out.columns);
    row.is_range = {fold.is_start, fold.is_end};
    row.oos_range = {fold.oos_start, fold.oos_end};
    // Moving out is fine because every slot is written again before the next fold reads it.
    row.is_metrics = std::move(is_docs[winner]);
    // Scored on the piece at its own equity level, not on the rescaled copy in the composite.
    row.oos_metrics = spec::from_report(*piece, settings);
    out.folds.push_back(std::move(row));
  }

  // Must come before the three `take_` calls, which empty the composite.
  out.composite_metrics = spec::from_report(composite.report(), settings);
  out.composite_equity = composite.take_equity();
  out.composite_fills = composite.take_fills();
  out.composite_rejections = composite.take_rejections();
  out.is_bars = request.is_bars;
  out.oos_bars = request.oos_bars;
  out.embargo_bars = request.embargo_bars;
  out.cash = request.cash;
  return out;
}

}  // namespace kavora::research
