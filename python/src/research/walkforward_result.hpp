#pragma once
// The Python classes WalkForwardResult and WalkForwardFold: a finished
// single-stream walk-forward, read-only. Every read converts the stored
// data afresh; the fold objects are made once and shared by every read.
#include <span>

#include "bind/ref.hpp"
#include "research/walkforward.hpp"

namespace kavora::py::research {

PyTypeObject* walkforward_result_type();
PyTypeObject* walkforward_fold_type();

// {column: value} over the first min(columns, values) entries, None for an
// absent value, in column order.
bind::Ref values_to_py(std::span<const std::string> columns, std::span<const std::optional<Json>> values);

// A new list of str, and a new list of (str, str) tuples.
bind::Ref str_list_to_py(std::span<const std::string> items);
bind::Ref str_pairs_to_py(std::span<const std::pair<std::string, std::string>> items);

// The Python WalkForwardResult of an engine result (consumed).
bind::Ref walkforward_to_py(kavora::research::WalkForwardResult result);

}  // namespace kavora::py::research
