#pragma once
// The Python classes RunReport (the result of one run) and Rejected (one
// refused order), and the unpickling helper of RunReport.
#include "backtest/run_report.hpp"
#include "bind/box.hpp"

namespace kavora::py::strategy {

PyTypeObject* run_report_type();
PyTypeObject* rejected_type();

// A new RunReport object that takes over the run's engine report.
bind::Ref wrap_run_report(backtest::RunReport report);
// The report a RunReport object (or an instance of a subclass) holds, or
// null (no error) when the object is not one.
const backtest::RunReport* run_report_if(PyObject* obj);

extern PyMethodDef rebuild_run_report_def;

}  // namespace kavora::py::strategy
