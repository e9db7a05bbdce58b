#pragma once
// The owned-chain value Chain<I, O>, the one adapter Erased<T> through which a
// node becomes a chain, and a chain as the source of a column kernel.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "runtime/column.hpp"
#include "runtime/depth.hpp"
#include "runtime/node.hpp"
#include "runtime/shared_reads.hpp"
#include "runtime/state.hpp"
#include "snapshot/entry_pick.hpp"
#include "util/stop.hpp"

namespace kavora::runtime {

// An owned chain as a value: copying deep-copies through dyn_clone, and
// every Indicator operation forwards to the chain.
template <class I, class O>
class Chain {
  // Declared first: the requires clauses below name them, and those are read
  // where they stand, not at the end of the class.
  // The chains whose root can be a held leaf: the identity of a number or a
  // candle, a bar field of a candle.
  static constexpr bool kMayHoldLeaf =
      (std::is_same_v<I, O> && (std::is_same_v<O, double> || std::is_same_v<O, market::Candle>)) ||
      (std::is_same_v<I, market::Candle> && std::is_same_v<O, double>);
  // The chains whose root can be a held leaf over a pick: a bar field of
  // the atom a pick chooses from a snapshot.
  static constexpr bool kMayHoldPick = std::is_same_v<I, snapshot::Snapshot> && std::is_same_v<O, double>;

 public:
  using Input = I;
  using Output = O;
  using Dyn = DynIndicator<I, O>;

  Chain() = default;
  // A chain of `depth` levels (see runtime/depth.hpp).
  explicit Chain(std::unique_ptr<Dyn> p, Count depth = 1) : p_(std::move(p)), depth_(depth) { adopt_leaf(); }
  Chain(const Chain& o) : p_(o.clone_ptr()), depth_(o.depth_) {
    adopt_leaf();
    note_moved();
  }
  Chain(Chain&& o) noexcept : p_(std::move(o.p_)), depth_(o.depth_), leaf_(o.leaf_), kept_(o.kept_), pick_(o.pick_) {
    o.drop_leaf();
    note_moved();
  }
  Chain& operator=(const Chain& o) {
    if (this != &o) {
      Chain c(o);
      *this = std::move(c);
    }
    return *this;
  }
  Chain& operator=(Chain&& o) noexcept {
    if (this != &o) {
      release_deep();
      p_ = std::move(o.p_);
      depth_ = o.depth_;
      leaf_ = o.leaf_;
      kept_ = o.kept_;
      pick_ = o.pick_;
      o.drop_leaf();
    }
    return *this;
  }
  ~Chain() { release_deep(); }

  // Every operation that walks the chain runs through stack::deep, but for
  // the per-bar calls of a chain no deeper than kUnguardedDepth: such a
  // walk descends at most that many levels below the last guarded one,
  // well within the reserve that level's check left.
  std::optional<O> update(const I& in) {
    if constexpr (kMayHoldLeaf) {
      if (leaf_ != HeldLeaf::None) return run_leaf(in);
    }
    if constexpr (kMayHoldPick) {
      if (leaf_ != HeldLeaf::None) {
        O v;
        if (run_pick(in, v)) return v;
        return std::nullopt;
      }
    }
    if (depth_ <= kUnguardedDepth) [[likely]]
      return p_->update(in);
    return deep_update(in);
  }
  // The per-row form of update: true with the value in `out`, or false.
  // A held leaf runs here, on its kept value, without a call.
  [[gnu::always_inline]] bool step(const I& in, O& out) {
    if constexpr (kMayHoldLeaf) {
      if (leaf_ != HeldLeaf::None) {
        out = run_leaf(in);
        return true;
      }
    }
    if constexpr (kMayHoldPick) {
      if (leaf_ != HeldLeaf::None) return run_pick(in, out);
    }
    if (depth_ <= kUnguardedDepth) [[likely]]
      return p_->step(in, out);
    return deep_step(in, out);
  }
  std::optional<O> value() const {
    if (depth_ <= kUnguardedDepth) return p_->value();
    return stack::deep([&] { return p_->value(); });
  }
  bool is_ready() const {
    if (depth_ <= kUnguardedDepth) return p_->is_ready();
    return stack::deep([&] { return p_->is_ready(); });
  }
  Count warm_up_bars() const {
    return stack::deep([&] { return p_->warm_up_bars(); });
  }
  Count unstable_bars() const {
    return stack::deep([&] { return p_->unstable_bars(); });
  }
  Count stable_bars() const {
    return stack::deep([&] { return p_->stable_bars(); });
  }
  void reset() {
    stack::deep([&] { p_->reset(); });
  }
  // The outermost save seals the document's non-finite floats and the
  // outermost load restores them (see runtime/state.hpp).
  Json save_state() const {
    return stack::deep([&] { return state::save_sealed([&] { return p_->save_state(); }); });
  }
  Status load_state(const Json& j) {
    return stack::deep(
        [&]() -> Status { return state::load_restored(j, [&](const Json& d) { return p_->load_state(d); }); });
  }

