#pragma once
// Small bars and sources shared by the leaf tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "indicators/leaves/leaf.hpp"
#include "indicators/leaves/pick.hpp"
#include "market/overlay.hpp"
#include "market/symbol.hpp"
#include "node_fixtures.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::testing {

// candle(o, h, l, c, v = 1) comes from node_fixtures.hpp.
// A candle whose four prices are x.
inline market::Candle flat_candle(double x) { return market::Candle{x, x + 1.0, x - 1.0, x + 0.5, 10.0}; }

inline market::Atom atom(std::optional<market::Candle> c, std::optional<std::int64_t> ms = std::nullopt,
                         std::optional<market::OverlayInfo> ov = std::nullopt) {
  market::Atom a;
  a.candle = c;
  a.overlays = std::move(ov);
  if (ms) a.time = time::Timestamp(*ms);
  return a;
}
inline market::Atom time_atom(std::int64_t ms) { return atom(std::nullopt, ms); }

struct Key {
  std::optional<std::string> symbol;
  std::optional<std::string> stream;
};

inline snapshot::Snapshot bar(std::vector<std::pair<Key, market::Atom>> entries) {
  snapshot::Snapshot s;
  for (auto& [k, a] : entries) {
    std::optional<market::Symbol> sym;
    if (k.symbol) sym = market::Symbol(*k.symbol);
    std::optional<market::StreamId> str;
    if (k.stream) str = market::StreamId(*k.stream);
    s.push(std::move(sym), std::move(str), std::move(a));
  }
  return s;
}

inline market::Selector sel(std::optional<std::string> symbol, std::optional<std::string> stream = std::nullopt) {
  market::Selector s;
  if (symbol) s.symbol = market::Symbol(*symbol);
  if (stream) s.stream = market::StreamId(*stream);
  return s;
}

// A stateful atom source with chosen counts: it passes the atom of its input
// on (a snapshot's first entry, or the atom itself) once it has seen
// `delay` bars, so its first output comes at bar `delay` (at least 1).
// Saves {"seen": n}; refuses anything but such an object.
template <class In>
class Delayed {
 public:
  using Input = In;
  using Output = market::Atom;

  explicit Delayed(Count warm_up, Count unstable = 0) : warm_up_(warm_up), unstable_(unstable) {}

  std::optional<market::Atom> update(const In& in) {
    ++seen_;
    last_.reset();
    if (seen_ >= warm_up_) {
      if constexpr (std::is_same_v<In, snapshot::Snapshot>) {
        if (!in.empty()) last_ = in.entries().front().atom;
      } else {
        last_ = in;
      }
    }
    return last_;
  }
  std::optional<market::Atom> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return warm_up_; }
  Count unstable_bars() const { return unstable_; }
  void reset() {
    seen_ = 0;
    last_.reset();
  }
  Json save_state() const { return count_state("seen", seen_); }
  Status load_state(const Json& j) { return load_count(j, "seen", seen_); }
  std::uint64_t seen() const { return seen_; }

 private:
  Count warm_up_;
  Count unstable_;
  std::uint64_t seen_ = 0;
  std::optional<market::Atom> last_;
};

inline indicators::SnapAtomChain delayed_snap(Count warm_up, Count unstable = 0) {
  return runtime::erase(Delayed<snapshot::Snapshot>(warm_up, unstable));
}
inline indicators::AtomAtomChain delayed_atom(Count warm_up, Count unstable = 0) {
  return runtime::erase(Delayed<market::Atom>(warm_up, unstable));
}
inline indicators::SnapAtomChain pick_chain(market::Selector s) {
  return runtime::erase(indicators::Pick::matching(std::move(s)));
}
inline indicators::SnapAtomChain any_chain() { return runtime::erase(indicators::PickAny{}); }

inline Json parse_json(const std::string& text) {
  auto r = json::parse(text);
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

// Global operator new calls since the start of the process (alloc_count.cpp).
std::uint64_t allocation_count() noexcept;

}  // namespace kavora::testing
