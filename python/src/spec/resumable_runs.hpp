#pragma once
// The resumable entry points of a document, `run_resumable` and `warm_up`:
// their argument conversion, the wallet lent with the resume state's book
// restored into it (and the book it held put back when the call fails
// before its first bar), the engine drivers run with the interpreter lock
// released, and the report and state handed back. The StrategySpec methods
// of those names call these with the document they hold.
#include "bind/ref.hpp"
#include "spec/shape/shape.hpp"

namespace kavora::py::spec {

extern const char* const kRunResumableDoc;
extern const char* const kWarmUpDoc;

// (RunReport, RunState).
bind::Ref run_resumable(const kavora::spec::StrategySpec& doc, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
// RunState.
bind::Ref warm_up(const kavora::spec::StrategySpec& doc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kavora::py::spec
