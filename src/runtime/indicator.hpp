#pragma once
// The node interface every indicator, operator and leaf implements, its
// interface-object form DynIndicator<I, O>, the owned-chain value Chain<I, O>
// and the one adapter Erased<T> through which a node becomes a chain.
//
// A node type T provides:
//   using Input = ...; using Output = ...;
//   std::optional<Output> update(const Input&);
//   std::optional<Output> value() const;
//   bool is_ready() const;
//   Count warm_up_bars() const; Count unstable_bars() const;
//   void reset();
// and optionally stable_bars(), save_state() and load_state(const Json&)
// (defaults: the saturating sum, JSON null, accept anything). Copying a
// node deep-copies its children (Chain copies through dyn_clone).
#include <concepts>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "snapshot/snapshot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sat.hpp"

namespace kavora::runtime {

using market::SharedStr;

template <class T>
concept Indicator = requires(T t, const T ct, const typename T::Input& in) {
  typename T::Input;
  typename T::Output;
  { t.update(in) } -> std::same_as<std::optional<typename T::Output>>;
  { ct.value() } -> std::same_as<std::optional<typename T::Output>>;
  { ct.is_ready() } -> std::convertible_to<bool>;
  { ct.warm_up_bars() } -> std::convertible_to<Count>;
  { ct.unstable_bars() } -> std::convertible_to<Count>;
  { t.reset() };
} && std::copy_constructible<T>;

// Defaults of the optional operations.
template <class T>
Count stable_bars_of(const T& n) {
  if constexpr (requires { n.stable_bars(); }) {
    return n.stable_bars();
  } else {
    return sat_add(n.warm_up_bars(), n.unstable_bars());
  }
}
template <class T>
Json save_state_of(const T& n) {
  if constexpr (requires { n.save_state(); }) {
    return n.save_state();
  } else {
    return Json(nullptr);
  }
}
template <class T>
Status load_state_of(T& n, const Json& j) {
  if constexpr (requires { n.load_state(j); }) {
    return n.load_state(j);
  } else {
    return {};
  }
}

// Outputs with a float batch form.
template <class O>
inline constexpr bool kFlatOutput = std::is_same_v<O, double> || std::is_same_v<O, bool>;

template <class O>
inline double to_flat(const std::optional<O>& v) noexcept {
  if (!v) return std::numeric_limits<double>::quiet_NaN();
  if constexpr (std::is_same_v<O, bool>) {
    return *v ? 1.0 : 0.0;
  } else {
    return *v;
  }
}

template <class I, class O, bool Flat = kFlatOutput<O>>
class DynFlatBase {};
template <class I, class O>
class DynFlatBase<I, O, true> {
 public:
  virtual ~DynFlatBase() = default;
  // Batch update writing floats: x as x, a boolean as 1.0 / 0.0, absent as NaN.
  virtual void update_slice_flat(std::span<const I> in, std::span<double> out) = 0;
  // The same in place, without the copy that keeps a stopped batch from
  // taking rows (for callers that run on a copy of their own).
  virtual void update_column_flat(std::span<const I> in, std::span<double> out) = 0;
};

template <class I, class O>
class DynIndicator : public DynFlatBase<I, O> {
 public:
  using Input = I;
  using Output = O;
  virtual ~DynIndicator() = default;

