#pragma once
// The node contract: what every indicator, operator and leaf implements, the
// defaults of its optional operations, and its interface-object form
// DynIndicator<I, O>.
//
// A node type T provides:
//   using Input = ...; using Output = ...;
//   std::optional<Output> update(const Input&);
//   std::optional<Output> value() const;
//   bool is_ready() const;
//   Count warm_up_bars() const; Count unstable_bars() const;
//   void reset();
// and optionally stable_bars(), save_state() and load_state(const Json&)
// (defaults: the saturating sum, JSON null, accept anything), and
//   bool step(const Input&, Output& out);
// the per-row form of update: the same advance, the value written to `out`
// and true returned, or false with `out` untouched when there is none. Its
// default (step_of) unwraps update; a node on a hot per-row path defines it
// so that no optional crosses a call (an optional returned through an
// indirect call is spilled and reloaded in pieces, a store-forwarding stall
// on every level). Copying a node deep-copies its children (Chain copies
// through dyn_clone).
#include <concepts>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/candle_columns.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sat.hpp"

namespace kavora::snapshot {
struct EntryPick;
}

namespace kavora::runtime {

using market::SharedStr;

template <class T>
concept Indicator = requires(T t, const T ct, const typename T::Input& in) {
  typename T::Input;
  typename T::Output;
  { t.update(in) } -> std::same_as<std::optional<typename T::Output>>;
  { ct.value() } -> std::same_as<std::optional<typename T::Output>>;
  { ct.is_ready() } -> std::convertible_to<bool>;
  { ct.warm_up_bars() } -> std::convertible_to<Count>;
  { ct.unstable_bars() } -> std::convertible_to<Count>;
  {t.reset()};
}
&&std::copy_constructible<T>;

// Defaults of the optional operations.
template <class T>
Count stable_bars_of(const T& n) {
  if constexpr (requires { n.stable_bars(); }) {
    return n.stable_bars();
  } else {
    return sat_add(n.warm_up_bars(), n.unstable_bars());
  }
}
template <class T>
Json save_state_of(const T& n) {
  if constexpr (requires { n.save_state(); }) {
    return n.save_state();
  } else {
    return Json(nullptr);
  }
}
template <class T>
Status load_state_of(T& n, const Json& j) {
  if constexpr (requires { n.load_state(j); }) {
    return n.load_state(j);
  } else {
    return {};
  }
}

// The per-row advance of node n: its own step, or update unwrapped.
template <class T>
[[gnu::always_inline]] inline bool step_of(T& n, const typename T::Input& in, typename T::Output& out) {
  if constexpr (requires {
                  { n.step(in, out) } -> std::same_as<bool>;
                }) {
    return n.step(in, out);
  } else {
    auto r = n.update(in);
    if (!r) return false;
    out = std::move(*r);
    return true;
  }
}

// update of a node that defines step: step's value as an optional.
template <class T>
std::optional<typename T::Output> update_by_step(T& n, const typename T::Input& in) {
  typename T::Output v{};
  if (n.step(in, v)) return v;
  return std::nullopt;
}

// The leaves a holding chain runs itself, with no call per row (see
// Chain::step): the identity of a number or a candle, the bar fields of a
// candle, and the bar fields of the atom a pick chooses from a snapshot. A
// leaf node declares its code as `kHeldLeaf` and hands out its kept value
// through kept(); its value is the one it is fed (the identity) or that
// field of the candle. A leaf over a snapshot also hands out the rule it
// picks its atom by (held_pick()), and yields nothing when that atom is
// missing or has no candle.
enum class HeldLeaf : std::uint8_t { None, Identity, Open, High, Low, Close, Volume, Typical, Median };

// The candle fields a held leaf reads (every field for the identity).
constexpr CandleFields fields_of(HeldLeaf leaf) noexcept {
  switch (leaf) {
    case HeldLeaf::Open: return kOpenField;
    case HeldLeaf::High: return kHighField;
    case HeldLeaf::Low: return kLowField;
    case HeldLeaf::Close: return kCloseField;
    case HeldLeaf::Volume: return kVolumeField;
    case HeldLeaf::Typical: return kHighField | kLowField | kCloseField;
    case HeldLeaf::Median: return kHighField | kLowField;
    default: return kAllCandleFields;
  }
}

template <class T>
concept HeldLeafNode = requires(T& t) {
  { T::kHeldLeaf } -> std::convertible_to<HeldLeaf>;
  { t.kept() } -> std::same_as<std::optional<typename T::Output>&>;
};

// Outputs with a float batch form.
template <class O>
inline constexpr bool kFlatOutput = std::is_same_v<O, double> || std::is_same_v<O, bool>;

template <class O>
inline double to_flat(const std::optional<O>& v) noexcept {
  if (!v) return std::numeric_limits<double>::quiet_NaN();
  if constexpr (std::is_same_v<O, bool>) {
    return *v ? 1.0 : 0.0;
  } else if constexpr (std::is_arithmetic_v<O>) {
    return *v;
  } else {
    // Only Real and Bool outputs have a flat form (kFlatOutput); clang 14
    // instantiates the constrained members that call this for the others.
    return std::numeric_limits<double>::quiet_NaN();
  }
}

template <class I, class O, bool Flat = kFlatOutput<O>>
class DynFlatBase {};
template <class I, class O>
class DynFlatBase<I, O, true> {
 public:
  virtual ~DynFlatBase() = default;
  // Batch update writing floats: x as x, a boolean as 1.0 / 0.0, absent as NaN.
  virtual void update_slice_flat(std::span<const I> in, std::span<double> out) = 0;
  // The same in place, without the copy that keeps a stopped batch from
  // taking rows (for callers that run on a copy of their own).
  virtual void update_column_flat(std::span<const I> in, std::span<double> out) = 0;
  // The float batch in place over candle columns (chains of candles only):
  // what update_column_flat gives for the candles of the rows.
  virtual void update_candle_columns_flat(const CandleColumnSpan& in, std::span<double> out) = 0;
};

template <class I, class O>
class DynIndicator : public DynFlatBase<I, O> {
 public:
  using Input = I;
  using Output = O;
  virtual ~DynIndicator() = default;

