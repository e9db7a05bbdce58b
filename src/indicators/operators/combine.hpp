#pragma once
// Combine<L, R, Op>: the one binary node. It owns a left and a right child
// over the same root input, advances both on every bar (left first, also
// when the left one yields nothing) and joins their two values with the
// rule of the operator marker Op. The output is absent unless both children
// yield a value and the rule accepts the pair.
//
// Rules live in BinaryRule<Op> specialisations beside their markers
// (arithmetic.hpp, compare.hpp, logic.hpp):
//   using Output = ...;
//   static std::optional<Output> apply(const Op&, const A& l, const B& r);
// A marker that carries data (a comparison's Tolerance) is stored in the
// node; it is configuration and is never saved.
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

using kavora::Count;

template <class Op>
struct BinaryRule;

template <runtime::Indicator L, runtime::Indicator R, class Op>
requires std::same_as<typename L::Input, typename R::Input>
class Combine {
 public:
  using Input = typename L::Input;
  using Output = typename BinaryRule<Op>::Output;
  using Rule = BinaryRule<Op>;

  Combine(L lhs, R rhs, Op op = Op{}) : lhs_(std::move(lhs)), rhs_(std::move(rhs)), op_(std::move(op)) {}

  // The children advance by their per-row form (no optional crosses a
  // boxed child's call).
  std::optional<Output> update(const Input& in) {
    typename L::Output l{};
    typename R::Output r{};
    const bool has_l = runtime::step_of(lhs_, in, l);
    const bool has_r = runtime::step_of(rhs_, in, r);
    return join(has_l, l, has_r, r);
  }
  // The rest of update once the children have been advanced: their values
  // (`l` when has_l, `r` when has_r) joined by the rule.
  std::optional<Output> join(bool has_l, const typename L::Output& l, bool has_r, const typename R::Output& r) {
    if (has_l && has_r) {
      last_ = Rule::apply(op_, l, r);
    } else {
      last_.reset();
    }
    return last_;
  }

  // The column form over two boxed chains: each side's column a chunk of
  // rows at a time, then the rule on each row. Sides that may read one
  // shared cell (which counts calls) run row by row instead.
  template <class Sink>
  requires(runtime::detail::IsChain<L>::value&& runtime::detail::IsChain<R>::value) void column(
      std::span<const Input> in, const Sink& sink) {
    if (lhs_.reads_shared_cell() || rhs_.reads_shared_cell()) {
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (const std::optional<Output> v = update(in[i])) {
          sink.put(i, *v);
        } else {
          sink.none(i);
        }
      }
      return;
    }
    using LO = typename L::Output;
    using RO = typename R::Output;
    std::optional<LO> l[runtime::kColumnChunk];
    std::optional<RO> r[runtime::kColumnChunk];
    for (std::size_t b = 0; b < in.size(); b += runtime::kColumnChunk) {
      const std::size_t n = in.size() - b < runtime::kColumnChunk ? in.size() - b : runtime::kColumnChunk;
      lhs_.update_column(in.subspan(b, n), std::span<std::optional<LO>>(l, n));
      rhs_.update_column(in.subspan(b, n), std::span<std::optional<RO>>(r, n));
      for (std::size_t i = 0; i < n; ++i) {
        if (l[i].has_value() && r[i].has_value()) {
          last_ = Rule::apply(op_, *l[i], *r[i]);
        } else {
          last_.reset();
        }
        if (last_) {
          sink.put(b + i, *last_);
        } else {
          sink.none(b + i);
        }
      }
    }
  }

  std::optional<Output> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }

  Count warm_up_bars() const { return max_count(lhs_.warm_up_bars(), rhs_.warm_up_bars()); }
  Count unstable_bars() const {
    const Count stable = max_count(runtime::stable_bars_of(lhs_), runtime::stable_bars_of(rhs_));
    return sat_sub(stable, warm_up_bars());
  }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }

  void reset() {
    lhs_.reset();
    rhs_.reset();
    last_.reset();
  }

  Json save_state() const {
    Json j = Json::object();
    j["lhs"] = runtime::save_state_of(lhs_);
    j["rhs"] = runtime::save_state_of(rhs_);
    return j;
  }

  // Restores the children only; the last output is recomputed by the next bar.
  Status load_state(const Json& state) {
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("lhs", lhs_));
    KAVORA_TRY(doc->child("rhs", rhs_));
    return {};
  }

  const L& lhs() const noexcept { return lhs_; }
  const R& rhs() const noexcept { return rhs_; }
  L& lhs() noexcept { return lhs_; }
  R& rhs() noexcept { return rhs_; }
  const Op& op() const noexcept { return op_; }

 private:
  L lhs_;
  R rhs_;
  Op op_;
  std::optional<Output> last_;
};

}  // namespace kavora::indicators

// Combine over two boxed children of root I and output O (for the instance
// lists of the marker headers).
#define KAVORA_BOXED_PAIR(I, O, Op) \
  ::kavora::indicators::Combine<::kavora::runtime::Chain<I, O>, ::kavora::runtime::Chain<I, O>, Op>
