#pragma once
// The simplest leaves: a numeric constant (Value), a string constant
// (ValueStr) and the pass-through Identity, the root of chains whose input
// already is the value to work on. None of them has state to save.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

using kavora::Count;
using market::SharedStr;

// A constant float over any input; any float (NaN, infinities) is taken as is.
template <class In>
class Value {
 public:
  using Input = In;
  using Output = double;

  explicit Value(double x) noexcept : x_(x) {}

  std::optional<double> update(const In&) noexcept { return x_; }
  std::optional<double> value() const noexcept { return x_; }
  bool is_ready() const noexcept { return true; }
  Count warm_up_bars() const noexcept { return 0; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 0; }
  void reset() noexcept {}
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

  double constant() const noexcept { return x_; }

 private:
  double x_;
};

// A constant text; every output and every copy of the node shares it.
template <class In>
class ValueStr {
 public:
  using Input = In;
  using Output = SharedStr;

  explicit ValueStr(SharedStr text) : text_(std::move(text)) {
    if (!text_) stop("ValueStr needs a text");
  }
  // A new shared string holding a copy of the text.
  static ValueStr from_text(std::string_view text) { return ValueStr(market::make_str(text)); }

  std::optional<SharedStr> update(const In&) { return text_; }
  std::optional<SharedStr> value() const { return text_; }
  bool is_ready() const noexcept { return true; }
  Count warm_up_bars() const noexcept { return 0; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 0; }
  void reset() noexcept {}
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

  const SharedStr& text() const noexcept { return text_; }

 private:
  SharedStr text_;
};

// Passes each input through and remembers the last one (not saved: a
// restored Identity has no value until its next update).
template <class T>
class Identity {
 public:
  using Input = T;
  using Output = T;
  // Yields its input on every bar; its state is the last input.
  static constexpr bool kPassThrough = true;

  Identity() = default;

  std::optional<T> update(const T& in) {
    last_ = in;
    return in;
  }
  bool step(const T& in, T& out) {
    last_ = in;
    out = in;
    return true;
  }
  // A chain holding the leaf runs it itself (runtime::HeldLeaf).
  static constexpr runtime::HeldLeaf kHeldLeaf = runtime::HeldLeaf::Identity;
  std::optional<T>& kept() noexcept { return last_; }
  void update_column(std::span<const T> in, std::span<std::optional<T>> out) {
    const std::size_t k = in.size() < out.size() ? in.size() : out.size();
    for (std::size_t i = 0; i < k; ++i) out[i] = in[i];
    if (k > 0) last_ = in[k - 1];
  }
  // The update, handing back the kept input instead of a copy of it (the
  // leaves above read it in place).
  const std::optional<T>& advance(const T& in) {
    last_ = in;
    return last_;
  }
  std::optional<T> value() const { return last_; }
  bool is_ready() const noexcept { return last_.has_value(); }
  Count warm_up_bars() const noexcept { return 1; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 1; }
  void reset() noexcept { last_.reset(); }
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

 private:
  std::optional<T> last_;
};

}  // namespace kavora::indicators

namespace kavora {
extern template class runtime::Erased<indicators::Value<snapshot::Snapshot>>;
extern template class runtime::Erased<indicators::Value<market::Atom>>;
extern template class runtime::Erased<indicators::Value<market::Candle>>;
extern template class runtime::Erased<indicators::Value<double>>;
extern template class runtime::Erased<indicators::ValueStr<snapshot::Snapshot>>;
extern template class runtime::Erased<indicators::ValueStr<market::Atom>>;
extern template class runtime::Erased<indicators::Identity<double>>;
}  // namespace kavora
