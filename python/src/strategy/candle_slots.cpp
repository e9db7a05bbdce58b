#include "strategy/candle_slots.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "carriers/atom_over_candle.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/node/signal_box.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/operators/crossing.hpp"
#include "runtime/indicator.hpp"
#include "strategies/atom_lift.hpp"

namespace kavora::py::strategy {

namespace candle_slots_detail {

using market::Atom;
using market::Candle;
using snapshot::Snapshot;
using RealC = runtime::Chain<Candle, double>;
using BoolC = runtime::Chain<Candle, bool>;

// One operand that several slots read: its chain, advanced once a bar by
// whichever reader is stepped first, and what it yielded then.
struct OperandCell {
  RealC chain;
  Count count = 0;  // advances since the cell was made; only equality matters
  bool has = false;
  double value = 0.0;
  // The state a reader loaded since the last advance, so that the others,
  // loading the same, leave it be.
  std::optional<std::string> loaded;
};

// A reader of an operand cell, standing where the operand's chain stood:
// it steps, counts, resets, saves and loads as that chain. Each reader is
// stepped once a bar (the strategy steps every slot once), so the cell's
// chain advances once a bar. A copy reads a copy of the cell (it advances
// alone); a load of other text than another reader loaded since the last
// bar, or a load that fails part way, takes a cell of its own.
class SharedOperand {
 public:
  using Input = Candle;
  using Output = double;

  explicit SharedOperand(std::shared_ptr<OperandCell> cell) : cell_(std::move(cell)), cursor_(cell_->count) {}
  SharedOperand(const SharedOperand& o) : cell_(std::make_shared<OperandCell>(*o.cell_)), cursor_(o.cursor_) {
    cell_->loaded.reset();
  }
  SharedOperand& operator=(const SharedOperand& o) {
    if (this != &o) *this = SharedOperand(o);
    return *this;
  }
  SharedOperand(SharedOperand&&) noexcept = default;
  SharedOperand& operator=(SharedOperand&&) noexcept = default;

  [[gnu::always_inline]] bool step(const Candle& c, double& out) {
    OperandCell& s = *cell_;
    if (cursor_ == s.count) {
      s.has = s.chain.step(c, s.value);
      s.count = s.count + 1;
      s.loaded.reset();
    }
    cursor_ = s.count;
    out = s.value;
    return s.has;
  }
  std::optional<double> update(const Candle& c) { return runtime::update_by_step(*this, c); }
  std::optional<double> value() const { return cell_->chain.value(); }
  bool is_ready() const { return cell_->chain.is_ready(); }
  Count warm_up_bars() const { return cell_->chain.warm_up_bars(); }
  Count unstable_bars() const { return cell_->chain.unstable_bars(); }
  Count stable_bars() const { return cell_->chain.stable_bars(); }
  void reset() {
    OperandCell& s = *cell_;
    s.chain.reset();
    s.has = false;
    s.loaded.reset();
    cursor_ = s.count;
  }
  Json save_state() const { return cell_->chain.save_state(); }
  Status load_state(const Json& j) {
    OperandCell& s = *cell_;
    std::string text = j.dump();
    const bool shared = cell_.use_count() > 1;
    if (shared && s.loaded && *s.loaded == text) {
      cursor_ = s.count;
      return {};
    }
    RealC next(s.chain);
    Status loaded = next.load_state(j);
    if (!loaded || (shared && s.loaded)) {
      // Loaded in part, or other text than another reader loaded: this
      // reader goes on alone.
      cell_ = std::make_shared<OperandCell>(OperandCell{std::move(next), s.count, false, 0.0, std::nullopt});
    } else {
      s.chain = std::move(next);
      s.has = false;
      s.loaded = std::move(text);
    }
    cursor_ = cell_->count;
    return loaded;
  }

 private:
  std::shared_ptr<OperandCell> cell_;
  Count cursor_;
  [[no_unique_address]] runtime::SharedReadMark mark_;
};

// A candle-fed signal as a slot over snapshots: what SignalBox over AtomLift
// over AtomOverCandle over the signal's chain does, in one node. A bar
// without a priced entry reads false and leaves the chain be; a bar with two
// or more stops as the lift does. `last_` is what the chain yielded when it
// last ran (the lifted chain's value); the state is the chain's own.
template <class X>
class CandleSlot {
 public:
  using Input = Snapshot;
  using Output = bool;

