// The constructor table: one row per module-level constructor, in
// registration order, and the method definitions made from the rows.
#include "constructors/table.hpp"

#include <deque>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "constructors/builders.hpp"
#include "indicators/averages/ema.hpp"
#include "indicators/averages/hma.hpp"
#include "indicators/averages/rma.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/averages/wma.hpp"
#include "indicators/bands/bollinger.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/bands/keltner.hpp"
#include "indicators/bar/ad_line.hpp"
#include "indicators/bar/mfi.hpp"
#include "indicators/bar/obv.hpp"
#include "indicators/bar/range_vol.hpp"
#include "indicators/bar/true_range.hpp"
#include "indicators/bar/vwap.hpp"
#include "indicators/control/bars_since.hpp"
#include "indicators/operators/exp_log.hpp"
#include "indicators/oscillators/cci.hpp"
#include "indicators/oscillators/macd.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/oscillators/stochastic.hpp"
#include "indicators/oscillators/williams_r.hpp"
#include "indicators/stats/moments.hpp"
#include "indicators/stats/pairwise.hpp"
#include "indicators/stats/percentile.hpp"
#include "indicators/stats/stddev.hpp"
#include "indicators/stats/variance_ratio.hpp"
#include "indicators/trend/aroon.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "indicators/trend/linreg.hpp"
#include "indicators/trend/sar.hpp"
#include "util/text.hpp"

