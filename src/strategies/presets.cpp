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
  explicit PresetCloseSma(Count period)
      : stats_(ind::checked(ind::sma_check(period), period)),
        cap_(stats_.period()),
        period_(static_cast<double>(cap_)) {}

  std::optional<double> update(const Snap& bar) {
    double mean = 0.0;
    if (const double* x = close_of(bar)) {
      push(*x, mean);
    } else {
      skip();
    }
    return value_;
  }
  // The close the leaf reads from `bar` (null when it yields nothing): that
  // of the bar's sole priceable series, its pick's selector being empty (a
  // pick loads nothing, so it stays so). The leaf keeps nothing a bar
  // changes that is saved or read here, so averages of one bar's close may
  // share the read.
  const double* close_of(const Snap& bar) const {
    const auto& list = bar.entries();
    if (list.size() == 1) {
      const std::optional<Candle>& candle = list.front().atom.candle;
      return candle ? &candle->close : nullptr;
    }
    return close_of_many(bar);
  }
  // The same for a bar of any other size, by the pick's search.
  [[gnu::noinline]] const double* close_of_many(const Snap& bar) const {
    const market::Atom* a = close_.source().peek(bar);
    return a && a->candle ? &a->candle->close : nullptr;
  }
  // The average's step over a close: the window's push (through its cursor,
  // the capacity as kept here), and its sum over the period once the
  // window is full. Returns whether it has a value, then in `mean`.
  [[gnu::always_inline]] bool push(double x, double& mean) {
    ind::WindowStats::Cursor w = stats_.cursor();
    w.cap = cap_;
    bool full = true;
    if (w.len == w.cap) [[likely]] {
      w.push_full(x);
    } else {
      full = w.push(x);
    }
    stats_.commit(w);
    if (full) {
      mean = w.sum / period_;
      value_ = std::optional<double>(mean);
    } else {
      value_ = std::optional<double>();
    }
    return full;
  }
  // The step of a bar that yields no close.
  void skip() noexcept { value_ = std::optional<double>(); }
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
  // The window's period as its capacity and as the divisor (fixed: a load
  // checks the period it restores against it).
  std::size_t cap_;
  double period_;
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
  // is the same either way round): above[1] the fast one above the slow
  // one, above[0] the reverse, so a crossing reads above[up]. Made when the
  // averages advance; anything else that changes them (a reset, a load)
  // clears `compared`.
  bool compared = false;
  bool both = false;
  bool above[2] = {false, false};

  // The comparisons from the averages' values (after a reset or a load).
  void compare() {
    compared = true;
    both = fast.is_ready() && slow.is_ready();
    if (both) compare(*fast.value(), *slow.value());
  }
  void compare(double f, double s) {
    // A NaN average makes both tests false whatever the band.
    static_assert(kTolerance.abs >= 0.0 && kTolerance.rel > 0.0 && kTolerance.rel < 1.0);
    const double band = kTolerance.band_of_numbers(f, s);
    above[1] = f - s > band;
    above[0] = s - f > band;
  }
  // One bar: both averages over the bar's close (`p`, null for a bar that
  // yields none), then the comparisons. The caller clears `loaded`.
  [[gnu::always_inline]] void advance(const double* p) {
    count = count + 1;  // only equality with the crossings' cursors matters
    compared = true;
    if (!p) {
      fast.skip();
      slow.skip();
      both = false;
      return;
    }
    const double x = *p;
    double f, s;
    const bool has_f = fast.push(x, f);
    const bool has_s = slow.push(x, s);
    both = has_f && has_s;
    if (both) compare(f, s);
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

  // The crossing step (ind::crossing_step) over the cell's comparisons; the
  // first of the two crossings updated on a bar advances the cell.
  // Every other path than a one-entry bar's advance and the other
  // crossing's step is a call of its own, so that these two call nothing.
  std::optional<bool> update(const Snap& bar) {
    CrossAverages& c = *cell_;
    if (cursor_ == c.count) {
      const auto& list = bar.entries();
      if (list.size() != 1 || c.loaded) [[unlikely]]
        return advance_any(bar);
      const std::optional<Candle>& candle = list.front().atom.candle;
      return advance_and_step(candle ? &candle->close : nullptr);
    }
    cursor_ = c.count;
    if (!c.compared) [[unlikely]]
      return compare_and_step();
    return step(c);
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
  // update on the bar that advances the cell, from the bar's close (null
  // when it yields none), with no averages' texts to forget.
  [[gnu::noinline]] std::optional<bool> advance_and_step(const double* close) {
    CrossAverages& c = *cell_;
    c.advance(close);
    cursor_ = c.count;
    return step(c);
  }
  // The same on any bar, and after a load.
  [[gnu::noinline]] std::optional<bool> advance_any(const Snap& bar) {
    cell_->loaded.reset();
    return advance_and_step(cell_->fast.close_of(bar));
  }
  // The step after a reset or a load of the averages.
  [[gnu::noinline]] std::optional<bool> compare_and_step() {
    cell_->compare();
    return step(*cell_);
  }
  // The crossing step over comparisons made: nothing without both
  // averages; else whether this one's side rose above since the last bar.
  [[gnu::always_inline]] std::optional<bool> step(const CrossAverages& c) {
    if (c.both) [[likely]] {
      const bool above = c.above[up_];
      value_ = prev_ ? std::optional<bool>(above && !*prev_) : std::optional<bool>();
      prev_ = std::optional<bool>(above);
    } else {
      value_ = std::optional<bool>();
      prev_ = std::optional<bool>();
    }
    return value_;
  }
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
    case Kind::MaCrossover: KAVORA_TRY(ind::sma_check(first)); return ind::sma_check(second);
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
