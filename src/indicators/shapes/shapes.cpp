// GCC 12 takes the payload copy of an empty std::optional inside the batch
// copies of these deep trees for a read of an uninitialised value.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "indicators/shapes/shapes.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "indicators/averages/rma.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/shapes/shared_averages.hpp"
#include "util/poison_mutex.hpp"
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

// The two averages held once by crossings linked by share_averages: the
// averages advanced, what they yielded on the last advance, the advances
// counted (only equality with the readers' cursors matters), and the cell a
// reader that reset or loaded left this one for.
struct SharedAverages {
  Sma<Snapshot> first;
  Sma<Snapshot> second;
  std::uint64_t count = 0;
  bool has_first = false;
  bool has_second = false;
  double first_value = 0.0;
  double second_value = 0.0;
  // The averages' state text when the cell was made, and the cell its
  // maker left behind: a reader of that one may join this one while it
  // has not advanced.
  std::string text;
  std::weak_ptr<SharedAverages> next;
  // Held by the const readers that rewrite a crossing's tree from the cell;
  // a copy of a cell has a lock of its own.
  struct Lock {
    WordLock m;
    Lock() = default;
    Lock(const Lock&) noexcept {}
    Lock& operator=(const Lock&) noexcept { return *this; }
  } lock{};
};

template <class Op>
void Crossing<Op>::plan() noexcept {
  tree_first_ = nullptr;
  tree_second_ = nullptr;
  cell_.reset();
  cursor_ = 0;
  CrossingCompare<Op>& compare = rhs_.inner();
  auto* a = dynamic_cast<runtime::Erased<Sma<Snapshot>>*>(compare.lhs().get());
  auto* b = dynamic_cast<runtime::Erased<Sma<Snapshot>>*>(compare.rhs().get());
  if (a != nullptr && b != nullptr && a->node().source().holds_same_pick_leaf(b->node().source())) {
    tree_first_ = &a->node();
    tree_second_ = &b->node();
  }
  first_ = tree_first_;
  second_ = tree_second_;
}

template <class Op>
void Crossing<Op>::sync() const {
  if (!cell_) return;
  *tree_first_ = cell_->first;
  *tree_second_ = cell_->second;
}

template <class Op>
void Crossing<Op>::lock_and_sync() const {
  if (!cell_) return;
  cell_->lock.m.lock();
  sync();
}

template <class Op>
void Crossing<Op>::unlock() const {
  if (cell_) cell_->lock.m.unlock();
}

template <class Op>
bool Crossing<Op>::shares_averages() const noexcept {
  return cell_ != nullptr && cell_.use_count() > 1;
}

template <class Op>
std::string Crossing<Op>::averages_text() const {
  Json j = runtime::save_state_of(rhs_.inner());
  runtime::state::seal_non_finite(j);
  return j.dump();
}

template <class Op>
void Crossing<Op>::settle() {
  if (!cell_) return;
  const std::shared_ptr<SharedAverages> old = std::move(cell_);
  first_ = tree_first_;
  second_ = tree_second_;
  cursor_ = 0;
  if (!twin_) return;
  std::string text = averages_text();
  std::shared_ptr<SharedAverages> next = old->next.lock();
  if (next && next->count == 0 && next->text == text) {
    cell_ = std::move(next);
  } else {
    cell_ = std::make_shared<SharedAverages>(
        SharedAverages{*tree_first_, *tree_second_, 0, false, false, 0.0, 0.0, std::move(text), {}, {}});
    old->next = cell_;
  }
  first_ = &cell_->first;
  second_ = &cell_->second;
}

template <class Op>
void Crossing<Op>::advance_averages(const Snapshot& in, bool& has_a, double& a, bool& has_b, double& b) {
  // The first average's leaf reads the field, the second's keeps the same.
  double x = 0.0;
  const bool has = first_->source().step(in, x);
  second_->source().keep_held(has, x);
  has_a = first_->take(has, x, a);
  has_b = second_->take(has, x, b);
}