  virtual std::optional<O> update(const I& in) = 0;
  virtual std::optional<O> value() const = 0;
  virtual bool is_ready() const = 0;
  virtual Count warm_up_bars() const = 0;
  virtual Count unstable_bars() const = 0;
  virtual Count stable_bars() const = 0;
  virtual void reset() = 0;
  virtual Json save_state() const = 0;
  virtual Status load_state(const Json& state) = 0;
  virtual std::unique_ptr<DynIndicator> dyn_clone() const = 0;
  // Runs min(n, m) inputs on a copy and swaps it in when the batch completes.
  virtual void update_slice(std::span<const I> in, std::span<std::optional<O>> out) = 0;
  // Runs min(n, m) inputs in place, as many update calls would: the batch a
  // parent node runs its source through. If it throws, the chain has taken
  // some of the rows; callers that must stay whole (update_slice) discard it.
  virtual void update_column(std::span<const I> in, std::span<std::optional<O>> out) = 0;
  // Whether the chain yields its input on every bar with a state that only
  // depends on the last input (see PassThroughNode).
  virtual bool passes_through() const noexcept { return false; }
};

// An owned chain as a value: copying deep-copies through dyn_clone, and
// every Indicator operation forwards to the chain.
template <class I, class O>
class Chain {
 public:
  using Input = I;
  using Output = O;
  using Dyn = DynIndicator<I, O>;

  Chain() = default;
  explicit Chain(std::unique_ptr<Dyn> p) : p_(std::move(p)) {}
  Chain(const Chain& o) : p_(o.p_ ? o.p_->dyn_clone() : nullptr) {}
  Chain(Chain&&) noexcept = default;
  Chain& operator=(const Chain& o) {
    if (this != &o) p_ = o.p_ ? o.p_->dyn_clone() : nullptr;
    return *this;
  }
  Chain& operator=(Chain&&) noexcept = default;

  std::optional<O> update(const I& in) { return p_->update(in); }
  std::optional<O> value() const { return p_->value(); }
  bool is_ready() const { return p_->is_ready(); }
  Count warm_up_bars() const { return p_->warm_up_bars(); }
  Count unstable_bars() const { return p_->unstable_bars(); }
  Count stable_bars() const { return p_->stable_bars(); }
  void reset() { p_->reset(); }
  Json save_state() const { return p_->save_state(); }
  Status load_state(const Json& j) { return p_->load_state(j); }

  void update_slice(std::span<const I> in, std::span<std::optional<O>> out) { p_->update_slice(in, out); }
  bool passes_through() const noexcept { return p_->passes_through(); }
  // The column form, in place (see DynIndicator::update_column).
  void update_column(std::span<const I> in, std::span<std::optional<O>> out) { p_->update_column(in, out); }
  void update_slice_flat(std::span<const I> in, std::span<double> out)
    requires kFlatOutput<O>
  {
    p_->update_slice_flat(in, out);
  }
  void update_column_flat(std::span<const I> in, std::span<double> out)
    requires kFlatOutput<O>
  {
    p_->update_column_flat(in, out);
  }

  Dyn* get() const noexcept { return p_.get(); }
  Dyn& operator*() const noexcept { return *p_; }
  Dyn* operator->() const noexcept { return p_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(p_); }
  std::unique_ptr<Dyn> release() && { return std::move(p_); }

 private:
  std::unique_ptr<Dyn> p_;
};

namespace detail {
template <class T>
struct IsChain : std::false_type {};
template <class I, class O>
struct IsChain<Chain<I, O>> : std::true_type {};
}  // namespace detail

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
};
}  // namespace detail

// The column form of a node: update_column(in, out) runs min(n, m) inputs in
// place, giving exactly what as many update calls would give, in the same
// order (the node state afterwards is the same too). A node offering it runs
// its source's column for a chunk of rows (kColumnChunk at most, so the
// buffers live on the stack) and then its own kernel over that buffer, with
// its running state in locals, so no node is dispatched per bar. It writes a
// row only after every row before it, so a stop leaves the rows after the
// failing one untouched; the node itself may then have taken some rows.
inline constexpr std::size_t kColumnChunk = 128;

