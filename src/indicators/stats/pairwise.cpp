/*
 * Computes covariance, correlation and beta over a rolling window of paired values from two source
 * chains. Each update advances both chains, feeds complete pairs to one shared kernel and lets the
 * operator turn its moments into the output. Reset, save and load all walk one list of state
 * slots.
 */
#include "indicators/stats/pairwise.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/rolling_stat.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status pairwise_check(Count period) { return check_params(kCorrelationNode, {period}); }

// A pair takes two doubles, so the window limit is checked at that size.
template <class In, class Op>
PairStat<In, Op>::PairStat(Leg lhs, Leg rhs, Count period)
    : lhs_(std::move(lhs)), rhs_(std::move(rhs)), cov_(checked_window_period(period, 2 * sizeof(double))) {}

template <class In, class Op>
Result<PairStat<In, Op>> PairStat<In, Op>::create(Leg lhs, Leg rhs, Count period) {
  KAVORA_TRY(pairwise_check(period));
  return PairStat(std::move(lhs), std::move(rhs), period);
}

template <class In, class Op>
std::optional<double> PairStat<In, Op>::update(const In& in) {
  // Both legs advance before either is tested; a short-circuit would leave the right one a bar
  // behind.
  const std::optional<double> x = lhs_.update(in);
  const std::optional<double> y = rhs_.update(in);
  if (x && y && cov_.update(*x, *y)) {
    value_ = Op::output(cov_.moments());
  } else {
    value_.reset();
  }
  return value_;
}

template <class In, class Op>
Count PairStat<In, Op>::warm_up_bars() const {
  // The slower leg sets the first pair: warm-ups of 5 and 3 with a period of 10 give 5 + 10 - 1 =
  // 14.
  const Count w = max_count(max_count(lhs_.warm_up_bars(), rhs_.warm_up_bars()), 1);
  return sat_sub(sat_add(w, period()), 1);
}
template <class In, class Op>
Count PairStat<In, Op>::unstable_bars() const {
  // The period cancels out: warm-ups of 5 and 3 with stable bars of 5 and 20 leave 20 - 5 = 15.
  const Count w = max_count(max_count(lhs_.warm_up_bars(), rhs_.warm_up_bars()), 1);
  const Count s = max_count(max_count(lhs_.stable_bars(), rhs_.stable_bars()), 1);
  return sat_sub(s, w);
}
// Self lets the const save and the mutating reset and load share this list; its deduced return
// type requires it to be defined before them.
template <class In, class Op>
template <class Self>
auto PairStat<In, Op>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("lhs", self.lhs_), lifecycle::child("rhs", self.rhs_),
                          lifecycle::kernel("cov", self.cov_), lifecycle::field("value", self.value_));
}

template <class In, class Op>
void PairStat<In, Op>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In, class Op>
Json PairStat<In, Op>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In, class Op>
Status PairStat<In, Op>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(PairStat, CovarianceOp)
KAVORA_INSTANTIATE_NODES(PairStat, CorrelationOp)
KAVORA_INSTANTIATE_NODES(PairStat, BetaOp)
