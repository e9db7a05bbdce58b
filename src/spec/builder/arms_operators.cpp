// The arms of arithmetic, comparison and logic: the two-operand Combines,
// unary maths, running folds, lookbacks, rolling extremes, logarithms and
// exponentials, comparisons within a tolerance, crossings, edges and the
// !all / !any fold.
#include <fmt/format.h>

#include "indicators/operators/arithmetic.hpp"
#include "indicators/operators/combine.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/operators/cumulative.hpp"
#include "indicators/operators/exp_log.hpp"
#include "indicators/operators/extreme.hpp"
#include "indicators/operators/logic.hpp"
#include "indicators/operators/logic_edge.hpp"
#include "indicators/operators/lookback.hpp"
#include "indicators/operators/unary.hpp"
#include "indicators/shapes/shapes.hpp"
#include "spec/builder/arms.hpp"

namespace kavora::spec::build {

namespace {

namespace ind = indicators;

// Two Real operands, `lhs` before `rhs`, joined by Op.
template <class Op>
Built arithmetic(const NodeSpec& n, const BuildContext& ctx) {
  // The first failing operand ends the build, so with two bad operands the error names `lhs`.
  KAVORA_BUILD_LET(lhs, real_child(sub(n, "lhs"), ctx));
  KAVORA_BUILD_LET(rhs, real_child(sub(n, "rhs"), ctx));
  // The operator is part of the node's type; only the operands and the finished node are erased.
  return runtime::chain::any(ind::Combine<RealChain, RealChain, Op>(std::move(lhs), std::move(rhs)));
}

// A comparison of two Real operands within the `epsilon` band, or the default one.
template <class Op>
Built comparison(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(lhs, real_child(sub(n, "lhs"), ctx));
  KAVORA_BUILD_LET(rhs, real_child(sub(n, "rhs"), ctx));
  // The operator object carries the tolerance, so it is passed to Combine as a value, unlike the
  // stateless use in arithmetic.
  const Op op{ind::Tolerance::of(opt_number_of(n, "epsilon"))};
  return runtime::chain::any(ind::Combine<RealChain, RealChain, Op>(std::move(lhs), std::move(rhs), op));
}

// The source against the constant `level`, always within the default band.
template <class Op>
Built against_level(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  // The level is held as a concrete Value and not a boxed RealChain, so reading the constant costs
  // no erased call.
  return runtime::chain::any(ind::Combine<RealChain, ind::Value<Snap>, Op>(std::move(src),
                                                                           ind::Value<Snap>(number_of(n, "level")),
                                                                           Op{ind::Tolerance::defaults()}));
}

// Both operands must be Bool; a Real operand is refused and not read as true or false.
template <class Op>
Built logic(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(lhs, bool_child(sub(n, "lhs"), ctx));
  KAVORA_BUILD_LET(rhs, bool_child(sub(n, "rhs"), ctx));
  return runtime::chain::any(ind::Combine<BoolChain, BoolChain, Op>(std::move(lhs), std::move(rhs)));
}

// Op is applied to the source's current value alone; contrast the folds and lookbacks below, which
// depend on earlier values.
template <class Op>
Built unary(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  return runtime::chain::any(ind::Unary<RealChain, Op>(std::move(src)));
}

// Folds the source from the start with no window, so these tags have no `period`. The two-operand
// operators are reused: AddOp gives a sum, MaxOp a running maximum.
template <class Op>
Built running(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  return runtime::chain::any(ind::Cumulative<RealChain, Op>(std::move(src)));
}

// The node is constructed directly, so `period` yields no error here. Op decides how the current
// and the earlier value are combined.
template <class Op>
Built lookback(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  return runtime::chain::any(ind::Lookback<RealChain, Op>(std::move(src), count_of(n, "period")));
}

// The windowed counterpart of the running extremes: the same MaxOp and MinOp, limited by `period`.
template <class Op>
Built rolling(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  return runtime::chain::any(ind::Extreme<RealChain, Op>(std::move(src), count_of(n, "period")));
}

template <template <class> class N>
Built in_base(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  // The base is checked after the source is built, and only an accepted base reaches create. The
  // node is passed along with the number.
  KAVORA_BUILD_LET(base, checked_base(n, number_of(n, "base")));
  return any_of(N<Snap>::create(std::move(src), base));
}

// These tags hold their single child directly and not in a named field, so it is read with body.
template <class Rule>
Built edge(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, bool_child(body(n), ctx));
  return runtime::chain::any(ind::Edge<BoolChain, Rule>(std::move(src)));
}

// !all / !any: true / false for no element, the element itself for one,
// else ((e1 op e2) op e3) ... .
template <class Op>
Built fold(const NodeSpec& n, const BuildContext& ctx, bool empty) {
  const std::vector<NodeSpec>& items = n.child_list(0);
  // The empty result is the neutral element of the operator, supplied by the arm: true for AndOp,
  // false for OrOp.
  if (items.empty()) return runtime::chain::any(ind::ValueBool<Snap>(empty));
  KAVORA_BUILD_LET(acc, bool_child(items[0], ctx));
  // A single element is returned as it was built, without a Combine around it.
  if (items.size() == 1) return AnyChain(std::move(acc));
  for (std::size_t i = 1; i < items.size(); ++i) {
    KAVORA_BUILD_LET(next, bool_child(items[i], ctx));
    // Each Combine would have a new, deeper type, so it is erased back to BoolChain to fit `acc`.
    // For elements a, b, c the first pass stores (a op b) and the second ((a op b) op c): two
    // nodes for three elements, nested to the left.
    acc = runtime::erase(ind::Combine<BoolChain, BoolChain, Op>(std::move(acc), std::move(next)));
  }
  return AnyChain(std::move(acc));
}

}  // namespace