  void update_slice(std::span<const I> in, std::span<std::optional<O>> out) {
    stack::deep([&] { p_->update_slice(in, out); });
  }
  bool passes_through() const noexcept { return p_->passes_through(); }
  bool reads_shared_cell() const noexcept { return p_ && p_->reads_shared_cell(); }
  // The column form, in place (see DynIndicator::update_column).
  void update_column(std::span<const I> in, std::span<std::optional<O>> out) {
    stack::deep([&] { p_->update_column(in, out); });
  }
  void update_slice_flat(std::span<const I> in, std::span<double> out) requires kFlatOutput<O> {
    stack::deep([&] { p_->update_slice_flat(in, out); });
  }
  void update_column_flat(std::span<const I> in, std::span<double> out) requires kFlatOutput<O> {
    stack::deep([&] { p_->update_column_flat(in, out); });
  }
  // The same over candle columns read in place (a chain of candles).
  void update_candle_columns_flat(const CandleColumnSpan& in,
                                  std::span<double> out) requires(kFlatOutput<O>&& std::is_same_v<I, market::Candle>) {
    stack::deep([&] { p_->update_candle_columns_flat(in, out); });
  }
  // The fields of its candle input the chain's results can depend on.
  CandleFields candle_fields() const noexcept { return p_ ? p_->candle_fields() : kAllCandleFields; }
  // The leaf the chain runs itself (HeldLeaf::None when it holds none).
  HeldLeaf held() const noexcept { return leaf_; }
  // Whether this chain and `o` each run a held leaf over a pick, the same
  // field by equal rules: fed one bar, the two keep and yield the same.
  bool holds_same_pick_leaf(const Chain& o) const noexcept requires kMayHoldPick {
    return leaf_ != HeldLeaf::None && leaf_ == o.leaf_ && pick_ != nullptr && o.pick_ != nullptr &&
           pick_->implied == o.pick_->implied && pick_->selector == o.pick_->selector;
  }
  // step of a chain holding a pick leaf over rows `in`: has[i], and out[i]
  // when has[i], as each row's step gives them; the last row kept.
  void pick_rows(std::span<const I> in, O* out, bool* has) const requires kMayHoldPick {
    const snapshot::EntryPick& pick = *pick_;
    // The usual bar, one entry that the rule takes (any entry for the empty
    // selector, else the named symbol's, sharing the selector's text), is
    // told at once: the choice select_one and quick_one make.
    const bool any = !pick.selector.stream && !pick.selector.symbol;
    const std::string* text = !pick.selector.stream && pick.selector.symbol ? &pick.selector.symbol->text() : nullptr;
    const auto rows = [&](auto close) {
      for (std::size_t i = 0; i < in.size(); ++i) {
        const snapshot::Entries& entries = in[i].entries();
        const market::Atom* a = nullptr;
        if (entries.data() + 1 == entries.data() + entries.size() &&
            (any || (text != nullptr && entries.front().symbol && &entries.front().symbol->text() == text))) {
          a = &entries.front().atom;
        } else if (in[i].size() != 1 || !pick.quick_one(entries.front(), a)) {
          a = pick.peek(in[i]);
        }
        has[i] = a != nullptr && a->candle.has_value();
        if (has[i]) out[i] = close ? a->candle->close : field_of(leaf_, *a->candle);
      }
    };
    if (leaf_ == HeldLeaf::Close) {
      rows(std::true_type{});
    } else {
      rows(std::false_type{});
    }
    if (in.empty()) return;
    if (has[in.size() - 1]) {
      *kept_ = out[in.size() - 1];
    } else {
      kept_->reset();
    }
  }
  // A chain holding a pick leaf takes up what a chain holding the same leaf
  // (holds_same_pick_leaf) yielded for this bar, as its own step would have:
  // `v` kept when `has`, else nothing kept.
  void keep_held(bool has, O v) noexcept requires kMayHoldPick {
    if (has) {
      *kept_ = v;
    } else {
      kept_->reset();
    }
  }

