#pragma once
// Nodes written by hand, bars of one asset with a time, an overlay row and
// a candle, and the feeding of a built chain.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "market/overlay.hpp"
#include "node_fixtures.hpp"
#include "runtime/any_chain.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/builder/build.hpp"
#include "spec/expr/node.hpp"
#include "spec/expr/parse.hpp"
#include "spec/text/input.hpp"

namespace kavora::testing {

using spec::BuildContext;
using spec::FieldValue;
using spec::NodeSpec;
using spec::expr::Tag;
using Snap = snapshot::Snapshot;

// A node of `tag` with its defaults and the given fields.
inline NodeSpec mk(Tag tag, std::initializer_list<std::pair<std::string_view, FieldValue>> fields = {}) {
  NodeSpec n = NodeSpec::with_defaults(tag);
  for (const auto& [name, v] : fields) n.set(name, v);
  return n;
}
// A child field value.
inline FieldValue kid(NodeSpec n) { return spec::Box<NodeSpec>(std::move(n)); }
inline FieldValue count(std::uint64_t c) { return FieldValue(std::in_place_type<std::uint64_t>, c); }
inline FieldValue num(double x) { return FieldValue(std::in_place_type<double>, x); }
inline FieldValue txt(std::string s) { return FieldValue(std::in_place_type<std::string>, std::move(s)); }
// A newtype node.
inline NodeSpec wrap(Tag tag, NodeSpec inner) { return NodeSpec::newtype(tag, kid(std::move(inner))); }
inline NodeSpec lit(double x) { return NodeSpec::newtype(Tag::Value, spec::ValueLit::real(x)); }
inline NodeSpec lit_str(std::string s) { return NodeSpec::newtype(Tag::Value, spec::ValueLit::str(std::move(s))); }
inline NodeSpec lit_bool(bool b) { return NodeSpec::newtype(Tag::Value, spec::ValueLit::boolean(b)); }
inline NodeSpec period_of(Tag tag, std::uint64_t p) { return mk(tag, {{"period", count(p)}}); }
inline NodeSpec pair(Tag tag, NodeSpec lhs, NodeSpec rhs) {
  return mk(tag, {{"lhs", kid(std::move(lhs))}, {"rhs", kid(std::move(rhs))}});
}

// A node read from its text through the tree form, as documents are.
inline NodeSpec doc(std::string_view text) {
  auto tree = spec::input::parse_value_at(text, "test");
  if (!tree) {
    ADD_FAILURE() << tree.error().render();
    return NodeSpec(Tag::Never);
  }
  auto n = spec::expr::node_from_json(*tree);
  if (!n) {
    ADD_FAILURE() << text << ": " << n.error();
    return NodeSpec(Tag::Never);
  }
  return std::move(*n);
}

// The overlay schema of the bars: funding (Real), halted (Bool), regime (Str).
inline market::SchemaPtr overlay_schema() {
  market::SchemaBuilder b;
  b.add_typed("funding", market::OverlayType::Real);
  b.add_typed("halted", market::OverlayType::Bool);
  b.add_typed("regime", market::OverlayType::Str);
  return std::move(b).finish();
}

// n daily bars of one asset (BTCUSDT, stream 1d): the walk's candles, a
// time from 2024-01-01 UTC, and an overlay row.
inline std::vector<Snap> asset_bars(std::size_t n, const market::SchemaPtr& schema = overlay_schema(),
                                    std::string_view symbol = "BTCUSDT") {
  std::vector<Snap> out;
  const auto candles = walk(n, 11);
  for (std::size_t i = 0; i < n; ++i) {
    market::Atom a;
    a.candle = candles[i];
    a.time = time::Timestamp(1704067200000LL + static_cast<std::int64_t>(i) * 86400000LL);
    if (schema->size() == 3) {
      std::vector<market::OverlayValue> row{market::OverlayValue(0.001 * static_cast<double>(i % 5)),
                                            market::OverlayValue(i % 4 == 0),
                                            market::OverlayValue::str(i % 3 == 0 ? "calm" : "busy")};
      a.overlays = market::OverlayInfo(schema, std::move(row));
    }
    Snap s;
    s.push(market::Symbol(symbol), market::StreamId("1d"), std::move(a));
    out.push_back(std::move(s));
  }
  return out;
}

inline BuildContext context_with(market::SchemaPtr schema) {
  BuildContext c = BuildContext::bare();
  c.schema = std::move(schema);
  return c;
}

inline runtime::AnyChain built(const NodeSpec& n, const BuildContext& ctx) {
  auto r = n.try_build(ctx);
  if (!r) ADD_FAILURE() << "build failed: " << r.error();
  return std::move(*r);
}

inline std::string build_error(const NodeSpec& n, const BuildContext& ctx = BuildContext::bare()) {
  auto r = n.try_build(ctx);
  if (r) return "<built>";
  return r.error();
}

// The outputs of a built Real chain over the bars.
inline std::vector<std::optional<double>> run_real(runtime::SnapChain<double>& c, const std::vector<Snap>& bars) {
  std::vector<std::optional<double>> out;
  for (const Snap& b : bars) out.push_back(c.update(b));
  return out;
}

}  // namespace kavora::testing
