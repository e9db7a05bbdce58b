#pragma once
// The nodes that turn one stream into a boolean stream: Not, the edge
// detectors BecameTrue and BecameFalse, the change detector Change (either
// edge of a boolean child, any change of value of a real child), and the
// constant ValueBool.
//
// The child is a boxed chain (the document form, which keeps a missing
// value missing) or a SignalBox (the Python form, which reads a missing
// value as false). The edge nodes compare the child's output with the one
// of the previous update, so their first update, and the update after a
// missing output, yields nothing.
#include <concepts>
#include <optional>
#include <utility>

#include "indicators/node/instances.hpp"
#include "indicators/node/signal_box.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

using kavora::Count;

template <runtime::Indicator C>
requires std::same_as<typename C::Output, bool>
class Not {
 public:
  using Input = typename C::Input;
  using Output = bool;

  explicit Not(C inner) : inner_(std::move(inner)) {}

  std::optional<bool> update(const Input& in) {
    const std::optional<bool> c = inner_.update(in);
    value_ = c ? std::optional<bool>(!*c) : std::nullopt;
    return value_;
  }
  std::optional<bool> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const { return max_count(inner_.warm_up_bars(), 1); }
  Count unstable_bars() const { return inner_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    inner_.reset();
    value_.reset();
  }

  // {"inner", "value"}.
  Json save_state() const {
    Json j = Json::object();
    j["inner"] = runtime::save_state_of(inner_);
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& state) {
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("inner", inner_));
    return doc->field("value", value_);
  }

  const C& inner() const noexcept { return inner_; }

 private:
  C inner_;
  std::optional<bool> value_;
};

// The rules of the edge nodes: the output from the previous and the current
// child output, both present.
struct RisingEdge {
  static bool fires(bool prev, bool cur) noexcept { return cur && !prev; }
};
struct FallingEdge {
  static bool fires(bool prev, bool cur) noexcept { return !cur && prev; }
};
// Any difference: for a real child exact inequality, so NaN differs from
// everything (itself included) and 0.0 equals -0.0.
struct AnyChange {
  template <class T>
  static bool fires(const T& prev, const T& cur) noexcept {
    return cur != prev;
  }
};

template <runtime::Indicator C, class Rule>
class Edge {
 public:
  using Input = typename C::Input;
  using Output = bool;
  using Seen = typename C::Output;  // bool, or double for Change over a real child

  explicit Edge(C inner) : inner_(std::move(inner)) {}

  std::optional<bool> update(const Input& in) { return feed(inner_.update(in)); }
  // The rest of update once the child has been advanced: `c` its output.
  std::optional<bool> feed(std::optional<Seen> c) {
    if (c && prev_) {
      value_ = Rule::fires(*prev_, *c);
    } else {
      value_.reset();
    }
    prev_ = std::move(c);
    return value_;
  }
  std::optional<bool> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // One bar more than the child: the first update has nothing to compare.
  Count warm_up_bars() const { return sat_add(max_count(inner_.warm_up_bars(), 1), 1); }
  Count unstable_bars() const { return inner_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    inner_.reset();
    prev_.reset();
    value_.reset();
  }

  // {"inner", "prev", "value"}; a non-finite real prev is written as null
  // and so reads back as absent.
  Json save_state() const {
    Json j = Json::object();
    j["inner"] = runtime::save_state_of(inner_);
    j["prev"] = runtime::state::save(prev_);
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& state) {
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("inner", inner_));
    KAVORA_TRY(doc->field("prev", prev_));
    return doc->field("value", value_);
  }

  const C& inner() const noexcept { return inner_; }
  C& inner() noexcept { return inner_; }
  // The child output the next feed compares with.
  const std::optional<Seen>& prev() const noexcept { return prev_; }
  // What feeding rows in turn leaves, once the caller has run the rule on
  // them: the last row's child output and output.
  void take_rows(std::optional<Seen> last, std::optional<bool> value) noexcept {
    prev_ = std::move(last);
    value_ = value;
  }

 private:
  C inner_;
  std::optional<Seen> prev_;
  std::optional<bool> value_;
};

template <runtime::Indicator C>
requires std::same_as<typename C::Output, bool>
using BecameTrue = Edge<C, RisingEdge>;
template <runtime::Indicator C>
requires std::same_as<typename C::Output, bool>
using BecameFalse = Edge<C, FallingEdge>;
template <runtime::Indicator C>
requires std::same_as<typename C::Output, bool> || std::same_as<typename C::Output, double>
using Change = Edge<C, AnyChange>;

// A constant boolean over any input: ready before the first update, no
// state, no warm-up.
template <class In>
class ValueBool {
 public:
  using Input = In;
  using Output = bool;

  explicit ValueBool(bool b) noexcept : b_(b) {}

  std::optional<bool> update(const In&) noexcept { return b_; }
  std::optional<bool> value() const noexcept { return b_; }
  bool is_ready() const noexcept { return true; }
  Count warm_up_bars() const noexcept { return 0; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 0; }
  void reset() noexcept {}
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

  bool constant() const noexcept { return b_; }

 private:
  bool b_;
};

}  // namespace kavora::indicators

// The instances: the document forms over boxed chains from a Snapshot and
// the SignalBox forms over every root.
#define KAVORA_LOGIC_EDGE_BOXED(M)                                                             \
  M(::kavora::indicators::Not<::kavora::runtime::Chain<::kavora::snapshot::Snapshot, bool>>)   \
  M(::kavora::indicators::Edge<::kavora::runtime::Chain<::kavora::snapshot::Snapshot, bool>,   \
                               ::kavora::indicators::RisingEdge>)                              \
  M(::kavora::indicators::Edge<::kavora::runtime::Chain<::kavora::snapshot::Snapshot, bool>,   \
                               ::kavora::indicators::FallingEdge>)                             \
  M(::kavora::indicators::Edge<::kavora::runtime::Chain<::kavora::snapshot::Snapshot, bool>,   \
                               ::kavora::indicators::AnyChange>)                               \
  M(::kavora::indicators::Edge<::kavora::runtime::Chain<::kavora::snapshot::Snapshot, double>, \
                               ::kavora::indicators::AnyChange>)                               \
  M(::kavora::indicators::ValueBool<::kavora::snapshot::Snapshot>)
#define KAVORA_LOGIC_EDGE_SIGNAL(M, I)                             \
  M(::kavora::indicators::Not<::kavora::indicators::SignalBox<I>>) \
  M(::kavora::indicators::Edge<::kavora::indicators::SignalBox<I>, ::kavora::indicators::AnyChange>)

KAVORA_LOGIC_EDGE_BOXED(KAVORA_EXTERN_NODE)
#define KAVORA_LOGIC_EDGE_SIGNAL_EXTERN(I) KAVORA_LOGIC_EDGE_SIGNAL(KAVORA_EXTERN_NODE, I)
KAVORA_FOR_EACH_ROOT(KAVORA_LOGIC_EDGE_SIGNAL_EXTERN)
#undef KAVORA_LOGIC_EDGE_SIGNAL_EXTERN
