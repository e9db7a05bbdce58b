#pragma once
// Driven<N>: a node over a Book and a Position of its own, fed scripted
// steps (a bar, and optionally a fill applied before it), so the node
// harness can check the account-reading nodes while their account moves.
// Copies build a fresh account and node and load the original's state, as
// a resumed strategy would.
#include <functional>
#include <optional>
#include <vector>

#include "node_fixtures.hpp"
#include "shadow/book.hpp"
#include "shadow/position.hpp"
#include "wallet/types.hpp"

namespace kavora::testing {

struct Step {
  Snapshot bar;
  std::optional<wallet::Side> side;
  double units = 0.0;
  double price = 0.0;
};

// The symbol the book and sizing tests trade, and a bar that trades at one price.
inline const Symbol A("A");
inline Candle at(double close) { return Candle{close, close, close, close, 1.0}; }

inline const Symbol& driven_symbol() {
  static const Symbol s("AAA");
  return s;
}

template <class N>
class Driven {
 public:
  using Input = Step;
  using Output = typename N::Output;
  using Make = std::function<N(const shadow::Book&, const shadow::Position&)>;

  explicit Driven(Make make) : make_(std::move(make)), book_(100.0), node_(make_(book_, position_)) {}
  Driven(const Driven& o) : Driven(o.make_) {
    auto r = load_state(o.save_state());
    if (!r) stop(r.error());
  }
  Driven& operator=(const Driven& o) {
    if (this != &o) {
      Driven c(o);
      std::swap(make_, c.make_);
      std::swap(book_, c.book_);
      std::swap(position_, c.position_);
      std::swap(node_, c.node_);
    }
    return *this;
  }

  std::optional<Output> update(const Step& s) {
    if (s.side) {
      position_.apply(*s.side, s.units, s.price);
      book_.apply_fill(driven_symbol(), *s.side, s.units, s.price);
    }
    const Candle& c = *s.bar.entries().front().atom.candle;
    position_.update(c);
    book_.update_one(driven_symbol(), c);
    return node_.update(s.bar);
  }
  std::optional<Output> value() const { return node_.value(); }
  bool is_ready() const { return node_.is_ready(); }
  Count warm_up_bars() const { return node_.warm_up_bars(); }
  Count unstable_bars() const { return node_.unstable_bars(); }
  Count stable_bars() const { return runtime::stable_bars_of(node_); }
  void reset() {
    book_.reset();
    position_.reset();
    node_.reset();
  }
  Json save_state() const {
    Json j = Json::object();
    j["book"] = book_.snapshot_state();
    j["position"] = position_.snapshot();
    j["node"] = runtime::save_state_of(node_);
    return j;
  }
  Status load_state(const Json& j) {
    if (j.is_null()) return {};
    KAVORA_TRY(book_.restore_state(j["book"]));
    KAVORA_TRY(position_.restore(j["position"]));
    return runtime::load_state_of(node_, j["node"]);
  }

 private:
  Make make_;
  shadow::Book book_;
  shadow::Position position_;
  N node_;
};

// A wandering series of one-asset bars with a fill every few bars: opens,
// adds, partial and full closes and reversals, so trades close often.
inline std::vector<Step> trading_steps(std::size_t n, std::uint64_t seed = 11) {
  std::vector<Step> out;
  const auto cs = walk(n, seed);
  double held = 0.0;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    Step s;
    s.bar.push(driven_symbol(), std::nullopt, Atom::of_candle(*cs[i]));
    const double price = cs[i]->open;
    const bool odd_cycle = (i / 9) % 2 == 1;
    switch (i % 9) {
      case 1: s.side = wallet::Side::Buy, s.units = (held < 0 ? -held : 0.0) + 3.0; break;  // open or reverse
      case 3: s.side = wallet::Side::Buy, s.units = 1.0; break;                             // add
      case 5: s.side = wallet::Side::Sell, s.units = held / 2.0; break;                     // partial
      case 7: s.side = wallet::Side::Sell, s.units = odd_cycle ? 2.0 * held : held; break;  // reverse or close
      default: break;
    }
    if (s.side && s.units > 0.0) {
      s.price = price;
      held += *s.side == wallet::Side::Buy ? s.units : -s.units;
    } else {
      s.side.reset();
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kavora::testing
