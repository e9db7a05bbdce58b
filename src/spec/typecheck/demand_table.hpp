#pragma once
// The slot-demand table of the type checker: for every tag of the node
// catalogue, its child slots in order with the output types each admits
// (an empty list admits any type). Built once per process, on first use,
// from a probe expression of each tag; read-only afterwards.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/payload_type.hpp"

namespace kavora::spec::typecheck {

using runtime::PayloadType;
using SlotDemand = std::pair<std::string, std::vector<PayloadType>>;
using DemandTable = std::map<std::string, std::vector<SlotDemand>, std::less<>>;

// The probe text written for a value of a grammar field or payload type, or
// nothing for a type the probes cannot fill.
std::optional<std::string_view> prototype_filler(std::string_view type) noexcept;

// The table, built on the first call (concurrent first callers wait for it).
const DemandTable& demand_table();
// A new table, built from the probes (what the first call of demand_table runs).
DemandTable build_demand_table();

// A copy of the tag's entry (one leading "!" ignored); empty for an unknown tag.
std::vector<SlotDemand> slot_demands(std::string_view tag);

// The admitted types of the tag's first slot named `slot`; nothing when the
// tag is unknown or has no such slot. An empty list admits any type.
std::optional<std::vector<PayloadType>> slot_demand(std::string_view tag, std::string_view slot);

}  // namespace kavora::spec::typecheck
