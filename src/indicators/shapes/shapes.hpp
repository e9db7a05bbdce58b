#pragma once
// The fixed expression shapes of the sizing and crossing tags. Each is one
// node type: a tree of Combine nodes whose children are held by value down
// to the boxed chains the document supplied, so the tree advances, counts,
// saves and resets by the rules of its levels (left subtree before right,
// every level on every bar).
//
//   AtrRisk        close × (risk_frac ÷ atr_multiple) ÷ ATR(period)
//                    Div(Mul(Field<close>(copy of source), Value k), Atr(CurrentBar(source)))
//   VolTarget      target ÷ (population sd of the one-bar log returns of the
//                  close over `window` returns × √bars_per_year)
//                    Div(Value target, Mul(StdDev(Diff₁(Log(Field<close>(source)))), Value s))
//   Clamp          min(max(source, lower), upper)
//                    Min(Max(source, lower), upper)
//   Crossing<Op>   the comparison holds on this bar and did not on the bar before
//                    And(Op(a, b), Change(Op(a′, b′)))   a′, b′ copies of a, b
//
// The constants (k = risk_frac ÷ atr_multiple and s = √bars_per_year, each
// rounded once when the shape is made), the logarithm's base, the periods
// and the comparison band never change after construction. The shapes exist
// over Snapshot input only.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "indicators/operators/arithmetic.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/operators/combine.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/operators/exp_log.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/leaves/leaf.hpp"
#include "indicators/operators/logic.hpp"
#include "indicators/operators/logic_edge.hpp"
#include "indicators/operators/lookback.hpp"
#include "indicators/stats/stddev.hpp"
#include "indicators/bar/true_range.hpp"
#include "runtime/indicator.hpp"
#include "snapshot/snapshot.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// A boxed real chain of a document expression.
using SnapReal = RealChain<snapshot::Snapshot>;
// The close of the atom a boxed source chain yields.
using CloseOfChain = Field<CloseField, SnapAtomChain>;

using AtrRisk = Combine<Combine<CloseOfChain, Value<snapshot::Snapshot>, MulOp>, Atr<snapshot::Snapshot>, DivOp>;
using VolTarget =
    Combine<Value<snapshot::Snapshot>, Combine<StdDev<snapshot::Snapshot>, Value<snapshot::Snapshot>, MulOp>, DivOp>;
using Clamp = Combine<Combine<SnapReal, SnapReal, MaxOp>, SnapReal, MinOp>;

template <class Op>
using CrossingCompare = Combine<SnapReal, SnapReal, Op>;

template <class In>
class Sma;

// And(Op(a, b), Change(Op(a', b'))): advances, counts, saves and loads as
// that Combine. The two comparisons are made equal and see the same bars,
// so while their states are known to be equal (from construction, after a
// reset, after loading equal states) only the Change's comparison is
// advanced and its output stands for both; the copy is then not advanced,
// and the state written for it is the Change's comparison's. Loading two
// different states drives both again, as the plain tree would.
//
// When the comparison is of two simple averages over the same bar field of
// the same pick (the usual `!sma` over `!close`), the bar's field is read
// once for both and the averages, the comparison and the change are
// advanced in place, each keeping what its own update would.
//
// Two such crossings over equal averages, each advanced once a bar in turn
// (the signal slots of one strategy), may hold them once between them
// (share_crossing_averages): a cell of the two averages, advanced by
// whichever crossing is updated first on a bar. Each still counts, saves,
// loads and resets as its own tree: its tree's averages are brought up to
// the cell's before anything reads them. A reset or a load leaves the cell
// for one of its own, which the other crossing joins when it loads or
// resets to the same averages before either advances; a copy holds
// averages of its own.
template <class Op>
class Crossing;
struct SharedAverages;
template <class A, class B>
bool share_averages(Crossing<A>& x, Crossing<B>& y);
template <class A, class B>
bool cross_in_step(Crossing<A>& x, Crossing<B>& y, std::span<const snapshot::Snapshot> in,
                   std::span<std::optional<bool>> x_rows, std::span<std::optional<bool>> y_rows);

template <class Op>
class Crossing {
 public:
  using Input = snapshot::Snapshot;
  using Output = bool;

  Crossing(CrossingCompare<Op> lhs, Change<CrossingCompare<Op>> rhs) : lhs_(std::move(lhs)), rhs_(std::move(rhs)) {
    plan();
  }
  Crossing(const Crossing& o) : Crossing(Synced(o)) {}
  Crossing& operator=(const Crossing& o) {
    if (this != &o) *this = Crossing(o);
    return *this;
  }
  // The averages live in their chains' nodes or the cell, which a move
  // leaves in place.
  Crossing(Crossing&&) noexcept = default;
  Crossing& operator=(Crossing&&) noexcept = default;

