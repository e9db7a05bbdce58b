#pragma once
// Resample<S>: count-based higher-timeframe candles. Every `every` candles
// of the source make one candle (first open, highest high, lowest low, last
// close, summed volume), emitted on the update that completes the bucket;
// every other update yields nothing. A bar on which the source yields no
// candle yields nothing and does not count towards the bucket.
//
// The node runs on the base clock; what runs over its candles (a
// CandleOver chain, a Python carrier) advances only on the bars that emit.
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

namespace kavora::indicators {

using kavora::Count;

// The refusals of a resampling state that would not rebuild its bucket: a
// count of `every` or more (such a bucket has been emitted), a count without
// an open bucket, an open bucket without a count.
Status check_bucket_count(Count count, Count every);
Status check_bucket_open(Count count, bool open);

template <runtime::Indicator S = runtime::Chain<snapshot::Snapshot, market::Candle>>
requires std::same_as<typename S::Output, market::Candle>
class Resample {
 public:
  using Input = typename S::Input;
  using Output = market::Candle;

  // `every` is not checked (the builders refuse 0; a 0 behaves as 1).
  Resample(S inner, Count every) : inner_(std::move(inner)), every_(every) {}

  std::optional<market::Candle> update(const Input& in) {
    const std::optional<market::Candle> c = inner_.update(in);
    if (!c) {
      last_.reset();
      return last_;
    }
    bucket_.add(*c);
    count_ = sat_add(count_, 1);
    if (count_ >= every_) {
      last_ = bucket_.candle();
      bucket_.close_bucket();
      count_ = 0;
    } else {
      last_.reset();
    }
    return last_;
  }

  std::optional<market::Candle> value() const noexcept { return last_; }
  bool is_ready() const noexcept { return last_.has_value(); }
  Count warm_up_bars() const { return sat_add(inner_.warm_up_bars(), sat_sub(every_, 1)); }
  Count unstable_bars() const { return inner_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    inner_.reset();
    bucket_.clear();
    count_ = 0;
    last_.reset();
  }

  // {"close", "count", "every", "high", "inner", "low", "open", "volume"}
  // (and "non_finite" when the bucket holds a non-finite value).
  Json save_state() const {
    Json j = Json::object();
    j["inner"] = runtime::save_state_of(inner_);
    j["every"] = Json(every_);
    j["count"] = Json(count_);
    bucket_.save(j);
    return j;
  }
  // The last output is not part of the state and stays as it was.
  Status load_state(const Json& state) {
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("inner", inner_));
    KAVORA_TRY(doc->param("every", Json(every_)));
    Count count = 0;
    KAVORA_TRY(doc->field("count", count));
    KAVORA_TRY(check_bucket_count(count, every_));
    count_ = count;
    auto open = CandleBucket::read_open(*doc);
    if (!open) return fail(std::move(open).error());
    KAVORA_TRY(check_bucket_open(count_, open->has_value()));
    bucket_.open = *open;
    return bucket_.load_prices(*doc);
  }

  Count every() const noexcept { return every_; }
  Count count() const noexcept { return count_; }
  const CandleBucket& bucket() const noexcept { return bucket_; }
  const S& inner() const noexcept { return inner_; }

 private:
  S inner_;
  Count every_;
  Count count_ = 0;
  CandleBucket bucket_;
  std::optional<market::Candle> last_;
};

// The document form over a boxed candle chain, and the Python carrier's
// form over the current bar of an atom.
using SnapResample = Resample<>;
using AtomResample = Resample<CurrentBar<>>;

}  // namespace kavora::indicators

extern template class ::kavora::indicators::Resample<>;
extern template class ::kavora::indicators::Resample<::kavora::indicators::CurrentBar<>>;
KAVORA_EXTERN_NODE(::kavora::indicators::Resample<>)
KAVORA_EXTERN_NODE(::kavora::indicators::Resample<::kavora::indicators::CurrentBar<>>)
