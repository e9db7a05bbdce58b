#pragma once
// What a run checks of its bars before anything trades, with the
// interpreter lock held: a time that goes backwards within a stream (a
// symbol and its stream) raises ValueError naming both bars; times that
// repeat, and prices that are not finite positive numbers, each give one
// RuntimeWarning naming the first such bar and the count. A warning the
// caller turned into an error is raised.
#include <span>
#include <vector>

#include <Python.h>

#include "convert/columns.hpp"
#include "market/overlay.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::py::classes {

void check_run_bars(std::span<const snapshot::Snapshot> bars);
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
// The same for candle columns, which carry no times: the prices only.
void check_run_columns(const convert::CandleColumns& columns);

}  // namespace kavora::py::classes
