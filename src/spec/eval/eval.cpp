/*
 * Runs a strategy document over bars on a paper account and turns the run into reports and
 * metrics, for one stream or a panel of them. `measured_run_any` is the centre: it resolves costs
 * per symbol, builds the strategy, opens the account, drives the bars and then records warm-up and
 * slippage. `evaluate_panel_any` checks each member's universe and calls it in parallel, keeping
 * results in panel order. The universe checks exist because a symbol the input lacks would
 * otherwise give a plausible report without trades instead of an error.
 */
#include "spec/eval/eval.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <tbb/blocked_range.h>

#include "spec/metrics/from_report.hpp"
#include "spec/text/diagnostics.hpp"
#include "util/text.hpp"
#include "util/scheduler.hpp"

namespace kavora::spec {

namespace {

// "`A`, `B`", or `empty` for no symbols.
template <class Range>
std::string ticked(const Range& names, std::string_view empty) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", n);
  }
  return out.empty() ? std::string(empty) : out;
}

// The set is ordered, so symbols are listed in a stable order in messages, and `std::less<>`
// allows lookup by string view without building a string.
std::set<std::string, std::less<>> carried_symbols(std::span<const snapshot::Snapshot> bars) {
  std::set<std::string, std::less<>> out;
  for (const auto& bar : bars)
    for (const auto& e : bar.entries())
      if (e.symbol) out.emplace(e.symbol->view());
  return out;
}

}  // namespace

// Caps the strategy's stable-bar count at the bars actually run: 200 stable bars over 120 bars
// give 120, so the warm-up never exceeds the equity curve.
Count warmup_of(const RunnableStrategy& strategy, const backtest::RunReport& report) {
  const Count bars = report.equity_curve.size();
  const Count stable = strategy.stable_bars();
  return stable < bars ? stable : bars;
}

namespace {

// `message` is a run-time format string, so the compiler does not check it; it must hold one
// placeholder for the value.
Status check_account_setting(bool ok, const char* message, double value) {
  if (ok) return {};
  return fail(fmt::format(fmt::runtime(message), text::debug_float(value)));
}

}  // namespace

// All settings are checked before the wallet is made, and the first bad one in this order is
// reported. Absent optional limits skip their check and are passed on as absent.
Result<wallet::paper::PaperWallet> EvalContext::account(const CostsList& costs_list) const {
  KAVORA_TRY(check_account_setting(std::isfinite(leverage) && leverage > 0.0, "leverage must be finite and > 0, got {}",
                                   leverage));
  KAVORA_TRY(check_account_setting(std::isfinite(margin_rate) && margin_rate >= 0.0,
                                   "margin_rate must be finite and >= 0, got {}", margin_rate));
  if (max_gross)
    KAVORA_TRY(check_account_setting(std::isfinite(*max_gross) && *max_gross > 0.0,
                                     "max_gross must be finite and > 0, got {}", *max_gross));
  // No separate finiteness test is needed: NaN fails both comparisons and infinity fails the upper
  // bound. Exactly 1 is accepted, 0 is not.
  if (maintenance_margin)
    KAVORA_TRY(check_account_setting(*maintenance_margin > 0.0 && *maintenance_margin <= 1.0,
                                     "maintenance_margin must be finite and in (0, 1], got {}", *maintenance_margin));
  wallet::paper::PaperSettings settings;
  settings.leverage = leverage;
  settings.margin_rate = margin_rate;
  settings.max_gross = max_gross;
  settings.maintenance_margin = maintenance_margin;
  wallet::paper::PaperWallet wallet(initial_equity, settings);
  // Each bundle is cloned, so the caller's list stays intact and can be used for another account.
  for (const auto& [name, bundle] : costs_list) (void)wallet.set_costs_for(market::symbol(name), bundle.clone());
  return wallet;
}

// The first overlays found decide the schema for the whole stream; later entries are not compared
// with it. Without any overlays the schema is empty.
market::SchemaPtr schema_from_snapshots(std::span<const snapshot::Snapshot> bars) {
  for (const auto& bar : bars)
    for (const auto& e : bar.entries())
      if (e.atom.overlays) return e.atom.overlays->schema();
  return market::Schema::empty();
}

