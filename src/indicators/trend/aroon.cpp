#include "indicators/trend/aroon.hpp"

#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status aroon_check(Count period) { return check_params(kAroonNode, {period}); }

template <class In>
Aroon<In>::Aroon(Source source, Count period)
    : source_(std::move(source)), period_(period), highest_(checked(aroon_check(period), period) + 1), lowest_(period + 1) {}

template <class In>
Result<Aroon<In>> Aroon<In>::create(Source source, Count period) {
  KAVORA_TRY(aroon_check(period));
  return Aroon(std::move(source), period);
}

template <class In>
std::optional<AroonValue> Aroon<In>::value() const noexcept {
  if (!up_ || !down_ || !oscillator_) return std::nullopt;
  return AroonValue{*up_, *down_, *oscillator_};
}

template <class In>
std::optional<AroonValue> Aroon<In>::update(const In& in) {
  const std::optional<market::Candle> c = source_.update(in);
  if (!c) return std::nullopt;
  highest_.update(c->high);
  lowest_.update(c->low);
  const Count size = period_ + 1;
  const bool full = highest_.count() >= size && highest_.entries() > 0 && lowest_.count() >= size &&
                    lowest_.entries() > 0;
  if (!full) {
    up_.reset();
    down_.reset();
    oscillator_.reset();
    return std::nullopt;
  }
  const Count since_high = highest_.count() - 1 - highest_.front().index;
  const Count since_low = lowest_.count() - 1 - lowest_.front().index;
  const double n = static_cast<double>(period_);
  const double up = ((n - static_cast<double>(since_high)) * 100.0) / n;
  const double down = ((n - static_cast<double>(since_low)) * 100.0) / n;
  up_ = up;
  down_ = down;
  oscillator_ = up - down;
  return value();
}

template <class In>
Count Aroon<In>::warm_up_bars() const {
  return sat_add(source_warm_up(source_.warm_up_bars()), period_);
}
template <class In>
Count Aroon<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
Count Aroon<In>::stable_bars() const {
  return sat_add(warm_up_bars(), unstable_bars());
}

template <class In>
void Aroon<In>::reset() {
  source_.reset();
  highest_.reset();
  lowest_.reset();
  up_.reset();
  down_.reset();
  oscillator_.reset();
}

template <class In>
Json Aroon<In>::save_state() const {
  Json j = Json::object();
  j["down"] = runtime::state::save(down_);
  j["highest"] = highest_.save_state();
  j["lowest"] = lowest_.save_state();
  j["oscillator"] = runtime::state::save(oscillator_);
  j["period"] = Json(static_cast<std::uint64_t>(period_));
  j["source"] = source_.save_state();
  j["up"] = runtime::state::save(up_);
  return j;
}

template <class In>
Status Aroon<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->param("period", Json(static_cast<std::uint64_t>(period_))));
  KAVORA_TRY(l->kernel("highest", highest_));
  KAVORA_TRY(l->kernel("lowest", lowest_));
  KAVORA_TRY(l->field("up", up_));
  KAVORA_TRY(l->field("down", down_));
  return l->field("oscillator", oscillator_);
}

}  // namespace kavora::indicators

#define KAVORA_AROON_INSTANTIATE(R) KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Aroon<R>)
KAVORA_FOR_EACH_CANDLE_ROOT(KAVORA_AROON_INSTANTIATE)