KAVORA_ARM(Add) { return arithmetic<ind::AddOp>(n, ctx); }
KAVORA_ARM(Sub) { return arithmetic<ind::SubOp>(n, ctx); }
KAVORA_ARM(Mul) { return arithmetic<ind::MulOp>(n, ctx); }
KAVORA_ARM(Div) { return arithmetic<ind::DivOp>(n, ctx); }
KAVORA_ARM(Pow) { return arithmetic<ind::PowOp>(n, ctx); }
// Max and Min compare two operands on the same bar; CumMax and RollingMax use the same MaxOp over
// time.
KAVORA_ARM(Max) { return arithmetic<ind::MaxOp>(n, ctx); }
KAVORA_ARM(Min) { return arithmetic<ind::MinOp>(n, ctx); }

// The bounds are Real expressions like the source, so they may change from bar to bar. They are
// passed in the order lower, upper, and since all three have one type a swap would still compile.
KAVORA_ARM(Clamp) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  KAVORA_BUILD_LET(lower, real_child(sub(n, "lower"), ctx));
  KAVORA_BUILD_LET(upper, real_child(sub(n, "upper"), ctx));
  return runtime::chain::any(ind::clamp_of(std::move(src), std::move(lower), std::move(upper)));
}

KAVORA_ARM(Abs) { return unary<ind::AbsOp>(n, ctx); }
KAVORA_ARM(Sign) { return unary<ind::SignOp>(n, ctx); }
KAVORA_ARM(Sqrt) { return unary<ind::SqrtOp>(n, ctx); }
KAVORA_ARM(Tanh) { return unary<ind::TanhOp>(n, ctx); }
KAVORA_ARM(Sigmoid) { return unary<ind::SigmoidOp>(n, ctx); }

// The running tags start from the same operators as Add, Max and Min above.
KAVORA_ARM(CumSum) { return running<ind::AddOp>(n, ctx); }
KAVORA_ARM(CumMax) { return running<ind::MaxOp>(n, ctx); }
KAVORA_ARM(CumMin) { return running<ind::MinOp>(n, ctx); }

KAVORA_ARM(Lag) { return lookback<ind::LagOp>(n, ctx); }
KAVORA_ARM(Diff) { return lookback<ind::DiffOp>(n, ctx); }
KAVORA_ARM(Ratio) { return lookback<ind::RatioOp>(n, ctx); }
KAVORA_ARM(Roc) { return lookback<ind::RocOp>(n, ctx); }
KAVORA_ARM(RollingMax) { return rolling<ind::MaxOp>(n, ctx); }
KAVORA_ARM(RollingMin) { return rolling<ind::MinOp>(n, ctx); }

