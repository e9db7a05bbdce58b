#pragma once
// The shorthand of a costs argument: a leg written as one bare model
// ({"commission": {"percentage": {...}}}) means that model as the leg's
// default. Normalising rewrites such legs and refuses keys that are no leg.
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec::costs {

// The tree with every shorthand leg moved under "default"; refused when the
// value is not an object or names a key other than the four legs (the first
// such key in byte order).
Result<Json> normalize_cost_dict(Json tree);

}  // namespace kavora::spec::costs