  // `depth`: the levels of the lifted chain this node stands for.
  CandleSlot(X inner, std::optional<bool> last, Count depth) : inner_(std::move(inner)), last_(last), depth_(depth) {}

  // The chain's step in line: one call a bar from the strategy to the chains
  // of the operands.
  [[gnu::flatten]] bool step(const Snapshot& bar, bool& out) {
    const auto& entries = bar.entries();
    const Atom* atom = nullptr;
    if (entries.size() == 1) [[likely]] {
      if (entries.front().atom.candle) atom = &entries.front().atom;
    } else {
      atom = bar.sole_atom_or_panic();
    }
    out = false;
    if (atom == nullptr) return true;
    if (!atom->candle) {
      last_.reset();
      return true;
    }
    bool v = false;
    if (runtime::step_of(inner_, *atom->candle, v)) {
      last_ = v;
      out = v;
    } else {
      last_.reset();
    }
    return true;
  }
  std::optional<bool> update(const Snapshot& bar) { return runtime::update_by_step(*this, bar); }
  std::optional<bool> value() const { return last_.value_or(false); }
  bool is_ready() const noexcept { return true; }
  Count warm_up_bars() const { return inner_.warm_up_bars(); }
  Count unstable_bars() const { return inner_.unstable_bars(); }
  Count stable_bars() const { return sat_add(inner_.warm_up_bars(), inner_.unstable_bars()); }
  Count child_depth() const noexcept { return depth_; }
  void reset() {
    inner_.reset();
    last_.reset();
  }
  Json save_state() const { return runtime::save_state_of(inner_); }
  // A null state (nothing saved) starts the chain fresh.
  Status load_state(const Json& j) {
    if (j.is_null()) {
      reset();
      return {};
    }
    last_.reset();
    return runtime::load_state_of(inner_, j);
  }

