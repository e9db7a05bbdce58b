/*
 * Scans the input bars once into a plan, replays that plan in any resampled order as a new market,
 * and turns the metric rows of such re-runs into p-values. The plan holds one repricing record per
 * entry, found later by position alone, so rebuild_market must get the same bars, in the same
 * order, that make_rebuild_plan read. Rows from rerun_row all have one slot per metric, which lets
 * rerun_p_values read them laid end to end as a matrix. Failures become absent slots instead of
 * shorter rows.
 */
#include "research/montecarlo/rerun.hpp"

#include <algorithm>
#include <limits>

#include "spec/metrics/from_report.hpp"
#include "util/stop.hpp"

namespace kavora::research {

namespace rerun_detail {

// The bar's figure over d, where d is its close or 1 for a close of 0.
BarShape shape_of(const market::Candle& c, std::optional<double> previous_close) {
  const double d = c.close == 0.0 ? 1.0 : c.close;
  BarShape s;
  // Without a usable previous close the ratio is 1, so the running price carries on unchanged. A
  // close of 110 after 100 gives 1.1.
  s.close_ratio = !previous_close || *previous_close == 0.0 ? 1.0 : c.close / *previous_close;
  s.open_to_close = c.open / d;
  s.high_to_close = c.high / d;
  s.low_to_close = c.low / d;
  s.volume = c.volume;
  return s;
}

}  // namespace rerun_detail

const BarShape* RebuildPlan::shape_at(std::string_view symbol, std::uint64_t bar) const {
  const auto slot = slots.find(symbol);
  if (slot == slots.end()) return nullptr;
  const auto& list = shapes[slot->second];
  const auto it = std::lower_bound(list.begin(), list.end(), bar,
                                   [](const auto& entry, std::uint64_t b) { return entry.first < b; });
  // lower_bound stops at the first entry not before the bar, which may belong to a later bar,
  // hence the equality test. The search needs the list ascending, as make_rebuild_plan builds it.
  // The pointer leads into the plan and lasts only as long as the list is unchanged.
  return it != list.end() && it->first == bar ? &it->second : nullptr;
}

std::optional<double> RebuildPlan::start_price(std::string_view symbol) const {
  const auto slot = slots.find(symbol);
  if (slot == slots.end()) return std::nullopt;
  return start_prices[slot->second];
}

RebuildPlan make_rebuild_plan(std::span<const snapshot::Snapshot> bars) {
  RebuildPlan plan;
  plan.bar_times.reserve(bars.size());
  plan.entry_begin.reserve(bars.size() + 1);
  std::vector<std::optional<double>> previous_close;  // by slot
  // The last symbol seen and its slot: the bars of one asset name it alike.
  const std::string* last_text = nullptr;
  std::uint32_t last_slot = 0;
  for (std::uint64_t b = 0; b < bars.size(); ++b) {
    const auto& entries = bars[b].entries();
    plan.bar_times.push_back(entries.empty() ? std::nullopt : entries.front().atom.time);
    // The offset is taken before the bar's entries are added; a bar without entries repeats the
    // previous offset.
    plan.entry_begin.push_back(plan.reprice.size());
    for (const auto& e : entries) {
      if (!e.symbol || !e.atom.candle) {
        // An entry without a symbol or candle still takes a record, or every later entry would be
        // repriced by its neighbour's.
        plan.reprice.push_back({});
        continue;
      }
      const std::string& text = e.symbol->text();
      // Addresses are compared, not text: an equal text stored elsewhere goes through the map and
      // gets the same slot.
      if (&text != last_text) {
        auto [it, added] = plan.slots.try_emplace(text, static_cast<std::uint32_t>(plan.start_prices.size()));
        if (added) {
          // Keeps kNoSlot from being given to a real asset, whose entries would then pass through
          // unpriced.
          if (plan.start_prices.size() >= RebuildPlan::kNoSlot) stop("too many assets to rebuild a market from");
          // The first shape has ratio 1, so replaying closes 100, 110 in input order starts at 100
          // and gives 100, then 110.
          plan.start_prices.push_back(e.atom.candle->close);
          plan.shapes.emplace_back();
          previous_close.emplace_back();
        }
        last_text = &text;
        last_slot = it->second;
      }
      const BarShape shape = rerun_detail::shape_of(*e.atom.candle, previous_close[last_slot]);
      previous_close[last_slot] = e.atom.candle->close;
      auto& list = plan.shapes[last_slot];
      // A second entry of the asset in one bar replaces the bar's shape,
      // which every entry of the asset in that bar then applies.
      if (!list.empty() && list.back().first == b) {
        list.back().second = shape;
      } else {
        list.emplace_back(b, shape);
      }
      plan.reprice.push_back({last_slot, list.size() - 1});
    }
  }
  plan.entry_begin.push_back(plan.reprice.size());
  return plan;
}

std::vector<snapshot::Snapshot> rebuild_market(const RebuildPlan& plan, std::span<const snapshot::Snapshot> bars,
                                               std::span<const std::uint64_t> indices) {
  std::vector<snapshot::Snapshot> out;
  out.reserve(indices.size());
  // A fresh copy for each rebuild: the plan stays unchanged and every market starts from the first
  // closes.
  std::vector<double> running(plan.start_prices);
  for (std::size_t j = 0; j < indices.size(); ++j) {
    const std::uint64_t s = indices[j];
    if (s >= bars.size()) stop("a resampled bar index lies past the input bars");
    // The time follows the output position j, not the chosen bar s, so time keeps its input order.
    // Positions past the input bars get no time.
    const std::optional<time::Timestamp> when = j < plan.bar_times.size() ? plan.bar_times[j] : std::nullopt;
    const auto& entries = bars[s].entries();
    const std::size_t base = plan.entry_begin[s];
    snapshot::Snapshot bar;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const auto& e = entries[k];
      market::Atom atom = e.atom;
      atom.time = when;
      const RebuildPlan::Reprice& r = plan.reprice[base + k];
      if (r.slot != RebuildPlan::kNoSlot) {
        const BarShape& sh = plan.shapes[r.slot][r.shape].second;
        // With a running price of 200 and a ratio of 1.1 the new close is 220; a high_to_close of
        // 1.05 then makes the high 231. Storing the close back is what chains the next bar of this
        // asset to it.
        const double p = running[r.slot] * sh.close_ratio;
        running[r.slot] = p;
        atom.candle = market::Candle{p * sh.open_to_close, p * sh.high_to_close, p * sh.low_to_close, p, sh.volume};
      }
      bar.push(e.symbol, e.stream, std::move(atom));
    }
    out.push_back(std::move(bar));
  }
  return out;
}