  // The levels of the chain: 1 for a leaf, one more than its deepest child
  // for a node.
  Count depth() const noexcept { return depth_; }

  Dyn* get() const noexcept { return p_.get(); }
  Dyn& operator*() const noexcept { return *p_; }
  Dyn* operator->() const noexcept { return p_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(p_); }
  std::unique_ptr<Dyn> release() && {
    drop_leaf();
    return std::move(p_);
  }

 private:
  struct NoPick {};
  using PickRef = std::conditional_t<kMayHoldPick, const snapshot::EntryPick*, NoPick>;

  void adopt_leaf() noexcept {
    if constexpr (kMayHoldLeaf) {
      kept_ = nullptr;
      leaf_ = p_ ? p_->held_leaf(kept_) : HeldLeaf::None;
      if (kept_ == nullptr) leaf_ = HeldLeaf::None;
    }
    if constexpr (kMayHoldPick) {
      kept_ = nullptr;
      pick_ = nullptr;
      leaf_ = p_ ? p_->held_leaf(kept_) : HeldLeaf::None;
      if (leaf_ != HeldLeaf::None) pick_ = p_->held_pick();
      if (kept_ == nullptr || pick_ == nullptr || leaf_ == HeldLeaf::Identity) {
        leaf_ = HeldLeaf::None;
        kept_ = nullptr;
        pick_ = nullptr;
      }
    }
  }
  void drop_leaf() noexcept {
    leaf_ = HeldLeaf::None;
    kept_ = nullptr;
    if constexpr (kMayHoldPick) pick_ = nullptr;
  }
  // The bar field `leaf` of a candle.
  static double field_of(HeldLeaf leaf, const market::Candle& c) noexcept {
    switch (leaf) {
      case HeldLeaf::Open: return c.open;
      case HeldLeaf::High: return c.high;
      case HeldLeaf::Low: return c.low;
      case HeldLeaf::Volume: return c.volume;
      case HeldLeaf::Typical: return market::typical_price(c);
      case HeldLeaf::Median: return market::median_price(c);
      default: return c.close;
    }
  }
  // The guarded per-bar calls, out of line so that the unguarded ones
  // inline without a frame.
  [[gnu::noinline]] std::optional<O> deep_update(const I& in) {
    return stack::deep([&] { return p_->update(in); });
  }
  [[gnu::noinline]] bool deep_step(const I& in, O& out) {
    return stack::deep([&] { return p_->step(in, out); });
  }
  // The held leaf over a pick: the field of the atom its rule chooses from
  // `in`, kept as its own update keeps it (nothing kept, and false, when
  // there is no atom or it has no candle). Out of line, so that a chain
  // that holds no leaf passes its call on at once; a bar the rule cannot
  // read without a search or a comparison of texts goes on to run_pick_by_search.
  [[gnu::noinline]] bool run_pick(const I& in, O& out) const requires kMayHoldPick {
    const market::Atom* a = nullptr;
    if (in.size() != 1 || !pick_->quick_one(in.entries().front(), a)) return run_pick_by_search(in, out);
    return keep_picked(a, out);
  }
  [[gnu::noinline]] bool run_pick_by_search(const I& in, O& out) const requires kMayHoldPick {
    return keep_picked(pick_->peek(in), out);
  }
  bool keep_picked(const market::Atom* a, O& out) const requires kMayHoldPick {
    if (a == nullptr || !a->candle) {
      kept_->reset();
      return false;
    }
    const double v = leaf_ == HeldLeaf::Close ? a->candle->close : field_of(leaf_, *a->candle);
    *kept_ = v;
    out = v;
    return true;
  }
  // The held leaf's value for `in`, kept as its own update keeps it.
  O run_leaf(const I& in) const noexcept requires kMayHoldLeaf {
    O v;
    if constexpr (std::is_same_v<I, O>) {
      v = in;
    } else {
      v = field_of(leaf_, in);
    }
    *kept_ = v;
    return v;
  }

