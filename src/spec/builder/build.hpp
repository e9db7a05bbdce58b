#pragma once
// Building an expression: NodeSpec::try_build, try_build_inner and build
// (declared on NodeSpec) turn a parsed node into an AnyChain over snapshots,
// one runtime node per tag, each with fresh state. A failure is an error
// text carrying the path of tags from the outermost node to the failing one
// ("!sma > !gt > expected a Real expression, got Bool"); a parameter the
// node would refuse is such an error too, never a stop.
//
// The helpers below are what the arms whose building is more than one
// constructor call use; the overlay columns and the document builders call
// them too.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "indicators/leaves/pick.hpp"
#include "runtime/any_chain.hpp"
#include "shadow/book.hpp"
#include "spec/builder/context.hpp"
#include "spec/expr/node.hpp"
#include "util/result.hpp"

namespace kavora::spec {

using AtomChain = runtime::SnapChain<market::Atom>;

// The source of a leaf written without `source:`: the blessed series' pick
// (or its root expression, built afresh), the sole entry of each snapshot
// when there is no root and no document kind, an error otherwise.
Result<AtomChain> root_source(const BuildContext& ctx);
// The root source when it is a plain pick (held by value, so a leaf reads
// it without a boxed chain in between); nothing for a composite root.
Result<std::optional<indicators::Pick>> root_pick(const BuildContext& ctx);

// `!pick` after resolve_stream: `symbol` (absent: the root's one symbol, if
// it picks exactly one) and the stream token.
Result<runtime::AnyChain> build_pick(const std::string* symbol, std::optional<std::string> stream,
                                     const BuildContext& ctx);

// `freq` / `stream` to one optional stream token.
Result<std::optional<std::string>> resolve_stream(const std::string* freq, const std::string* stream);

// The book a book-reading node reads: the strategy's (no source, or
// `!strategy_book`) or the portfolio's (`!portfolio_book`, inside a
// portfolio's weights only).
Result<const shadow::Book*> resolve_book_source(const NodeSpec* source, const BuildContext& ctx);

// `!get` of `key` over `source`: a Real, Bool or Str chain by the column's type.
Result<runtime::AnyChain> build_get(const market::SchemaPtr& schema, std::string_view key, AtomChain source);

// `!eq` / `!ne` over two numbers (within a tolerance) or two texts.
Result<runtime::AnyChain> build_polymorphic_eq(const NodeSpec& lhs, const NodeSpec& rhs, std::optional<double> epsilon,
                                               bool ne, const BuildContext& ctx);

// `!match`.
Result<runtime::AnyChain> build_match(const NodeSpec& on, const std::vector<MatchCase>& cases, const NodeSpec& fallback,
                                      const BuildContext& ctx);

// The checks of a logarithm's or exponential's base (the catalogue node's
// check of `base`, under the document's own message) and of a bar threshold.
Result<double> checked_base(const NodeSpec& node, double base);
Result<double> positive_threshold(std::string_view tag_word, double threshold);

}  // namespace kavora::spec
