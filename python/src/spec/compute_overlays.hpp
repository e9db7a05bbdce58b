#pragma once
// The module function compute_overlays: derived overlay columns, written as
// a YAML mapping of expressions or as a dict of Python indicators, computed
// over a series of atoms or of snapshots and attached to every bar under a
// new schema.
#include "bind/ref.hpp"

namespace kavora::py::spec {

extern PyMethodDef compute_overlays_def;

}  // namespace kavora::py::spec