namespace kavora::py::constructors {

namespace {

// One compile-time parameter list per node description. The default row and the empty-list
// assertion below both read it, so they cannot disagree about what a node takes. D is a reference
// parameter, so two descriptions give two separate lists even if their contents are equal.
template <const indicators::NodeDescription& D>
inline constexpr auto kNodeParams = node_params<D>();

// The row of a catalogued node: its name and, unless given, its parameters
// from its description.
template <const indicators::NodeDescription& D, std::size_t N>
constexpr Row node_row(const ParamList<N>& p, const char* doc, Builder build) {
  // Only the parameter list is replaced here. The name still comes from the description, so a row
  // whose parameters were renamed or given another default, such as those for MACD or linear
  // regression, stays tied to its catalogue entry.
  return row(detail::c_name(D.name), p, doc, build);
}
template <const indicators::NodeDescription& D>
constexpr Row node_row(const char* doc, Builder build) {
  return row(detail::c_name(D.name), kNodeParams<D>, doc, build);
}
// Overload resolution picks between this form and the one above by the type of the builder: a
// function that takes no Call lands here and makes a row without parameters.
template <const indicators::NodeDescription& D>
constexpr Row node_row(const char* doc, NoArgsBuilder build) {
  // Without this, a node whose description has parameters could be registered with a builder that
  // never sees them, and they would also be missing from its Python signature. The mismatch stops
  // the build instead.
  static_assert(kNodeParams<D>.params.empty(), "a node taking arguments built without them");
  return row(detail::c_name(D.name), doc, build);
}

// Shared by the bar fields, the calendar fields and the weekday signals. The source may be left
// out, and the signature then shows it as `source=None`, for example `year(source=None)`.
constexpr auto kAtomSourceParams = params(or_none("source"));
// Parameter names belong to the Python interface, since callers may write them as keywords: this
// one is `value`, while the string twin below calls its parameter `s`. Changing either breaks
// callers that use the keyword.
constexpr auto kValueParams = params(required("value"));
constexpr auto kValueStrParams = params(required("s"));
constexpr auto kSourceParams = params(required("source"));
// A hidden default prints as `base=...` in the signature. Hiding concerns the text alone:
// Call::number reads the number stored in the row whatever the kind of omission is.
constexpr auto kLogParams = node_params<indicators::kLogNode>().hidden_default("base");
constexpr auto kExpParams = node_params<indicators::kExpNode>().hidden_default("base");
// The row's names are the ones parse_fast matches keywords against and conversion errors mention,
// so Python callers write `fast_period` and not `fast`. A Call is read by index, so renaming does
// not move any argument a builder reads.
constexpr auto kMacdParams = node_params<indicators::kMacdNode>()
                                 .renamed("fast", "fast_period")
                                 .renamed("slow", "slow_period")
                                 .renamed("signal", "signal_period");
// Sets the default in the row, so the same 20 reaches both places that use it: text_signature
// prints `period=20`, and Call::count returns 20 when the argument is left out.
constexpr auto kLinregParams = node_params<indicators::kLinRegNode>().count_default("period", 20);
constexpr auto kResampleParams = params(required("every"), required("inner"));
// The threshold comes before the inner indicator, as `every` does in the resample row above, so
// the three aggregating constructors are called alike. A builder that reads its Call by index
// depends on this order.
constexpr auto kThresholdParams = params(required("threshold"), required("inner"));
constexpr auto kUnstableParams = params(required("arg"));
constexpr auto kIfElseParams = params(required("cond"), required("then"), required("otherwise"));
// One list for the four overlay readers. The two required parameters must stay in front: the Call
// constructor counts required parameters from the start and stops at the first optional one, which
// here gives 2.
constexpr auto kReaderParams = params(required("schema"), required("key"), or_none("source"));
// Two parameters may be passed by position and the third by keyword only. The row's positional
// count is then 2, and text_signature puts the star before index 2: `pick(symbol=None, freq=None,
// *, stream=None)`.
constexpr auto kPickParams = params(or_none("symbol"), or_none("freq"), or_none("stream")).keyword_only_from(2);
constexpr auto kEveryParams = params(required("period"));

// The constructors in registration order.
constexpr Row kRows[] = {
    row("open", kAtomSourceParams, "Source: the bar's open price.", leaves::field),
    row("high", kAtomSourceParams, "Source: the bar's high price.", leaves::field),
    row("low", kAtomSourceParams, "Source: the bar's low price.", leaves::field),
    row("close", kAtomSourceParams,
        "Source: the bar's close price. Pass `source=ta.pick(key)` to read a specific asset's close out of a "
        "`Snapshot`.",
        leaves::field),
    row("volume", kAtomSourceParams, "Source: the bar's volume.", leaves::field),
    row("typical", kAtomSourceParams, "Source: the bar's typical price, (high + low + close) / 3.", leaves::field),
    row("median", kAtomSourceParams, "Source: the bar's median price, (high + low) / 2.", leaves::field),
    row("identity",
        "Source: the raw value stream, passed straight through.\n\n"
        "The root of identity-rooted indicators: they are fed one `float` per\n"
        "`update` (or a 1-D numeric series per `feed`) instead of candles, e.g.\n"
        "`ta.identity().rolling_max(20)` over any value stream.",
        leaves::identity),
    row("value", kValueParams,
        "Source: a constant value, ignoring the input.\n\n"
        "Combined with another indicator it takes that indicator's root; on its\n"
        "own it is fed `Candle` or `Atom` samples and always reads `value`.",
        leaves::value),
    row("value_str", kValueStrParams,
        "A constant string source — the string twin of `value(x)`.\n\n"
        "Compare a string overlay column against it with `eq` / `ne`.",
        leaves::value_str),
    node_row<indicators::kSmaNode>("Simple moving average of `source` over `period`.", averages::sma),
    node_row<indicators::kEmaNode>(
        "Exponential moving average of `source` over `period`.\n\n"
        "Seeded by the first value, so it yields from the first bar on (alpha = 2 / (period + 1)). TA-Lib's EMA "
        "seeds\nwith the mean of the first `period` values and yields from bar `period - 1`: the two differ at "
        "first\nand agree once the seed's weight has faded, which `stable_bars()` counts.",
        averages::ema),
    node_row<indicators::kRmaNode>("Wilder (running) moving average of `source` over `period`.", averages::rma),
    node_row<indicators::kWmaNode>("Weighted moving average of `source` over `period`.", averages::wma),
    node_row<indicators::kHmaNode>("Hull moving average of `source` over `period`.", averages::hma),
    node_row<indicators::kRsiNode>("Relative strength index of `source` over `period` (Wilder's 14 by default).",
                                   oscillators::rsi),
    node_row<indicators::kStdDevNode>("Rolling standard deviation of `source` over `period`.", stats::stddev),
    node_row<indicators::kSkewnessNode>(
        "Rolling population skewness (standardized 3rd moment) of `source` over `period`.", stats::skewness),
    node_row<indicators::kKurtosisNode>(
        "Rolling population kurtosis (standardized 4th moment) of `source` over `period`.\n\n"
        "The raw moment, not the excess: normally distributed data reads about\n"
        "`3.0`, not `0.0`.",
        stats::kurtosis),
    node_row<indicators::kZScoreNode>("Rolling z-score of `source` over `period`: `(x - mean) / stddev`.",
                                      stats::zscore),
    node_row<indicators::kCorrelationNode>("Rolling Pearson correlation between two Real sources over `period`, in\n"
                                           "`[-1, 1]`.\n\n"
                                           "Both operands must share an input domain (both candle-rooted, both\n"
                                           "value-rooted, or both snapshot-rooted). A dispersion-free window on\n"
                                           "either leg reads `0.0`.",
                                           stats::correlation),
    node_row<indicators::kCovarianceNode>(
        "Rolling population covariance between two Real sources over `period` \xe2\x80\x94\n"
        "correlation without the normalisation, so it keeps the units and the\n"
        "magnitude of the two series.\n\n"
        "Both operands must share an input domain (both candle-rooted, both\n"
        "value-rooted, or both snapshot-rooted).",
        stats::covariance),
    node_row<indicators::kBetaNode>(
        "Rolling beta of `lhs` against `rhs` over `period` \xe2\x80\x94 the least-squares slope\n"
        "explaining the first series by the second.\n\n"
        "The order is **asset, then benchmark**; swapping them gives a different\n"
        "number, not the reciprocal. Feed returns rather than prices unless you want\n"
        "the price-level relationship: this takes what it is handed and does not\n"
        "difference behind your back. A flat benchmark over the window reads `0.0`.",
        stats::beta),
    node_row<indicators::kPercentileNode>("The `pct`-quantile of `source` over the trailing `period` bars: `pct=0.5`\n"
                                          "is the rolling median, `0.8` the 80th percentile. Interpolates linearly\n"
                                          "between the two bracketing samples (type 7, the NumPy default) — the same\n"
                                          "convention as `kavora.metrics.value_at_risk`. `None` until the window is\n"
                                          "full.\n\n"
                                          "An adaptive threshold instead of a fixed `70`:\n\n"
                                          "    r = ta.rsi(ta.close(), 14)\n"
                                          "    overbought = r.gt(ta.percentile(ta.rsi(ta.close(), 14), 252, 0.8))\n\n"
                                          "For the extremes (`pct` of `0.0` or `1.0`) prefer `rolling_max` /\n"
                                          "`rolling_min`, which are O(1).",
                                          stats::percentile),
    node_row<indicators::kPercentileRankNode>(
        "Where the current reading sits in its own trailing `period`-bar distribution: `count(v <= x) / period`, in "
        "`(0, 1]`. A fresh high reads `1.0`, a fresh low `1/period`.",
        stats::percentile_rank),
    row("bars_since", kSourceParams,
        "Bars elapsed since `source` (a signal) last read true: `0` on the firing\n"
        "bar, `1` on the next, and so on.\n\n"
        "`None` until the signal has fired at least once, so every threshold\n"
        "against it reads false until then \xe2\x80\x94 the conservative answer in both\n"
        "directions: a never-fired signal cannot gate an entry in, and a clock\n"
        "that never started cannot time-stop a position out.\n\n"
        "Act only on a crossover that happened within the last 5 bars:\n\n"
        "    cross = ta.close().crosses_above(ta.sma(ta.close(), 50))\n"
        "    recent = ta.bars_since(cross).lt(ta.value(5.0))",
        control::bars_since),
    node_row<indicators::kBarsSinceHighNode>(
        "Bars elapsed since `source` last set a new `period`-bar high \xe2\x80\x94 `0` on the bar that sets it, up to "
        "`period - 1`. `None` until the window is full.",
        control::bars_since_high),
    node_row<indicators::kBarsSinceLowNode>("Bars elapsed since `source` last set a new `period`-bar low.",
                                            control::bars_since_low),
    node_row<indicators::kVarianceRatioNode>(
        "Lo-MacKinlay variance ratio of the first differences of `source`: a\n"
        "regime classifier reading `1.0` under the random-walk null, above `1.0`\n"
        "in a trending (positively autocorrelated) regime and below `1.0` in a\n"
        "mean-reverting one.\n\n"
        "`period` is the retained window and `lag` the aggregation horizon; `lag`\n"
        "must be at least 2 and `period` at least `lag + 2`. Unlike the other\n"
        "indicators it recomputes over the whole window every bar (O(`period`),\n"
        "not O(1)). A dispersion-free window (constant one-period returns) reads\n"
        "`1.0`.",
        stats::variance_ratio),
    node_row<indicators::kStochasticNode>("Stochastic %K of `source` over `period` (14 by default).",
                                          oscillators::stochastic),
    node_row<indicators::kCciNode>("Commodity channel index of `source` over `period` (Lambert's 20 by default).",
                                   oscillators::cci),
    node_row<indicators::kLogNode>(kLogParams,
                                   "Logarithm of `source` in `base` (defaults to natural log, `e`). Emits\n"
                                   "`None` on samples where the source's output is non-positive. Raises\n"
                                   "`ValueError` if `base` is not a finite positive number distinct from `1.0`.",
                                   operators::log),
    node_row<indicators::kExpNode>(kExpParams,
                                   "Exponential of `source` in `base` \xe2\x80\x94 `base^x`, the inverse of `log`\n"
                                   "(defaults to the natural exponential, `e`). Emits `None` on samples whose\n"
                                   "result overflows the finite range. Raises `ValueError` if `base` is not a\n"
                                   "finite positive number distinct from `1.0`.",
                                   operators::exp),
    node_row<indicators::kAtrNode>(
        "Average true range over `period` (Wilder's 14 by default; consumes the full bar).\n\n"
        "Wilder smoothing seeded by the mean of the first `period` true ranges, the first bar's being high - low,\n"
        "so it yields from bar `period - 1`. TA-Lib's ATR leaves the first bar out and yields from bar `period`;\n"
        "the two agree once the seed has faded (`stable_bars()`).",
        bar::atr),
    node_row<indicators::kParkinsonNode>("Parkinson high/low range volatility estimator over `period`.",
                                         bar::parkinson),
    node_row<indicators::kGarmanKlassNode>("Garman-Klass OHLC volatility estimator over `period`.", bar::garman_klass),
    node_row<indicators::kRogersSatchellNode>(
        "Rogers-Satchell drift-independent OHLC volatility estimator over `period`.", bar::rogers_satchell),
    node_row<indicators::kMfiNode>("Money-flow index over `period` (14 by default; consumes the full bar).", bar::mfi),
    node_row<indicators::kWilliamsRNode>("Williams %R over `period` (14 by default; consumes the full bar).",
                                         oscillators::williams_r),
    node_row<indicators::kObvNode>("On-balance volume (cumulative; reset to re-anchor).", bar::obv),
    node_row<indicators::kVwapNode>("Volume-weighted average price over `period` (rolling).", bar::vwap),
    node_row<indicators::kAdNode>("Chaikin accumulation/distribution line (cumulative).", bar::ad),
    node_row<indicators::kTrueRangeNode>("True range of the current bar.", bar::true_range),
    node_row<indicators::kAdxNode>(
        "Average directional index: {plus_di, minus_di, adx} (Wilder's 14 by default).\n\n"
        "The first output comes on bar 2 * period - 1, as TA-Lib's ADX, and all three lines appear together\n"
        "(`dmi` gives the directional lines from bar `period`). The smoothings are seeded by plain means\n"
        "where TA-Lib seeds with sums, so the early values differ and agree once the seeds have faded\n"
        "(`stable_bars()`).",
        trend::adx),
    node_row<indicators::kDmiNode>("Directional movement index: {plus_di, minus_di} (Wilder's 14 by default).",
                                   trend::dmi),
    node_row<indicators::kAroonNode>("Aroon indicator: {up, down, oscillator} (14 by default).", trend::aroon),
    node_row<indicators::kSarNode>("Parabolic SAR. `step` is the acceleration increment, `max` its cap.", trend::sar),
    node_row<indicators::kMacdNode>(
        kMacdParams,
        "MACD of `source`: {macd, signal, histogram}.\n\n"
        "Its three EMAs are seeded by their first values, so every line yields from the first bar on; TA-Lib's\n"
        "MACD yields from bar slow_period + signal_period - 2 (33 with the defaults). The two agree once the\n"
        "seeds have faded (`stable_bars()`).",
        oscillators::macd),
    node_row<indicators::kBollingerNode>("Bollinger bands of `source`: {upper, middle, lower}, `k` stddevs wide.",
                                         bands::bollinger),
    node_row<indicators::kKeltnerNode>("Keltner channels around an EMA of `source`: {upper, middle, lower}.",
                                       bands::keltner),
    node_row<indicators::kDonchianNode>("Donchian channel from a `high` source and a `low` source:\n"
                                        "{upper, middle, lower}.\n\n"
                                        "`upper` is the highest `high` and `lower` the lowest `low` over `period`\n"
                                        "bars, `middle` their midpoint. Both sources must share one root domain\n"
                                        "(for example `high()` and `low()`). `period` defaults to 20.",
                                        bands::donchian),
    node_row<indicators::kLinRegNode>(kLinregParams,
                                      "Rolling least-squares fit of `source` against the bar index:\n"
                                      "{slope, intercept, value, r2}.\n\n"
                                      "`slope` is in source units per bar; `value` is the fit at the newest bar of\n"
                                      "the window and `intercept` the fit at the oldest; `r2` lies in `[0, 1]`.\n"
                                      "`period` must be at least 2.",
                                      trend::linreg),
    node_row<indicators::kStochRsiNode>("Stochastic RSI: the stochastic transform over an RSI of `source`. Sugar for\n"
                                        "`stochastic(rsi(source, rsi_period), stoch_period)`.",
                                        oscillators::stoch_rsi),
    row("resample", kResampleParams,
        "Run `inner` over count-based higher-timeframe bars: every `every` base\n"
        "candles make one bar (first open, highest high, lowest low, last close,\n"
        "summed volume), and `inner` advances once per finished bar.\n\n"
        "Fed atoms (or candles); the result is the inner value on the bar that\n"
        "finishes a higher-timeframe bar and `None` on the others \xe2\x80\x94 wrap it in\n"
        "`latch` to read the last finished value on every base bar. `inner` must be\n"
        "candle-rooted (e.g. `ta.sma(ta.close(), 20)`); an atom without a candle is\n"
        "not counted.\n\n"
        "    weekly_sma = ta.latch(ta.resample(5, ta.sma(ta.close(), 10)))",
        timeframe::resample),
    row("volume_bars", kThresholdParams,
        "Aggregate base candles into one bar per `threshold` units of traded\n"
        "volume, and run `inner` (any candle-rooted Real source) over that\n"
        "stream: the information-driven sibling of `resample()`, identical in\n"
        "every respect except what closes a bar.\n\n"
        "    import kavora as ta\n"
        "    ema = ta.latch(ta.volume_bars(5000.0, ta.ema(ta.close(), 20)))",
        timeframe::volume_bars),
    row("dollar_bars", kThresholdParams,
        "Aggregate base candles into one bar per `threshold` units of traded\n"
        "notional (typical price times volume), and run `inner` over that stream;\n"
        "see `volume_bars`.\n\n"
        "    import kavora as ta\n"
        "    ema = ta.latch(ta.dollar_bars(1_000_000.0, ta.ema(ta.close(), 20)))",
        timeframe::dollar_bars),
    row("latch", kSourceParams,
        "Hold the last present value of `source` (an `Indicator` or a `Signal`)\n"
        "and repeat it on the bars where `source` has none. `None` (for a\n"
        "signal: `False`) until the first value; a constant stays that constant.",
        timeframe::latch),
    row("unstable", kUnstableParams,
        "`arg.unstable()` for an `Indicator` or a `Signal`: a passthrough that\n"
        "reports `0` unstable bars, so readiness gates no longer wait for the\n"
        "settling tail of `arg`'s recursive averages.",
        control::unstable),
    row("if_else", kIfElseParams,
        "Per bar, `then` where the signal `cond` reads true and `otherwise` where\n"
        "it reads false or has no value. All three advance on every bar. Both\n"
        "branches are `Indicator`s \xe2\x80\x94 write a constant branch with `value(x)`.",
        control::if_else),
    row("get", kReaderParams,
        "Read a per-atom overlay column by its `key` in `schema`. Rooted at the\n"
        "atom stream by default, so it slots into the same candle-rooted pipelines\n"
        "as `close()`/`atr()`/etc. When fed a bare `Candle` (no overlays), the\n"
        "reader yields `None` \xe2\x80\x94 pass an `Atom` carrying an `OverlayInfo` bound to\n"
        "the same schema to see values.\n\n"
        "**Polymorphic on the column's declared type**: a `Real` column yields an\n"
        "`Indicator`, a `Bool` column yields a `Signal`, and a `Str` column yields\n"
        "a `StrSource`. Use `get_real()` / `get_bool()` / `get_str()` if you want\n"
        "to assert the returned type at the call site.\n\n"
        "`source` re-roots the reader onto a selected atom, exactly as it does on\n"
        "`close()` and the other atom leaves \xe2\x80\x94 `get(schema, \"funding\", source=pick(\"M\"))`\n"
        "reads M's overlay column out of a multi-symbol snapshot while the strategy\n"
        "trades something else. A source that yields an atom carrying no overlays,\n"
        "or none bound to this schema, reads `None` rather than raising.\n\n"
        "Raises `ValueError` if `key` isn't registered in `schema`.",
        overlay::get),
    row("get_real", kReaderParams,
        "Read a `Real`-typed overlay column. Always returns an `Indicator`; raises\n"
        "`ValueError` if the column is missing or its declared type isn't `Real`.",
        overlay::get_real),
    row("get_bool", kReaderParams,
        "Read a `Bool`-typed overlay column. Always returns a `Signal`; raises\n"
        "`ValueError` if the column is missing or its declared type isn't `Bool`.",
        overlay::get_bool),
    row("get_str", kReaderParams,
        "Read a `Str`-typed overlay column. Always returns a `StrSource`; raises\n"
        "`ValueError` if the column is missing or its declared type isn't `Str`.",
        overlay::get_str),
    row("year", kAtomSourceParams, "Source: the Gregorian year of `atom.time` (UTC), or `None` if unset.",
        calendar::field),
    row("month", kAtomSourceParams, "Source: the Gregorian month, 1 (Jan) through 12 (Dec).", calendar::field),
    row("day", kAtomSourceParams, "Source: the day of the month, 1 through 31.", calendar::field),
    row("hour", kAtomSourceParams, "Source: the hour of the day (UTC), 0 through 23.", calendar::field),
    row("minute", kAtomSourceParams, "Source: the minute of the hour, 0 through 59.", calendar::field),
    row("second", kAtomSourceParams, "Source: the second of the minute, 0 through 59.", calendar::field),
    row("day_of_week", kAtomSourceParams, "Source: ISO 8601 weekday, 1 (Monday) through 7 (Sunday).", calendar::field),
    row("day_of_year", kAtomSourceParams, "Source: day of the year, 1 through 366.", calendar::field),
    row("week_of_year", kAtomSourceParams, "Source: ISO 8601 week of the year, 1 through 53.", calendar::field),
    row("quarter", kAtomSourceParams, "Source: calendar quarter, 1 through 4.", calendar::field),
    row("unix_seconds", kAtomSourceParams, "Source: Unix seconds since the epoch (as a float).", calendar::field),
    row("unix_millis", kAtomSourceParams, "Source: Unix milliseconds since the epoch (as a float).", calendar::field),
    row("is_weekday", kAtomSourceParams,
        "Signal: true on Monday through Friday, false on Saturday/Sunday. `False` on bars whose `atom.time` is "
        "`None`.",
        calendar::is_weekday),
    row("is_weekend", kAtomSourceParams,
        "Signal: true on Saturday/Sunday, false Monday through Friday. `False` on bars whose `atom.time` is "
        "`None`.",
        calendar::is_weekend),
    row("pick", kPickParams,
        "An `AtomSource` that picks one asset's atom out of each `Snapshot`.\n\n"
        "`symbol` alone may be a `str` symbol, a `Selector`, a `Frequency` or a\n"
        "`(symbol, stream)` tuple; with `freq` (a `Frequency` or a cadence token\n"
        "such as \"1h\") or `stream` (any series id) it must be a `str`. With no\n"
        "argument the pick reads the bar's one candle-carrying entry.\n\n"
        "    btc = ta.close(source=ta.pick(\"BTC\"))\n"
        "    hourly = ta.close(source=ta.pick(\"BTC\", \"1h\"))",
        leaves::pick),
    // everything follows here.
    row("every", kEveryParams,
        "Signal: true on every `period`-th bar (the `period`-th, the `2 * period`-th,\n"
        "\xe2\x80\xa6) and false on the others; fed atoms or candles.",
        leaves::every),
};

// The row count also sizes the entry array and the index sequence, and it serves as the not-found
// value of position(). A new row therefore needs no other edit in this table's machinery.
constexpr std::size_t kRowCount = std::size(kRows);

// Checks the limits the run-time code relies on without testing again. A Call copies the parameter
// names into an array of kMaxParams, so a longer row would write past its end. The positional
// count may equal the parameter count but not exceed it. The comparison of the two null tests is
// true when both builders are set or both are missing, so a row passes with exactly one of them.
constexpr bool rows_fit() {
  for (const Row& r : kRows)
    if (r.params.size() > Call::kMaxParams || r.positional > r.params.size() ||
        (r.build == nullptr) == (r.build_bare == nullptr))
      return false;
  return true;
}
// Evaluated by the compiler, so a bad row never reaches a running interpreter.
static_assert(rows_fit(), "a constructor row has too many parameters or not exactly one builder");

// The interpreter passes no row index to a C function, so each row with arguments gets its own
// instantiation with the index compiled in. The first parameter, the module, is not needed. The
// argument array belongs to the caller and is valid only during the call, so a builder must not
// keep the Call or its raw pointers.
template <std::size_t I>
PyObject* fast_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The Call is built inside the guarded lambda, so a missing argument or an unknown keyword
  // leaves by the same route as an error raised in the builder. The temporary Call lives until the
  // builder has returned.
  return bind::guard([&] { return kRows[I].build(Call(kRows[I], args, nargs, kwnames)); });
}
// The entry for rows without parameters. Under METH_NOARGS the interpreter itself refuses
// arguments before it gets here, so there is nothing to parse and the second parameter carries no
// information.
template <std::size_t I>
PyObject* bare_entry(PyObject*, PyObject*) {
  return bind::guard([] { return kRows[I].build_bare(); });
}

// Looks at build_bare, while the Methods constructor looks at build when it picks the flags. The
// two tests agree only because rows_fit admits exactly one builder per row; if that rule were
// loosened, an entry could be registered under the wrong calling convention.
constexpr bool takes_arguments(const Row& r) { return r.build_bare == nullptr; }

// The branch is taken at compile time, so just the entry that fits the row is instantiated; a bare
// row never has code generated that calls its null build pointer.
template <std::size_t I>
PyCFunction entry_of() {
  // The keyword entry has four parameters, while PyCFunction has two, hence the cast, with void
  // (*)() as the neutral step between unrelated function pointer types. The pointer is not
  // callable as a PyCFunction: the METH_FASTCALL | METH_KEYWORDS flags set beside it tell the
  // interpreter to call it with its real signature.
  if constexpr (takes_arguments(kRows[I]))
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<I>));
  else
    return &bare_entry<I>;
}

