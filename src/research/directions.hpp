#pragma once
// Which way a metric is better, how one figure is read from a metrics
// document for ranking, and the choice of one best index among optional keys.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "spec/metrics/document.hpp"

namespace kavora::research {

enum class Direction { Higher, Lower };

// The key's direction, matched exactly; nothing for a key without one.
std::optional<Direction> direction_for(std::string_view key);

// The refusal of a ranking metric without a direction, naming it as the
// caller wrote it.
std::string no_direction_message(std::string_view best_by);

// The document's figure under the dotted key: absent when there is no such
// entry or the figure is undefined.
std::optional<double> lookup(const spec::Metrics& doc, std::string_view key);

// As lookup, but nothing at all for a ruined document (a ruined run never
// yields a ranking value).
std::optional<double> ranking_lookup(const spec::Metrics& doc, std::string_view key);

// The index of the best defined key: ties and comparisons with NaN go to the
// later index. A NaN key counts as absent, so it never wins.
std::optional<std::size_t> argbest(std::span<const std::optional<double>> keys, Direction dir);

}  // namespace kavora::research