  virtual std::optional<O> update(const I& in) = 0;
  // update as a value and a presence flag (see the node contract above).
  virtual bool step(const I& in, O& out) = 0;
  virtual std::optional<O> value() const = 0;
  virtual bool is_ready() const = 0;
  virtual Count warm_up_bars() const = 0;
  virtual Count unstable_bars() const = 0;
  virtual Count stable_bars() const = 0;
  virtual void reset() = 0;
  virtual Json save_state() const = 0;
  virtual Status load_state(const Json& state) = 0;
  virtual std::unique_ptr<DynIndicator> dyn_clone() const = 0;
  // Runs min(n, m) inputs on a copy and swaps it in when the batch completes.
  virtual void update_slice(std::span<const I> in, std::span<std::optional<O>> out) = 0;
  // Runs min(n, m) inputs in place, as many update calls would: the batch a
  // parent node runs its source through. If it throws, the chain has taken
  // some of the rows; callers that must stay whole (update_slice) discard it.
  virtual void update_column(std::span<const I> in, std::span<std::optional<O>> out) = 0;
  // Whether the chain yields its input on every bar with a state that only
  // depends on the last input (see PassThroughNode).
  virtual bool passes_through() const noexcept { return false; }
  // Whether the chain reads a shared cell anywhere (runtime/shared_reads.hpp):
  // then its results depend on the order in which it and the chains beside
  // it are updated.
  virtual bool reads_shared_cell() const noexcept = 0;
  // The code of a held leaf (HeldLeaf::None for any other node), with its
  // kept value in `kept`.
  virtual HeldLeaf held_leaf(std::optional<O>*& kept) noexcept = 0;
  // The pick rule of a held leaf over a snapshot, or null.
  virtual const snapshot::EntryPick* held_pick() const noexcept { return nullptr; }
  // For a chain of candles, the fields of its input that its results can
  // depend on (a node that does not say reads them all).
  virtual CandleFields candle_fields() const noexcept { return kAllCandleFields; }
};

}  // namespace kavora::runtime
