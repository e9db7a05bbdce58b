/*
 * Cuts a finished run into spans of bars and scores each span as if it were a run of its own. The
 * window count fixes the valid index range, each index maps to a half-open span, and that span is
 * sliced and reduced separately. The source report is only read, and each parallel task writes its
 * own result slots, so no locking is needed. Mean and deviation of a list and the JSON forms
 * complete the set.
 */
#include "spec/metrics/windows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <tbb/blocked_range.h>

#include "util/stop.hpp"
#include "util/scheduler.hpp"

namespace kavora::spec {

namespace {

// The records of bars [start, end), re-based to start; the records are in
// non-decreasing bar order.
template <class R>
std::vector<R> slice_records(const std::vector<R>& all, Count start, Count end) {
  // Both searches need the records sorted by bar; the second starts at lo because end is not
  // before start. Records on bars 3, 5, 5 and 8 cut to [5, 8) leave the two on bar 5, re-based to
  // 0.
  const auto lo = std::lower_bound(all.begin(), all.end(), start, [](const R& r, Count b) { return r.bar < b; });
  const auto hi = std::lower_bound(lo, all.end(), end, [](const R& r, Count b) { return r.bar < b; });
  std::vector<R> out(lo, hi);
  for (auto& r : out) r.bar -= start;
  return out;
}

void check_window(Count window) {
  // window_count divides by the length, so zero has to be caught before that.
  if (window == 0) stop("window length must be positive");
}

}  // namespace

backtest::RunReport report_slice(const backtest::RunReport& report, Count start, Count end) {
  const Count n = report.equity_curve.size();
  // Both range checks come before any copying, because the iterator arithmetic below has no bounds
  // checks of its own.
  if (start > end || end > n) stop(fmt::format("report slice {}..{} lies outside a report of {} bars", start, end, n));
  if (report.attribution && end > report.attribution->equity.size())
    stop(fmt::format("report slice {}..{} lies outside an attribution of {} rows", start, end,
                     report.attribution->equity.size()));
  backtest::RunReport out;
  out.fills = slice_records(report.fills, start, end);
  out.rejections = slice_records(report.rejections, start, end);
  if (report.attribution) {
    strategy::Attribution a;
    const auto& rows = report.attribution->equity;
    a.equity.assign(rows.begin() + static_cast<std::ptrdiff_t>(start), rows.begin() + static_cast<std::ptrdiff_t>(end));
    out.attribution = std::move(a);
  }
  out.equity_curve.assign(report.equity_curve.begin() + static_cast<std::ptrdiff_t>(start),
                          report.equity_curve.begin() + static_cast<std::ptrdiff_t>(end));
  // A slice from bar 10 starts from the equity at bar 9, so the change over its first bar is kept.
  out.initial_equity = start > 0 ? report.equity_curve[start - 1] : report.initial_equity;
  // What is left of the warm-up inside the slice: 30 warm-up bars cut to [20, 25) give 25 - 20 =
  // 5, the whole slice, and a slice starting at 30 or later gets 0.
  if (report.warmup_bars)
    out.warmup_bars = *report.warmup_bars > start ? std::min<Count>(*report.warmup_bars, end) - start : 0;
  // Ruin before the slice shows as bar 0, as the account enters it already ruined; ruin at or
  // after end is left out. For ruin at bar 12, [10, 20) gives 2, [20, 30) gives 0 and [0, 10)
  // gives none.
  if (report.ruin_bar && *report.ruin_bar < end) out.ruin_bar = *report.ruin_bar < start ? 0 : *report.ruin_bar - start;
  // Taken over from the whole run, not recomputed for the slice.
  out.carry_coverage = report.carry_coverage;
  return out;
}

Count window_count(WindowKind kind, Count bars, Count window) {
  check_window(window);
  // Ten bars in windows of 4 make 3 consecutive spans, the last of 2 bars, or 7 rolling ones.
  // Adding the remainder separately avoids the overflow that rounding up with bars + window - 1
  // could cause.
  if (kind == WindowKind::Windowed) return bars / window + (bars % window != 0 ? 1 : 0);
  return bars >= window ? bars - window + 1 : 0;
}

std::vector<WindowMetrics> windows_from_report(const backtest::RunReport& report, WindowKind kind, Count window,
                                               Count first, Count last, const MetricSettings& settings) {
  const Count n = report.equity_curve.size();
  const Count count = window_count(kind, n, window);
  if (first > last || last > count)
    stop(fmt::format("windows {}..{} lie outside a list of {} windows", first, last, count));
  // Sized before the loop starts, so tasks can fill slots by index in any order and the list still
  // comes out in window order.
  std::vector<WindowMetrics> out(last - first);
  scheduler::parallel_for(tbb::blocked_range<Count>(first, last), [&](const tbb::blocked_range<Count>& r) {
    for (Count k = r.begin(); k != r.end(); ++k) {
      const Count start = kind == WindowKind::Windowed ? k * window : k;
      // Only the last consecutive span can be cut short by n. A rolling span needs no cap, since k
      // is at most n - window.
      const Count end = kind == WindowKind::Windowed ? std::min(start + window, n) : k + window;
      WindowMetrics& w = out[k - first];
      w.start_bar = start;
      w.end_bar = end - 1;
      w.metrics = from_report(report_slice(report, start, end), settings);
    }
  });
  return out;
}

std::vector<WindowMetrics> windowed_from_report(const backtest::RunReport& report, Count window,
                                                const MetricSettings& settings) {
  // A report with no bars has a count of 0 and gives an empty list.
  const Count count = window_count(WindowKind::Windowed, report.equity_curve.size(), window);
  return windows_from_report(report, WindowKind::Windowed, window, 0, count, settings);
}

std::vector<WindowMetrics> rolling_from_report(const backtest::RunReport& report, Count window,
                                               const MetricSettings& settings) {
  const Count count = window_count(WindowKind::Rolling, report.equity_curve.size(), window);
  return windows_from_report(report, WindowKind::Rolling, window, 0, count, settings);
}

// Divides by the number of values, not one less: 1 and 3 give a mean of 2 and a deviation of 1,
// and a single finite value gives a deviation of 0.
std::optional<std::pair<double, double>> mean_std(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  const double m = static_cast<double>(values.size());
  double sum = -0.0;
  for (double v : values) sum += v;
  const double mean = sum / m;
  double ss = -0.0;
  for (double v : values) {
    const double d = v - mean;
    ss += d * d;
  }
  return std::pair<double, double>(mean, std::sqrt(ss / m));
}

Json to_json(const WindowMetrics& w) {
  Json out = Json::object();
  out["start_bar"] = w.start_bar;
  out["end_bar"] = w.end_bar;
  out["metrics"] = to_json(w.metrics);
  return out;
}

Json to_json(std::span<const WindowMetrics> windows) {
  // Starting from an array keeps an empty list an array in the output.
  Json out = Json::array();
  for (const auto& w : windows) out.push_back(to_json(w));
  return out;
}

}  // namespace kavora::spec
