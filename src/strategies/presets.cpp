#include "strategies/presets.hpp"

#include <memory>
#include <string>
#include <utility>

#include "indicators/averages/sma.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/operators/crossing.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/shapes/lagged_donchian.hpp"
#include "indicators/shapes/spread_breakout.hpp"
#include "util/stop.hpp"

namespace kavora::strategies {

namespace {

using runtime::erase;
using Snap = snapshot::Snapshot;
namespace ind = indicators;

RealChain price(ind::CandleFieldId f) { return ind::field_chain(f, ind::Pick()); }
RealChain rsi_close(Count period) { return erase(ind::Rsi<Snap>(price(ind::CandleFieldId::Close), period)); }

// Sma<Snapshot> of the sole series' close as the crossover holds it: the
// same node with its field leaf held in place instead of boxed, so a bar
// costs no call through a boxed level. It advances, counts, resets, saves
// and loads as Sma<Snapshot> over the boxed leaf does (its members under
// the same names, the leaf's state the same), so the crossover's states are
// those of the boxed chains.
class PresetCloseSma {
 public:
  using Input = Snap;
  using Output = double;

  // Stops with the window's message, as Sma does.
  explicit PresetCloseSma(Count period) : stats_(ind::checked(ind::sma_check(period), period)) {}

  std::optional<double> update(const Snap& bar) { return push(read(bar)); }
  // The two halves of update: the close of the bar, and the average's step
  // over it. Averages of one bar's close may share the read, the leaf
  // keeping no state of its own.
  std::optional<double> read(const Snap& bar) { return close_.update(bar); }
  std::optional<double> push(const std::optional<double>& x) {
    if (!x) {
      value_.reset();
      return value_;
    }
    if (stats_.update(*x)) {
      value_ = stats_.sum() / static_cast<double>(stats_.period());
    } else {
      value_.reset();
    }
    return value_;
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const { return ind::window_warm_up(close_.warm_up_bars(), stats_.period()); }
  Count unstable_bars() const { return close_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset();
  Json save_state() const;
  Status load_state(const Json& doc);

 private:
  template <class Self>
  static auto state_of(Self& self) {
    return ind::lifecycle::slots(ind::lifecycle::child("source", self.close_),
                                 ind::lifecycle::kernel("stats", self.stats_),
                                 ind::lifecycle::field("value", self.value_));
  }

  ind::Field<ind::CloseField, ind::Pick> close_{ind::Pick()};
  ind::WindowStats stats_;
  std::optional<double> value_;
};

void PresetCloseSma::reset() { ind::lifecycle::reset(state_of(*this)); }
Json PresetCloseSma::save_state() const { return ind::lifecycle::save(state_of(*this)); }
Status PresetCloseSma::load_state(const Json& doc) { return ind::lifecycle::load(doc, state_of(*this)); }

// The two averages the crossover's two crossings read, kept once for both.
struct CrossAverages {
  PresetCloseSma fast;
  PresetCloseSma slow;
  Count count = 0;  // advances since the cell was made; never reset
  // The averages' texts a crossing loaded into this cell since the last
  // advance, so that the other one, loading the same, leaves them be.
  std::optional<std::string> loaded;
  // Both crossings' comparisons of the averages as they stand: whether both
  // have a value, and each one clearly above the other (the band of a pair
  // is the same either way round). Made when the averages advance; anything
  // else that changes them (a reset, a load) clears `compared`.
  bool compared = false;
  bool both = false;
  bool fast_above = false;
  bool slow_above = false;

  void compare() {
    const std::optional<double> f = fast.value(), s = slow.value();
    compared = true;
    both = f && s;
    if (!both) return;
    const double band = kTolerance.band(*f, *s);
    fast_above = *f - *s > band;
    slow_above = *s - *f > band;
  }
  static constexpr ind::Tolerance kTolerance = ind::Tolerance::defaults();
};

// One crossing of the crossover: the fast average crossing above the slow
// one (`up`), or below it. It advances, counts, resets, saves and loads as
// CrossesAbove(fast, slow) or CrossesBelow(fast, slow) over two averages of
// its own; but the up and the down crossing of one crossover hold one cell
// of averages, advanced by whichever of the two is updated first on a bar
// (each is updated once a bar, as the strategy's signals are). A copy holds
// a copy of the cell, so it advances alone; a load that finds the other
// crossing loaded different averages since the last bar takes a cell of its
// own before it loads.
class PresetCross {
 public:
  using Input = Snap;
  using Output = bool;

  PresetCross(std::shared_ptr<CrossAverages> cell, bool up) : cell_(std::move(cell)), up_(up) {
    cursor_ = cell_->count;
  }
  PresetCross(const PresetCross& o)
      : cell_(std::make_shared<CrossAverages>(*o.cell_)),
        up_(o.up_),
        cursor_(o.cursor_),
        prev_(o.prev_),
        value_(o.value_) {
    cell_->loaded.reset();
  }
  PresetCross& operator=(const PresetCross& o) {
    if (this != &o) *this = PresetCross(o);
    return *this;
  }
  PresetCross(PresetCross&&) noexcept = default;
  PresetCross& operator=(PresetCross&&) noexcept = default;

  // The crossing step (ind::crossing_step) over the cell's comparisons.
  std::optional<bool> update(const Snap& bar) {
    CrossAverages& c = *cell_;
    if (cursor_ == c.count) {
      const std::optional<double> x = c.fast.read(bar);
      c.fast.push(x);
      c.slow.push(x);
      c.count = c.count + 1;  // only equality with the cursors matters
      c.loaded.reset();
      c.compare();
    }
    cursor_ = c.count;
    if (!c.compared) c.compare();
    if (!c.both) {
      prev_.reset();
      value_.reset();
      return value_;
    }
    const bool above = up_ ? c.fast_above : c.slow_above;
    if (prev_) {
      value_ = above && !*prev_;
    } else {
      value_.reset();
    }
    prev_ = above;
    return value_;
  }
  std::optional<bool> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const { return sat_add(children_warm_up(), 1); }
  Count unstable_bars() const {
    const Count s = max_count(max_count(lhs().stable_bars(), rhs().stable_bars()), 1);
    return sat_sub(s, children_warm_up());
  }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  // Restarts the averages of both crossings (the strategy resets both).
  void reset() {
    cell_->fast.reset();
    cell_->slow.reset();
    cell_->loaded.reset();
    cell_->compared = false;
    cursor_ = cell_->count;
    prev_.reset();
    value_.reset();
  }

  Json save_state() const {
    return ind::crossing_state(lhs().save_state(), rhs().save_state(), CrossAverages::kTolerance, prev_, value_);
  }
  // Loads as the crossing over averages of its own would (a failure part
  // way leaves what it loaded so far), into a copy of the cell first.
  Status load_state(const Json& doc) {
    auto l = runtime::state::Loader::open(doc);
    if (!l) return fail(std::move(l).error());
    CrossAverages next = *cell_;
    std::optional<bool> prev = prev_, value = value_;
    const Status loaded = load_into(*l, next, prev, value);
    next.compared = false;
    // The averages' texts, the fast one's first whichever way this one crosses.
    const std::string texts = up_ ? l->member("lhs").dump() + '\n' + l->member("rhs").dump()
                                  : l->member("rhs").dump() + '\n' + l->member("lhs").dump();
    const bool shared = cell_.use_count() > 1;
    if (!loaded || (shared && cell_->loaded && *cell_->loaded != texts)) {
      // Loaded in part, or other averages than the other crossing loaded:
      // this one goes on alone.
      next.loaded.reset();
      cell_ = std::make_shared<CrossAverages>(std::move(next));
    } else if (!(shared && cell_->loaded)) {
      next.loaded = texts;
      *cell_ = std::move(next);
    }
    cursor_ = cell_->count;
    prev_ = prev;
    value_ = value;
    return loaded;
  }

 private:
  // The children in the crossing's order: the one that must rise first.
  const PresetCloseSma& lhs() const noexcept { return up_ ? cell_->fast : cell_->slow; }
  const PresetCloseSma& rhs() const noexcept { return up_ ? cell_->slow : cell_->fast; }
  Count children_warm_up() const { return max_count(max_count(lhs().warm_up_bars(), rhs().warm_up_bars()), 1); }
  Status load_into(const runtime::state::Loader& l, CrossAverages& next, std::optional<bool>& prev,
                   std::optional<bool>& value) const {
    KAVORA_TRY(l.child("lhs", up_ ? next.fast : next.slow));
    KAVORA_TRY(l.child("rhs", up_ ? next.slow : next.fast));
    KAVORA_TRY(l.param("tolerance", ind::tolerance_to_json(CrossAverages::kTolerance)));
    KAVORA_TRY(l.field("prev", prev));
    return l.field("value", value);
  }

  std::shared_ptr<CrossAverages> cell_;
  bool up_;
  Count cursor_ = 0;
  std::optional<bool> prev_;
  std::optional<bool> value_;
};

// The crossover's up and down crossings over one cell of averages.
std::pair<BoolChain, BoolChain> crossings(Count fast, Count slow) {
  PresetCloseSma f(fast);
  PresetCloseSma s(slow);
  auto cell = std::make_shared<CrossAverages>(CrossAverages{std::move(f), std::move(s), 0, std::nullopt});
  BoolChain up = erase(PresetCross(cell, true));
  BoolChain down = erase(PresetCross(std::move(cell), false));
  return {std::move(up), std::move(down)};
}

template <class Op>
BoolChain close_against(RealChain band) {
  return erase(ind::Combine<RealChain, RealChain, Op>(price(ind::CandleFieldId::Close), std::move(band),
                                                      Op{ind::Tolerance::defaults()}));
}

}  // namespace

SingleAssetStrategy ma_crossover(Symbol symbol, Count fast, Count slow) {
  // The short side's signals are the long side's, built alike: each pair
  // advances once.
  using Signal = SingleAssetStrategy::Signal;
  auto [up, down] = crossings(fast, slow);
  auto [short_up, short_down] = crossings(fast, slow);
  return SingleAssetStrategy::with_initial_equity(std::move(symbol), 1.0)
      .long_on(std::move(up), std::move(down))
      .short_on(std::move(short_down), std::move(short_up))
      .twin_signals(Signal::Long, Signal::CloseShort)
      .twin_signals(Signal::CloseLong, Signal::Short);
}

SingleAssetStrategy donchian_breakout(Symbol symbol, Count period) {
  ind::SharedDonchian channel(
      ind::Donchian<Snap>(price(ind::CandleFieldId::High), price(ind::CandleFieldId::Low), period));
  const auto up = [&] { return close_against<ind::GtOp>(erase(ind::lagged_upper(channel))); };
  const auto down = [&] { return close_against<ind::LtOp>(erase(ind::lagged_lower(channel))); };
  BoolChain long_enter = up();
  BoolChain long_exit = down();
  BoolChain short_enter = down();
  BoolChain short_exit = up();
  return SingleAssetStrategy::with_initial_equity(std::move(symbol), 1.0)
      .long_on(std::move(long_enter), std::move(long_exit))
      .short_on(std::move(short_enter), std::move(short_exit));
}

SingleAssetStrategy rsi_reversal(Symbol symbol, Count period, double oversold, double exit_level) {
  RealChain enter_rsi = rsi_close(period);
  BoolChain enter = erase(ind::ChainCrossesBelow<Snap>(std::move(enter_rsi), constant_real(oversold)));
  RealChain exit_rsi = rsi_close(period);
  BoolChain exit = erase(ind::ChainCrossesAbove<Snap>(std::move(exit_rsi), constant_real(exit_level)));
  return SingleAssetStrategy::with_initial_equity(std::move(symbol), 1.0).long_on(std::move(enter), std::move(exit));
}

SingleAssetStrategy keltner_breakout(Symbol symbol, Count ema_period, Count atr_period, double multiplier) {
  ind::KeltnerBreakoutRules r = ind::keltner_breakout_rules(ema_period, atr_period, multiplier);
  return SingleAssetStrategy::with_initial_equity(std::move(symbol), 1.0)
      .long_on(erase(std::move(r.long_entry)), erase(std::move(r.long_exit)))
      .short_on(erase(std::move(r.short_entry)), erase(std::move(r.short_exit)));
}

PresetSpec PresetSpec::buy_and_hold(std::string symbol) {
  PresetSpec p;
  p.kind = Kind::BuyAndHold;
  p.symbol = std::move(symbol);
  return p;
}

PresetSpec PresetSpec::ma_crossover(std::string symbol, Count fast, Count slow) {
  PresetSpec p = buy_and_hold(std::move(symbol));
  p.kind = Kind::MaCrossover;
  p.first = fast;
  p.second = slow;
  return p;
}

PresetSpec PresetSpec::rsi_reversal(std::string symbol, Count period, double oversold, double exit_level) {
  PresetSpec p = buy_and_hold(std::move(symbol));
  p.kind = Kind::RsiReversal;
  p.first = period;
  p.level = oversold;
  p.exit_level = exit_level;
  return p;
}

PresetSpec PresetSpec::donchian_breakout(std::string symbol, Count period) {
  PresetSpec p = buy_and_hold(std::move(symbol));
  p.kind = Kind::DonchianBreakout;
  p.first = period;
  return p;
}

PresetSpec PresetSpec::keltner_breakout(std::string symbol, Count ema_period, Count atr_period, double multiplier) {
  PresetSpec p = buy_and_hold(std::move(symbol));
  p.kind = Kind::KeltnerBreakout;
  p.first = ema_period;
  p.second = atr_period;
  p.level = multiplier;
  return p;
}

Status PresetSpec::check() const {
  switch (kind) {
    case Kind::BuyAndHold: return {};
    case Kind::MaCrossover:
      KAVORA_TRY(ind::sma_check(first));
      return ind::sma_check(second);
    case Kind::RsiReversal: return ind::rsi_check(first);
    case Kind::DonchianBreakout: return ind::donchian_breakout_check(first);
    case Kind::KeltnerBreakout: return ind::keltner_breakout_check(first, second);
  }
  return {};
}

SingleAssetStrategy PresetSpec::build() const {
  if (Status st = check(); !st) stop(st.error());
  Symbol sym = market::symbol(symbol);
  switch (kind) {
    case Kind::BuyAndHold: return SingleAssetStrategy::buy_and_hold(std::move(sym));
    case Kind::MaCrossover: return strategies::ma_crossover(std::move(sym), first, second);
    case Kind::RsiReversal: return strategies::rsi_reversal(std::move(sym), first, level, exit_level);
    case Kind::DonchianBreakout: return strategies::donchian_breakout(std::move(sym), first);
    case Kind::KeltnerBreakout: return strategies::keltner_breakout(std::move(sym), first, second, level);
  }
  return SingleAssetStrategy::buy_and_hold(std::move(sym));
}

}  // namespace kavora::strategies
