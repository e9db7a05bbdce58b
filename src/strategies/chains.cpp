/*
 * Builds constant chains, recognises them later by their concrete node type, and looks up state
 * members so that a missing one reads as JSON null.
 */
#include "strategies/chains.hpp"

#include "indicators/leaves/constant.hpp"
#include "indicators/operators/logic_edge.hpp"

namespace kavora::strategies {

BoolChain constant_bool(bool b) { return runtime::erase(indicators::ValueBool<snapshot::Snapshot>(b)); }
RealChain constant_real(double x) { return runtime::erase(indicators::Value<snapshot::Snapshot>(x)); }

std::optional<bool> constant_of(const BoolChain& c) {
  // The cast sees the outermost node alone, so a constant wrapped in another operator gives no
  // value here.
  if (const auto* leaf = dynamic_cast<const runtime::Erased<indicators::ValueBool<snapshot::Snapshot>>*>(c.get()))
    return leaf->node().constant();
  return std::nullopt;
}

std::optional<double> constant_of(const RealChain& c) {
  if (const auto* leaf = dynamic_cast<const runtime::Erased<indicators::Value<snapshot::Snapshot>>*>(c.get()))
    return leaf->node().constant();
  return std::nullopt;
}

const Json& member_or_null(const Json& doc, std::string_view key) {
  // Static, so the reference returned for a missing key outlives the call; a found member's
  // reference lasts only as long as doc.
  static const Json null_value(nullptr);
  auto it = doc.find(std::string(key));
  return it == doc.end() ? null_value : *it;
}

Result<std::uint64_t> restore_bars_seen(const Json& doc) {
  auto r = json::to_u64(member_or_null(doc, "bars_seen"));
  if (!r) return fail("bars_seen: " + r.error());
  return *r;
}

}  // namespace kavora::strategies