std::vector<OptReal> metric_row(const spec::Metrics& doc, std::span<const ResolvedMetric> metrics) {
  std::vector<OptReal> row;
  row.reserve(metrics.size());
  for (const auto& m : metrics) {
    auto v = m.key.resolve(doc);
    // A key that does not resolve leaves its slot absent, so slot k always belongs to metric k.
    row.push_back(v ? *v : std::nullopt);
  }
  return row;
}

std::vector<OptReal> rerun_row(const spec::StrategySpec& doc, std::span<const snapshot::Snapshot> market,
                               const spec::EvalContext& ctx, std::span<const ResolvedMetric> metrics) {
  try {
    auto report = spec::measured_report_any(doc, market, ctx);
    // An empty report falls through to the all-absent row below, as a Stop does; other exceptions
    // leave the function.
    if (report) return metric_row(spec::from_report(*report, ctx.metric_settings()), metrics);
  } catch (const Stop&) {
    // A run that stops on a rebuilt market fails like one that reports an error.
  }
  return std::vector<OptReal>(metrics.size());
}

std::vector<OptReal> rerun_p_values(std::span<const OptReal> observed, std::span<const OptReal> rows,
                                    std::span<const ResolvedMetric> metrics) {
  const std::size_t width = metrics.size();
  std::vector<OptReal> p(width);
  if (width == 0) return p;
  for (std::size_t k = 0; k < width; ++k) {
    if (!observed[k]) continue;
    const double seen = *observed[k];
    std::uint64_t total = 0, hits = 0;
    // Steps down column k of the row-major matrix, one whole row at a time.
    for (std::size_t at = k; at < rows.size(); at += width) {
      if (!rows[at]) continue;
      const double v = *rows[at];
      ++total;
      if (metrics[k].higher_is_better ? v >= seen : v <= seen) ++hits;
    }
    // With 99 present values and 4 hits this is 5 / 100 = 0.05. The added one keeps the result
    // above 0 even without a hit.
    if (total > 0) p[k] = (static_cast<double>(hits) + 1.0) / (static_cast<double>(total) + 1.0);
  }
  return p;
}

bool keep_sequence_starts(std::uint64_t n, std::uint64_t count, const kavora::montecarlo::ResampleScheme& scheme,
                          kavora::montecarlo::ChaCha8& rng, std::vector<kavora::montecarlo::ChaCha8>& starts,
                          const std::atomic<bool>* cancel) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return false;
    // The copy must come before the draw, which is made only to advance rng. After a cancel,
    // starts keeps the copies made so far.
    starts.push_back(rng);
    (void)kavora::montecarlo::resample_indices(n, scheme, rng);
  }
  return true;
}

}  // namespace kavora::research
