#pragma once
// CandleOver<T>: runs an inner chain over the candles of a derived stream
// (resampled, volume or dollar bars). The inner chain advances only on the
// bars where the stream yields a candle.
#include "runtime/any_chain.hpp"

namespace kavora::runtime {

template <class T>
class CandleOver {
 public:
  using Input = snapshot::Snapshot;
  using Output = T;

  CandleOver(SnapChain<market::Candle> outer, SnapChain<T> inner)
      : outer_(std::move(outer)), inner_(std::move(inner)) {}

  std::optional<T> update(const snapshot::Snapshot& s) {
    auto c = outer_.update(s);
    if (!c) {
      last_.reset();
      return std::nullopt;
    }
    last_ = inner_.update(snapshot::Snapshot::of_atom(market::Atom::of_candle(*c)));
    return last_;
  }
  std::optional<T> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return sat_add(outer_.warm_up_bars(), sat_sub(inner_.warm_up_bars(), 1)); }
  Count unstable_bars() const { return sat_add(outer_.unstable_bars(), inner_.unstable_bars()); }
  void reset() {
    outer_.reset();
    inner_.reset();
    last_.reset();
  }
  Json save_state() const {
    Json j = Json::object();
    j["outer"] = outer_.save_state();
    j["inner"] = inner_.save_state();
    return j;
  }
  Status load_state(const Json& d) {
    if (!d.is_object()) return fail("expected an object with `outer` and `inner`");
    if (auto it = d.find("outer"); it != d.end()) KAVORA_TRY(outer_.load_state(*it));
    if (auto it = d.find("inner"); it != d.end()) KAVORA_TRY(inner_.load_state(*it));
    last_.reset();
    return {};
  }

 private:
  SnapChain<market::Candle> outer_;
  SnapChain<T> inner_;
  std::optional<T> last_;
};

// Instantiated once, in candle_over.cpp.
extern template class Erased<CandleOver<double>>;
extern template class Erased<CandleOver<bool>>;
extern template class Erased<CandleOver<market::Atom>>;
extern template class Erased<CandleOver<market::Candle>>;
extern template class Erased<CandleOver<SharedStr>>;
extern template class Erased<CandleOver<time::Timestamp>>;

namespace chain {

// Builds CandleOver for the inner chain's output type; the same variant comes back.
AnyChain chain_over_candle(SnapChain<market::Candle> stream, AnyChain inner);

}  // namespace chain
}  // namespace kavora::runtime
