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
  // The column form: a chain held as a node batches through its own slice.
  void update_column(std::span<const I> in, std::span<std::optional<O>> out) { p_->update_slice(in, out); }
  void update_slice_flat(std::span<const I> in, std::span<double> out)
    requires kFlatOutput<O>
  {
    p_->update_slice_flat(in, out);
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
};
}  // namespace detail

// The column form of a node: update_column(in, out) runs min(n, m) inputs in
// place, giving exactly what as many update calls would give, in the same
// order (the node state afterwards is the same too). A node offering it fills
// its source's results for a chunk of rows with one update_slice call and
// then runs its own kernel over that buffer; the chunk length is
// kColumnChunk rows at most, so the buffers live on the stack. A call over
// one chunk at most that throws leaves the node as it was (only the source's
// batch may throw, and it runs before the node's own kernel touches a row);
// the batch then replays that chunk bar by bar, so a stop is raised at the
// same row with the same rows written before it as in the per-row loop.
inline constexpr std::size_t kColumnChunk = 128;

template <class T>
concept ColumnNode = requires(T& t, std::span<const typename T::Input> in,
                              std::span<std::optional<typename T::Output>> out) {
  { t.update_column(in, out) };
};

// Holds node T by value and implements DynIndicator<T::Input, T::Output>.
// A column node's batch goes through update_column, any other node's through
// a per-row loop; both run on a copy that is swapped in when the batch ends.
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

  void update_slice(std::span<const I> in, std::span<std::optional<O>> out) override {
    T work(node_);
    const std::size_t k = in.size() < out.size() ? in.size() : out.size();
    if constexpr (ColumnNode<T>) {
      for (std::size_t b = 0; b < k; b += kColumnChunk) {
        const std::size_t n = k - b < kColumnChunk ? k - b : kColumnChunk;
        try {
          work.update_column(in.subspan(b, n), out.subspan(b, n));
        } catch (...) {
          // The chunk left the node as it was: replay it row by row, so that
          // the rows before the failing one are written as the loop writes them.
          for (std::size_t i = b; i < b + n; ++i) out[i] = work.update(in[i]);
        }
      }
    } else {
      for (std::size_t i = 0; i < k; ++i) out[i] = work.update(in[i]);
    }
    node_ = std::move(work);
  }
  // The float batch (reached through update_slice_flat for Real and Bool outputs).
  void flat_batch(std::span<const I> in, std::span<double> out)
    requires kFlatOutput<O>
  {
    T work(node_);
    const std::size_t k = in.size() < out.size() ? in.size() : out.size();
    if constexpr (detail::IsChain<T>::value) {
      work.update_slice_flat(in.first(k), out.first(k));
    } else if constexpr (ColumnNode<T>) {
      std::optional<O> buf[kColumnChunk];
      for (std::size_t b = 0; b < k; b += kColumnChunk) {
        const std::size_t n = k - b < kColumnChunk ? k - b : kColumnChunk;
        try {
          work.update_column(in.subspan(b, n), std::span<std::optional<O>>(buf, n));
        } catch (...) {
          for (std::size_t i = b; i < b + n; ++i) out[i] = to_flat(work.update(in[i]));
          continue;
        }
        for (std::size_t i = 0; i < n; ++i) out[b + i] = to_flat(buf[i]);
      }
    } else {
      for (std::size_t i = 0; i < k; ++i) out[i] = to_flat(work.update(in[i]));
    }
    node_ = std::move(work);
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

}  // namespace kavora::runtime
