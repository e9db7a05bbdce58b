/*
 * Lets code that does not know a chain's static input and output types drive it through one
 * virtual interface. An adapter's update takes a PayloadValue, converts it to the input type or
 * stops on a mismatch, runs what it owns and wraps the result in the same variant. The variant,
 * the PayloadType tags and the PayloadTypeOf traits describe one list of types and have to change
 * together. Adapters hold their chain or constant by value, and dyn_clone copies one through the
 * base pointer.
 */
#pragma once
// The dynamically typed face of a chain: PayloadValue in, PayloadValue out.
#include <memory>
#include <string>
#include <variant>

#include "runtime/indicator.hpp"
#include "runtime/payload_type.hpp"

namespace kavora::runtime {

using PayloadValue =
    std::variant<double, bool, market::Atom, market::Candle, SharedStr, time::Timestamp, snapshot::Snapshot>;
// The cast holds because the variant lists its alternatives in the order of the enumerator values:
// a Candle has index 3 and PayloadType::Candle is 3. Inserting or moving an alternative without
// renumbering the enum would mislabel values.
inline PayloadType payload_type_of(const PayloadValue& v) noexcept { return static_cast<PayloadType>(v.index()); }

// The primary template has no definition, so a chain whose output is not a payload alternative
// fails to compile instead of getting a wrong tag.
template <class T>
struct PayloadTypeOf;
template <>
struct PayloadTypeOf<double> {
  static constexpr PayloadType value = PayloadType::Real;
};
template <>
struct PayloadTypeOf<bool> {
  static constexpr PayloadType value = PayloadType::Bool;
};
template <>
struct PayloadTypeOf<market::Atom> {
  static constexpr PayloadType value = PayloadType::Atom;
};
template <>
struct PayloadTypeOf<market::Candle> {
  static constexpr PayloadType value = PayloadType::Candle;
};
template <>
struct PayloadTypeOf<SharedStr> {
  static constexpr PayloadType value = PayloadType::Str;
};
template <>
struct PayloadTypeOf<time::Timestamp> {
  static constexpr PayloadType value = PayloadType::Time;
};
template <>
struct PayloadTypeOf<snapshot::Snapshot> {
  static constexpr PayloadType value = PayloadType::Snapshot;
};

// Snapshot <- Snapshot / Atom / Candle; the error is the given value's type.
Result<snapshot::Snapshot, PayloadType> payload_to_snapshot(const PayloadValue& v);
// Atom <- Atom / Candle.
Result<market::Atom, PayloadType> payload_to_atom(const PayloadValue& v);

// Being noreturn, it lets the adapters dereference the converted value right after their check,
// with no return of their own on the failing path.
[[noreturn]] void payload_mismatch(PayloadType expected, PayloadType got);

class PayloadIndicator {
 public:
  virtual ~PayloadIndicator() = default;
  // Names the widest payload update takes, not the only one: an adapter reporting Snapshot also
  // accepts an Atom or a Candle, and one reporting Atom also accepts a Candle.
  virtual PayloadType input_type() const = 0;
  virtual PayloadType output_type() const = 0;
  // Empty when the wrapped chain gave no value for this input. A payload that cannot be converted
  // does not come back as empty; it stops.
  virtual std::optional<PayloadValue> update(const PayloadValue& v) = 0;
  virtual std::optional<PayloadValue> value() const = 0;
  virtual Count warm_up_bars() const = 0;
  virtual Count unstable_bars() const = 0;
  // Derived from the two counts, so an implementation that defines those needs no override;
  // neither adapter here has one.
  virtual Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  virtual void reset() = 0;
  virtual Json save_state() const = 0;
  virtual Status load_state(const Json& j) = 0;
  virtual std::unique_ptr<PayloadIndicator> dyn_clone() const = 0;
};

// Keeps an empty optional empty and otherwise moves the value into the variant. Naming the
// alternative by its exact type rules out the conversions between alternatives, such as bool and
// double, that a plain variant constructor would have to choose among.
template <class O>
std::optional<PayloadValue> to_payload(std::optional<O> v) {
  if (!v) return std::nullopt;
  return PayloadValue(std::in_place_type<O>, std::move(*v));
}

// Adapter over an owned chain Chain<I, O>, I one of Snapshot, Atom, double.
template <class C>
class ChainAdapter final : public PayloadIndicator {
 public:
  using I = typename C::Input;
  using O = typename C::Output;
  explicit ChainAdapter(C chain) : chain_(std::move(chain)) {}

