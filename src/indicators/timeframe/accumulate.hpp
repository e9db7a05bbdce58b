#pragma once
// Accumulate<M, S>: information-driven bars. Base candles are taken into
// one bucket (built as Resample builds it) until the contributions of the
// measure M reach `threshold`; the candle is emitted on that update and a
// fresh bucket starts from 0 — the overshoot past the threshold is dropped,
// not carried. A contribution that is zero, negative or not finite is
// skipped: the candle still joins the bucket but does not move it on.
//
// Measures: VolumeMeasure (volume bars) and DollarMeasure (dollar bars,
// the typical price times the volume).
#include <cmath>
#include <optional>
#include <utility>

#include "indicators/timeframe/candle_bucket.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/node/instances.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sat.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

using kavora::Count;

struct VolumeMeasure {
  static double of(const market::Candle& c) noexcept { return c.volume; }
};
struct DollarMeasure {
  static double of(const market::Candle& c) noexcept { return ((c.high + c.low) + c.close) / 3.0 * c.volume; }
};

// "accumulate threshold must be finite and > 0, got {}" unless the
// threshold is finite and greater than zero.
Status accumulate_check(double threshold);
// The refusals of a state that would not rebuild its bar: an accumulated
// measure that is not finite, negative or at the threshold (such a bar has
// been emitted), and a measure accumulated without an open bar.
Status check_accumulated(double accumulated, double threshold);
Status check_accumulated_open(double accumulated, bool open);

template <class M, runtime::Indicator S = runtime::Chain<snapshot::Snapshot, market::Candle>>
requires std::same_as<typename S::Output, market::Candle>
class Accumulate {
 public:
  using Input = typename S::Input;
  using Output = market::Candle;

  // Stops as accumulate_check says.
  Accumulate(S source, double threshold) : source_(std::move(source)), threshold_(threshold) {
    if (auto st = accumulate_check(threshold); !st) stop(st.error());
  }
  static Result<Accumulate> create(S source, double threshold) {
    KAVORA_TRY(accumulate_check(threshold));
    return Accumulate(std::move(source), threshold);
  }

  std::optional<market::Candle> update(const Input& in) {
    const std::optional<market::Candle> c = source_.update(in);
    if (!c) {
      last_.reset();
      return last_;
    }
    bucket_.add(*c);
    const double m = M::of(*c);
    if (std::isfinite(m) && m > 0.0) accumulated_ = accumulated_ + m;
    if (accumulated_ >= threshold_) {
      last_ = bucket_.candle();
      bucket_.close_bucket();
      accumulated_ = 0.0;
    } else {
      last_.reset();
    }
    return last_;
  }

  std::optional<market::Candle> value() const noexcept { return last_; }
  bool is_ready() const noexcept { return last_.has_value(); }
  Count warm_up_bars() const { return source_.warm_up_bars(); }
  Count unstable_bars() const { return source_.unstable_bars(); }
  Count stable_bars() const { return sat_add(source_.warm_up_bars(), source_.unstable_bars()); }
  void reset() {
    source_.reset();
    bucket_.clear();
    accumulated_ = 0.0;
    last_.reset();
  }

  // The open bar travels with the state, so a resumed run continues it:
  // {"accumulated", "close", "high", "low", "open", "source", "threshold",
  // "volume"} (and "non_finite" when the bar holds a non-finite value).
  Json save_state() const {
    Json j = Json::object();
    j["source"] = runtime::save_state_of(source_);
    j["threshold"] = json::from_f64(threshold_);
    j["accumulated"] = runtime::state::save(accumulated_);
    bucket_.save(j);
    return j;
  }
  // Null (nothing saved) starts fresh. The threshold is compared, never
  // taken; the last output is not part of the state.
  Status load_state(const Json& state) {
    if (state.is_null()) {
      reset();
      return {};
    }
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("source", source_));
    KAVORA_TRY(doc->param("threshold", json::from_f64(threshold_)));
    auto acc = json::to_f64(doc->member("accumulated"));
    if (!acc) return fail("field `accumulated`: " + std::move(acc).error());
    KAVORA_TRY(check_accumulated(*acc, threshold_));
    accumulated_ = *acc;
    auto open = CandleBucket::read_open(*doc);
    if (!open) return fail(std::move(open).error());
    KAVORA_TRY(check_accumulated_open(accumulated_, open->has_value()));
    bucket_.open = *open;
    return bucket_.load_prices(*doc);
  }

  double threshold() const noexcept { return threshold_; }
  double accumulated() const noexcept { return accumulated_; }
  const CandleBucket& bucket() const noexcept { return bucket_; }
  const S& source() const noexcept { return source_; }

 private:
  S source_;
  double threshold_;
  double accumulated_ = 0.0;
  CandleBucket bucket_;
  std::optional<market::Candle> last_;
};

template <class S = runtime::Chain<snapshot::Snapshot, market::Candle>>
using VolumeBars = Accumulate<VolumeMeasure, S>;
template <class S = runtime::Chain<snapshot::Snapshot, market::Candle>>
using DollarBars = Accumulate<DollarMeasure, S>;

}  // namespace kavora::indicators

// The document forms over a boxed candle chain and the Python carriers'
// forms over the current bar of an atom.
#define KAVORA_ACCUMULATE_NODES(M)                                                                             \
  M(::kavora::indicators::Accumulate<::kavora::indicators::VolumeMeasure>)                                     \
  M(::kavora::indicators::Accumulate<::kavora::indicators::DollarMeasure>)                                     \
  M(::kavora::indicators::Accumulate<::kavora::indicators::VolumeMeasure, ::kavora::indicators::CurrentBar<>>) \
  M(::kavora::indicators::Accumulate<::kavora::indicators::DollarMeasure, ::kavora::indicators::CurrentBar<>>)

#define KAVORA_ACCUMULATE_EXTERN_(...) \
  extern template class __VA_ARGS__;   \
  extern template class ::kavora::runtime::Erased<__VA_ARGS__>;
KAVORA_ACCUMULATE_NODES(KAVORA_ACCUMULATE_EXTERN_)
#undef KAVORA_ACCUMULATE_EXTERN_