  // A chain moved or copied while a node is erased tells it its depth and
  // whether it reads a shared cell.
  void note_moved() const noexcept {
    detail::note_child_depth(depth_);
    if (detail::t_shared_reads != nullptr) detail::note_shared_read(reads_shared_cell());
  }
  std::unique_ptr<Dyn> clone_ptr() const {
    if (!p_) return nullptr;
    return stack::deep([&] { return p_->dyn_clone(); });
  }
  void release_deep() noexcept {
    if (p_) stack::deep_noexcept([&] { p_.reset(); });
  }

  std::unique_ptr<Dyn> p_;
  Count depth_ = 1;
  HeldLeaf leaf_ = HeldLeaf::None;
  std::optional<O>* kept_ = nullptr;
  [[no_unique_address]] PickRef pick_{};
};

namespace detail {
template <class T>
struct IsChain : std::false_type {};
template <class I, class O>
struct IsChain<Chain<I, O>> : std::true_type {};
}  // namespace detail

// A node whose column form also reads candle columns in place:
// `static constexpr bool kCandleColumns = true` and
// `column(const CandleColumnSpan&, const Sink&)` beside its column of candles.
template <class T>
concept CandleColumnNode = requires {
  requires T::kCandleColumns;
};

namespace detail {
// Routes the float batch of a flat-output chain to Derived::flat_batch.
template <class Derived, class I, class O, bool Flat = kFlatOutput<O>>
class FlatRouter : public DynIndicator<I, O> {};
template <class Derived, class I, class O>
class FlatRouter<Derived, I, O, true> : public DynIndicator<I, O> {
 public:
  void update_slice_flat(std::span<const I> in, std::span<double> out) override {
    static_cast<Derived*>(this)->flat_batch(in, out);
  }
  void update_column_flat(std::span<const I> in, std::span<double> out) override {
    static_cast<Derived*>(this)->flat_in_place(in, out);
  }
  void update_candle_columns_flat(const CandleColumnSpan& in, std::span<double> out) override {
    static_cast<Derived*>(this)->flat_candle_columns(in, out);
  }
};
}  // namespace detail

// Holds node T by value and implements DynIndicator<T::Input, T::Output>.
// The whole-batch forms run on a copy that is swapped in when the batch ends;
// when the batch stops, it is run again bar by bar from the state before it,
// so the stop comes at the same row with the same rows written before it as
// in a loop of update calls, and the node keeps that state.
template <Indicator T>
class Erased final : public detail::FlatRouter<Erased<T>, typename T::Input, typename T::Output> {
 public:
  using I = typename T::Input;
  using O = typename T::Output;

  // Learns whether the node reads a shared cell while it takes it.
  explicit Erased(T node) : Erased(std::move(node), detail::SharedReadProbe()) {}

  std::optional<O> update(const I& in) override { return node_.update(in); }
  bool step(const I& in, O& out) override { return step_of(node_, in, out); }
  std::optional<O> value() const override { return node_.value(); }
  bool is_ready() const override { return node_.is_ready(); }
  Count warm_up_bars() const override { return node_.warm_up_bars(); }
  Count unstable_bars() const override { return node_.unstable_bars(); }
  Count stable_bars() const override { return stable_bars_of(node_); }
  void reset() override { node_.reset(); }
  Json save_state() const override { return save_state_of(node_); }
  Status load_state(const Json& j) override { return load_state_of(node_, j); }
  std::unique_ptr<DynIndicator<I, O>> dyn_clone() const override { return std::make_unique<Erased>(node_); }