Status validate_universe(const StrategySpec& doc, std::span<const snapshot::Snapshot> bars) {
  const std::vector<std::string> declared = doc.declared_symbols();  // sorted, each once
  if (declared.empty()) return {};
  // An input usually carries every declared symbol from its first bar on:
  // the scan stops once each has been seen.
  std::vector<bool> seen(declared.size(), false);
  // Counts the declared symbols still to be found. The `seen` flags keep a symbol that recurs on
  // every bar from lowering it twice, which would end the scan too early.
  std::size_t unseen = declared.size();
  for (const auto& bar : bars) {
    for (const auto& e : bar.entries()) {
      if (!e.symbol) continue;
      // The binary search relies on `declared` being sorted. It returns the first name not less
      // than the symbol, hence the equality test that follows.
      const auto it = std::lower_bound(declared.begin(), declared.end(), e.symbol->view());
      if (it == declared.end() || *it != e.symbol->view()) continue;
      const auto k = static_cast<std::size_t>(it - declared.begin());
      if (seen[k]) continue;
      seen[k] = true;
      if (--unseen == 0) return {};
    }
  }
  // Reached only when the whole input was scanned with some symbol still unseen, so the full list
  // of stream symbols is built just for the refusal.
  std::vector<std::string_view> stream;
  for (const auto& s : universe_from_snapshots(bars)) stream.push_back(s.view());
  std::vector<std::string_view> missing;
  for (const auto& d : declared)
    if (std::find(stream.begin(), stream.end(), d) == stream.end()) missing.push_back(d);
  if (missing.empty()) return {};
  const bool one = missing.size() == 1;
  const std::string listed = ticked(missing, "");
  return fail(fmt::format(
      "the document trades {} {}, which {} not in the input at all — the stream carries {}.\n\n"
      "Nothing would ever resolve for {}, so the run would report a full set of metrics over zero fills rather than "
      "an error. Check for a typo or a case mismatch against the series you passed, and note the match is exact.\n\n"
      "A symbol that is merely absent from *some* bars — a shorter history, a delisting, a holiday — is fine and does "
      "not reach this: the strategy reads `None` on those bars and does not advance.",
      one ? "symbol" : "symbols", listed, one ? "is" : "are", ticked(stream, "no symbols at all"), listed));
}

// Works from `doc.universe(bars)`, the universe resolved against this member's own bars, where
// `validate_universe` uses the symbols the document declares. An empty universe passes.
Status check_member_universe_pub(const StrategySpec& doc, std::string_view member,
                                 std::span<const snapshot::Snapshot> bars) {
  const std::vector<market::Symbol> universe = doc.universe(bars);
  if (universe.empty()) return {};
  const auto carried = carried_symbols(bars);
  std::vector<std::string_view> missing;
  for (const auto& s : universe)
    if (!carried.contains(s.view())) missing.push_back(s.view());
  if (missing.empty()) return {};
  return fail(fmt::format(
      "panel member `{}` has no bars for {} — that member's stream carries {}. A named symbol absent from a stream "
      "reads `None` on every bar, so this member would report a flat zero-trade backtest and still count toward the "
      "pooled mean. Either give each member a document rooted on its own series (the CLI's `--pooled` substitutes "
      "the member per row) or use a sole-atom `root:` that reads whatever the bar carries",
      member, ticked(missing, ""), ticked(carried, "nothing")));
}

// The costs are set after `from_report` because slippage paid is kept beside the report, not in
// it; `run_costs` needs both.
Metrics MeasuredRun::metrics(const MetricSettings& settings) const {
  Metrics m = from_report(report, settings);
  m.costs = run_costs(report, slippage_paid);
  return m;
}

Result<MeasuredRun> measured_run_any(const StrategySpec& doc, std::span<const snapshot::Snapshot> bars,
                                     const EvalContext& ctx) {
  const market::SchemaPtr schema = schema_from_snapshots(bars);
  // One cost bundle per symbol of the resolved universe. Without configured costs each symbol gets
  // an explicit frictionless bundle.
  CostsList costs_list;
  for (const auto& s : doc.universe(bars))
    costs_list.emplace_back(std::string(s.view()), ctx.costs ? ctx.costs->resolve(s.view(), std::nullopt)
                                                             : wallet::TradingCosts::frictionless());
  // The strategy is built without costs; those of this run sit on the account made below. Both
  // start from the same context, so the initial equity agrees.
  auto strategy = doc.try_build(schema, std::nullopt, ctx.initial_equity);
  if (!strategy) return fail(std::move(strategy).error());
  auto account = ctx.account(costs_list);
  if (!account) return fail(std::move(account).error());
  MeasuredRun run{drive_over(**strategy, bars, *account).report, 0.0};
  // Has to follow the drive, since the cap in `warmup_of` is the length of the finished equity
  // curve; the slippage total is likewise read from the account once the run is over.
  run.report.warmup_bars = warmup_of(**strategy, run.report);
  run.slippage_paid = account->slippage_paid();
  return run;
}

