#pragma once
// The asset picks: the leaves that project a bar's Snapshot onto one Atom.
// Pick reads the entry its Selector names (the empty selector: the bar's
// sole priceable series); PickAny reads the bar's first entry, whatever it
// is. Both keep the bar they last saw (shared, not copied) and save nothing:
// a restored pick fills again on the next bar.
#include <optional>
#include <utility>

#include "runtime/indicator.hpp"
#include "util/json.hpp"

namespace kavora::indicators {

using kavora::Count;

class Pick {
 public:
  using Input = snapshot::Snapshot;
  using Output = market::Atom;

  // The unrooted pick (the empty selector): the bar's sole priceable series;
  // two or more priceable series on one bar stop with the sole-atom message.
  Pick() = default;
  // Reads the entry the selector names; nothing when the bar lacks it.
  static Pick matching(market::Selector selector) { return Pick(std::move(selector), false); }
  // A pick whose selector was supplied by the document root rather than named
  // on the leaf: when the bar lacks the named entry, it falls back to the
  // bar's only priceable series (nothing when there are none or several).
  static Pick from_root(market::Selector selector) { return Pick(std::move(selector), true); }

  std::optional<market::Atom> update(const snapshot::Snapshot& bar) { return advance(bar); }
  // The update, handing back the stored atom instead of a copy of it.
  const std::optional<market::Atom>& advance(const snapshot::Snapshot& bar);

  std::optional<market::Atom> value() const { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const noexcept { return 1; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 1; }
  void reset() noexcept {
    last_.reset();
    value_.reset();
  }
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

  const market::Selector& selector() const noexcept { return selector_; }
  bool implied() const noexcept { return implied_; }
  const std::optional<snapshot::Snapshot>& last() const noexcept { return last_; }

 private:
  Pick(market::Selector selector, bool implied) : selector_(std::move(selector)), implied_(implied) {}
  const market::Atom* select(const snapshot::Snapshot& bar) const;

  std::optional<market::Atom> value_;
  market::Selector selector_;
  std::optional<snapshot::Snapshot> last_;
  bool implied_ = false;
};

class PickAny {
 public:
  using Input = snapshot::Snapshot;
  using Output = market::Atom;

  PickAny() = default;

  std::optional<market::Atom> update(const snapshot::Snapshot& bar) { return advance(bar); }
  const std::optional<market::Atom>& advance(const snapshot::Snapshot& bar) {
    last_ = bar;
    if (bar.empty()) {
      value_.reset();
    } else {
      value_ = bar.entries().front().atom;
    }
    return value_;
  }

  std::optional<market::Atom> value() const { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const noexcept { return 1; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 1; }
  void reset() noexcept {
    last_.reset();
    value_.reset();
  }
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

  const std::optional<snapshot::Snapshot>& last() const noexcept { return last_; }

 private:
  std::optional<market::Atom> value_;
  std::optional<snapshot::Snapshot> last_;
};

}  // namespace kavora::indicators

namespace kavora {
extern template class runtime::Erased<indicators::Pick>;
extern template class runtime::Erased<indicators::PickAny>;
}  // namespace kavora
