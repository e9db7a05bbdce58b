#pragma once
// Hma<In>: the Hull moving average of period n: the weighted average over
// m = round(sqrt(n)) values of 2 × WMA(h) − WMA(n), h = max(n / 2, 1). The
// two weighted averages run over their own copies of the source, the short
// one first; the smoothing takes a value only on bars on which both yield.
#include <optional>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/wma_state.hpp"
#include "indicators/averages/wma.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// hma(source, period): the Hull moving average (checked as its full-period WMA).
inline constexpr ParamDescription kHmaParams[] = {
    describe::child("source", "close", "the values averaged"),
    describe::count("period", describe::window(sizeof(double), "WMA period must be greater than zero"),
                    "the period of the full weighted average"),
};
inline constexpr NodeDescription kHmaNode{"hma", "moving averages", kHmaParams,
                                          "Hull moving average of `source` over `period`."};

// What Hma's constructor would stop with, as an error.
Status hma_check(Count period);

// The derived periods of an Hma of period n: max(n >> 1, 1) and
// max(round(sqrt(n)), 1), rounding halves away from zero.
Count hma_half_period(Count n) noexcept;
Count hma_smooth_period(Count n) noexcept;

template <class In>
class Hma {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // The short branch runs over a copy of the source (its dyn_clone), the
  // long one over the source itself. Stops as wma_check says.
  Hma(Source source, Count period);
  static Result<Hma> create(Source source, Count period);

  std::optional<double> update(const In& in);
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(W_full, W_half) + m - 1 with W_b = max(w_b, 1) + p_b - 1; the
  // larger unstable count of the two sources; their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"full", "half", "smooth", "value"}: the source's state appears twice.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return full_.period(); }
  const Wma<In>& half() const noexcept { return half_; }
  const Wma<In>& full() const noexcept { return full_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  Wma<In> half_;
  Wma<In> full_;
  WmaState smooth_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
KAVORA_EXTERN_NODES(Hma)
