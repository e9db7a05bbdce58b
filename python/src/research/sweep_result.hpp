#pragma once
// The Python classes Sweep and SweepRow: a finished grid sweep, read-only.
// The engine's record is converted once, on the calling thread: each row
// keeps its cells, its metric values (one per metric column) and, for a
// windowed or pooled row, its per-window or per-member documents; the
// column lists are stored once per sweep and shared by its rows.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/ref.hpp"
#include "research/sweep.hpp"

namespace kavora::py::research {

PyTypeObject* sweep_type();
PyTypeObject* sweep_row_type();

// The Python Sweep of an engine record (consumed).
bind::Ref sweep_to_py(kavora::research::Sweep sweep);

// (member, winning row's values) pairs, for a sweep whose rows were ranked.
using SweepWinners = std::vector<kavora::research::MemberWinner>;

// The members whose winner's values differ from the best row's: a length
// difference, one side absent and the other present, or two values that
// are not strictly equal as JSON (10 and 10.0 differ).
std::vector<std::string> departed_members(const std::vector<std::optional<Json>>& best, const SweepWinners& winners);

}  // namespace kavora::py::research
