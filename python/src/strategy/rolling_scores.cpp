// The embedded strategy is the builder's own materialize at 1000.0, so wired
// sides and a preset's rebalance gate trade in the score as they do in a
// run. Every copy of a score (a combination, a strategy input, a batch) is
// built afresh from the shared recipe and given the current state, so it
// continues where the score stands; the state saves and loads with the
// embedded run, and a null state loads as a fresh score.
#include "strategy/rolling_scores.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "carriers/copy_session.hpp"
#include "classes/indicator.hpp"
#include "strategy/single_strategy.hpp"
#include "trailing/engine.hpp"
#include "trailing/metrics.hpp"
#include "util/stop.hpp"

namespace kavora::py::strategy {

using bind::Ref;

namespace rolling_detail {

namespace tr = kavora::trailing;

// Picks the factory called in ScoreRecipe and, in score_of, the wording of the zero-period error.
enum class Score : std::uint8_t { Sharpe, Sortino, Volatility, MaxDrawdown, Calmar };

// What every build of one score reads; shared by the score and its copies,
// never changed.
struct ScoreRecipe {
  // Kept as a builder rather than a running strategy, so each call of the recipe can materialize a
  // new one with no state in common with the others.
  StrategyBuilder strategy;
  Score score;
  std::size_t period;
  // Holds 0.0 for a score that takes no such parameter; the switch below never passes it on there.
  double bars_per_year;
  double risk_free_rate;

  // Materializes a new strategy, wraps it in an engine and moves that engine into the one metric
  // `score` selects. The result has seen no bars; the copy constructor of RebuildOnClone brings it
  // up to date by loading a saved state.
  std::unique_ptr<tr::TrailingMetric> operator()() const {
    // The document form saves and loads the strategy's state, which every
    // copy of the score carries over.
    auto engine =
        tr::make_engine(strategies::DynSingleStrategy(strategy.materialize(tr::kEngineEquity)), strategy.symbol);
    switch (score) {
      case Score::Sharpe: return tr::sharpe(std::move(engine), period, bars_per_year, risk_free_rate);
      case Score::Sortino: return tr::sortino(std::move(engine), period, bars_per_year, risk_free_rate);
      case Score::Volatility: return tr::volatility(std::move(engine), period, bars_per_year);
      case Score::MaxDrawdown: return tr::max_drawdown(std::move(engine), period);
      case Score::Calmar: return tr::calmar(std::move(engine), period, bars_per_year);
    }
    // Reached only when `score` holds a value outside the enum, since each enumerator returns
    // above.
    stop("unknown rolling score");
  }
};

// The node: the shared recipe and the trailing score being fed.
class RebuildOnClone {
 public:
  using Input = snapshot::Snapshot;
  using Output = double;

  // `current` must be built by this same `recipe`, because a later copy loads the state of
  // `current` into a metric the recipe makes.
  RebuildOnClone(std::shared_ptr<const ScoreRecipe> recipe, std::unique_ptr<tr::TrailingMetric> current)
      : recipe_(std::move(recipe)), current_(std::move(current)) {}
  // Shares the recipe but rebuilds the metric, then carries the state over through save_state and
  // load_state. A score copied after 50 bars thus goes on with bar 51, and feeding either one
  // leaves the other alone.
  RebuildOnClone(const RebuildOnClone& o) : recipe_(o.recipe_), current_((*recipe_)()) {
    // A state that does not load stops the copy; going on would leave a score that silently starts
    // again from no bars.
    if (auto st = current_->load_state(o.current_->save_state()); !st)
      stop(fmt::format("rolling score copy could not load its state: {}", st.error()));
  }
  RebuildOnClone(RebuildOnClone&&) noexcept = default;
  RebuildOnClone& operator=(RebuildOnClone&&) noexcept = default;
  // The copy is completed first and then moved in, so this node keeps its own metric until the new
  // one has its state.
  RebuildOnClone& operator=(const RebuildOnClone& o) {
    if (this != &o) *this = RebuildOnClone(o);
    return *this;
  }

  std::optional<double> update(const snapshot::Snapshot& bar) { return current_->update(bar); }
  std::optional<double> value() const { return current_->value(); }
  bool is_ready() const { return current_->is_ready(); }
  Count warm_up_bars() const { return current_->warm_up_bars(); }
  Count unstable_bars() const { return current_->unstable_bars(); }
  Count stable_bars() const { return current_->stable_bars(); }
  void reset() { current_->reset(); }
  Json save_state() const { return current_->save_state(); }
  // A null state never reaches the metric: it resets it and reports success. Other states are left
  // to the metric, whose error is passed back.
  Status load_state(const Json& state) {
    if (state.is_null()) {
      current_->reset();
      return {};
    }
    return current_->load_state(state);
  }

