#pragma once
// The bare-leaf hint of an `Indicator` and the source dispatch built on it.
//
// The hint tells that an object is exactly a bare candle-field leaf (made by
// `open()` ... `median()` without a source) or exactly the identity leaf
// (`identity()`), so that a node built over it holds the leaf inline (the
// fused form: no boxed child, no per-bar indirect call into a source chain).
// It never changes what the object itself computes.
//
// `dispatch(hint, source, build)` builds one single-source node: build(s) is
// called with the node's source s, one of
//   BarField<F>           the hint names candle field F (result: candle root);
//   Identity<double>      the hint is the identity leaf (a copy of the hint's
//                         leaf; result: identity root);
//   RealChain<I>          otherwise: a deep copy of the source's chain, made in
//                         a CopySession, in its own domain; a constant becomes
//                         a Value leaf over atoms (result: atom root);
// and the node it returns is boxed in that domain (an AnySource for a real
// output, an AnySignal for a boolean one). `dispatch_boxed` is the same with
// the hint ignored, for node families that exist over boxed chains only (the
// leaf's boxed chain computes the same values).
//
// A builder is usually one generic lambda, instantiating the node over all
// twelve source forms (seven fields, the identity leaf, four boxed roots):
//   dispatch(hint, src, [&](auto s) { return Lookback<decltype(s), LagOp>(std::move(s), period); });
#include <cstdint>
#include <optional>
#include <variant>

#include "carriers/any_source.hpp"
#include "carriers/copy_session.hpp"
#include "indicators/leaves/bar_field.hpp"
#include "indicators/leaves/constant.hpp"

namespace kavora::py::carriers {

// Field codes of the hint, in this order (typical before median).
enum class FieldCode : std::uint8_t { Open = 0, High = 1, Low = 2, Close = 3, Volume = 4, Typical = 5, Median = 6 };

class BareLeaf {
 public:
  BareLeaf() = default;
  static BareLeaf field(FieldCode f) { return BareLeaf(Variant(std::in_place_index<1>, f)); }
  static BareLeaf identity(indicators::Identity<double> leaf = {}) {
    return BareLeaf(Variant(std::in_place_index<2>, std::move(leaf)));
  }

  bool none() const noexcept { return v_.index() == 0; }
  std::optional<FieldCode> field_code() const noexcept {
    if (auto* f = std::get_if<FieldCode>(&v_)) return *f;
    return std::nullopt;
  }
  const indicators::Identity<double>* identity_leaf() const noexcept {
    return std::get_if<indicators::Identity<double>>(&v_);
  }

 private:
  using Variant = std::variant<std::monostate, FieldCode, indicators::Identity<double>>;
  explicit BareLeaf(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// fn(BarField<F>{}) for the field the code names.
template <class Fn>
decltype(auto) visit_field(FieldCode code, Fn&& fn) {
  using namespace indicators;
  switch (code) {
    case FieldCode::Open: return fn(BarField<BarOpen>{});
    case FieldCode::High: return fn(BarField<BarHigh>{});
    case FieldCode::Low: return fn(BarField<BarLow>{});
    case FieldCode::Close: return fn(BarField<BarClose>{});
    case FieldCode::Volume: return fn(BarField<BarVolume>{});
    case FieldCode::Typical: return fn(BarField<BarTypical>{});
    case FieldCode::Median: break;
  }
  return fn(BarField<BarMedian>{});
}

// The boxed candle-rooted leaf of a field (the chain of a bare field object).
RealChain<Candle> field_chain(FieldCode code);

template <class Build>
auto dispatch_boxed(const AnySource& source, Build&& build) {
  AnySource copy = session_copy(source);
  return visit_rooted(std::move(copy), [&](auto chain) { return box(build(std::move(chain))); });
}

template <class Build>
auto dispatch(const BareLeaf& hint, const AnySource& source, Build&& build) {
  if (auto code = hint.field_code()) {
    return visit_field(*code, [&](auto leaf) { return box(build(std::move(leaf))); });
  }
  if (const auto* leaf = hint.identity_leaf()) return box(build(indicators::Identity<double>(*leaf)));
  return dispatch_boxed(source, std::forward<Build>(build));
}

}  // namespace kavora::py::carriers