  void update_column(std::span<const I> in, std::span<std::optional<O>> out) override { run_column(node_, in, out); }
  bool passes_through() const noexcept override { return PassThroughNode<T>; }
  bool reads_shared_cell() const noexcept override { return shared_reads_; }
  CandleFields candle_fields() const noexcept override {
    if constexpr (!std::is_same_v<I, market::Candle>) {
      return kAllCandleFields;
    } else if constexpr (HeldLeafNode<T>) {
      return fields_of(T::kHeldLeaf);
    } else if constexpr (requires(const T& t) { t.candle_fields(); }) {
      return node_.candle_fields();
    } else {
      return kAllCandleFields;
    }
  }
  HeldLeaf held_leaf(std::optional<O>*& kept) noexcept override {
    if constexpr (HeldLeafNode<T>) {
      kept = &node_.kept();
      return T::kHeldLeaf;
    } else {
      return HeldLeaf::None;
    }
  }
  const snapshot::EntryPick* held_pick() const noexcept override {
    if constexpr (requires(const T& t) {
                    { t.held_pick() } -> std::same_as<const snapshot::EntryPick*>;
                  }) {
      return node_.held_pick();
    } else {
      return nullptr;
    }
  }
  void update_slice(std::span<const I> in, std::span<std::optional<O>> out) override {
    const std::size_t k = in.size() < out.size() ? in.size() : out.size();
    T work(node_);
    try {
      run_column(work, in.first(k), out.first(k));
    } catch (...) {
      T redo(node_);
      for (std::size_t i = 0; i < k; ++i) out[i] = redo.update(in[i]);
      work = std::move(redo);
    }
    node_ = std::move(work);
  }
  // The float batch (reached through update_slice_flat for Real and Bool outputs).
  void flat_batch(std::span<const I> in, std::span<double> out) requires kFlatOutput<O> {
    const std::size_t k = in.size() < out.size() ? in.size() : out.size();
    if constexpr (detail::IsChain<T>::value) {
      node_.update_slice_flat(in.first(k), out.first(k));
    } else {
      T work(node_);
      try {
        run_sink(work, in.first(k), FlatSink<O>{out.data()});
      } catch (...) {
        T redo(node_);
        for (std::size_t i = 0; i < k; ++i) out[i] = to_flat(redo.update(in[i]));
        work = std::move(redo);
      }
      node_ = std::move(work);
    }
  }

  // The float batch in place (update_column_flat).
  void flat_in_place(std::span<const I> in, std::span<double> out) requires kFlatOutput<O> {
    const std::size_t k = in.size() < out.size() ? in.size() : out.size();
    if constexpr (detail::IsChain<T>::value) {
      node_.update_column_flat(in.first(k), out.first(k));
    } else {
      run_sink(node_, in.first(k), FlatSink<O>{out.data()});
    }
  }

  // The float batch in place over candle columns: the node's own column of
  // them, else its column over candles staged a block at a time (only the
  // fields the node reads).
  void flat_candle_columns(const CandleColumnSpan& in, std::span<double> out) requires kFlatOutput<O> {
    if constexpr (!std::is_same_v<I, market::Candle>) {
      stop("candle columns fed to a chain that does not take candles");
    } else {
      const std::size_t k = in.rows < out.size() ? in.rows : out.size();
      if constexpr (detail::IsChain<T>::value) {
        node_.update_candle_columns_flat(in.subspan(0, k), out.first(k));
      } else if constexpr (CandleColumnNode<T>) {
        node_.column(in.subspan(0, k), FlatSink<O>{out.data()});
      } else {
        const CandleFields fields = candle_fields();
        constexpr std::size_t kBlock = 8 * kColumnChunk;
        market::Candle staged[kBlock];
        for (std::size_t b = 0; b < k; b += kBlock) {
          const std::size_t n = k - b < kBlock ? k - b : kBlock;
          stage_candles(in.subspan(b, n), fields, staged);
          run_sink(node_, std::span<const I>(staged, n), FlatSink<O>{out.data() + b});
        }
      }
    }
  }

  T& node() noexcept { return node_; }
  const T& node() const noexcept { return node_; }

 private:
  Erased(T&& node, const detail::SharedReadProbe& probe) : node_(std::move(node)), shared_reads_(probe.seen()) {}