Result<backtest::RunReport> measured_report_any(const StrategySpec& doc, std::span<const snapshot::Snapshot> bars,
                                                const EvalContext& ctx) {
  auto run = measured_run_any(doc, bars, ctx);
  if (!run) return fail(std::move(run).error());
  return std::move(run->report);
}

Result<std::vector<PanelMetrics>> evaluate_panel_any(const StrategySpec& doc, std::span<const PanelMember> members,
                                                     const EvalContext& ctx) {
  // One slot per member: each task writes only its own index, so results need no lock and stay in
  // panel order.
  std::vector<std::optional<PanelMetrics>> results(members.size());
  // The failure is the first member's in panel order that fails, whatever
  // order the members run in: members after a failed one are skipped, those
  // before it still run.
  std::mutex failure_lock;
  std::optional<std::string> failure;
  std::atomic<std::size_t> first_failed{members.size()};
  // The index is compared again under the lock, so the message and `first_failed` change together.
  // If member 3 fails and then member 1, the second call replaces the first; in the opposite order
  // member 3's message is dropped.
  const auto record = [&](std::size_t i, std::string message) {
    const std::lock_guard<std::mutex> lock(failure_lock);
    if (i >= first_failed.load(std::memory_order_relaxed)) return;
    failure = std::move(message);
    first_failed.store(i, std::memory_order_relaxed);
  };
  const auto run_member = [&](std::size_t i) {
    const PanelMember& m = members[i];
    if (auto ok = check_member_universe_pub(doc, m.name, m.bars); !ok) return record(i, ok.error());
    auto run = measured_run_any(doc, m.bars, ctx);
    if (!run) return record(i, std::move(run).error());
    PanelMetrics out{std::string(m.name), run->metrics(ctx.metric_settings()), {}};
    if (ctx.windowed > 0) out.windowed = windowed_from_report(run->report, ctx.windowed, ctx.metric_settings());
    results[i] = std::move(out);
  };
  scheduler::parallel_for(tbb::blocked_range<std::size_t>(0, members.size()),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              // `first_failed` only ever decreases, so a stale read can cause
                              // extra work but cannot skip a member that should run. Returning
                              // drops the rest of the range, whose indexes are higher still.
                              if (i > first_failed.load(std::memory_order_relaxed)) return;
                              run_member(i);
                            }
                          });
  // This return must come before the loop below: a failure can leave slots empty, and only a panel
  // without one has every slot filled for the dereference.
  if (failure) return fail(std::move(*failure));
  std::vector<PanelMetrics> out;
  out.reserve(members.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

// Prices a fill of `units` at the latest candle close for the symbol at or before `bar`, and
// returns the order together with that unadjusted close.
Result<std::pair<wallet::Order, double>> close_fill(const EvalContext& ctx, std::span<const snapshot::Snapshot> bars,
                                                    std::uint64_t bar, const market::Symbol& symbol, double units) {
  // The decrement happens in the condition, so the unsigned index can reach 0 without wrapping.
  // With 10 bars, `bar` 3 starts the body at 3, and `bar` 25 starts it at 9; comparing before
  // adding 1 also avoids overflow for a huge `bar`.
  for (std::uint64_t i = bar < bars.size() ? bar + 1 : bars.size(); i-- > 0;) {
    for (const auto& e : bars[i].entries()) {
      // Entries without a symbol or candle cannot price the fill, so the search goes on to earlier
      // bars and fails only when none is left.
      if (!e.symbol || !e.atom.candle || *e.symbol != symbol) continue;
      const market::Candle& mark = *e.atom.candle;
      const wallet::TradingCosts costs =
          ctx.costs ? ctx.costs->resolve(symbol.view(), std::nullopt) : wallet::TradingCosts::frictionless();
      return std::pair{wallet::market_fill(costs, symbol, mark, mark.close, units), mark.close};
    }
  }
  return fail(fmt::format("no bar up to {} prices `{}`", bar, symbol.view()));
}

std::string build_error(std::string message) { return diagnostics::report(message); }

}  // namespace kavora::spec