// Log and Exp share in_base, so `base` goes through the same check for both.
KAVORA_ARM(Log) { return in_base<ind::Log>(n, ctx); }
KAVORA_ARM(Exp) { return in_base<ind::Exp>(n, ctx); }

KAVORA_ARM(Gt) { return comparison<ind::GtOp>(n, ctx); }
KAVORA_ARM(Lt) { return comparison<ind::LtOp>(n, ctx); }
KAVORA_ARM(Ge) { return comparison<ind::GeOp>(n, ctx); }
KAVORA_ARM(Le) { return comparison<ind::LeOp>(n, ctx); }
// Eq and Ne hand over unbuilt children, because the operand type is not fixed to Real as it is for
// the ordering comparisons. The flag before `ctx` is false for equality and true for its negation.
KAVORA_ARM(Eq) { return build_polymorphic_eq(sub(n, "lhs"), sub(n, "rhs"), opt_number_of(n, "epsilon"), false, ctx); }
KAVORA_ARM(Ne) { return build_polymorphic_eq(sub(n, "lhs"), sub(n, "rhs"), opt_number_of(n, "epsilon"), true, ctx); }
// The same operators as Gt and Lt, but with a fixed number on the right and no `epsilon` field to
// read.
KAVORA_ARM(Above) { return against_level<ind::GtOp>(n, ctx); }
KAVORA_ARM(Below) { return against_level<ind::LtOp>(n, ctx); }

// Both operands may move, so a crossing can come from either side. The operand order gives the
// direction: lhs crosses above rhs.
KAVORA_ARM(CrossesAbove) {
  KAVORA_BUILD_LET(lhs, real_child(sub(n, "lhs"), ctx));
  KAVORA_BUILD_LET(rhs, real_child(sub(n, "rhs"), ctx));
  return runtime::chain::any(ind::crosses_above_of(std::move(lhs), std::move(rhs)));
}
KAVORA_ARM(CrossesBelow) {
  KAVORA_BUILD_LET(lhs, real_child(sub(n, "lhs"), ctx));
  KAVORA_BUILD_LET(rhs, real_child(sub(n, "rhs"), ctx));
  return runtime::chain::any(ind::crosses_below_of(std::move(lhs), std::move(rhs)));
}

KAVORA_ARM(And) { return logic<ind::AndOp>(n, ctx); }
KAVORA_ARM(Or) { return logic<ind::OrOp>(n, ctx); }
KAVORA_ARM(Xor) { return logic<ind::XorOp>(n, ctx); }
// The last argument is the answer for an empty list, and must stay the neutral element of the
// operator beside it.
KAVORA_ARM(All) { return fold<ind::AndOp>(n, ctx, true); }
KAVORA_ARM(Any) { return fold<ind::OrOp>(n, ctx, false); }

// The child is the tag's body and must be Bool.
KAVORA_ARM(Not) {
  KAVORA_BUILD_LET(src, bool_child(body(n), ctx));
  return runtime::chain::any(ind::Not<BoolChain>(std::move(src)));
}
// The two edges differ only in the rule: false to true for RisingEdge, true to false for
// FallingEdge.
KAVORA_ARM(BecameTrue) { return edge<ind::RisingEdge>(n, ctx); }
KAVORA_ARM(BecameFalse) { return edge<ind::FallingEdge>(n, ctx); }

KAVORA_ARM(Changed) {
  const NodeSpec& inner = body(n);
  // Built without a type demand, since two types are accepted. A failure already has the inner tag
  // in front, so it is returned as it is.
  KAVORA_BUILD_LET(built, inner.try_build(ctx));
  switch (built.kind()) {
    case runtime::ChainKind::Real:
      // The kind was just matched, so the conversion holds a value and can be dereferenced. The
      // chain is moved out, which leaves `built` spent.
      return runtime::chain::any(ind::Change<RealChain>(std::move(*std::move(built).into_real())));
    case runtime::ChainKind::Bool:
      return runtime::chain::any(ind::Change<BoolChain>(std::move(*std::move(built).into_bool())));
    // This error arises here and not inside the child's build, so the child's tag has to be added
    // with behind.
    default: return behind(inner, fmt::format("!changed needs a Bool or Real inner, got {}", built.kind_name()));
  }
}

}  // namespace kavora::spec::build