template <class Op>
std::optional<bool> Crossing<Op>::judge(bool has_a, double a, bool has_b, double b) {
  const std::optional<bool> l = rhs_.inner().join(has_a, a, has_b, b);
  const std::optional<bool> r = rhs_.feed(l);
  // Handed back from where it is made, not read back from the member just
  // written (a stall on every bar).
  std::optional<bool> out;
  if (l && r) out = BinaryRule<AndOp>::apply(op_, *l, *r);
  last_ = out;
  return out;
}

template <class Op>
std::optional<bool> Crossing<Op>::update(const Snapshot& in) {
  std::optional<bool> l;
  std::optional<bool> r;
  if (twin_ && first_ != nullptr) {
    // What rhs_.update does, the averages advanced here (or by the other
    // reader of their cell, earlier on this bar).
    bool has_a = false;
    bool has_b = false;
    double a = 0.0;
    double b = 0.0;
    if (!cell_) {
      advance_averages(in, has_a, a, has_b, b);
    } else if (SharedAverages& c = *cell_; cursor_ == c.count) {
      advance_averages(in, has_a, a, has_b, b);
      c.has_first = has_a;
      c.first_value = a;
      c.has_second = has_b;
      c.second_value = b;
      c.count = c.count + 1;
      cursor_ = c.count;
    } else {
      cursor_ = c.count;
      has_a = c.has_first;
      a = c.first_value;
      has_b = c.has_second;
      b = c.second_value;
    }
    return judge(has_a, a, has_b, b);
  } else if (twin_) {
    r = rhs_.update(in);
    l = rhs_.inner().value();
  } else {
    l = lhs_.update(in);
    r = rhs_.update(in);
  }
  // Handed back from where it is made, not read back from the member just
  // written (a stall on every bar).
  std::optional<bool> out;
  if (l && r) out = BinaryRule<AndOp>::apply(op_, *l, *r);
  last_ = out;
  return out;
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
  settle();
}

template <class Op>
Json Crossing<Op>::save_state() const {
  Synced s(*this);
  Json j = Json::object();
  j["lhs"] = runtime::save_state_of(twin_ ? rhs_.inner() : lhs_);
  j["rhs"] = runtime::save_state_of(rhs_);
  return j;
}

template <class Op>
Status Crossing<Op>::load_state(const Json& state) {
  auto doc = runtime::state::Loader::open(state);
  if (!doc) return fail(std::move(doc).error());
  sync();
  const Status loaded = [&]() -> Status {
    // The copy takes up the state it stood in for, so that a load that
    // fails part way leaves both as the plain tree would.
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
  }();
  settle();
  return loaded;
}

template <class A, class B>
bool share_averages(Crossing<A>& x, Crossing<B>& y) {
  if (&x == static_cast<const void*>(&y) || !x.twin_ || !y.twin_ || x.cell_ || y.cell_ || x.tree_first_ == nullptr ||
      y.tree_first_ == nullptr)
    return false;
  if (x.tree_first_->period() != y.tree_first_->period() || x.tree_second_->period() != y.tree_second_->period() ||
      !x.tree_first_->source().holds_same_pick_leaf(y.tree_first_->source()) ||
      !x.tree_second_->source().holds_same_pick_leaf(y.tree_second_->source()))
    return false;
  std::string text = x.averages_text();
  if (text != y.averages_text()) return false;
  auto cell = std::make_shared<SharedAverages>(
      SharedAverages{*x.tree_first_, *x.tree_second_, 0, false, false, 0.0, 0.0, std::move(text), {}, {}});
  x.cell_ = cell;
  y.cell_ = cell;
  x.cursor_ = 0;
  y.cursor_ = 0;
  x.first_ = y.first_ = &cell->first;
  x.second_ = y.second_ = &cell->second;
  return true;
}

