#pragma once
// AtomLift: a chain over atoms fed from snapshots. Each bar the lift finds
// the snapshot's sole priced entry (the one entry whose atom carries a
// candle) and feeds its atom to the inner chain; a bar without a priced
// entry yields nothing and leaves the inner chain where it was, and a bar
// with two or more stops with the message of Snapshot::sole_atom_or_panic.
// The lifted chain is tied to no symbol: it reads whichever single priced
// entry the bar has.
//
// The signal form holds its inner chain in a SignalBox, so a missing inner
// reading reads false and the lift is ready from the first bar. The source
// form is ready once its inner chain has a reading.
//
// The saved state is the inner chain's own, so a resumed run continues the
// chain; a null state starts the inner chain fresh.
//
// The rooted form (RootedSignalLift, RootedSourceLift) serves a strategy
// bound to one symbol: a bar of one entry is read as above, a bar of more
// feeds the inner chain that symbol's entry, or, on a bar without it, the
// bar's only priceable series, as a document's root picks (nothing, never a
// stop, when there are none or several).
//
// The shared-time form (SharedTimeLift) serves where no asset is named and
// none can be picked (a basket's or a portfolio's rebalance gate): each bar
// the inner chain is fed an atom that carries only the time of the bar's
// first entry (no time on a bar without entries), so a clock counts every
// bar and a calendar leaf reads the bar's time, and nothing reads one
// asset's candle or overlays in place of another's.
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "indicators/node/signal_box.hpp"
#include "market/atom.hpp"
#include "runtime/indicator.hpp"
#include "snapshot/entry_pick.hpp"
#include "snapshot/snapshot.hpp"
#include "strategies/chains.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"

namespace kavora::strategies {

// The atom a lift feeds its inner chain for a bar: the bar's sole priced
// entry (SoleEntry) or an atom of the bar's shared time (SharedTime); null
// for none.
struct SoleEntry {
  const market::Atom* operator()(const snapshot::Snapshot& bar, std::monostate&) const {
    // A bar of one entry (every bar of candle columns) is read in place.
    const auto& entries = bar.entries();
    return entries.size() == 1 ? (entries.front().atom.priceable() ? &entries.front().atom : nullptr)
                               : bar.sole_atom_or_panic();
  }
};
struct RootEntry {
  snapshot::EntryPick rule;
  const market::Atom* operator()(const snapshot::Snapshot& bar, std::monostate&) const {
    const auto& entries = bar.entries();
    if (entries.size() == 1) return entries.front().atom.priceable() ? &entries.front().atom : nullptr;
    return rule.peek(bar);
  }
};
struct SharedTime {
  const market::Atom* operator()(const snapshot::Snapshot& bar, market::Atom& scratch) const {
    const auto& entries = bar.entries();
    scratch.time = entries.empty() ? std::nullopt : entries.front().atom.time;
    return &scratch;
  }
};

// Inner: SignalBox<Atom> (the signal lift) or Chain<Atom, double> (the source lift).
template <class Inner, class Feed = SoleEntry>
class AtomLift {
 public:
  using Input = snapshot::Snapshot;
  using Output = typename Inner::Output;

  explicit AtomLift(Inner inner, Feed feed = {}) : inner_(std::move(inner)), feed_(std::move(feed)) {}

  std::optional<Output> update(const snapshot::Snapshot& bar) {
    const market::Atom* atom = feed_(bar, scratch_);
    if (!atom) return std::nullopt;
    return inner_.update(*atom);
  }
  std::optional<Output> value() const { return inner_.value(); }
  bool is_ready() const {
    if constexpr (std::is_same_v<Output, bool>) {
      return true;
    } else {
      return inner_.value().has_value();
    }
  }
  Count warm_up_bars() const { return inner_.warm_up_bars(); }
  Count unstable_bars() const { return inner_.unstable_bars(); }
  Count stable_bars() const { return sat_add(inner_.warm_up_bars(), inner_.unstable_bars()); }
  void reset() { inner_.reset(); }

  Json save_state() const { return inner_.save_state(); }
  Status load_state(const Json& j) {
    if (j.is_null()) {
      inner_.reset();
      return {};
    }
    return inner_.load_state(j);
  }

  const Inner& inner() const noexcept { return inner_; }

 private:
  Inner inner_;
  [[no_unique_address]] Feed feed_;
  [[no_unique_address]] std::conditional_t<std::is_same_v<Feed, SharedTime>, market::Atom, std::monostate> scratch_;
};

using SignalLift = AtomLift<indicators::SignalBox<market::Atom>>;
using SourceLift = AtomLift<runtime::Chain<market::Atom, double>>;
using SharedTimeLift = AtomLift<indicators::SignalBox<market::Atom>, SharedTime>;
using RootedSignalLift = AtomLift<indicators::SignalBox<market::Atom>, RootEntry>;
using RootedSourceLift = AtomLift<runtime::Chain<market::Atom, double>, RootEntry>;

// An atom-fed signal or source as a strategy input over snapshots.
BoolChain lift_signal(runtime::Chain<market::Atom, bool> chain);
RealChain lift_source(runtime::Chain<market::Atom, double> chain);
// The same fed from `symbol`'s entry (RootedSignalLift, RootedSourceLift).
BoolChain lift_signal_at(const market::Symbol& symbol, runtime::Chain<market::Atom, bool> chain);
RealChain lift_source_at(const market::Symbol& symbol, runtime::Chain<market::Atom, double> chain);
// An atom-fed signal as an input that names no asset (SharedTimeLift); only
// for chains that read nothing of an asset's own.
BoolChain lift_shared_time(runtime::Chain<market::Atom, bool> chain);

}  // namespace kavora::strategies

extern template class ::kavora::runtime::Erased<::kavora::strategies::SignalLift>;
extern template class ::kavora::runtime::Erased<::kavora::strategies::SourceLift>;
extern template class ::kavora::runtime::Erased<::kavora::strategies::SharedTimeLift>;
extern template class ::kavora::runtime::Erased<::kavora::strategies::RootedSignalLift>;
extern template class ::kavora::runtime::Erased<::kavora::strategies::RootedSourceLift>;
