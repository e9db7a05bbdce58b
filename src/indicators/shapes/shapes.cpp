// GCC 12 takes the payload copy of an empty std::optional inside the batch
// copies of these deep trees for a read of an uninitialised value.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "indicators/shapes/shapes.hpp"

#include <cmath>
#include <utility>

#include "indicators/averages/rma.hpp"
#include "indicators/averages/sma.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

using snapshot::Snapshot;

namespace {
void stop_on(Status st) {
  if (!st) stop(std::move(st).error());
}
}  // namespace

Status atr_risk_check(double risk_frac, Count period, double atr_multiple) {
  if (!(risk_frac > 0.0)) return fail("risk_frac must be > 0");
  if (!(atr_multiple > 0.0)) return fail("atr_multiple must be > 0");
  return wilder_check(period);
}

AtrRisk atr_risk_of(SnapAtomChain source, double risk_frac, Count period, double atr_multiple) {
  stop_on(atr_risk_check(risk_frac, period, atr_multiple));
  const double k = risk_frac / atr_multiple;
  SnapAtomChain copy = source;  // dyn_clone
  Combine<CloseOfChain, Value<Snapshot>, MulOp> sized(CloseOfChain(std::move(copy)), Value<Snapshot>(k));
  Atr<Snapshot> atr(runtime::erase(CurrentBar<SnapAtomChain>(std::move(source))), period);
  return AtrRisk(std::move(sized), std::move(atr));
}

Status vol_target_check(Count window, double target, double bars_per_year) {
  if (!(target > 0.0)) return fail("target_annualized_vol must be > 0");
  if (!(bars_per_year > 0.0)) return fail("bars_per_year must be > 0");
  return stddev_check(window);
}

VolTarget vol_target_of(SnapAtomChain source, Count window, double target, double bars_per_year) {
  stop_on(vol_target_check(window, target, bars_per_year));
  const double s = std::sqrt(bars_per_year);
  SnapReal close = runtime::erase(CloseOfChain(std::move(source)));
  SnapReal ln = runtime::erase(Log<Snapshot>(std::move(close), kEulerE));
  SnapReal returns = runtime::erase(diff<Snapshot>(std::move(ln), 1));
  Combine<StdDev<Snapshot>, Value<Snapshot>, MulOp> scaled(StdDev<Snapshot>(std::move(returns), window),
                                                            Value<Snapshot>(s));
  return VolTarget(Value<Snapshot>(target), std::move(scaled));
}

Clamp clamp_of(SnapReal source, SnapReal lower, SnapReal upper) {
  return Clamp(Combine<SnapReal, SnapReal, MaxOp>(std::move(source), std::move(lower)), std::move(upper));
}

namespace {
template <class Op>
Crossing<Op> crossing_of(SnapReal lhs, SnapReal rhs) {
  CrossingCompare<Op> first(std::move(lhs), std::move(rhs), Op{Tolerance::defaults()});
  CrossingCompare<Op> copy = first;  // both chains by dyn_clone
  return Crossing<Op>(std::move(copy), Change<CrossingCompare<Op>>(std::move(first)));
}
}  // namespace

template <class Op>
void Crossing<Op>::plan() noexcept {
  first_ = nullptr;
  second_ = nullptr;
  CrossingCompare<Op>& compare = rhs_.inner();
  auto* a = dynamic_cast<runtime::Erased<Sma<Snapshot>>*>(compare.lhs().get());
  auto* b = dynamic_cast<runtime::Erased<Sma<Snapshot>>*>(compare.rhs().get());
  if (a == nullptr || b == nullptr || !a->node().source().holds_same_pick_leaf(b->node().source())) return;
  first_ = &a->node();
  second_ = &b->node();
}

template <class Op>
std::optional<bool> Crossing<Op>::update(const Snapshot& in) {
  std::optional<bool> l;
  std::optional<bool> r;
  if (twin_ && first_ != nullptr) {
    // What rhs_.update does, with the field read once: the first average's
    // leaf reads it, the second's keeps the same.
    double x = 0.0;
    const bool has = first_->source().step(in, x);
    second_->source().keep_held(has, x);
    double a = 0.0;
    double b = 0.0;
    const bool has_a = first_->take(has, x, a);
    const bool has_b = second_->take(has, x, b);
    l = rhs_.inner().join(has_a, a, has_b, b);
    r = rhs_.feed(l);
  } else if (twin_) {
    r = rhs_.update(in);
    l = rhs_.inner().value();
  } else {
    l = lhs_.update(in);
    r = rhs_.update(in);
  }
  if (l && r) {
    last_ = BinaryRule<AndOp>::apply(op_, *l, *r);
  } else {
    last_.reset();
  }
  return last_;
}

template <class Op>
Count Crossing<Op>::warm_up_bars() const {
  return max_count(lhs_.warm_up_bars(), rhs_.warm_up_bars());
}
template <class Op>
Count Crossing<Op>::unstable_bars() const {
  const Count stable = max_count(runtime::stable_bars_of(lhs_), runtime::stable_bars_of(rhs_));
  return sat_sub(stable, warm_up_bars());
}
template <class Op>
void Crossing<Op>::reset() {
  lhs_.reset();
  rhs_.reset();
  last_.reset();
  twin_ = true;
}

template <class Op>
Json Crossing<Op>::save_state() const {
  Json j = Json::object();
  j["lhs"] = runtime::save_state_of(twin_ ? rhs_.inner() : lhs_);
  j["rhs"] = runtime::save_state_of(rhs_);
  return j;
}

template <class Op>
Status Crossing<Op>::load_state(const Json& state) {
  auto doc = runtime::state::Loader::open(state);
  if (!doc) return fail(std::move(doc).error());
  // The copy takes up the state it stood in for, so that a load that fails
  // part way leaves both as the plain tree would.
  if (twin_) lhs_ = rhs_.inner();
  twin_ = false;
  KAVORA_TRY(doc->child("lhs", lhs_));
  KAVORA_TRY(doc->child("rhs", rhs_));
  // Equal texts load equal states (a text keeps -0.0, integers and the
  // non-finite records apart).
  const Json& inner = doc->member("rhs");
  const auto in = inner.is_object() ? inner.find("inner") : inner.end();
  twin_ = in != inner.end() && doc->member("lhs").dump() == in->dump();
  return {};
}

template class Crossing<GtOp>;
template class Crossing<LtOp>;

CrossesAbove crosses_above_of(SnapReal lhs, SnapReal rhs) { return crossing_of<GtOp>(std::move(lhs), std::move(rhs)); }
CrossesBelow crosses_below_of(SnapReal lhs, SnapReal rhs) { return crossing_of<LtOp>(std::move(lhs), std::move(rhs)); }

}  // namespace kavora::indicators

KAVORA_SHAPE_NODES(KAVORA_INSTANTIATE_NODE)
