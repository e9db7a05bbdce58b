#pragma once
// The Python class RunState: an immutable persisted run (the engine
// RunState), read from and written to its JSON text, compared strictly and
// hashed over its plain fields.
#include "bind/box.hpp"
#include "spec/runnable/run_state.hpp"

namespace kavora::py::spec {

PyTypeObject* run_state_type();
inline bool is_run_state(PyObject* o) { return bind::is_instance(o, run_state_type()); }
inline const kavora::spec::RunState& run_state_value(PyObject* o) { return bind::value_of<kavora::spec::RunState>(o); }
// A new RunState object holding `state`.
bind::Ref wrap_run_state(kavora::spec::RunState state);

// SipHash-1-3 (keys 0, 0) of the version (4 bytes LE), the kind's bytes and
// 0xFF, bars_seen (8 bytes LE), then 0 or 1 (8 bytes LE) for the last bar
// and the last bar itself (8 bytes LE) when there is one.
std::uint64_t run_state_digest(const kavora::spec::RunState& state);

}  // namespace kavora::py::spec