  T node_;
  bool shared_reads_;
};

// Moves a node into a new Erased<T> and returns it as an owned chain, one
// level deeper than the deepest chain the node holds. Stops (LimitStop)
// when that is deeper than kMaxChainDepth.
template <Indicator T>
Chain<typename T::Input, typename T::Output> erase(T node) {
  if constexpr (detail::IsChain<T>::value) {
    return node;
  } else {
    std::unique_ptr<Erased<T>> p;
    Count children = 0;
    {
      detail::DepthProbe probe;
      p = std::make_unique<Erased<T>>(std::move(node));
      children = probe.deepest();
    }
    if constexpr (requires(const T& t) { t.child_depth(); }) {
      const Count own = p->node().child_depth();
      if (own > children) children = own;
    }
    const Count depth = sat_add(children, Count{1});
    check_chain_depth(depth);
    return Chain<typename T::Input, typename T::Output>(std::move(p), depth);
  }
}

// Feeds source chain `src` the rows `in` and calls kernel(rows, b, n) on its
// results for rows b .. b + n, in order: a pass-through source (of the same
// type) is read straight from `in` in one run and then given its last input;
// any other source runs its column a chunk of kColumnChunk rows at a time.
// Rows read into a buffer with a flag each (a field some bars lack).
struct FlaggedRows {
  const double* p;
  const bool* h;
  bool has(std::size_t i) const noexcept { return h[i]; }
  const double& get(std::size_t i) const noexcept { return p[i]; }
};

template <class In, class X, class Kernel>
void with_source_rows(Chain<In, X>& src, std::span<const In> in, Kernel&& kernel) {
  if (in.empty()) return;
  if constexpr (std::is_same_v<In, X>) {
    if (src.passes_through()) {
      kernel(DirectRows<X>{in.data()}, std::size_t{0}, in.size());
      src.update(in.back());
      return;
    }
  }
  if constexpr (std::is_same_v<In, snapshot::Snapshot> && std::is_same_v<X, double>) {
    // A source that runs a field of the picked atom itself reads each bar
    // in place; a chunk whose rows all carry the field is handed as dense
    // rows (the kernels' dense forms take the same samples in the same order).
    if (src.held() != HeldLeaf::None) {
      double xs[kColumnChunk];
      bool has[kColumnChunk];
      for (std::size_t b = 0; b < in.size(); b += kColumnChunk) {
        const std::size_t n = in.size() - b < kColumnChunk ? in.size() - b : kColumnChunk;
        src.pick_rows(in.subspan(b, n), xs, has);
        bool all = true;
        for (std::size_t i = 0; i < n; ++i) all = all && has[i];
        if (all) {
          kernel(DirectRows<double>{xs}, b, n);
        } else {
          kernel(FlaggedRows{xs, has}, b, n);
        }
      }
      return;
    }
  }
  std::optional<X> buf[kColumnChunk];
  for (std::size_t b = 0; b < in.size(); b += kColumnChunk) {
    const std::size_t n = in.size() - b < kColumnChunk ? in.size() - b : kColumnChunk;
    src.update_column(in.subspan(b, n), std::span<std::optional<X>>(buf, n));
    kernel(OptionalRows<X>{buf}, b, n);
  }
}

// The column a chain of candles yields when it runs a plain field leaf
// itself (open, high, low, close, or a volume the columns hold); null for
// any other chain.
inline const double* held_column(const Chain<market::Candle, double>& src, const CandleColumnSpan& in) noexcept {
  switch (src.held()) {
    case HeldLeaf::Open: return in.open;
    case HeldLeaf::High: return in.high;
    case HeldLeaf::Low: return in.low;
    case HeldLeaf::Close: return in.close;
    case HeldLeaf::Volume: return in.volume;
    default: return nullptr;
  }
}

// The same over candle columns read in place: a pass-through candle source
// hands the columns themselves, a source that runs a plain field leaf
// itself hands that field's column (both then given the last candle);
// any other source runs its column over candles staged from the columns
// (the fields it reads) a chunk of kColumnChunk rows at a time.
template <class X, class Kernel>
void with_source_rows(Chain<market::Candle, X>& src, const CandleColumnSpan& in, Kernel&& kernel) {
  if (in.empty()) return;
  if constexpr (std::is_same_v<X, market::Candle>) {
    if (src.passes_through()) {
      kernel(CandleColumnRows{in}, std::size_t{0}, in.rows);
      src.update(in.candle(in.rows - 1));
      return;
    }
  } else if constexpr (std::is_same_v<X, double>) {
    if (const double* col = held_column(src, in)) {
      kernel(DirectRows<double>{col}, std::size_t{0}, in.rows);
      src.update(in.candle(in.rows - 1));
      return;
    }
  }
  const CandleFields fields = src.candle_fields();
  market::Candle staged[kColumnChunk];
  std::optional<X> buf[kColumnChunk];
  for (std::size_t b = 0; b < in.rows; b += kColumnChunk) {
    const std::size_t n = in.rows - b < kColumnChunk ? in.rows - b : kColumnChunk;
    stage_candles(in.subspan(b, n), fields, staged);
    src.update_column(std::span<const market::Candle>(staged, n), std::span<std::optional<X>>(buf, n));
    kernel(OptionalRows<X>{buf}, b, n);
  }
}

}  // namespace kavora::runtime
