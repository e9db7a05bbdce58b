// The preset functions: each returns a preset Strategy carrying its recipe.
// A parameter the recipe would stop on is refused here with ValueError and
// the recipe's own message.
#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "strategy/single_strategy.hpp"

namespace kavora::py::strategy {

using bind::Ref;
using strategies::PresetSpec;

namespace preset_detail {

// Every preset function ends here, so a new preset gets its parameter check by returning through
// this function.
Ref wrap_preset(PresetSpec spec) {
  // The check comes before the builder is filled, so a refused recipe never becomes a Strategy.
  if (Status st = spec.check(); !st) bind::raise_value_error(st.error());
  StrategyBuilder b;
  // The symbol has to be read before the next line moves spec away.
  b.symbol = market::symbol(spec.symbol);
  // A set preset is also what lets this strategy be a zero-weight child of a Portfolio, as
  // opens_account there tests this field.
  b.preset = std::move(spec);
  return wrap_strategy(std::move(b));
}

// Makes an owned string, which the callers can then move into the recipe.
std::string symbol_arg(PyObject* obj) { return std::string(bind::to_str(obj, "symbol")); }

constexpr bind::Params<1> kBuyAndHold{"buy_and_hold", {"symbol"}, 1};
constexpr bind::Params<3> kMaCrossover{"ma_crossover", {"symbol", "fast", "slow"}, 3};
// The last number counts the required leading parameters: symbol and period must be given, while
// the slots of the other two are null when left out.
constexpr bind::Params<4> kRsiReversal{"rsi_reversal", {"symbol", "period", "oversold", "exit_level"}, 2};
constexpr bind::Params<2> kDonchian{"donchian_breakout", {"symbol", "period"}, 2};
constexpr bind::Params<4> kKeltner{"keltner_breakout", {"symbol", "ema_period", "atr_period", "multiplier"}, 3};

Ref buy_and_hold(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kBuyAndHold.fast(args, nargs, kwnames);
  return wrap_preset(PresetSpec::buy_and_hold(symbol_arg(a[0])));
}

// Arguments are converted in signature order, so with several bad ones the error names the first.
// Limits on the converted values are left to the recipe's check in wrap_preset.
Ref ma_crossover(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kMaCrossover.fast(args, nargs, kwnames);
  std::string symbol = symbol_arg(a[0]);
  const Count fast = bind::to_u64(a[1], "fast");
  const Count slow = bind::to_u64(a[2], "slow");
  return wrap_preset(PresetSpec::ma_crossover(std::move(symbol), fast, slow));
}

Ref rsi_reversal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRsiReversal.fast(args, nargs, kwnames);
  std::string symbol = symbol_arg(a[0]);
  const Count period = bind::to_u64(a[1], "period");
  // Each default is applied on its own: `rsi_reversal("X", 14, exit_level=60)` runs with oversold
  // 30 and exit_level 60. The defaults are repeated in the signature text of rsi_reversal_def, so
  // change both together.
  const double oversold = a[2] ? bind::to_f64(a[2], "oversold") : 30.0;
  const double exit_level = a[3] ? bind::to_f64(a[3], "exit_level") : 50.0;
  return wrap_preset(PresetSpec::rsi_reversal(std::move(symbol), period, oversold, exit_level));
}

// One period is passed for both the high and the low break, so the two sides cannot be given
// different lengths.
Ref donchian_breakout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kDonchian.fast(args, nargs, kwnames);
  std::string symbol = symbol_arg(a[0]);
  const Count period = bind::to_u64(a[1], "period");
  return wrap_preset(PresetSpec::donchian_breakout(std::move(symbol), period));
}

Ref keltner_breakout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kKeltner.fast(args, nargs, kwnames);
  std::string symbol = symbol_arg(a[0]);
  const Count ema_period = bind::to_u64(a[1], "ema_period");
  const Count atr_period = bind::to_u64(a[2], "atr_period");
  // As with the RSI levels, this default also stands in the signature text of keltner_breakout_def
  // and has to match it.
  const double multiplier = a[3] ? bind::to_f64(a[3], "multiplier") : 2.0;
  return wrap_preset(PresetSpec::keltner_breakout(std::move(symbol), ema_period, atr_period, multiplier));
}

}  // namespace preset_detail

// These definitions sit outside preset_detail and are not const, so they have external linkage and
// other source files can refer to them by name.
PyMethodDef buy_and_hold_def = bind::fast_method<preset_detail::buy_and_hold>(
    "buy_and_hold",
    "buy_and_hold(symbol)\n--\n\nBuy-and-hold `symbol` \xe2\x80\x94 long every bar with `value_frac(1.0)` sizing.");
PyMethodDef ma_crossover_def = bind::fast_method<preset_detail::ma_crossover>(
    "ma_crossover",
    "ma_crossover(symbol, fast, slow)\n--\n\nA simple MA-crossover strategy: long when `fast` SMA crosses above "
    "`slow`\nSMA, short on the opposite cross.");
PyMethodDef rsi_reversal_def = bind::fast_method<preset_detail::rsi_reversal>(
    "rsi_reversal",
    "rsi_reversal(symbol, period, oversold=30.0, exit_level=50.0)\n--\n\nRSI reversal: long when RSI crosses below "
    "`oversold`, exit long when it\ncrosses above `exit_level`.\n\nNever short.");
PyMethodDef donchian_breakout_def = bind::fast_method<preset_detail::donchian_breakout>(
    "donchian_breakout",
    "donchian_breakout(symbol, period)\n--\n\nDonchian breakout: long on a `period`-bar high break, short on a "
    "`period`-\nbar low break.\n\nThe bands are the previous bar's, so the first signal can come only once the "
    "channel\nhas a full window behind it.");
PyMethodDef keltner_breakout_def = bind::fast_method<preset_detail::keltner_breakout>(
    "keltner_breakout",
    "keltner_breakout(symbol, ema_period, atr_period, multiplier=2.0)\n--\n\nKeltner band breakout: long above the "
    "upper ATR-banded EMA channel, short\nbelow the lower.");

}  // namespace kavora::py::strategy