 private:
  // Declared before `current_` because members are initialised in this order and the copy
  // constructor calls `recipe_` to build `current_`.
  std::shared_ptr<const ScoreRecipe> recipe_;
  std::unique_ptr<tr::TrailingMetric> current_;
};

// The score of `strategy` with the converted parameters (`bars_per_year`
// and `risk_free_rate` null where the function takes none).
Ref score_of(Score score, PyObject* strategy, PyObject* period_arg, PyObject* bars_per_year_arg,
             PyObject* risk_free_rate_arg) {
  // The type check comes first, since the borrow flag is read from the strategy object itself.
  if (!is_strategy(strategy)) bind::raise_wrong_type(strategy, "Strategy", "strategy");
  // Only tested here, so a strategy in use is refused before the numbers are converted. The borrow
  // itself is held further down, around the reading of the builder alone.
  bind::check_shared_borrow(strategy_borrow(strategy), "strategy");
  const std::uint64_t period = bind::to_u64(period_arg, "period");
  const double bars_per_year = bars_per_year_arg ? bind::to_f64(bars_per_year_arg, "bars_per_year") : 0.0;
  // A null pointer means the score takes no rate or the caller left it out; both read as 0.0.
  const double risk_free_rate = risk_free_rate_arg ? bind::to_f64(risk_free_rate_arg, "risk_free_rate") : 0.0;
  // Refused before anything is built. The wording depends on the score: a zero period gives the
  // "window period" text for Volatility and the shorter one for Calmar and MaxDrawdown.
  if (period == 0) {
    const bool of_returns = score == Score::Sharpe || score == Score::Sortino || score == Score::Volatility;
    bind::raise_value_error(of_returns ? "window period must be greater than zero" : "period must be > 0");
  }
  // Declared outside the block so that the recipe outlives the borrow, which ends before the first
  // metric is built.
  std::shared_ptr<const ScoreRecipe> recipe;
  {
    bind::SharedBorrow borrow(strategy_borrow(strategy));
    carriers::CopySession session;
    recipe = std::make_shared<const ScoreRecipe>(ScoreRecipe{strategy_builder(strategy), score,
                                                             static_cast<std::size_t>(period), bars_per_year,
                                                             risk_free_rate});
  }
  // Built in a statement of its own because the next one moves `recipe` away; calling it among
  // those arguments would depend on their order of evaluation.
  std::unique_ptr<tr::TrailingMetric> first = (*recipe)();
  return classes::wrap_indicator(
      carriers::AnySource(runtime::erase(RebuildOnClone(std::move(recipe), std::move(first)))));
}

// The last number counts the required arguments: sharpe_of accepts three and leaves
// `risk_free_rate` null, while the tables with no optional argument require as many as they name.
constexpr bind::Params<4> kSharpe{"sharpe_of", {"strategy", "period", "bars_per_year", "risk_free_rate"}, 3};
constexpr bind::Params<4> kSortino{"sortino_of", {"strategy", "period", "bars_per_year", "risk_free_rate"}, 3};
constexpr bind::Params<3> kVolatility{"volatility_of", {"strategy", "period", "bars_per_year"}, 3};
constexpr bind::Params<2> kMaxDrawdown{"max_drawdown_of", {"strategy", "period"}, 2};
constexpr bind::Params<3> kCalmar{"calmar_of", {"strategy", "period", "bars_per_year"}, 3};

// The argument table and the score are template parameters, so each instance has the plain
// fast-call signature that a method definition needs and one body serves both Sharpe and Sortino.
template <const bind::Params<4>& P, Score S>
Ref net_of_rate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  return score_of(S, a[0], a[1], a[2], a[3]);
}

// The same scheme for the scores that take no rate; the null passed last becomes 0.0 in score_of.
template <const bind::Params<3>& P, Score S>
Ref annualised(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  return score_of(S, a[0], a[1], a[2], nullptr);
}

// Passes null for both numbers, as a drawdown is neither annualised nor net of a rate.
Ref max_drawdown_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kMaxDrawdown.fast(args, nargs, kwnames);
  return score_of(Score::MaxDrawdown, a[0], a[1], nullptr, nullptr);
}

}  // namespace rolling_detail

// Python cuts the text up to the "--" line off the docstring and offers it as the signature, so
// that layout has to stay exact.
PyMethodDef sharpe_of_def = bind::fast_method<
    rolling_detail::net_of_rate<rolling_detail::kSharpe, rolling_detail::Score::Sharpe>>(
    "sharpe_of",
    "sharpe_of(strategy, period, bars_per_year, risk_free_rate=0.0)\n--\n\nRolling annualized Sharpe over the equity "
    "curve of an embedded\n`Strategy`.\n\nThe strategy runs privately on the bars this indicator is fed, on a paper "
    "account\nof its own opened at 1000.0; the reading is present once `period` bar returns\nhave been seen.");
PyMethodDef sortino_of_def =
    bind::fast_method<rolling_detail::net_of_rate<rolling_detail::kSortino, rolling_detail::Score::Sortino>>(
        "sortino_of",
        "sortino_of(strategy, period, bars_per_year, risk_free_rate=0.0)\n--\n\nRolling annualized Sortino over the "
        "equity curve of an embedded\n`Strategy`.");
PyMethodDef volatility_of_def =
    bind::fast_method<rolling_detail::annualised<rolling_detail::kVolatility, rolling_detail::Score::Volatility>>(
        "volatility_of",
        "volatility_of(strategy, period, bars_per_year)\n--\n\nRolling annualized volatility of the equity curve of an "
        "embedded\n`Strategy`.");
PyMethodDef max_drawdown_of_def = bind::fast_method<rolling_detail::max_drawdown_of>(
    "max_drawdown_of",
    "max_drawdown_of(strategy, period)\n--\n\nRolling maximum drawdown of the equity curve of an embedded\n"
    "`Strategy`.\n\nThe window holds the last `period` + 1 marked equities, the opening 1000.0\nfirst.");
PyMethodDef calmar_of_def = bind::fast_method<
    rolling_detail::annualised<rolling_detail::kCalmar, rolling_detail::Score::Calmar>>(
    "calmar_of",
    "calmar_of(strategy, period, bars_per_year)\n--\n\nRolling Calmar ratio (annualized return / max drawdown) over "
    "the equity\ncurve of an embedded `Strategy`.");

}  // namespace kavora::py::strategy