template <std::size_t... I>
std::array<PyCFunction, kRowCount> entries(std::index_sequence<I...>) {
  // The pack expands in ascending order, so element i of the array is the entry for row i. The
  // Methods constructor pairs the two by that index.
  return {entry_of<I>()...};
}

// Owns the method definitions and the text they point to. CPython keeps pointers to a PyMethodDef
// and its strings instead of copying them, so both must live as long as the functions made from
// them; methods() keeps the one instance in a static.
struct Methods {
  // A deque because push_back leaves existing elements where they are. In a growing vector the
  // strings would move, and the pointers already stored in defs could dangle, notably for short
  // strings that keep their characters inside the object.
  std::deque<std::string> docs;
  std::vector<PyMethodDef> defs;

  Methods() {
    const std::array<PyCFunction, kRowCount> fns = entries(std::make_index_sequence<kRowCount>());
    // The final size is known, so the definitions are laid down once and are not moved while the
    // table is filled.
    defs.reserve(kRowCount);
    for (std::size_t i = 0; i < kRowCount; ++i) {
      const Row& r = kRows[i];
      // CPython splits a docstring at this marker when the text starts with the function's name
      // and an opening parenthesis: what comes before becomes `__text_signature__`, what follows
      // becomes `__doc__`. For the year row the text begins `year(source=None)`, then the marker,
      // then the description. Changing the dashes or the newlines would show the signature as
      // ordinary help text.
      docs.push_back(text_signature(r) + "\n--\n\n" + r.doc);
      // The docstring must be pushed first, since docs.back() is the string for this row. The
      // flags must match the entry chosen by entry_of: four parameters with a builder that takes a
      // Call, two without.
      defs.push_back(
          PyMethodDef{r.name, fns[i], r.build ? METH_FASTCALL | METH_KEYWORDS : METH_NOARGS, docs.back().c_str()});
    }
  }
};

}  // namespace

