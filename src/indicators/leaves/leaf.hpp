#pragma once
// AtomLeaf<S, R>: the shape shared by the leaves that read one atom per bar
// (candle fields, the current bar, calendar fields, weekday and time, the
// overlay getters). The leaf owns a source S whose output is an Atom and a
// reader R that turns that atom into the leaf's output; it stores the last
// output, is ready exactly while one is stored, and saves {"source": ...}.
//
// A reader R provides:
//   using Output = ...;
//   std::optional<Output> read(const market::Atom&) const;
// and optionally the configuration it checks on resume:
//   void save(Json& object) const;                         // extra members
//   Status check(const runtime::state::Loader&) const;     // run before the source loads
//
// A pick (Pick, PickAny) is peeked: the leaf reads the atom inside the bar
// it is fed and the pick keeps nothing. A source that offers
// `advance(const Input&)`, handing back its kept atom (Identity<Atom> as its
// optional), is read in place; any other source (an owned chain) hands its
// atom back by value, released at the end of update.
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "indicators/leaves/constant.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

using kavora::Count;

// The two boxed sources of the leaves: an owned chain from a snapshot (or an
// atom) to one atom.
using SnapAtomChain = runtime::Chain<snapshot::Snapshot, market::Atom>;
using AtomAtomChain = runtime::Chain<market::Atom, market::Atom>;

template <class S>
concept AtomSource = runtime::Indicator<S> && std::same_as<typename S::Output, market::Atom>;

template <AtomSource S, class R>
class AtomLeaf {
 public:
  using Input = typename S::Input;
  using Output = typename R::Output;
  using Source = S;

  explicit AtomLeaf(S source, R reader = R{}) : source_(std::move(source)), reader_(std::move(reader)) {}

  std::optional<Output> update(const Input& in) {
    if constexpr (requires { source_.peek(in); }) {
      // The atom inside the bar (Pick, PickAny), read before update returns.
      if (const market::Atom* atom = source_.peek(in)) {
        value_ = reader_.read(*atom);
      } else {
        value_.reset();
      }
    } else if constexpr (requires { source_.advance(in); }) {
      // The kept optional (Identity<Atom>): it tests as present and reads
      // in place.
      const auto& atom = source_.advance(in);
      if (atom) {
        value_ = reader_.read(*atom);
      } else {
        value_.reset();
      }
    } else {
      const std::optional<market::Atom> atom = source_.update(in);
      if (atom) {
        value_ = reader_.read(*atom);
      } else {
        value_.reset();
      }
    }
    return value_;
  }

  // The column form of a leaf that peeks at a plain value: each row's output
  // written where it goes (not made on the stack and copied, which stalls
  // the loop), the last one kept, as a loop of updates does.
  void update_column(std::span<const Input> in, std::span<std::optional<Output>> out) requires
      requires(const S& s, const Input& x) {
    s.peek(x);
  } && std::is_trivially_copyable_v<std::optional<Output>> {
    const std::size_t k = in.size() < out.size() ? in.size() : out.size();
    for (std::size_t i = 0; i < k; ++i) {
      std::optional<Output>& o = out[i];
      if (const market::Atom* atom = source_.peek(in[i])) {
        if (const std::optional<Output> v = reader_.read(*atom)) {
          o.emplace(*v);
          continue;
        }
      }
      o.reset();
    }
    if (k != 0) value_ = out[k - 1];
  }

  std::optional<Output> value() const { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const { return max_count(source_.warm_up_bars(), 1); }
  Count unstable_bars() const { return source_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    source_.reset();
    value_.reset();
  }

  // {"source": the source's document} plus the reader's members. The stored
  // value is not saved: the next update recomputes it from its bar.
  Json save_state() const {
    Json j = Json::object();
    if constexpr (requires { reader_.save(j); }) reader_.save(j);
    j["source"] = runtime::save_state_of(source_);
    return j;
  }
  Status load_state(const Json& doc) {
    auto loader = runtime::state::Loader::open(doc);
    if (!loader) return fail(std::move(loader).error());
    if constexpr (requires { reader_.check(*loader); }) KAVORA_TRY(reader_.check(*loader));
    return loader->child("source", source_);
  }

  const S& source() const noexcept { return source_; }
  S& source() noexcept { return source_; }
  const R& reader() const noexcept { return reader_; }

 protected:
  // The stored output, for a leaf a holding chain runs in place.
  std::optional<Output>& stored() noexcept { return value_; }

 private:
  S source_;
  R reader_;
  std::optional<Output> value_;
};

}  // namespace kavora::indicators