// Where a column writes its rows. A sink has put(i, value) and none(i):
// OptionalSink fills optionals; FlatSink fills floats (none as NaN, a
// boolean as 1.0 / 0.0); LineSink spreads a record's lines over a
// line-major float block (line k of row i at k * stride + i), LinePtrSink
// over one array per line.
template <class O>
struct OptionalSink {
  std::optional<O>* out;
  void put(std::size_t i, const O& v) const { out[i] = v; }
  void none(std::size_t i) const { out[i].reset(); }
};
template <class O>
struct FlatSink {
  double* out;
  void put(std::size_t i, const O& v) const {
    if constexpr (std::is_same_v<O, bool>) {
      out[i] = v ? 1.0 : 0.0;
    } else {
      out[i] = v;
    }
  }
  void none(std::size_t i) const { out[i] = std::numeric_limits<double>::quiet_NaN(); }
};
// Line k of record r: r.lines()[k] or r.line(k).
template <class R>
double record_line(const R& r, std::size_t k) {
  if constexpr (requires { r.lines(); }) {
    return r.lines()[k];
  } else {
    return r.line(k);
  }
}

template <class R>
struct LineSink {
  double* out;
  std::size_t stride;
  void put(std::size_t i, const R& r) const {
    for (std::size_t k = 0; k < std::size(R::kLines); ++k) out[k * stride + i] = record_line(r, k);
  }
  void none(std::size_t i) const {
    for (std::size_t k = 0; k < std::size(R::kLines); ++k)
      out[k * stride + i] = std::numeric_limits<double>::quiet_NaN();
  }
};

// The same with one float array per line (line k of row i at lines[k][i]).
template <class R>
struct LinePtrSink {
  double* const* lines;
  void put(std::size_t i, const R& r) const {
    for (std::size_t k = 0; k < std::size(R::kLines); ++k) lines[k][i] = record_line(r, k);
  }
  void none(std::size_t i) const {
    for (std::size_t k = 0; k < std::size(R::kLines); ++k) lines[k][i] = std::numeric_limits<double>::quiet_NaN();
  }
};

// A source's results for a run of rows, as a column kernel reads them:
// has(i) and get(i). DirectRows are the inputs themselves (a pass-through
// source yields its input on every row); OptionalRows a buffer of results.
template <class T>
struct DirectRows {
  const T* p;
  static constexpr bool has(std::size_t) noexcept { return true; }
  const T& get(std::size_t i) const noexcept { return p[i]; }
};
template <class T>
struct OptionalRows {
  const std::optional<T>* p;
  bool has(std::size_t i) const noexcept { return p[i].has_value(); }
  const T& get(std::size_t i) const noexcept { return *p[i]; }
};

// A node held by value whose output is its input on every row, with a state
// that depends on the last input only (Identity): `static constexpr bool
// kPassThrough = true`.
template <class T>
concept PassThroughNode = requires { requires T::kPassThrough; };

// Feeds source chain `src` the rows `in` and calls kernel(rows, b, n) on its
// results for rows b .. b + n, in order: a pass-through source (of the same
// type) is read straight from `in` in one run and then given its last input;
// any other source runs its column a chunk of kColumnChunk rows at a time.
template <class In, class X, class Kernel>
void with_source_rows(Chain<In, X>& src, std::span<const In> in, Kernel&& kernel);

// A node whose column kernel writes through any sink:
// `template <class Sink> void column(std::span<const Input> in, const Sink& sink)`
// runs every row of `in` in place (put(i, v) or none(i) for row i).
template <class T>
concept SinkNode = requires(T& t, std::span<const typename T::Input> in,
                            const OptionalSink<typename T::Output>& sink) {
  { t.column(in, sink) };
};

template <class T>
concept ColumnNode = SinkNode<T> || requires(T& t, std::span<const typename T::Input> in,
                                             std::span<std::optional<typename T::Output>> out) {
  { t.update_column(in, out) };
};

// Node t over min(n, m) inputs in place: its column form, or update per row.
template <Indicator T>
void run_column(T& t, std::span<const typename T::Input> in, std::span<std::optional<typename T::Output>> out) {
  const std::size_t k = in.size() < out.size() ? in.size() : out.size();
  if constexpr (SinkNode<T>) {
    t.column(in.first(k), OptionalSink<typename T::Output>{out.data()});
  } else if constexpr (ColumnNode<T>) {
    t.update_column(in.first(k), out.first(k));
  } else {
    for (std::size_t i = 0; i < k; ++i) out[i] = t.update(in[i]);
  }
}