// Sorts the positional and keyword arguments of one call into v_, in the order of the row's
// parameters, so a builder can read them by index however the caller passed them. A slot left null
// means the argument was omitted, which is what count and number test.
Call::Call(const Row& row, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : row_(row) {
  std::array<const char*, kMaxParams> names{};
  for (std::size_t i = 0; i < row.params.size(); ++i) names[i] = row.params[i].name;
  // Counts the required parameters at the front of the row and stops at the first one that may be
  // omitted. For if_else this gives 3, for get 2 and for pick 0. A required parameter placed after
  // an optional one would not be counted, so rows must list the required ones first.
  std::size_t required = 0;
  while (required < row.params.size() && row.params[required].omit == Omit::Never) ++required;
  // Points into the local names array, so the signature is usable only within this constructor.
  const bind::Signature sig{row.name, names.data(), row.params.size(), required, row.positional};
  bind::parse_fast(sig, args, nargs, kwnames, v_.data());
}

// The index is not checked: it must be below the row's parameter count. The name returned is the
// one Python callers see, so conversion errors speak of `fast_period` where the row renamed it.
const char* Call::name(std::size_t i) const noexcept { return row_.params[i].name; }

// The default applies to a null slot alone. An explicit None is a real object, so it goes to the
// conversion and is refused there instead of falling back. With linreg, leaving out the period
// gives 20, while `period=None` is an error.
std::uint64_t Call::count(std::size_t i) const { return v_[i] ? bind::to_u64(v_[i], name(i)) : row_.params[i].count; }

// Follows the same rule with the row's floating-point default. The kind of omission is not
// consulted, so a builder must ask for the number of a parameter whose row really stores one.
double Call::number(std::size_t i) const { return v_[i] ? bind::to_f64(v_[i], name(i)) : row_.params[i].number; }

// Builds the signature from the same row the Call is parsed with, so names, order and the
// keyword-only boundary shown to Python match what is accepted.
std::string text_signature(const Row& row) {
  std::string out = std::string(row.name) + "(";
  for (std::size_t i = 0; i < row.params.size(); ++i) {
    const Param& p = row.params[i];
    if (i > 0) out += ", ";
    // The star goes in front of the first keyword-only parameter. When the positional count equals
    // the number of parameters, no index matches and no star is written.
    if (i == row.positional) out += "*, ";
    out += p.name;
    switch (p.omit) {
      case Omit::Never: break;
      case Omit::ToNone: out += "=None"; break;
      // Printed from the field Call::count falls back to, so the default shown is the one used;
      // the next case does the same for Call::number.
      case Omit::Count: out += "=" + std::to_string(p.count); break;
      case Omit::Number: out += "=" + text::debug_float(p.number); break;
      // Three dots are a valid Python expression, so the signature stays well formed while the
      // actual value is left to the description.
      case Omit::Hidden: out += "=..."; break;
    }
  }
  return out + ")";
}

// The table is built on the first call, and later calls return the same definitions. The span
// holds one definition per row, in row order, and no closing null entry, so it must be walked by
// its size and not as a null-terminated PyMethodDef array.
std::span<PyMethodDef> methods() {
  // Initialised once, even if several threads arrive together, and kept until the program exits,
  // which the pointers held by the function objects need.
  static Methods m;
  return m.defs;
}

// Gives the row index of a constructor, which is also its index in methods(): `open` is 0, `high`
// is 1 and `identity` is 7. The comparison is by content and case-sensitive, and the scan stops at
// the first match.
std::size_t position(std::string_view name) {
  for (std::size_t i = 0; i < kRowCount; ++i)
    if (name == kRows[i].name) return i;
  // One past the last index stands for an unknown name, so the result must be compared with the
  // number of rows before it is used as an index.
  return kRowCount;
}

}  // namespace kavora::py::constructors
