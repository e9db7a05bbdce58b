#pragma once
// The asset picks: the leaves that project a bar's Snapshot onto one Atom.
// Pick reads the entry its Selector names (the empty selector: the bar's
// sole priceable series); PickAny reads the bar's first entry, whatever it
// is. Both keep the bar they last saw (shared, not copied) and point at the
// picked atom inside it, so an update copies neither the bar nor the atom;
// a leaf that reads the atom at once peeks instead, keeping no bar. They
// save nothing: a restored pick fills again on the next bar.
#include <optional>
#include <utility>

#include "runtime/indicator.hpp"
#include "snapshot/entry_pick.hpp"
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

  Pick(const Pick&) = default;
  Pick& operator=(const Pick&) = default;
  Pick(Pick&& o) noexcept
      : atom_(std::exchange(o.atom_, nullptr)),
        rule_(std::move(o.rule_)),
        last_(std::exchange(o.last_, std::nullopt)) {}
  Pick& operator=(Pick&& o) noexcept {
    atom_ = std::exchange(o.atom_, nullptr);
    rule_ = std::move(o.rule_);
    last_ = std::exchange(o.last_, std::nullopt);
    return *this;
  }

  std::optional<market::Atom> update(const snapshot::Snapshot& bar) { return to_value(advance(bar)); }
  // The update, handing back the picked atom inside the kept bar (null when
  // nothing was picked) instead of a copy of it.
  const market::Atom* advance(const snapshot::Snapshot& bar);
  // The atom an update would pick, inside `bar` (null when none), the pick
  // left as it is: for a leaf that reads the atom at once and keeps only
  // what it read, so no bar is kept (nor its count of holders touched).
  const market::Atom* peek(const snapshot::Snapshot& bar) const { return rule_.peek(bar); }

  std::optional<market::Atom> value() const { return to_value(atom_); }
  bool is_ready() const noexcept { return atom_ != nullptr; }
  Count warm_up_bars() const noexcept { return 1; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 1; }
  void reset() noexcept {
    last_.reset();
    atom_ = nullptr;
  }
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

  const market::Selector& selector() const noexcept { return rule_.selector; }
  bool implied() const noexcept { return rule_.implied; }
  // The rule it picks by (see snapshot/entry_pick.hpp).
  const snapshot::EntryPick& rule() const noexcept { return rule_; }
  const std::optional<snapshot::Snapshot>& last() const noexcept { return last_; }

 private:
  Pick(market::Selector selector, bool implied) : rule_{std::move(selector), implied} {}
  static std::optional<market::Atom> to_value(const market::Atom* a) {
    if (a == nullptr) return std::nullopt;
    return *a;
  }

  // Into the body of last_, which the copy shares, so it stays valid while
  // last_ holds that bar.
  const market::Atom* atom_ = nullptr;
  snapshot::EntryPick rule_;
  std::optional<snapshot::Snapshot> last_;
};

class PickAny {
 public:
  using Input = snapshot::Snapshot;
  using Output = market::Atom;

  PickAny() = default;
  PickAny(const PickAny&) = default;
  PickAny& operator=(const PickAny&) = default;
  PickAny(PickAny&& o) noexcept : atom_(std::exchange(o.atom_, nullptr)), last_(std::exchange(o.last_, std::nullopt)) {}
  PickAny& operator=(PickAny&& o) noexcept {
    atom_ = std::exchange(o.atom_, nullptr);
    last_ = std::exchange(o.last_, std::nullopt);
    return *this;
  }

  std::optional<market::Atom> update(const snapshot::Snapshot& bar) { return value_of(advance(bar)); }
  const market::Atom* advance(const snapshot::Snapshot& bar) {
    last_ = bar;
    atom_ = bar.empty() ? nullptr : &last_->entries().front().atom;
    return atom_;
  }
  // The same atom inside `bar`, the pick left as it is (see Pick::peek).
  const market::Atom* peek(const snapshot::Snapshot& bar) const {
    return bar.empty() ? nullptr : &bar.entries().front().atom;
  }

  std::optional<market::Atom> value() const { return value_of(atom_); }
  bool is_ready() const noexcept { return atom_ != nullptr; }
  Count warm_up_bars() const noexcept { return 1; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 1; }
  void reset() noexcept {
    last_.reset();
    atom_ = nullptr;
  }
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

  const std::optional<snapshot::Snapshot>& last() const noexcept { return last_; }

 private:
  static std::optional<market::Atom> value_of(const market::Atom* a) {
    if (a == nullptr) return std::nullopt;
    return *a;
  }

  const market::Atom* atom_ = nullptr;  // into the body of last_
  std::optional<snapshot::Snapshot> last_;
};

}  // namespace kavora::indicators

namespace kavora {
extern template class runtime::Erased<indicators::Pick>;
extern template class runtime::Erased<indicators::PickAny>;
}  // namespace kavora
