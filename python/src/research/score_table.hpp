#pragma once
// ScoreTable: the engine's row x member table of replicate scores, for
// callers that pool a panel with their own machinery and decompose it.
#include "bind/box.hpp"

namespace kavora::py::panels {

PyTypeObject* score_table_type();

}  // namespace kavora::py::panels