  PayloadType input_type() const override {
    if constexpr (std::is_same_v<I, double>)
      return PayloadType::Real;
    else
      return PayloadTypeOf<I>::value;
  }
  PayloadType output_type() const override { return PayloadTypeOf<O>::value; }

  std::optional<PayloadValue> update(const PayloadValue& v) override {
    // The branch is picked at compile time from the chain's input type, so each instantiation
    // holds just the conversion it needs.
    if constexpr (std::is_same_v<I, snapshot::Snapshot>) {
      auto s = payload_to_snapshot(v);
      if (!s) payload_mismatch(input_type(), s.error());
      return to_payload<O>(chain_.update(*s));
    } else if constexpr (std::is_same_v<I, market::Atom>) {
      auto a = payload_to_atom(v);
      if (!a) payload_mismatch(input_type(), a.error());
      return to_payload<O>(chain_.update(*a));
    } else {
      // A chain with any other input type is refused here at compile time, since no conversion
      // exists for it.
      static_assert(std::is_same_v<I, double>);
      // Nothing widens to a float: a Bool payload stops here although C++ would convert a bool to
      // a double.
      const double* x = std::get_if<double>(&v);
      if (!x) payload_mismatch(input_type(), payload_type_of(v));
      return to_payload<O>(chain_.update(*x));
    }
  }
  std::optional<PayloadValue> value() const override { return to_payload<O>(chain_.value()); }
  Count warm_up_bars() const override { return chain_.warm_up_bars(); }
  Count unstable_bars() const override { return chain_.unstable_bars(); }
  void reset() override { chain_.reset(); }
  Json save_state() const override { return chain_.save_state(); }
  Status load_state(const Json& j) override { return chain_.load_state(j); }
  // Copies the chain as it stands now, so the clone starts from the copied state and not from a
  // fresh chain.
  std::unique_ptr<PayloadIndicator> dyn_clone() const override { return std::make_unique<ChainAdapter>(chain_); }

  const C& chain() const noexcept { return chain_; }

 private:
  C chain_;
};

// The adapter of an owned chain under its general name.
template <class C>
using Adapter = ChainAdapter<C>;

// Wraps an owned chain (Snapshot, Atom or float input) as a PayloadIndicator.
template <class I, class O>
std::unique_ptr<PayloadIndicator> into_payload(Chain<I, O> chain) {
  return std::make_unique<ChainAdapter<Chain<I, O>>>(std::move(chain));
}

// Adapter over a constant on Atom input (a Real or Str constant leaf).
template <class T>
class ConstAdapter final : public PayloadIndicator {
 public:
  explicit ConstAdapter(T value) : value_(std::move(value)) {}
  PayloadType input_type() const override { return PayloadType::Atom; }
  PayloadType output_type() const override { return PayloadTypeOf<T>::value; }
  // The input does not affect the result, but it is still converted and checked, so a wrong
  // payload stops here just as it would in a chain on Atom input.
  std::optional<PayloadValue> update(const PayloadValue& v) override {
    auto a = payload_to_atom(v);
    if (!a) payload_mismatch(input_type(), a.error());
    return PayloadValue(std::in_place_type<T>, value_);
  }
  // Present even before the first update, in line with a warm-up of 0.
  std::optional<PayloadValue> value() const override { return PayloadValue(std::in_place_type<T>, value_); }
  Count warm_up_bars() const override { return 0; }
  Count unstable_bars() const override { return 0; }
  void reset() override {}
  // A constant has no state to keep: it saves null, and load_state accepts any document without
  // comparing it with value_.
  Json save_state() const override { return Json(nullptr); }
  Status load_state(const Json&) override { return {}; }
  std::unique_ptr<PayloadIndicator> dyn_clone() const override { return std::make_unique<ConstAdapter>(value_); }

 private:
  T value_;
};

}  // namespace kavora::runtime
