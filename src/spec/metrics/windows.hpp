#pragma once
// A run scored window by window: consecutive non-overlapping spans, or spans
// advancing one bar at a time. Each window is an ordinary report cut by
// report_slice and reduced by from_report; windows run in parallel on the
// calling thread's task arena and come back in window order.
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "backtest/run_report.hpp"
#include "spec/metrics/document.hpp"
#include "spec/metrics/from_report.hpp"

namespace kavora::spec {

struct WindowMetrics {
  Count start_bar = 0;  // first bar of the window in the whole report
  Count end_bar = 0;    // last bar, inclusive
  Metrics metrics;
};
Json to_json(const WindowMetrics& w);
Json to_json(std::span<const WindowMetrics> windows);

// The report of bars [start, end), bar indices counted from start; the
// initial equity is the equity before the window. Stops unless
// start <= end <= bars (and, with an attribution, end <= its rows).
backtest::RunReport report_slice(const backtest::RunReport& report, Count start, Count end);

// The two lists of windows of a run: consecutive spans of `window` bars
// (the last one possibly shorter), or every span of `window` bars one bar
// apart.
enum class WindowKind { Windowed, Rolling };
// How many windows of the kind a run of `bars` bars has. Stops with "window
// length must be positive" for a length of 0.
Count window_count(WindowKind kind, Count bars, Count window);
// Windows first .. last - 1 of the kind (in window order), scored in
// parallel; a caller may take a long list a part at a time. Stops for a
// length of 0 or a range past window_count.
std::vector<WindowMetrics> windows_from_report(const backtest::RunReport& report, WindowKind kind, Count window,
                                               Count first, Count last, const MetricSettings& settings);

// Stops with "window length must be positive" for a length of 0.
std::vector<WindowMetrics> windowed_from_report(const backtest::RunReport& report, Count window,
                                                const MetricSettings& settings);
std::vector<WindowMetrics> rolling_from_report(const backtest::RunReport& report, Count window,
                                               const MetricSettings& settings);

// (mean, population deviation); absent for an empty list.
std::optional<std::pair<double, double>> mean_std(std::span<const double> values);

}  // namespace kavora::spec