 private:
  X inner_;
  std::optional<bool> last_;
  Count depth_;
};

using CrossOver = indicators::Crossing<SharedOperand, SharedOperand>;
template <class Op>
using CompareOver = indicators::Combine<SharedOperand, SharedOperand, Op>;

// The candle-fed chain a boxed slot chain lifts, what it last yielded
// through the lift, and the lift's levels; nothing for any other chain.
struct Lifted {
  const BoolC* inner;
  std::optional<bool> last;
  Count depth;
};
std::optional<Lifted> lifted(const strategies::BoolChain& c) {
  const auto* lift = dynamic_cast<const runtime::Erased<strategies::SignalLift>*>(c.get());
  if (lift == nullptr) return std::nullopt;
  const runtime::Chain<Atom, bool>& atoms = lift->node().inner().chain();
  const auto* over = dynamic_cast<const runtime::Erased<carriers::AtomOverCandle<bool>>*>(atoms.get());
  if (over == nullptr) return std::nullopt;
  return Lifted{&over->node().inner(), over->node().value(), c.depth()};
}

// f(node, swapped) with the crossing or comparison node a candle chain is
// (swapped: its first child is the right operand as written, as in
// crossing below); false for any other chain.
template <class F>
bool with_operands(const BoolC& x, F&& f) {
  using indicators::ChainCrossesAbove;
  using indicators::ChainCrossesBelow;
  using indicators::CompareNode;
  const auto* p = x.get();
  if (const auto* a = dynamic_cast<const runtime::Erased<ChainCrossesAbove<Candle>>*>(p)) return f(a->node(), false);
  if (const auto* b = dynamic_cast<const runtime::Erased<ChainCrossesBelow<Candle>>*>(p)) return f(b->node(), true);
  if (const auto* c = dynamic_cast<const runtime::Erased<CompareNode<Candle, indicators::GtOp>>*>(p))
    return f(c->node(), false);
  if (const auto* c = dynamic_cast<const runtime::Erased<CompareNode<Candle, indicators::LtOp>>*>(p))
    return f(c->node(), false);
  if (const auto* c = dynamic_cast<const runtime::Erased<CompareNode<Candle, indicators::GeOp>>*>(p))
    return f(c->node(), false);
  if (const auto* c = dynamic_cast<const runtime::Erased<CompareNode<Candle, indicators::LeOp>>*>(p))
    return f(c->node(), false);
  return false;
}

template <class X>
strategies::BoolChain slot_of(X inner, const Lifted& l) {
  return runtime::erase(CandleSlot<X>(std::move(inner), l.last, l.depth));
}

// The slot over operand readers standing for `n` (in its state): read(0)
// and read(1) its children's readers; `alone` whether the right one is
// read by this slot only.
template <class A, class B, class Read>
strategies::BoolChain remade(const indicators::Crossing<A, B>& n, const Lifted& lift, Read&& read, bool) {
  return slot_of(CrossOver(read(0), read(1), n.tolerance(), n.prev(), n.value()), lift);
}
template <class A, class B, class Op, class Read>
strategies::BoolChain remade(const indicators::Combine<A, B, Op>& n, const Lifted& lift, Read&& read, bool alone) {
  // The last output is not saved, and the slot keeps its own. A constant
  // on the right, read by this slot alone, is held in place.
  using Level = indicators::Value<Candle>;
  if (const auto* v = dynamic_cast<const runtime::Erased<Level>*>(n.rhs().get()); v != nullptr && alone)
    return slot_of(indicators::Combine<SharedOperand, Level, Op>(read(0), v->node(), n.op()), lift);
  return slot_of(CompareOver<Op>(read(0), read(1), n.op()), lift);
}

// One operand of a slot that may share: its chain, origin and state.
struct Operand {
  const RealC* chain;
  std::uint64_t origin;
  std::string state;
  std::size_t group;  // the first operand like it
};

}  // namespace candle_slots_detail

using namespace candle_slots_detail;

strategies::BoolChain slot_chain(const strategies::BoolChain& chain) {
  if (const std::optional<Lifted> l = lifted(chain)) return slot_of(*l->inner, *l);
  return runtime::erase(indicators::SignalBox<Snapshot>(chain));
}

std::array<std::optional<strategies::BoolChain>, 4> slot_chains(const std::array<SlotSignal, 4>& slots) {
  std::array<std::optional<Lifted>, 4> lifts;
  // Each slot's two operands (first child first) among `operands`, or -1;
  // and how many operands each group holds (by its first operand).
  std::array<std::array<int, 2>, 4> at;
  std::vector<Operand> operands;
  std::array<std::size_t, 8> readers{};
  for (std::size_t k = 0; k < 4; ++k) {
    at[k] = {-1, -1};
    if (slots[k].chain == nullptr) continue;
    lifts[k] = lifted(*slots[k].chain);
    const std::array<std::uint64_t, 2>& o = slots[k].operands;
    if (!lifts[k] || slots[k].alone || o[0] == 0 || o[1] == 0) continue;
    with_operands(*lifts[k]->inner, [&](const auto& node, bool swapped) {
      const RealC* children[2] = {&node.lhs(), &node.rhs()};
      for (std::size_t i = 0; i < 2; ++i) {
        Operand x{children[i], o[swapped ? 1 - i : i], std::string(), operands.size()};
        // An operand reading a shared cell of its own is left alone.
        if (!x.chain->reads_shared_cell()) {
          x.state = x.chain->save_state().dump();
          for (const Operand& y : operands) {
            if (y.origin == x.origin && y.state == x.state && !y.chain->reads_shared_cell()) {
              x.group = y.group;
              break;
            }
          }
        }
        ++readers[x.group];
        at[k][i] = static_cast<int>(operands.size());
        operands.push_back(std::move(x));
      }
      return true;
    });
  }
  std::array<std::shared_ptr<OperandCell>, 8> cells;
  const auto group_of = [&](int i) { return operands[static_cast<std::size_t>(i)].group; };
  const auto reader = [&](int i) {
    std::shared_ptr<OperandCell>& cell = cells[group_of(i)];
    if (!cell) {
      const RealC& chain = *operands[static_cast<std::size_t>(i)].chain;
      cell = std::make_shared<OperandCell>(OperandCell{chain, 0, false, 0.0, std::nullopt});
    }
    return SharedOperand(cell);
  };
  std::array<std::optional<strategies::BoolChain>, 4> out;
  for (std::size_t k = 0; k < 4; ++k) {
    if (slots[k].chain == nullptr) continue;
    if (at[k][0] >= 0 && (readers[group_of(at[k][0])] > 1 || readers[group_of(at[k][1])] > 1)) {
      with_operands(*lifts[k]->inner, [&](const auto& node, bool) {
        const auto read = [&](std::size_t i) { return reader(at[k][i]); };
        out[k] = remade(node, *lifts[k], read, readers[group_of(at[k][1])] == 1);
        return true;
      });
    } else {
      out[k] = slot_chain(*slots[k].chain);
    }
  }
  return out;
}

}  // namespace kavora::py::strategy
