#pragma once
// What a run checks of its bars before anything trades, with the
// interpreter lock held: a time that goes backwards within a stream (a
// symbol and its stream) raises ValueError naming both bars; times that
// repeat, prices that are not finite positive numbers, and candles whose
// high lies below their low or whose open or close lies outside [low,
// high], each give one RuntimeWarning naming the first such bar and the
// count. A warning the caller turned into an error is raised.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <Python.h>

#include "backtest/run_report.hpp"
#include "convert/columns.hpp"
#include "market/overlay.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::py::classes {

void check_run_bars(std::span<const snapshot::Snapshot> bars);

// The texts of a time out of order (bar `i` at `now` after bar `j` at
// `then`) and of a time repeated (bar `i` at the time of bar `j`), in
// `stream` when named.
std::string disorder_message(const std::string& stream, std::size_t i, const std::string& now, std::size_t j,
                             const std::string& then);
std::string repeat_message(const std::string& stream, std::size_t i, const std::string& time, std::size_t j);
// snapshots_from_sequence (classes/snapshots.hpp) and check_run_bars, in
// one pass over the bars.
std::vector<snapshot::Snapshot> run_snapshots(PyObject* obj);

// The bars of a run and the overlay schema they carry (that of the first
// entry with overlays; the empty schema when none has them).
struct RunList {
  std::vector<snapshot::Snapshot> bars;
  market::SchemaPtr schema;
};
// run_snapshots, the schema found in the same pass.
RunList run_list(PyObject* obj);
// The same for the candle columns read from `frame`: the times of its time
// column or DatetimeIndex, when it has one (convert/frame_times.hpp; times
// that cannot be read warn once and go unchecked), and the prices. A frame
// that gives some of open, high and low but not all warns once, naming the
// missing columns (taken as the close) and the bars thereby broken.
void check_run_columns(PyObject* frame, const convert::CandleColumns& columns);

// After a run, with the lock held: one RuntimeWarning naming the first
// protective level armed on the wrong side of its entry fill, if any.
void warn_wrong_side_level(const backtest::RunReport& report);

}  // namespace kavora::py::classes
