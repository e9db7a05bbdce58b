#include "indicators/operators/compare.hpp"

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "indicators/operators/shared_operand.hpp"

namespace kavora::indicators {

Json tolerance_to_json(const Tolerance& t) {
  Json j = Json::object();
  j["abs"] = json::from_f64(t.abs);
  j["rel"] = json::from_f64(t.rel);
  return j;
}

Result<Tolerance> tolerance_from_json(const Json& j) {
  auto rec = json::Record::open(j, "Tolerance", {"abs", "rel"});
  if (!rec) return fail(std::move(rec).error());
  Tolerance t;
  double* slots[2] = {&t.abs, &t.rel};
  for (std::size_t i = 0; i < 2; ++i) {
    auto m = rec->require(i);
    if (!m) return fail(std::move(m).error());
    auto v = json::to_f64_or_nan(**m);
    if (!v) return fail(std::move(v).error());
    *slots[i] = *v;
  }
  return t;
}

namespace {

using snapshot::Snapshot;
using SnapBool = runtime::Chain<Snapshot, bool>;
using SnapReal = runtime::Chain<Snapshot, double>;

template <class N, class F>
bool visit_as(runtime::DynIndicator<Snapshot, bool>* p, F& f) {
  auto* e = dynamic_cast<runtime::Erased<N>*>(p);
  if (e) f(e->node());
  return e != nullptr;
}

// Calls f with the node of `p` as its comparison type; false when it is none.
template <class F>
bool visit_comparison(runtime::DynIndicator<Snapshot, bool>* p, F&& f) {
  return visit_as<CompareNode<Snapshot, GtOp>>(p, f) || visit_as<CompareNode<Snapshot, LtOp>>(p, f) ||
         visit_as<CompareNode<Snapshot, GeOp>>(p, f) || visit_as<CompareNode<Snapshot, LeOp>>(p, f) ||
         visit_as<CompareNode<Snapshot, EqOp>>(p, f) || visit_as<CompareNode<Snapshot, NeOp>>(p, f) ||
         visit_as<LevelCompareNode<Snapshot, GtOp>>(p, f) || visit_as<LevelCompareNode<Snapshot, LtOp>>(p, f);
}

// A right operand's rows over `in`: a chain's column, a level's value.
template <class R>
void right_rows(R& rhs, std::span<const Snapshot> in, std::vector<std::optional<double>>& out) {
  out.resize(in.size());
  if constexpr (runtime::detail::IsChain<R>::value) {
    rhs.update_column(in, std::span<std::optional<double>>(out.data(), out.size()));
  } else {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = rhs.update(in[i]);
  }
}

// The level a right operand always yields, when it is a constant chain
// (its column would write that value on every row and change nothing).
template <class R>
std::optional<double> constant_right(const R& rhs) {
  if constexpr (runtime::detail::IsChain<R>::value) {
    if (const auto* v = dynamic_cast<const runtime::Erased<Value<Snapshot>>*>(rhs.get())) return v->node().constant();
  } else if constexpr (std::is_same_v<R, Value<Snapshot>>) {
    return rhs.constant();
  }
  return std::nullopt;
}

// The test of Op against a band already computed (the tests of
// compare.hpp with t.band(a, b) given).
template <class Op>
bool test_within(double a, double b, double band) noexcept {
  if constexpr (std::is_same_v<Op, GtOp>) {
    return a - b > band;
  } else if constexpr (std::is_same_v<Op, LtOp>) {
    return b - a > band;
  } else if constexpr (std::is_same_v<Op, GeOp>) {
    return a - b >= -band;
  } else if constexpr (std::is_same_v<Op, LeOp>) {
    return a - b <= band;
  } else if constexpr (std::is_same_v<Op, EqOp>) {
    return std::fabs(a - b) <= band;
  } else {
    static_assert(std::is_same_v<Op, NeOp>);
    return std::fabs(a - b) > band;
  }
}

// Each row of `left` and the right operand's rows (`right`, or the level
// `level` on every row) joined by the node's rule; the node keeps the last
// row's value, as its column leaves it.
template <class N>
void join_rows(N& node, const std::vector<std::optional<double>>& left, const std::vector<std::optional<double>>& right,
               std::optional<double> level, std::span<std::optional<bool>> rows) {
  const std::size_t n = rows.size();
  using Op = std::remove_cvref_t<decltype(node.op())>;
  const Tolerance& tol = node.op().tol;
  if (level && std::isfinite(tol.abs) && std::isfinite(tol.rel)) {
    // Against a level, with a band of numbers: band_of_numbers is the band
    // (with a NaN no test passes either way).
    const double c = *level;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (left[i].has_value()) {
        const double x = *left[i];
        rows[i] = test_within<Op>(x, c, tol.band_of_numbers(x, c));
      } else {
        rows[i].reset();
      }
    }
  } else {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::optional<double> r = level ? level : right[i];
      if (left[i].has_value() && r.has_value()) {
        rows[i] = N::Rule::apply(node.op(), *left[i], *r);
      } else {
        rows[i].reset();
      }
    }
  }
  if (n == 0) return;
  const std::optional<double> r = level ? level : right[n - 1];
  const bool has_l = left[n - 1].has_value(), has_r = r.has_value();
  rows[n - 1] = node.join(has_l, has_l ? *left[n - 1] : 0.0, has_r, has_r ? *r : 0.0);
}

}  // namespace

bool same_left_operand_state(const SnapBool& first, const SnapBool& second) {
  std::string a, b;
  const bool both = visit_comparison(first.get(), [&](auto& x) { a = x.lhs().save_state().dump(); }) &&
                    visit_comparison(second.get(), [&](auto& y) { b = y.lhs().save_state().dump(); });
  return both && a == b;
}

bool compare_over_one_operand(SnapBool& first, SnapBool& second, std::span<const Snapshot> in,
                              std::span<std::optional<bool>> first_rows, std::span<std::optional<bool>> second_rows) {
  SnapBool work_a(first), work_b(second);
  bool done = false;
  visit_comparison(work_a.get(), [&](auto& a) {
    visit_comparison(work_b.get(), [&](auto& b) {
      std::vector<std::optional<double>> left(in.size()), right;
      a.lhs().update_column(in, std::span<std::optional<double>>(left.data(), left.size()));
      const std::optional<double> level_a = constant_right(a.rhs());
      if (!level_a) right_rows(a.rhs(), in, right);
      join_rows(a, left, right, level_a, first_rows);
      const std::optional<double> level_b = constant_right(b.rhs());
      if (!level_b) right_rows(b.rhs(), in, right);
      join_rows(b, left, right, level_b, second_rows);
      b.lhs() = a.lhs();
      done = true;
    });
  });
  if (!done) return false;
  first = std::move(work_a);
  second = std::move(work_b);
  return true;
}

}  // namespace kavora::indicators

#define KAVORA_COMPARE_INSTANTIATE(I) \
  KAVORA_COMPARE_NODES(KAVORA_INSTANTIATE_NODE, I) KAVORA_LEVEL_COMPARE_NODES(KAVORA_INSTANTIATE_NODE, I)
KAVORA_FOR_EACH_ROOT(KAVORA_COMPARE_INSTANTIATE)
KAVORA_STR_COMPARE_NODES(KAVORA_INSTANTIATE_NODE, ::kavora::snapshot::Snapshot)
KAVORA_STR_COMPARE_NODES(KAVORA_INSTANTIATE_NODE, ::kavora::market::Atom)