namespace {
// The rows of an average: its value and whether it yielded one.
struct AverageRows {
  double* v;
  bool* has;
  void put(std::size_t i, double x) const noexcept {
    v[i] = x;
    has[i] = true;
  }
  void none(std::size_t i) const noexcept { has[i] = false; }
};

// One crossing's rule on one row, its change's last child output in `prev`
// and its last output in `change`: what judge gives, without the nodes'
// members.
template <class Op>
[[gnu::always_inline]] inline std::optional<bool> cross_row(const Op& op, bool has_a, double a, bool has_b, double b,
                                                            std::optional<bool>& prev, std::optional<bool>& change) {
  std::optional<bool> l;
  if (has_a && has_b) l = BinaryRule<Op>::apply(op, a, b);
  std::optional<bool> r;
  if (l && prev) r = AnyChange::fires(*prev, *l);
  prev = l;
  change = r;
  std::optional<bool> out;
  if (l && r) out = BinaryRule<AndOp>::apply(AndOp{}, *l, *r);
  return out;
}
// The comparison of Op (GtOp or LtOp) against a band already computed.
template <class Op>
[[gnu::always_inline]] inline bool beyond(double a, double b, double band) noexcept {
  if constexpr (std::is_same_v<Op, GtOp>) {
    return a - b > band;
  } else {
    static_assert(std::is_same_v<Op, LtOp>);
    return b - a > band;
  }
}
}  // namespace

template <class A, class B>
bool cross_in_step(Crossing<A>& x, Crossing<B>& y, std::span<const Snapshot> in, std::span<std::optional<bool>> x_rows,
                   std::span<std::optional<bool>> y_rows) {
  if (!x.cell_ || x.cell_ != y.cell_ || !x.twin_ || !y.twin_ || x.first_ == nullptr || y.first_ == nullptr ||
      x_rows.size() < in.size() || y_rows.size() < in.size())
    return false;
  SharedAverages& c = *x.cell_;
  if (x.cursor_ != c.count || y.cursor_ != c.count || in.empty()) return false;
  // Each bar as x's update then y's would take it: x advances the cell, y
  // reads what x stored there. Here the field is read for a block of rows,
  // the two averages run over it, then each crossing's rule on every row;
  // the nodes are left as the last row leaves them. Nothing here throws:
  // the leaves read a held field, the averages and the rules only compute.
  Sma<Snapshot>& first = c.first;
  Sma<Snapshot>& second = c.second;
  constexpr std::size_t kBlock = 256;
  double xs[kBlock];
  bool has[kBlock];
  double av[kBlock];
  bool ha[kBlock];
  double bv[kBlock];
  bool hb[kBlock];
  std::optional<bool> x_prev = x.rhs_.prev();
  std::optional<bool> y_prev = y.rhs_.prev();
  const A& x_op = x.rhs_.inner().op();
  const B& y_op = y.rhs_.inner().op();
  std::optional<bool> x_out, y_out, x_change, y_change;
  // One band serves both rules when their tolerances are equal numbers
  // (band_of_numbers is the band then: with a NaN average no rule passes
  // either way).
  const bool plain = std::isfinite(x_op.tol.abs) && std::isfinite(x_op.tol.rel) &&
                     std::bit_cast<std::uint64_t>(x_op.tol.abs) == std::bit_cast<std::uint64_t>(y_op.tol.abs) &&
                     std::bit_cast<std::uint64_t>(x_op.tol.rel) == std::bit_cast<std::uint64_t>(y_op.tol.rel);
  std::size_t n = 0;
  for (std::size_t s = 0; s < in.size(); s += n) {
    n = in.size() - s < kBlock ? in.size() - s : kBlock;
    first.source().pick_rows(in.subspan(s, n), xs, has);
    second.source().keep_held(has[n - 1], xs[n - 1]);
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) all = all && has[i];
    if (all) {
      first.take_run(xs, n, AverageRows{av, ha});
      second.take_run(xs, n, AverageRows{bv, hb});
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        ha[i] = first.take(has[i], xs[i], av[i]);
        hb[i] = second.take(has[i], xs[i], bv[i]);
      }
    }
    bool both = all && x_prev && y_prev;
    for (std::size_t i = 0; both && i < n; ++i) both = ha[i] && hb[i];
    if (both && plain) {
      // Every row compares two numbers and has a row before it: the band
      // once a row, the rules on plain flags.
      bool px = *x_prev, py = *y_prev, cx = false, cy = false;
      for (std::size_t i = 0; i < n; ++i) {
        const double band = x_op.tol.band_of_numbers(av[i], bv[i]);
        const bool lx = beyond<A>(av[i], bv[i], band);
        const bool ly = beyond<B>(av[i], bv[i], band);
        cx = AnyChange::fires(px, lx);
        cy = AnyChange::fires(py, ly);
        x_rows[s + i] = lx && cx;
        y_rows[s + i] = ly && cy;
        px = lx;
        py = ly;
      }
      x_prev = px;
      y_prev = py;
      x_change = cx;
      y_change = cy;
      x_out = px && cx;
      y_out = py && cy;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      x_out = cross_row(x_op, ha[i], av[i], hb[i], bv[i], x_prev, x_change);
      y_out = cross_row(y_op, ha[i], av[i], hb[i], bv[i], y_prev, y_change);
      x_rows[s + i] = x_out;
      y_rows[s + i] = y_out;
    }
  }
  // The last row's averages, as the cell and the comparisons keep them.
  const std::size_t last = n - 1;
  const bool has_a = ha[last], has_b = hb[last];
  const double a = has_a ? av[last] : 0.0, b = has_b ? bv[last] : 0.0;
  c.has_first = has_a;
  c.first_value = a;
  c.has_second = has_b;
  c.second_value = b;
  c.count = c.count + in.size();
  x.cursor_ = c.count;
  y.cursor_ = c.count;
  x.rhs_.inner().join(has_a, a, has_b, b);
  y.rhs_.inner().join(has_a, a, has_b, b);
  x.rhs_.take_rows(x_prev, x_change);
  y.rhs_.take_rows(y_prev, y_change);
  x.last_ = x_out;
  y.last_ = y_out;
  return true;
}

