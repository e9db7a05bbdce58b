#pragma once
// Match<Key>: an N-way switch over real-valued expressions. On every bar it
// reads the selector `on` and yields the output of the first case whose
// label equals that reading, or the output of `default` when no case
// matches; nothing when `on` yields nothing. Every child is advanced on
// every bar, selected or not, so each keeps warming up.
//
// Key is the selector's output: a shared string (labels compared byte for
// byte) or a Real (exact floating-point equality: NaN matches no label,
// 0.0 equals -0.0).
#include <optional>
#include <utility>
#include <vector>

#include "runtime/indicator.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

using kavora::Count;

template <class Key>
class Match {
 public:
  using Input = snapshot::Snapshot;
  using Output = double;
  using On = runtime::Chain<snapshot::Snapshot, Key>;
  using Branch = runtime::Chain<snapshot::Snapshot, double>;
  struct Case {
    Key label;
    Branch value;
  };

  // Takes the children and labels as given, in document order; checks nothing.
  Match(On on, std::vector<Case> cases, Branch fallback)
      : on_(std::move(on)), cases_(std::move(cases)), default_(std::move(fallback)) {
    outputs_.resize(cases_.size());
  }

  std::optional<double> update(const snapshot::Snapshot& in);
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // The largest warm-up of the children; the largest stable count less that.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset();

  // {"cases": [each case's state], "default", "on"}; neither the labels nor
  // the stored value are saved.
  Json save_state() const;
  Status load_state(const Json& state);

  const std::vector<Case>& cases() const noexcept { return cases_; }

 private:
  static bool matches(const Key& label, const Key& reading) noexcept;

  On on_;
  std::vector<Case> cases_;
  Branch default_;
  std::optional<double> value_;
  // This bar's case outputs (scratch, sized once).
  std::vector<std::optional<double>> outputs_;
};

}  // namespace kavora::indicators

extern template class ::kavora::indicators::Match<::kavora::market::SharedStr>;
extern template class ::kavora::indicators::Match<double>;
extern template class ::kavora::runtime::Erased<::kavora::indicators::Match<::kavora::market::SharedStr>>;
extern template class ::kavora::runtime::Erased<::kavora::indicators::Match<double>>;
