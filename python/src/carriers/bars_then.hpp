#pragma once
// BarsThen<B>: higher-timeframe bars built from the candles of the fed
// atoms, and an inner chain run once per finished bar.
//
//   ResampleThen            B = Resample over the current bar: a bar of
//                           `every` counted candles (`resample`);
//   AccumulateThen<M>       B = Accumulate over the current bar: a bar closed
//                           when the measure M of its candles reaches the
//                           threshold (`volume_bars`, `dollar_bars`).
//
// Each update advances the bar builder with the atom (an atom without a
// candle is not counted and yields nothing). When a bar finishes, the inner
// chain is fed one atom carrying only the finished candle (no time, no
// overlay values) and its output is the result; on every other update the
// result is missing and the inner chain does not advance.
//
// Counts: the inner chain advances once per finished bar, so ResampleThen
// counts `every` base bars for each of the inner's: its warm-up is every ×
// the inner's (an inner warm-up of 0 counted as 1), its unstable count every
// × the inner's; AccumulateThen's warm-up is the larger of the inner's and
// 1, its unstable count the inner's; all sums and products saturate.
//
// State: the bar under construction and the inner chain are saved, so a
// resumed run continues the open bar exactly: {"bars", "inner", "value"}. A
// null state (nothing saved) starts fresh.
#include <optional>
#include <utility>

#include "indicators/timeframe/accumulate.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/timeframe/resample.hpp"
#include "market/atom.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"

namespace kavora::py::carriers {

template <class B>
class BarsThen {
 public:
  using Input = market::Atom;
  using Output = double;
  using Inner = runtime::Chain<market::Atom, double>;

  BarsThen(B bars, Inner inner) : bars_(std::move(bars)), inner_(std::move(inner)) {}

  std::optional<double> update(const market::Atom& in) {
    const std::optional<market::Candle> bar = bars_.update(in);
    if (!bar) {
      value_.reset();
      return value_;
    }
    market::Atom finished;
    finished.candle = *bar;
    value_ = inner_.update(finished);
    return value_;
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const {
    const Count inner = max_count(inner_.warm_up_bars(), 1);
    return sat_mul(bars_per_inner_bar(), inner);
  }
  Count unstable_bars() const { return sat_mul(bars_per_inner_bar(), inner_.unstable_bars()); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  // The base bars one finished bar takes at the least (an `every` of 0 acts as 1).
  Count bars_per_inner_bar() const {
    if constexpr (requires { bars_.every(); }) {
      return max_count(bars_.every(), 1);
    } else {
      return 1;
    }
  }
  void reset() {
    bars_.reset();
    inner_.reset();
    value_.reset();
  }

  Json save_state() const {
    Json j = Json::object();
    j["bars"] = bars_.save_state();
    j["inner"] = inner_.save_state();
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& state) {
    if (state.is_null()) {
      reset();
      return {};
    }
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("bars", bars_));
    KAVORA_TRY(doc->child("inner", inner_));
    return doc->field("value", value_);
  }

  const B& bars() const noexcept { return bars_; }
  const Inner& inner() const noexcept { return inner_; }

 private:
  B bars_;
  Inner inner_;
  std::optional<double> value_;
};

using ResampleThen = BarsThen<indicators::Resample<indicators::CurrentBar<>>>;
template <class M>
using AccumulateThen = BarsThen<indicators::Accumulate<M, indicators::CurrentBar<>>>;

// The carriers with nothing forming and no output.
ResampleThen resample_then(Count every, runtime::Chain<market::Atom, double> inner);
template <class M>
AccumulateThen<M> accumulate_then(double threshold, runtime::Chain<market::Atom, double> inner) {
  return AccumulateThen<M>(indicators::Accumulate<M, indicators::CurrentBar<>>(indicators::CurrentBar<>(), threshold),
                           std::move(inner));
}

}  // namespace kavora::py::carriers

extern template class ::kavora::runtime::Erased<::kavora::py::carriers::ResampleThen>;
extern template class ::kavora::runtime::Erased<
    ::kavora::py::carriers::AccumulateThen<::kavora::indicators::VolumeMeasure>>;
extern template class ::kavora::runtime::Erased<
    ::kavora::py::carriers::AccumulateThen<::kavora::indicators::DollarMeasure>>;
