/*
 * Follows a trend with a parabolic stop that flips sides when price touches it. The first candle
 * is only remembered, the second picks the direction, and later ones either reverse the trend or
 * advance the stop. sar_ is always the projection for the next candle, while value_ is the stop
 * that applied to the current one.
 */
#include "indicators/trend/sar.hpp"

#include <fmt/format.h>

#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status sar_check(double step, double max) {
  KAVORA_TRY(check_params(kSarNode, {step, max}));
  // The negated form also refuses a NaN on either side.
  if (!(max >= step)) return fail("SAR maximum must be at least the step");
  return {};
}

namespace {
void check_or_stop(double step, double max) {
  if (auto st = sar_check(step, max); !st) stop(st.error());
}

// A running float: a number, or null for a saved non-finite value (read as
// NaN); an absent key is refused with the reader's message for null.
Status load_running(const runtime::state::Loader& l, std::string_view key, double& out) {
  // Looking at the value alone cannot separate an absent key from a saved null, so the document is
  // asked whether the key exists.
  const Json& j = l.member(key);
  auto r = l.doc().contains(std::string(key)) ? json::to_f64_or_nan(j) : json::to_f64(j);
  if (!r) return fail(fmt::format("field `{}`: {}", key, r.error()));
  out = *r;
  return {};
}
}  // namespace

template <class In>
Sar<In>::Sar(Source source, double step, double max) : source_(std::move(source)), step_(step), max_(max), af_(step) {
  check_or_stop(step, max);
}

template <class In>
Result<Sar<In>> Sar<In>::create(Source source, double step, double max) {
  KAVORA_TRY(sar_check(step, max));
  return Sar(std::move(source), step, max);
}

template <class In>
void Sar<In>::clear() noexcept {
  // Back to the state before any candle; step_ and max_ are settings and stay.
  bars_ = 0;
  is_long_ = true;
  af_ = step_;
  ep_ = 0.0;
  sar_ = 0.0;
  prev_high_ = 0.0;
  prev_low_ = 0.0;
  value_.reset();
}

template <class In>
std::optional<double> Sar<In>::update(const In& in) {
  const std::optional<market::Candle> c = source_.update(in);
  // A bar without a candle yields nothing and leaves the trend and the last value as they were.
  if (!c) return std::nullopt;
  const double h = c->high, l = c->low;
  if (bars_ == 0) {
    prev_high_ = h;
    prev_low_ = l;
    bars_ = 1;
    return std::nullopt;
  }
  double out;
  if (bars_ == 1) {
    // The second candle fixes the direction.
    const double up = h - prev_high_;
    const double down = prev_low_ - l;
    // Ties and candles inside the previous range count as long; short needs a positive downward
    // move larger than the upward one.
    is_long_ = !(down > up && down > 0.0);
    af_ = step_;
    if (is_long_) {
      out = prev_low_;
      ep_ = h;
    } else {
      out = prev_high_;
      ep_ = l;
    }
    sar_ = out + step_ * (ep_ - out);
    bars_ = 2;
  } else if (is_long_ ? l <= sar_ : h >= sar_) {
    // Reversal: the finished trend's extreme, pushed past this and the
    // previous candle, then a fresh projection clamped to the new side.
    if (is_long_) {
      // Reached when the low touches the stop, equality included. With ep_ 12, previous high 11.5,
      // high 11, low 9 and step 0.02, out is 12 and the next stop is 12 + 0.02 * (9 - 12) = 11.94.
      const double x = ep_ > prev_high_ ? ep_ : prev_high_;
      out = x > h ? x : h;
      is_long_ = false;
      af_ = step_;
      ep_ = l;
      const double next = out + step_ * (ep_ - out);
      // A short stop may not lie below either of the last two highs.
      const double y = next > prev_high_ ? next : prev_high_;
      sar_ = y > h ? y : h;
    } else {
      // The mirror image: the lowest low becomes the stop, and the new long stop is held at or
      // below both lows.
      const double x = ep_ < prev_low_ ? ep_ : prev_low_;
      out = l > x ? x : l;
      is_long_ = true;
      af_ = step_;
      ep_ = h;
      const double next = out + step_ * (ep_ - out);
      const double y = next < prev_low_ ? next : prev_low_;
      sar_ = l > y ? y : l;
    }
  } else {
    // Taken before sar_ moves on, since this candle is judged by the earlier projection.
    out = sar_;
    // Only a new extreme speeds up the stop, and never past max_: 0.19 + 0.02 becomes 0.2 when
    // that is the maximum.
    if (is_long_ ? h > ep_ : l < ep_) {
      ep_ = is_long_ ? h : l;
      const double raised = af_ + step_;
      af_ = raised < max_ ? raised : max_;
    }
    // Closes the fraction af_ of the gap to the extreme, using the values just updated: from 10
    // towards 15 at 0.04 gives 10.2.
    const double next = sar_ + af_ * (ep_ - sar_);
    if (is_long_) {
      const double y = next < prev_low_ ? next : prev_low_;
      sar_ = l > y ? y : l;
    } else {
      const double y = next > prev_high_ ? next : prev_high_;
      sar_ = y > h ? y : h;
    }
  }
  // Must come last, because every branch above still needs the previous candle's prices.
  prev_high_ = h;
  prev_low_ = l;
  value_ = out;
  return value_;
}

template <class In>
Count Sar<In>::warm_up_bars() const {
  // One candle beyond the source's first, as the direction needs two.
  return sat_add(source_warm_up(source_.warm_up_bars()), 1);
}
template <class In>
Count Sar<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
void Sar<In>::reset() {
  source_.reset();
  clear();
}

template <class In>
Json Sar<In>::save_state() const {
  using runtime::state::save;
  Json j = Json::object();
  j["af"] = save(af_);
  j["bars"] = Json(static_cast<std::uint64_t>(bars_));
  j["ep"] = save(ep_);
  j["is_long"] = Json(is_long_);
  j["max"] = save(max_);
  j["prev_high"] = save(prev_high_);
  j["prev_low"] = save(prev_low_);
  j["sar"] = save(sar_);
  j["source"] = source_.save_state();
  j["step"] = save(step_);
  j["value"] = save(value_);
  return j;
}

template <class In>
Status Sar<In>::load_state(const Json& doc) {
  using runtime::state::save;
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  // The settings are not taken from the document; the node keeps those it was constructed with.
  KAVORA_TRY(l->param("step", save(step_)));
  KAVORA_TRY(l->param("max", save(max_)));
  std::uint64_t bars = 0;
  KAVORA_TRY(l->field("bars", bars));
  // A count above 2 behaves as 2 (running).
  bars_ = bars < 2 ? bars : 2;
  KAVORA_TRY(l->field("is_long", is_long_));
  KAVORA_TRY(load_running(*l, "af", af_));
  KAVORA_TRY(load_running(*l, "ep", ep_));
  KAVORA_TRY(load_running(*l, "sar", sar_));
  KAVORA_TRY(load_running(*l, "prev_high", prev_high_));
  KAVORA_TRY(load_running(*l, "prev_low", prev_low_));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_CANDLE_NODES(Sar)
