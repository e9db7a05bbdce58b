#pragma once
// The trailing-metric tags (!sharpe, !sortino, !volatility, !max_drawdown,
// !calmar): the embedded strategy document read from the `strategy` field,
// and the build of a node that runs it on the expression's bars and yields
// its trailing performance.
#include <cstdint>

#include "market/overlay.hpp"
#include "runtime/any_chain.hpp"
#include "spec/expr/strategy_ref.hpp"
#include "util/result.hpp"

namespace kavora::spec {
class StrategySpec;
}

namespace kavora::spec::trailing {

enum class MetricKind : std::uint8_t { Sharpe, Sortino, Volatility, MaxDrawdown, Calmar };

// The embedded document of a `strategy` field, read by its shape: a preset
// or single-asset document, a pairs, basket or multi-asset document (a
// portfolio is read as multi-asset and refused by that reader). Installed
// as AnyStrategyRef's reader when the document layer is linked.
Result<AnyStrategyRef> read_embedded(YamlValue value);

// The document an AnyStrategyRef holds, or null for a value kept unread.
const StrategySpec* embedded_spec(const AnyStrategyRef& ref) noexcept;

// The node of `kind` over a deep copy of `doc`: its embedded run trades on
// a paper account of its own from 1000.0; every copy of the node is built
// afresh from the document and given the current state. Fails with the
// embedded document's build message.
Result<runtime::AnyChain> build(MetricKind kind, const AnyStrategyRef& doc, std::uint64_t period,
                                const market::SchemaPtr& schema, double risk_free_rate, double bars_per_year);

}  // namespace kavora::spec::trailing