template class Crossing<GtOp>;
template class Crossing<LtOp>;

CrossesAbove crosses_above_of(SnapReal lhs, SnapReal rhs) { return crossing_of<GtOp>(std::move(lhs), std::move(rhs)); }
CrossesBelow crosses_below_of(SnapReal lhs, SnapReal rhs) { return crossing_of<LtOp>(std::move(lhs), std::move(rhs)); }

namespace {
// f(x, y) over the two crossings each chain holds, whichever way each
// crosses; false when either chain holds something else.
template <class F>
bool on_crossings(runtime::Chain<Snapshot, bool>& first, runtime::Chain<Snapshot, bool>& second, F&& f) {
  auto with = [&](auto& x) {
    if (auto* y = dynamic_cast<runtime::Erased<CrossesAbove>*>(second.get())) return f(x, y->node());
    if (auto* y = dynamic_cast<runtime::Erased<CrossesBelow>*>(second.get())) return f(x, y->node());
    return false;
  };
  if (auto* x = dynamic_cast<runtime::Erased<CrossesAbove>*>(first.get())) return with(x->node());
  if (auto* x = dynamic_cast<runtime::Erased<CrossesBelow>*>(first.get())) return with(x->node());
  return false;
}
}  // namespace

bool cross_over_shared_averages(runtime::Chain<Snapshot, bool>& first, runtime::Chain<Snapshot, bool>& second,
                                std::span<const Snapshot> in, std::span<std::optional<bool>> first_rows,
                                std::span<std::optional<bool>> second_rows) {
  if (first.get() == second.get()) return false;
  return on_crossings(first, second,
                      [&](auto& x, auto& y) { return cross_in_step(x, y, in, first_rows, second_rows); });
}

bool share_crossing_averages(runtime::Chain<Snapshot, bool>& first, runtime::Chain<Snapshot, bool>& second) {
  return on_crossings(first, second, [](auto& x, auto& y) { return share_averages(x, y); });
}

}  // namespace kavora::indicators

KAVORA_SHAPE_NODES(KAVORA_INSTANTIATE_NODE)