  std::optional<bool> update(const snapshot::Snapshot& in);
  std::optional<bool> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"lhs", "rhs"}, as the Combine writes them.
  Json save_state() const;
  Status load_state(const Json& state);

  // The copy of the comparison (not advanced while the twins are equal)
  // and the Change over the original.
  // (Inspection from one thread: the reference outlives the cell's lock.)
  const CrossingCompare<Op>& lhs() const {
    Synced s(*this);
    return lhs_;
  }
  const Change<CrossingCompare<Op>>& rhs() const {
    Synced s(*this);
    return rhs_;
  }
  const AndOp& op() const noexcept { return op_; }
  // Whether the comparison's two averages read the bar's field once, and
  // whether they are held in a cell with another crossing's.
  bool reads_field_once() const noexcept { return first_ != nullptr; }
  bool shares_averages() const noexcept;

 private:
  template <class A, class B>
  friend bool share_averages(Crossing<A>& x, Crossing<B>& y);
  template <class A, class B>
  friend bool cross_in_step(Crossing<A>& x, Crossing<B>& y, std::span<const snapshot::Snapshot> in,
                            std::span<std::optional<bool>> x_rows, std::span<std::optional<bool>> y_rows);

  // Finds the two averages of rhs_.inner() read in place (the tree's), or
  // leaves them null; holds no cell.
  void plan() noexcept;
  // Brings the tree's averages up to the cell's (a cache: const callers too).
  void sync() const;
  static const Crossing& synced(const Crossing& o) {
    o.sync();
    return o;
  }
  // Const readers that bring the tree up to the cell (a save, a copy) may
  // run on several threads at once: while one lives, the cell's lock is
  // held and the tree is the cell's, so their rewrites of the tree and
  // their reads of it do not overlap.
  void lock_and_sync() const;
  void unlock() const;
  struct Synced {
    const Crossing& c;
    explicit Synced(const Crossing& x) : c(x) { c.lock_and_sync(); }
    ~Synced() { c.unlock(); }
    Synced(const Synced&) = delete;
    Synced& operator=(const Synced&) = delete;
  };
  explicit Crossing(const Synced& s)
      : lhs_(s.c.lhs_), rhs_(s.c.rhs_), op_(s.c.op_), last_(s.c.last_), twin_(s.c.twin_) {
    plan();
  }
  // After a reset or a load of the tree: leaves the cell it held, for the
  // one the other crossing left it for if that holds the same averages and
  // has not advanced, else for a cell of its own.
  void settle();
  // The averages' state as text (non-finite values kept apart).
  std::string averages_text() const;
  // One bar of the two averages over the field read once.
  [[gnu::always_inline]] inline void advance_averages(const snapshot::Snapshot& in, bool& has_a, double& a, bool& has_b,
                                                      double& b);
  // The rest of update once the averages are known: the comparison, the
  // change and their conjunction, kept and handed back.
  [[gnu::always_inline]] inline std::optional<bool> judge(bool has_a, double a, bool has_b, double b);

  CrossingCompare<Op> lhs_;
  Change<CrossingCompare<Op>> rhs_;
  AndOp op_;
  std::optional<bool> last_;
  bool twin_ = true;  // lhs_ stands in the state of rhs_.inner()
  // The nodes of the averages rhs_.inner() compares, when both are simple
  // averages over one held field leaf; else null.
  Sma<snapshot::Snapshot>* tree_first_ = nullptr;
  Sma<snapshot::Snapshot>* tree_second_ = nullptr;
  // The averages advanced: the tree's, or the cell's while one is held.
  Sma<snapshot::Snapshot>* first_ = nullptr;
  Sma<snapshot::Snapshot>* second_ = nullptr;
  std::shared_ptr<SharedAverages> cell_;
  std::uint64_t cursor_ = 0;  // the cell's advances this crossing has seen
};
using CrossesAbove = Crossing<GtOp>;
using CrossesBelow = Crossing<LtOp>;

// What atr_risk_of would stop with, in its order: "risk_frac must be > 0"
// unless risk_frac > 0, "atr_multiple must be > 0" unless atr_multiple > 0
// (zero, negative values and NaN all fail), then the ATR's own period check.
Status atr_risk_check(double risk_frac, Count period, double atr_multiple);
// The ATR-risk shape over `source` (its copy feeds the close, the source
// itself the ATR's bars); stops as atr_risk_check says, releasing the source.
AtrRisk atr_risk_of(SnapAtomChain source, double risk_frac, Count period, double atr_multiple);

// What vol_target_of would stop with, in its order:
// "target_annualized_vol must be > 0", "bars_per_year must be > 0", then the
// window's own check.
Status vol_target_check(Count window, double target, double bars_per_year);
// The volatility-target shape over `source`; stops as vol_target_check says.
VolTarget vol_target_of(SnapAtomChain source, Count window, double target, double bars_per_year);

Clamp clamp_of(SnapReal source, SnapReal lower, SnapReal upper);

// The crossing shapes with the default band {1e-12, 1e-9}: the comparison
// of (lhs, rhs) is made, and a copy of it (both chains by dyn_clone) becomes
// the shape's left side; the original feeds the Change.
CrossesAbove crosses_above_of(SnapReal lhs, SnapReal rhs);
CrossesBelow crosses_below_of(SnapReal lhs, SnapReal rhs);

}  // namespace kavora::indicators

#define KAVORA_SHAPE_NODES(M)           \
  M(::kavora::indicators::AtrRisk)      \
  M(::kavora::indicators::VolTarget)    \
  M(::kavora::indicators::Clamp)        \
  M(::kavora::indicators::CrossesAbove) \
  M(::kavora::indicators::CrossesBelow)
KAVORA_SHAPE_NODES(KAVORA_EXTERN_NODE)