// Node t over every input in place, each row's result into `sink`: straight
// through a sink node's kernel, else through a stack buffer a block of rows
// at a time.
template <Indicator T, class Sink>
void run_sink(T& t, std::span<const typename T::Input> in, const Sink& sink) {
  using O = typename T::Output;
  if constexpr (SinkNode<T>) {
    t.column(in, sink);
  } else {
    constexpr std::size_t kBlock = 8 * kColumnChunk;
    std::optional<O> buf[kBlock];
    for (std::size_t b = 0; b < in.size(); b += kBlock) {
      const std::size_t n = in.size() - b < kBlock ? in.size() - b : kBlock;
      run_column(t, in.subspan(b, n), std::span<std::optional<O>>(buf, n));
      for (std::size_t i = 0; i < n; ++i) {
        if (buf[i]) {
          sink.put(b + i, *buf[i]);
        } else {
          sink.none(b + i);
        }
      }
    }
  }
}

// Holds node T by value and implements DynIndicator<T::Input, T::Output>.
// The whole-batch forms run on a copy that is swapped in when the batch ends;
// when the batch stops, it is run again bar by bar from the state before it,
// so the stop comes at the same row with the same rows written before it as
// in a loop of update calls, and the node keeps that state.
template <Indicator T>
class Erased final
    : public detail::FlatRouter<Erased<T>, typename T::Input, typename T::Output> {
 public:
  using I = typename T::Input;
  using O = typename T::Output;

  explicit Erased(T node) : node_(std::move(node)) {}

  std::optional<O> update(const I& in) override { return node_.update(in); }
  std::optional<O> value() const override { return node_.value(); }
  bool is_ready() const override { return node_.is_ready(); }
  Count warm_up_bars() const override { return node_.warm_up_bars(); }
  Count unstable_bars() const override { return node_.unstable_bars(); }
  Count stable_bars() const override { return stable_bars_of(node_); }
  void reset() override { node_.reset(); }
  Json save_state() const override { return save_state_of(node_); }
  Status load_state(const Json& j) override { return load_state_of(node_, j); }
  std::unique_ptr<DynIndicator<I, O>> dyn_clone() const override { return std::make_unique<Erased>(node_); }

  void update_column(std::span<const I> in, std::span<std::optional<O>> out) override {
    run_column(node_, in, out);
  }
  bool passes_through() const noexcept override { return PassThroughNode<T>; }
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
  void flat_batch(std::span<const I> in, std::span<double> out)
    requires kFlatOutput<O>
  {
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
  void flat_in_place(std::span<const I> in, std::span<double> out)
    requires kFlatOutput<O>
  {
    const std::size_t k = in.size() < out.size() ? in.size() : out.size();
    if constexpr (detail::IsChain<T>::value) {
      node_.update_column_flat(in.first(k), out.first(k));
    } else {
      run_sink(node_, in.first(k), FlatSink<O>{out.data()});
    }
  }

  T& node() noexcept { return node_; }
  const T& node() const noexcept { return node_; }

 private:
  T node_;
};

// Moves a node into a new Erased<T> and returns it as an owned chain.
template <Indicator T>
Chain<typename T::Input, typename T::Output> erase(T node) {
  if constexpr (detail::IsChain<T>::value) {
    return node;
  } else {
    return Chain<typename T::Input, typename T::Output>(std::make_unique<Erased<T>>(std::move(node)));
  }
}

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
  std::optional<X> buf[kColumnChunk];
  for (std::size_t b = 0; b < in.size(); b += kColumnChunk) {
    const std::size_t n = in.size() - b < kColumnChunk ? in.size() - b : kColumnChunk;
    src.update_column(in.subspan(b, n), std::span<std::optional<X>>(buf, n));
    kernel(OptionalRows<X>{buf}, b, n);
  }
}

}  // namespace kavora::runtime
