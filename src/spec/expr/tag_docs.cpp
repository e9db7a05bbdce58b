/*
 * Holds the help texts of the expression tags: for each a version string, a description, one text
 * per field and, where a tag has a second spelling, texts for that form. They sit in one constexpr
 * table joined to kTagTable by position alone. docs_fit_rows walks both tables at compile time and
 * stops the build when a row does not fit, so tag_docs is left with a plain index at run time. A
 * new tag needs a row here at the same position as in kTagTable, and a raised total in the check.
 */
#include "spec/expr/tag_docs.hpp"

namespace kavora::spec::expr {

namespace {

// Texts several tags share, held once.
constexpr std::string_view kSourceOfClose =
    "Optional cross-asset source (e.g. `!pick { symbol: … }`); defaults to the strategy's own series.";
// Shared by windowed tags whose help names no default length, from `ema` and `bb_upper` to
// `sharpe`. A tag with a default takes another text, such as kPeriodOfRsi or kPeriodOfLag, so
// moving a tag to this one also drops the default from its help. The slot varies with the tag's
// fields: first for `ema`, second for `vol_target`, third for `correlation`.
constexpr std::string_view kPeriodOfEma = "Lookback window, in bars.";
// For tags that read one numeric series and fall back to the close. It is often the last text of a
// row, but `log` has it before the base and the Keltner rows have it before the candle source.
// `exp`, the `abs` group and the `cum_sum` group use other texts because their source is required.
constexpr std::string_view kSourceOfEma = "Series to read; defaults to the bar's `!close` when omitted.";
// Used by `rsi`, `adx`, the four directional indicator tags and `atr`. The default of 14 is only
// stated here, not set. The same number stands in kPeriodOfStochastic and in the text written out
// in the `atr_risk` row, so a changed default has to be followed up in each place it applies to.
constexpr std::string_view kPeriodOfRsi = "Lookback window, in bars; defaults to Wilder's `14`.";
// Worded neutrally because it serves statistics, arithmetic, comparisons, crossings and logic,
// where the operand may be a number or a signal. Tags whose two operands play different parts
// write their own texts in the row: `beta` names a series and a benchmark, `pow` a base and an
// exponent.
constexpr std::string_view kLhsOfCorrelation = "Left-hand operand.";
// Follows kLhsOfCorrelation directly in each row that uses it, matching the field order. The order
// matters to the reader of `sub`, `div` and the crossings: with 6 on the left and 3 on the right
// `div` gives 2, and the other way round 0.5.
constexpr std::string_view kRhsOfCorrelation = "Right-hand operand.";
// Shared by the four `linreg_` tags, which describe one and the same fit, so the lower bound
// applies to all of them. With a single bar the index has no spread and the slope would divide by
// zero, while two bars at 10 and 13 give a slope of 3 per bar.
constexpr std::string_view kPeriodOfLinregSlope = "Lookback window, in bars. At least 2 — one point has no slope.";
// Serves `stochastic`, the three Aroon tags, `mfi` and `williams_r`. `stoch_rsi` does not use it:
// it has two periods, one for each stage, and its row writes a text for both without naming a
// default.
constexpr std::string_view kPeriodOfStochastic = "Lookback window, in bars; defaults to `14`.";
// The three `macd_` rows list the same four fields in the same order: fast, slow, signal, source.
// The compile-time check counts texts and does not read them, so exchanging this one with
// kSlowOfMacdLine would still build and would describe each period as the other.
constexpr std::string_view kFastOfMacdLine = "Fast EMA period.";
// This average is the one subtracted. With the fast average at 105 and the slow one at 102 the
// line reads 3, and with the two periods exchanged the sign turns.
constexpr std::string_view kSlowOfMacdLine = "Slow EMA period.";
// Listed for `macd_line` too, although the formula in that row uses just the fast and slow
// averages. The field belongs to the shape the three tags share, and the check asks for a text for
// each field whether or not the output depends on it.
constexpr std::string_view kSignalOfMacdLine = "Signal EMA period.";
// Half-width is the distance from the middle to one band. With an average of 100, a deviation of 2
// and a factor of 2, the upper band is 104 and the lower 96. `bb_middle` lists the field as well,
// though its described value is the plain average.
constexpr std::string_view kKOfBbUpper = "Band half-width, in standard deviations.";
// The Keltner rows have two windows, this one for the middle line and kAtrPeriodOfKeltnerUpper for
// the width. Each needs a text that says which it is, so the general kPeriodOfEma would leave the
// reader unable to tell them apart.
constexpr std::string_view kEmaPeriodOfKeltnerUpper = "EMA period of the middle band.";
// Matters to the upper and lower bands; `keltner_middle` carries it because the three tags have
// the same five fields. The range it averages comes from whole candles, which is why these rows
// need a candle source beside the series the middle line reads.
constexpr std::string_view kAtrPeriodOfKeltnerUpper = "ATR period setting the channel width.";
// Counted from the middle to one edge. With the middle at 50, an ATR of 2 and a multiplier of 1.5,
// the edges lie at 53 and 47, so the whole channel is 6 wide and not 3.
constexpr std::string_view kMultiplierOfKeltnerUpper = "Channel half-width, as a multiple of ATR.";
// Speaks of the whole bar, in contrast to kSourceOfEma, which speaks of one series taken from it.
// The Keltner rows carry both, so the two texts must stay distinct. In each row that uses this one
// it is the last field text, from `adx` to `dollar_bars`.
constexpr std::string_view kCandleSourceOfKeltnerUpper =
    "Bar source — the whole candle; defaults to the current bar when omitted.";
// Kept apart from the other period texts because its default is 20, not 14. `cci` also states 20,
// but its row writes the text out without the attribution, so a change made here does not reach
// it.
constexpr std::string_view kPeriodOfDonchianUpper = "Lookback window, in bars; defaults to the Turtle `20`.";
// Donchian tags take one series for each edge in place of a single source. All three rows list
// both series, high before low, even where the described output needs one of them:
// `donchian_upper` uses the highs and still has a text for the lows.
constexpr std::string_view kHighOfDonchianUpper = "The high series; defaults to `!high` when omitted.";
// Both edges meet in `donchian_middle`: with a highest high of 110 and a lowest low of 90 it reads
// 100. In the other two rows this text stands beside kHighOfDonchianUpper, and swapping the two
// would pass the check.
constexpr std::string_view kLowOfDonchianUpper = "The low series; defaults to `!low` when omitted.";
// As a fraction, 15 percent is written 0.15. Both rows that use it divide it by a measured annual
// volatility: 0.15 against a measured 0.30 gives a size of 0.5, whereas 15 would give 50, so the
// unit has to stay in the text.
constexpr std::string_view kTargetOfVolTarget = "Target annualized volatility, as a fraction.";
constexpr std::string_view kBarsPerYearOfVolTarget = "Bars per year, for annualizing (252 stocks, 365 crypto).";
// "Both recipes" means `equity_vol_target` and `fractional_kelly`, the two rows that use this
// text; giving it to a third would need new wording. `drawdown_throttle` reads a book too but has
// no seed, since its formula gives 1 at a drawdown of 0 and so needs no trading history to start.
constexpr std::string_view kSeedOfEquityVolTarget =
    "Size used until the recipe has enough data to size itself. Both recipes measure something that only exists "
    "because the strategy traded, so without this they hold every entry forever (`sizing: None` skips the trade) and "
    "never trade at all.";
// First text of the five metric rows, `sharpe` to `calmar`, for the field whose value
// AnyStrategyRef holds. That class accepts a document of any shape, so the limit to a single asset
// is stated in this text and not enforced by the reference.
constexpr std::string_view kStrategyOfSharpe = "The embedded single-asset strategy whose equity curve this measures.";
// Closes the `sharpe` and `sortino` rows, whose ratios measure return in excess of a rate.
// `volatility` and `calmar` are annualised as well but compare against no such rate, so their rows
// end at the bars per year.
constexpr std::string_view kRiskFreeRateOfSharpe = "Annualized risk-free rate; defaults to `0` when omitted.";
// Serves `abs`, `sign`, `sqrt`, `tanh` and `sigmoid`. The word "required" is what sets it apart
// from kSourceOfEma, which promises a fallback to the close. These tags work on one reading at a
// time, so this is the only text in their rows.
constexpr std::string_view kSourceOfAbs = "Series to transform (required).";
// For the three `cum_` tags, which have no period because they never let an old bar go. After the
// inputs 3, 1 and 5, `cum_sum` reads 9, `cum_max` 5 and `cum_min` 1. Like kSourceOfAbs it promises
// no fallback, but it speaks of accumulating because the result depends on the whole run.
constexpr std::string_view kSourceOfCumSum = "Series to accumulate (required).";
// Here the period is a distance back and not a number of bars to average. With readings of 100 and
// then 102 and the default of 1, `lag` gives 100, `diff` 2, `ratio` 1.02 and `roc` 2, which is in
// percent.
constexpr std::string_view kPeriodOfLag = "Lookback window, in bars; defaults to `1`, the previous bar.";
// `volume_bars` and `dollar_bars` differ in what fills a bar, so each writes its own threshold
// text and then shares this one. `resample` has a similar field but words it in its row, because
// its bars are closed by a count and form a higher timeframe.
constexpr std::string_view kInnerOfVolumeBars = "Source run over each completed bar.";
// Last text of the six comparison rows, `gt` to `ne`; `above` and `below` have no tolerance field.
// By the rule given here, operands near 100 get a default of about 1e-7, and operands near zero
// are left with little more than the floor of 1e-12, without which the tolerance would shrink to
// nothing.
constexpr std::string_view kEpsilonOfGt =
    "Absolute comparison tolerance, in the operands' own units — a deadband you mean literally. Omit it for the "
    "scale-aware default, which is a `1e-12` floor plus `1e-9` of the larger operand.";
// Used by `above` and `below` alone. It has to go on saying that the source is required: the
// compile-time check sees only that a text is present, so kSourceOfEma in its place would build
// and promise a default.
constexpr std::string_view kSourceOfAbove =
    "Series the level applies to. **Required** — unlike `!ema`'s `source:`, a threshold has no meaningful default "
    "series, and silently testing the raw `close` against a `70` meant for an RSI is a document that builds, runs, and "
    "never fires.";
// The constant is what separates `above` and `below` from `gt` and `lt`, whose right side is an
// expression of its own. With a level of 70, a source at 72 is above and one at 68 is below; at
// exactly 70 neither holds, as both comparisons are strict.
constexpr std::string_view kLevelOfAbove = "Constant threshold `source` is compared against.";
// Goes into alt_field_doc, not into the field texts. `changed`, `became_true` and `became_false`
// have no named fields of their own, so their lists stay empty and the `source` key exists only in
// the keyed spelling. `unstable` has a real field and writes its text there.
constexpr std::string_view kSourceOfChanged = "The wrapped expression.";
// Describes the form that unary_sugar in parse.cpp accepts: a mapping with the single key
// `source`. `!changed { source: !day }` takes that branch and `!changed close` the bare one, and
// both end in wrap_unary with the same kind of node. If that test changes, this text has to change
// with it.
constexpr std::string_view kFormOfChanged =
    "The keyed spelling: the same inner expression written under a lone `source:` key. Equivalent to the bare form, "
    "and the one to reach for when YAML forbids the bare one — a tag cannot carry another tag directly, so an inner "
    "that is itself a `!tag` has to be keyed (or spelled as a single-key map).";

// Row i belongs to the tag at kTagTable[i]. Each row gives the version, the description, the field
// texts in field order, then the text of the second form and that of its key; what a row leaves
// out is an empty view. Too many rows do not compile, and too few leave blank ones at the end,
// which docs_fit_rows rejects. The tag names above the rows are plain comments that no check
// reads, so they must be moved along with their rows.
constexpr std::array<TagDocs, kTagCount> kDocs{{
    // close
    {"0.46", "The bar's close price.", {kSourceOfClose}},
    // high
    {"0.46", "The bar's high price.", {kSourceOfClose}},
    // low
    {"0.46", "The bar's low price.", {kSourceOfClose}},
    // open
    {"0.46", "The bar's open price.", {kSourceOfClose}},
    // volume
    {"0.46", "The bar's traded volume.", {kSourceOfClose}},
    // typical
    {"0.46", "The typical price, `(high + low + close) / 3`.", {kSourceOfClose}},
    // median
    {"0.46", "The median price, `(high + low) / 2`.", {kSourceOfClose}},
    // current
    {"0.46",
     "The current bar itself — the whole Candle, not a scalar. The default bar source of every bar-consuming indicator "
     "(`!atr`, `!obv`, `!adx`, …); wrap in Resample to lift a downstream bar indicator onto a higher timeframe.",
     {kSourceOfClose}},
    // pick
    {"0.46",
     "Cross-asset projection: project one asset's Atom out of the snapshot the CLI feeds each bar. Both fields are "
     "optional — an empty `!pick {}` behaves identically to the implicit single-entry unpack every atom-input leaf "
     "uses by default. Compose with any atom-input leaf via `source: !pick { symbol, freq }`. `freq` accepts the same "
     "`N<unit>` alphabet as `--frequency` (`1m` / `4h` / `1d` / `1w` / `1M`), so a cross-frequency snapshot "
     "disambiguates via `!pick { symbol: BTC, freq: 1h }`.",
     {"Asset to project from the snapshot; defaults to the blessed series.",
      "Bar cadence for a cross-frequency snapshot (e.g. `1h`, `1d`). **Validated** — see stream.",
      "Which series of `symbol` to read, when it carries more than one. Two spellings, and the difference is a *format "
      "contract*: - `freq:` promises a bar cadence, and is **validated** against the same `N<unit>` alphabet "
      "`--frequency` uses (`1m` / `4h` / `1d` / `1w` / `1M`). `freq: 1hh` is a build error, as it always was. - "
      "`stream:` promises nothing, and is taken **verbatim**. That is what a series with no cadence needs — `stream: "
      "dollar-1e6`, a session id, a venue tag — and it is unavailable through `freq:` on purpose. Both resolve to the "
      "same StreamId; a validated `freq:` contributes its canonical token. Naming both is a build error rather than a "
      "precedence rule, because there is no reading of two different streams on one leaf that is right. The split is "
      "the general rule, not a special case: a field named for a format is checked against it, and an open field is "
      "left open. Dropping the `freq:` check to make room for opaque ids would have traded a build error for a leaf "
      "that silently reads nothing on every bar. StreamId: kavora::market::StreamId"}},
    // value
    {"0.46",
     "A constant value — a number (`!value 70`, a `Real` source) or a string (`!value bull`, a `Str` source for `!eq` "
     "/ `!ne`). See ValueLit.",
     {}},
    // entry
    {"0.46",
     "The current position's entry price — a SingleAssetStrategy anchor, for building stop-loss / take-profit levels.",
     {}},
    // peak
    {"0.46", "The running high since entry (a long trailing-stop anchor).", {}},
    // trough
    {"0.46", "The running low since entry (a short trailing-stop anchor).", {}},
    // strategy_book
    {"0.46",
     "The **strategy book** — the `Book` owned by the enclosing strategy scope (single/pairs/basket/multi/the current "
     "per-child instance of a portfolio's `weights:` expression). This is the default source of every book-reading "
     "node when its `source:` is omitted.",
     {}},
    // portfolio_book
    {"0.46",
     "The **portfolio aggregate book** — the mark-to-market view of the composite Portfolio. Only meaningful inside a "
     "portfolio's `weights:` expression; reported as a build error if referenced elsewhere.",
     {}},
    // equity
    {"0.46",
     "The marked-to-market equity of the book. Always `Some` (seeded at the book's `initial_equity`). See equity.",
     {kSourceOfClose}},
    // equity_peak
    {"0.46", "The running peak of the book's equity. Always `Some`. See equity_peak.", {kSourceOfClose}},
    // drawdown
    {"0.46",
     "The book's current drawdown as a non-positive fraction — `(equity - peak) / peak`, `0` at a fresh peak. See "
     "drawdown.",
     {kSourceOfClose}},
    // return_per_bar
    {"0.46",
     "The just-completed bar's equity return — `(equity - prev_equity) / prev_equity`. `None` on the first bar "
     "(`warm_up_bars() = 2`). See return_per_bar.",
     {kSourceOfClose}},
    // trade_pnl
    {"0.46",
     "The realized P&L of the just-closed aggregate trade in reference-currency terms. `Some` only on the bar whose "
     "fill closed the trade. See trade_pnl. On the portfolio aggregate book (`source: !portfolio_book`) this is always "
     "`None` — the aggregate book is mark-driven and doesn't route fills, so no \"portfolio trade\" is defined.",
     {kSourceOfClose}},
    // trade_return
    {"0.46",
     "The just-closed trade's return as a fraction of the equity at trade open. `Some` only on the close bar. See "
     "trade_return. Also `None` on the portfolio aggregate book for the same reason as TradePnl.",
     {kSourceOfClose}},
    // get
    {"0.46",
     "Read one overlay column by name from each atom's side-channel data. The column's declared OverlayType in the "
     "atom stream's schema picks the output type at build time: a `Real` column yields a `Real`-output source (fits "
     "everywhere a numeric source does), a `Bool` column yields a `Bool`-output source (fits in any signal position — "
     "`!get` reads as a signal directly), a `Str` column yields a `Str`-output source (feeds into `!eq` / `!ne` on the "
     "signal side). Building fails on an unknown key or a type mismatch; a `Str` column in a Real-typed source "
     "position is caught further downstream by the check that requires a Real source (the \"expected Real\" failure), "
     "the same failure mode as any other type clash in a document.",
     {"Overlay column name to read from each bar's side-channel data.", kSourceOfClose}},
    // ema
    {"0.46", "Exponential moving average of `source` over `period`.", {kPeriodOfEma, kSourceOfEma}},
    // sma
    {"0.46", "Simple moving average of `source` over `period`.", {kPeriodOfEma, kSourceOfEma}},
    // rma
    {"0.46", "Wilder's smoothed moving average (RMA) of `source` over `period`.", {kPeriodOfEma, kSourceOfEma}},
    // wma
    {"0.46", "Linearly-weighted moving average of `source` over `period`.", {kPeriodOfEma, kSourceOfEma}},
    // hma
    {"0.46", "Hull moving average of `source` over `period` — fast and smooth.", {kPeriodOfEma, kSourceOfEma}},
    // rsi
    {"0.46", "Relative Strength Index of `source` over `period`, in `[0, 100]`.", {kPeriodOfRsi, kSourceOfEma}},
    // stddev
    {"0.46", "Rolling population standard deviation of `source` over `period`.", {kPeriodOfEma, kSourceOfEma}},
    // skewness
    {"0.46", "Rolling population skewness of `source` over `period`.", {kPeriodOfEma, kSourceOfEma}},
    // kurtosis
    {"0.46", "Rolling raw kurtosis of `source` over `period`.", {kPeriodOfEma, kSourceOfEma}},
    // zscore
    {"0.46", "Rolling z-score of `source` — `(x − mean) / stddev` over `period`.", {kPeriodOfEma, kSourceOfEma}},
    // percentile
    {"0.46",
     "The `pct`-quantile of a source over the trailing `period` bars — `pct: 0.5` is the rolling median. Linearly "
     "interpolated (R type-7), the same convention the report-level percentiles use. Prefer `!rolling_max` / "
     "`!rolling_min` over `pct: 1.0` / `pct: 0.0`; those are O(1). See Percentile.",
     {kPeriodOfEma, "Quantile in `[0, 1]`; defaults to `0.5`, the rolling median.", kSourceOfEma}},
    // percentile_rank
    {"0.46",
     "Where the current reading sits in its own trailing distribution, as `count(v <= x) / period` in `(0, 1]`. See "
     "PercentileRank.",
     {kPeriodOfEma, kSourceOfEma}},
    // bars_since
    {"0.46",
     "Bars elapsed since `source` (a **signal**) last read true — `0` on the firing bar. `None` until it has fired at "
     "least once, which makes every threshold against it read false until then. See BarsSince.",
     {"The source signal this counts the bars since (required)."}},
    // bars_since_high
    {"0.46",
     "Bars elapsed since `source` last set a new `period`-bar high, in `[0, period - 1]`. See BarsSinceHigh.",
     {kPeriodOfEma, kSourceOfEma}},
    // bars_since_low
    {"0.46",
     "Bars elapsed since `source` last set a new `period`-bar low. See BarsSinceLow.",
     {kPeriodOfEma, kSourceOfEma}},
    // correlation
    {"0.46",
     "Rolling Pearson correlation between two Real sources. Both operands are required — there is no single natural "
     "default for a two-source stat.",
     {kLhsOfCorrelation, kRhsOfCorrelation, kPeriodOfEma}},
    // covariance
    {"0.69",
     "Rolling population covariance between two Real sources — correlation without the normalisation, so it keeps the "
     "units and the magnitude. Both operands are required.",
     {kLhsOfCorrelation, kRhsOfCorrelation, kPeriodOfEma}},
    // beta
    {"0.69",
     "Rolling beta of `lhs` against `rhs` — the least-squares slope explaining the first series by the second, so the "
     "order is \"asset, then benchmark\" and swapping them is a different number. Feed returns (`!roc { period: 1 }`) "
     "rather than prices unless you want the price-level relationship: this takes what it is handed and does not "
     "difference behind your back. Reads `0` when the benchmark is flat over the window.",
     {"The series being explained.", "The benchmark it is explained by.", kPeriodOfEma}},
    // linreg_slope
    {"0.69",
     "Slope of the least-squares line fitting `source` against the bar index, in source units **per bar**. The trend "
     "primitive nothing else in the grammar can spell: no composition of lagged differences produces a regression. "
     "Pair it with `!linreg_r2` — `slope · r²` discounts a steep fit that nothing actually follows.",
     {kPeriodOfLinregSlope, kSourceOfEma}},
    // linreg_intercept
    {"0.69",
     "The `!linreg_slope` fit evaluated at the **oldest** bar in the window — the level the current trend started "
     "from.",
     {kPeriodOfLinregSlope, kSourceOfEma}},
    // linreg_value
    {"0.69",
     "The `!linreg_slope` fit evaluated at the **newest** bar in the window — a de-noised reading of the level now, "
     "and the least-squares counterpart of a moving average.",
     {kPeriodOfLinregSlope, kSourceOfEma}},
    // linreg_r2
    {"0.69",
     "Coefficient of determination of the `!linreg_slope` fit, in `[0, 1]`: how much of the source's variation over "
     "the window a straight line accounts for.",
     {kPeriodOfLinregSlope, kSourceOfEma}},
    // variance_ratio
    {"0.46",
     "Lo-MacKinlay variance-ratio regime classifier (`> 1` trending, `< 1` mean-reverting) over the source's first "
     "differences.",
     {kPeriodOfEma, "Differencing lag, in bars; defaults to `2`, the shortest horizon the ratio is defined over.",
      kSourceOfEma}},
    // cci
    {"0.46",
     "Commodity Channel Index of `source` over `period`.",
     {"Lookback window, in bars; defaults to `20`.", kSourceOfEma}},
    // stochastic
    {"0.46",
     "Stochastic oscillator %K of `source` over `period`, as a fraction in `[0, 1]` — `(x − lowest) / (highest − "
     "lowest)`, not TA-Lib's 0–100 scale: an 80 threshold there is 0.8 here.",
     {kPeriodOfStochastic, kSourceOfEma}},
    // stoch_rsi
    {"0.46",
     "Stochastic RSI — the stochastic transform of an RSI of `source`, as a fraction in `[0, 1]`.",
     {"Period of the inner RSI.", "Stochastic period applied over the RSI.", kSourceOfEma}},
    // macd_line
    {"0.46",
     "MACD line: `EMA(fast) − EMA(slow)` of `source`.",
     {kFastOfMacdLine, kSlowOfMacdLine, kSignalOfMacdLine, kSourceOfEma}},
    // macd_signal
    {"0.46",
     "MACD signal line: the `signal`-period EMA of the MACD line.",
     {kFastOfMacdLine, kSlowOfMacdLine, kSignalOfMacdLine, kSourceOfEma}},
    // macd_histogram
    {"0.46",
     "MACD histogram: the MACD line minus its signal line.",
     {kFastOfMacdLine, kSlowOfMacdLine, kSignalOfMacdLine, kSourceOfEma}},
    // bb_upper
    {"0.46", "Bollinger upper band: `SMA(period) + k · stddev`.", {kPeriodOfEma, kKOfBbUpper, kSourceOfEma}},
    // bb_middle
    {"0.46", "Bollinger middle band: the `period`-bar SMA of `source`.", {kPeriodOfEma, kKOfBbUpper, kSourceOfEma}},
    // bb_lower
    {"0.46", "Bollinger lower band: `SMA(period) − k · stddev`.", {kPeriodOfEma, kKOfBbUpper, kSourceOfEma}},
    // keltner_upper
    {"0.46",
     "Keltner upper band: the EMA middle plus `multiplier · ATR`.",
     {kEmaPeriodOfKeltnerUpper, kAtrPeriodOfKeltnerUpper, kMultiplierOfKeltnerUpper, kSourceOfEma,
      kCandleSourceOfKeltnerUpper}},
    // keltner_middle
    {"0.46",
     "Keltner middle band: the `ema_period` EMA of `source`.",
     {kEmaPeriodOfKeltnerUpper, kAtrPeriodOfKeltnerUpper, kMultiplierOfKeltnerUpper, kSourceOfEma,
      kCandleSourceOfKeltnerUpper}},
    // keltner_lower
    {"0.46",
     "Keltner lower band: the EMA middle minus `multiplier · ATR`.",
     {kEmaPeriodOfKeltnerUpper, kAtrPeriodOfKeltnerUpper, kMultiplierOfKeltnerUpper, kSourceOfEma,
      kCandleSourceOfKeltnerUpper}},
    // donchian_upper
    {"0.46",
     "Donchian upper channel: the highest `high` over `period` bars.",
     {kPeriodOfDonchianUpper, kHighOfDonchianUpper, kLowOfDonchianUpper}},
    // donchian_middle
    {"0.46",
     "Donchian middle channel: the mean of the upper and lower bands.",
     {kPeriodOfDonchianUpper, kHighOfDonchianUpper, kLowOfDonchianUpper}},
    // donchian_lower
    {"0.46",
     "Donchian lower channel: the lowest `low` over `period` bars.",
     {kPeriodOfDonchianUpper, kHighOfDonchianUpper, kLowOfDonchianUpper}},
    // adx
    {"0.46",
     "Average Directional Index over `period` — trend strength, in `[0, 100]`.",
     {kPeriodOfRsi, kCandleSourceOfKeltnerUpper}},
    // plus_di
    {"0.46", "Positive Directional Indicator (+DI) over `period`.", {kPeriodOfRsi, kCandleSourceOfKeltnerUpper}},
    // minus_di
    {"0.46", "Negative Directional Indicator (−DI) over `period`.", {kPeriodOfRsi, kCandleSourceOfKeltnerUpper}},
    // dmi_plus_di
    {"0.46",
     "Directional Movement +DI over `period` (the DMI system's variant).",
     {kPeriodOfRsi, kCandleSourceOfKeltnerUpper}},
    // dmi_minus_di
    {"0.46",
     "Directional Movement −DI over `period` (the DMI system's variant).",
     {kPeriodOfRsi, kCandleSourceOfKeltnerUpper}},
    // aroon_up
    {"0.46",
     "Aroon Up over `period`, in `[0, 100]` — recency of the period high.",
     {kPeriodOfStochastic, kCandleSourceOfKeltnerUpper}},
    // aroon_down
    {"0.46",
     "Aroon Down over `period`, in `[0, 100]` — recency of the period low.",
     {kPeriodOfStochastic, kCandleSourceOfKeltnerUpper}},
    // aroon_oscillator
    {"0.46", "Aroon Oscillator: Aroon Up minus Aroon Down.", {kPeriodOfStochastic, kCandleSourceOfKeltnerUpper}},
    // atr
    {"0.46",
     "Average True Range over `period` — mean bar range in price units.",
     {kPeriodOfRsi, kCandleSourceOfKeltnerUpper}},
    // parkinson
    {"0.46",
     "Parkinson high/low range volatility estimator over `period`.",
     {kPeriodOfEma, kCandleSourceOfKeltnerUpper}},
    // garman_klass
    {"0.46", "Garman–Klass OHLC volatility estimator over `period`.", {kPeriodOfEma, kCandleSourceOfKeltnerUpper}},
    // rogers_satchell
    {"0.46",
     "Rogers–Satchell drift-independent OHLC volatility estimator over `period`.",
     {kPeriodOfEma, kCandleSourceOfKeltnerUpper}},
    // mfi
    {"0.46",
     "Money Flow Index over `period`, in `[0, 100]` — a volume-weighted RSI.",
     {kPeriodOfStochastic, kCandleSourceOfKeltnerUpper}},
    // williams_r
    {"0.46", "Williams %R over `period`, in `[−100, 0]`.", {kPeriodOfStochastic, kCandleSourceOfKeltnerUpper}},
    // obv
    {"0.46", "On-Balance Volume — the running signed-volume accumulation.", {kCandleSourceOfKeltnerUpper}},
    // vwap
    {"0.46", "Volume-Weighted Average Price over `period`.", {kPeriodOfEma, kCandleSourceOfKeltnerUpper}},
    // ad
    {"0.46", "Accumulation/Distribution line — the running money-flow accumulation.", {kCandleSourceOfKeltnerUpper}},
    // true_range
    {"0.46", "True Range of the current bar, in price units.", {kCandleSourceOfKeltnerUpper}},
    // sar
    {"0.46",
     "Parabolic SAR — the trailing stop-and-reverse level.",
     {"Acceleration-factor increment.", "Acceleration-factor cap.", kCandleSourceOfKeltnerUpper}},
    // vol_target
    {"0.46",
     "Inverse realized-vol sizing — `target / (stddev(log_returns(close), window) * sqrt(bars_per_year))`. `source` "
     "defaults to the single-asset empty-selector `Pick`; in a BasketStrategySpec set it to `!pick { symbol: !slot SYM "
     "}` so each leg reads its own asset. See vol_target / vol_target_of.",
     {kTargetOfVolTarget, kPeriodOfEma, kBarsPerYearOfVolTarget, kSourceOfClose}},
    // atr_risk
    {"0.46",
     "Fixed per-trade risk sized by ATR — `risk_frac * close / (atr_multiple * ATR(period))`. `source` defaults to the "
     "single-asset empty-selector `Pick`; in a basket set it to `!pick { symbol: !slot SYM }`. See atr_risk / "
     "atr_risk_of.",
     {"Fraction of equity risked per trade.", "ATR lookback window, in bars; defaults to Wilder's `14`.",
      "Stop distance, as a multiple of ATR.", kSourceOfClose}},
    // drawdown_throttle
    {"0.46",
     "Drawdown-throttled sizing — `max(0, min(1, 1 + book.drawdown() / max_drawdown))`. Reads a book via `source:` "
     "(default: StrategyBook). See drawdown_throttle.",
     {"Drawdown fraction at which sizing throttles to zero.", kSourceOfClose}},
    // equity_vol_target
    {"0.46",
     "Realized-vol targeting on the book's equity return series — `target / (stddev(book.return_per_bar, window) * "
     "sqrt(bars_per_year))`. Reads a book via `source:` (default: StrategyBook). See equity_vol_target.",
     {kTargetOfVolTarget, kPeriodOfEma, kBarsPerYearOfVolTarget, kSeedOfEquityVolTarget, kSourceOfClose}},
    // fractional_kelly
    {"0.46",
     "Fractional Kelly over the last `window` closed-trade returns — `kelly_fraction * mean / variance`, clamped to "
     "`>= 0`. Reads a book via `source:` (default: StrategyBook). See fractional_kelly.",
     {"Fraction of the full Kelly stake to take.", kPeriodOfEma, kSeedOfEquityVolTarget, kSourceOfClose}},
    // sharpe
    {"0.46",
     "Trailing annualized Sharpe of `strategy`'s equity curve over the last `period` bars. See Sharpe.",
     {kStrategyOfSharpe, kPeriodOfEma, kBarsPerYearOfVolTarget, kRiskFreeRateOfSharpe}},
    // sortino
    {"0.46",
     "Trailing annualized Sortino of `strategy`'s equity curve. See Sortino.",
     {kStrategyOfSharpe, kPeriodOfEma, kBarsPerYearOfVolTarget, kRiskFreeRateOfSharpe}},
    // volatility
    {"0.46",
     "Trailing annualized volatility of `strategy`'s equity return stream. See Volatility.",
     {kStrategyOfSharpe, kPeriodOfEma, kBarsPerYearOfVolTarget}},
    // max_drawdown
    {"0.46",
     "Trailing maximum drawdown of `strategy`'s equity curve, as a non-negative fraction. See MaxDrawdown.",
     {kStrategyOfSharpe, kPeriodOfEma}},
    // calmar
    {"0.46",
     "Trailing Calmar (windowed CAGR / max drawdown) of `strategy`'s equity curve. See Calmar.",
     {kStrategyOfSharpe, kPeriodOfEma, kBarsPerYearOfVolTarget}},
    // add
    {"0.46", "Sum of `lhs` and `rhs`.", {kLhsOfCorrelation, kRhsOfCorrelation}},
    // sub
    {"0.46", "`lhs` minus `rhs`.", {kLhsOfCorrelation, kRhsOfCorrelation}},
    // mul
    {"0.46", "Product of `lhs` and `rhs`.", {kLhsOfCorrelation, kRhsOfCorrelation}},
    // div
    {"0.46", "`lhs` divided by `rhs` (`None` when `rhs` is zero).", {kLhsOfCorrelation, kRhsOfCorrelation}},
    // pow
    {"0.69",
     "`lhs` raised to the power `rhs`. Emits `None` where the result is not a finite real — a negative base at a "
     "fractional exponent, `0` to a negative power, or an overflow.",
     {"The base.", "The exponent."}},
    // max
    {"0.69",
     "The larger of `lhs` and `rhs`, bar by bar. Not `!rolling_max`, which maximises one series over a window rather "
     "than two series against each other.",
     {kLhsOfCorrelation, kRhsOfCorrelation}},
    // min
    {"0.69",
     "The smaller of `lhs` and `rhs`, bar by bar — the twin of `!max`.",
     {kLhsOfCorrelation, kRhsOfCorrelation}},
    // clamp
    {"0.69",
     "`source` confined to `[lower, upper]` — `!min` of `!max`, spelled as one node because a bounded size is one "
     "idea. Both bounds are expressions, so a band can itself be computed. Inverted bounds (`lower` above `upper`) "
     "collapse to `upper` rather than erroring: that is what the composed form does, and it is the honest answer to a "
     "contradictory band.",
     {"Series to bound (required).", "Lower bound.", "Upper bound."}},
    // abs
    {"0.69", "Absolute value of `source`.", {kSourceOfAbs}},
    // sign
    {"0.69", "Sign of `source`: `1` above zero, `-1` below, `0` at exactly zero.", {kSourceOfAbs}},
    // sqrt
    {"0.69", "Square root of `source`. Emits `None` on samples where the source is negative.", {kSourceOfAbs}},
    // tanh
    {"0.69",
     "Hyperbolic tangent of `source`, squashing any input into `(-1, 1)`. The bounded response a sizing expression "
     "wants: linear near zero, saturating past |x| ≈ 2, and smooth throughout — unlike a `!clamp`.",
     {kSourceOfAbs}},
    // sigmoid
    {"0.69",
     "Logistic sigmoid of `source`, `1 / (1 + e^-x)`, squashing any input into `(0, 1)` — the one-sided twin of "
     "`!tanh`, for a fraction rather than a signed response.",
     {kSourceOfAbs}},
    // cum_sum
    {"0.69",
     "Running total of every value `source` has produced, from the first bar of the run onward. Where it starts is "
     "part of its meaning: `!obv` and `!ad` are two hard-wired instances of this shape.",
     {kSourceOfCumSum}},
    // cum_max
    {"0.69",
     "Running maximum of `source` since the start of the run — the unbounded `!rolling_max`. `!div { lhs: x, rhs: "
     "!cum_max { source: x } }` less one is the drawdown of any series, generalising the book-anchored `!drawdown`.",
     {kSourceOfCumSum}},
    // cum_min
    {"0.69",
     "Running minimum of `source` since the start of the run — the unbounded `!rolling_min`.",
     {kSourceOfCumSum}},
    // if_else
    {"0.46",
     "Three-source ternary: reads `cond` (a bool signal), emits `then`'s value when `cond` is true, `otherwise`'s when "
     "false, and `None` when `cond` is `None`. All three sources are advanced every bar so a branch that doesn't fire "
     "this bar keeps warming up in the background. Warm-up is the max of the three; the ternary reports `None` until "
     "every source has warmed. See IfElse.",
     {"Boolean condition selecting between `then` and `otherwise`.", "Value emitted when `cond` is true.",
      "Value emitted when `cond` is false."}},
    // match
    {"0.46",
     "N-way dispatch by value equality — reads `on` once per bar and picks the *first* case whose pattern equals "
     "`on`'s reading; falls through to `default` when no case matches. Every branch (all cases + default) is advanced "
     "every bar so its warm-up progresses even on bars it isn't selected — same convention as IfElse. Case patterns "
     "are homogeneous: either all numeric (dispatching on a `Real`-output `on`) or all string (dispatching on a "
     "`Str`-output `on`, typically `!value { slot: CHILD_GROUP }`). Mixed patterns are rejected at build. See Match.",
     {"Value dispatched on, matched against each case's pattern.",
      "Ordered cases; the first whose pattern equals `on` wins.", "Fallback value when no case matches."}},
    // lag
    {"0.46", "The value of `source` from `period` bars ago.", {kPeriodOfLag, kSourceOfEma}},
    // diff
    {"0.46", "`source` minus its value `period` bars ago.", {kPeriodOfLag, kSourceOfEma}},
    // ratio
    {"0.46", "`source` divided by its value `period` bars ago.", {kPeriodOfLag, kSourceOfEma}},
    // roc
    {"0.46",
     "Rate of change of `source` over `period` bars, in percent — `100 · (x − x[period]) / x[period]`, so a 2 % rise "
     "reads `2`; `None` where the old value is `0`.",
     {kPeriodOfLag, kSourceOfEma}},
    // rolling_max
    {"0.46", "Rolling maximum of `source` over `period` bars.", {kPeriodOfEma, kSourceOfEma}},
    // rolling_min
    {"0.46", "Rolling minimum of `source` over `period` bars.", {kPeriodOfEma, kSourceOfEma}},
    // log
    {"0.46",
     "Logarithm of `source` in `base` (defaults to natural log, `e`). Emits `None` on samples where the source's "
     "output is non-positive.",
     {kSourceOfEma, "Logarithm base; defaults to `e` (natural log) when omitted."}},
    // exp
    {"0.64",
     "Exponential of `source` in `base` — `base^x`, the inverse of `!log` (defaults to the natural exponential, `e`). "
     "Emits `None` on samples whose result overflows the finite range.",
     {"Series to exponentiate (required).", "Exponential base; defaults to `e` (natural exponential) when omitted."}},
    // latch
    {"0.46",
     "Holds the most recent `Some` output of `source`, re-emitting it on ticks where `source` returns `None`. Wrap the "
     "outermost recursive smoother of a resampled pipeline so per-base-tick consumers see the finished "
     "higher-timeframe value between boundaries — see Latch.",
     {"The source whose last `Some` output is held between ticks (required)."}},
    // resample
    {"0.46",
     "Aggregates `every` base candles into one higher-timeframe candle and runs the `inner` source over it, emitting "
     "`inner`'s output on each completed bucket and `None` in between. `inner` is any source that reads a candle "
     "(`close`/`high`/`typical`, `!ema { period: N, source: close }`, `!add { lhs, rhs }`, …); it advances only on "
     "emissions from the resample, so an `!ema` inside `!resample` recurses over the HTF closes, not the base ones. "
     "**The resample's clock stays base-timeframe**: it's fed one base candle per tick and reports at that same "
     "cadence; the emitted `std::optional<double>` marks whether the inner produced a value on a completed bucket. "
     "Wrap the whole downstream chain in Latch so per-base-tick reads see the finished value between boundaries.",
     {"Number of base bars aggregated into each higher-timeframe bar.",
      "Source run over each completed higher-timeframe bar.", kCandleSourceOfKeltnerUpper}},
    // volume_bars
    {"0.78",
     "Aggregates base candles into one bar per `threshold` units of traded **quantity**, then runs `inner` over each "
     "completed bar. Sibling of Resample in every respect except what closes a bar: volume rather than elapsed bars. "
     "Emits on the tick that completes a bucket and `None` between, so a recursive `inner` recurses over the sampled "
     "bars rather than the base ones; wrap the downstream chain in Latch for per-base-tick reads. A bucket closes on "
     "the first candle that takes it *at or past* the threshold and the overshoot is not carried, so precision is "
     "bounded by how fine the base candles are.",
     {"Traded quantity that fills one bar.", kInnerOfVolumeBars, kCandleSourceOfKeltnerUpper}},
    // dollar_bars
    {"0.78",
     "Aggregates base candles into one bar per `threshold` units of traded **notional** (`typical x volume`), then "
     "runs `inner` over each completed bar. Sibling of Resample in every respect except what closes a bar: notional "
     "rather than elapsed bars. Emits on the tick that completes a bucket and `None` between, so a recursive `inner` "
     "recurses over the sampled bars rather than the base ones; wrap the downstream chain in Latch for per-base-tick "
     "reads. A bucket closes on the first candle that takes it *at or past* the threshold and the overshoot is not "
     "carried, so precision is bounded by how fine the base candles are.",
     {"Traded notional that fills one bar.", kInnerOfVolumeBars, kCandleSourceOfKeltnerUpper}},
    // unstable
    {"0.46",
     "Passthrough wrapper that reports `unstable_bars() = 0`. The output and warm-up of `source` are unchanged; the "
     "strategy-readiness gate (which counts up to `stable_bars()`) no longer waits for this subtree's IIR settling "
     "tail. The explicit opt-out to the \"wait for every source to be past its unstable tail\" safe default; see "
     "Unstable.",
     {"The source whose unstable settling tail is ignored (required)."},
     "The bare spelling: the inner expression written directly as the tag's payload, with no `source:` key. Equivalent "
     "to the keyed form. Reachable in YAML only when the inner needs no tag of its own (a bare word like `close`), "
     "since YAML forbids two tags on one node — the JSON bridge form has no such limit."},
    // year
    {"0.46", "The Gregorian year (e.g. `2024.0`).", {kSourceOfClose}},
    // month
    {"0.46", "The Gregorian month, `1.0` (Jan) through `12.0` (Dec).", {kSourceOfClose}},
    // day
    {"0.46", "The day of the month, `1.0` through `31.0`.", {kSourceOfClose}},
    // hour
    {"0.46", "The hour of the day (UTC), `0.0` through `23.0`.", {kSourceOfClose}},
    // minute
    {"0.46", "The minute of the hour, `0.0` through `59.0`.", {kSourceOfClose}},
    // second
    {"0.46", "The second of the minute, `0.0` through `59.0`.", {kSourceOfClose}},
    // day_of_week
    {"0.46", "ISO 8601 weekday, `1.0` (Monday) through `7.0` (Sunday).", {kSourceOfClose}},
    // day_of_year
    {"0.46", "Day of the year, `1.0` through `366.0`.", {kSourceOfClose}},
    // week_of_year
    {"0.46", "ISO 8601 week of the year, `1.0` through `53.0`.", {kSourceOfClose}},
    // quarter
    {"0.46", "Calendar quarter, `1.0` through `4.0`.", {kSourceOfClose}},
    // unix_seconds
    {"0.46", "Unix seconds since the epoch (as a Real).", {kSourceOfClose}},
    // unix_millis
    {"0.46", "Unix milliseconds since the epoch (as a Real).", {kSourceOfClose}},
    // time
    {"0.46",
     "The raw bar-open Timestamp payload (yields `PayloadType::Time`, not a scalar). The `Timestamp` twin of Current.",
     {kSourceOfClose}},
    // gt
    {"0.46",
     "True when `lhs` is greater than `rhs` (beyond `epsilon`).",
     {kLhsOfCorrelation, kRhsOfCorrelation, kEpsilonOfGt}},
    // lt
    {"0.46",
     "True when `lhs` is less than `rhs` (beyond `epsilon`).",
     {kLhsOfCorrelation, kRhsOfCorrelation, kEpsilonOfGt}},
    // ge
    {"0.46",
     "True when `lhs` is greater than or equal to `rhs` (within `epsilon`).",
     {kLhsOfCorrelation, kRhsOfCorrelation, kEpsilonOfGt}},
    // le
    {"0.46",
     "True when `lhs` is less than or equal to `rhs` (within `epsilon`).",
     {kLhsOfCorrelation, kRhsOfCorrelation, kEpsilonOfGt}},
    // eq
    {"0.46",
     "Polymorphic equality — Real or Str, dispatched on the lhs at build.",
     {kLhsOfCorrelation, kRhsOfCorrelation, kEpsilonOfGt}},
    // ne
    {"0.46",
     "True when `lhs` and `rhs` differ by more than `epsilon`.",
     {kLhsOfCorrelation, kRhsOfCorrelation, kEpsilonOfGt}},
    // above
    {"0.46", "`source > level` against a constant.", {kSourceOfAbove, kLevelOfAbove}},
    // below
    {"0.46", "`source < level` against a constant.", {kSourceOfAbove, kLevelOfAbove}},
    // crosses_above
    {"0.46", "Fires on the bar `lhs` crosses from below to above `rhs`.", {kLhsOfCorrelation, kRhsOfCorrelation}},
    // crosses_below
    {"0.46", "Fires on the bar `lhs` crosses from above to below `rhs`.", {kLhsOfCorrelation, kRhsOfCorrelation}},
    // and
    {"0.46", "Logical AND — true when both `lhs` and `rhs` are true.", {kLhsOfCorrelation, kRhsOfCorrelation}},
    // or
    {"0.46", "Logical OR — true when either `lhs` or `rhs` is true.", {kLhsOfCorrelation, kRhsOfCorrelation}},
    // xor
    {"0.46", "Logical XOR — true when exactly one of `lhs` / `rhs` is true.", {kLhsOfCorrelation, kRhsOfCorrelation}},
    // all
    {"0.46", "AND-fold of a list (empty ⇒ constant `true`).", {}},
    // any
    {"0.46", "OR-fold of a list (empty ⇒ constant `false`).", {}},
    // not
    {"0.46", "Logical negation of the inner signal.", {}},
    // changed
    {"0.46",
     "Toggle detector — fires on either edge. Dispatches on the child's output type at build: a Bool inner is a "
     "rising-or-falling toggle, a Real inner fires on any value change. Subsumes the former `Changed` / `ChangedReal` "
     "split of the signal layer.",
     {},
     kFormOfChanged,
     kSourceOfChanged},
    // became_true
    {"0.46", "Rising-edge detector for a Bool inner (`false → true`).", {}, kFormOfChanged, kSourceOfChanged},
    // became_false
    {"0.46", "Falling-edge detector (`true → false`).", {}, kFormOfChanged, kSourceOfChanged},
    // never
    {"0.46",
     "Sugar for `!value false` — reads better on a `rebalance_on:` field where the intent is \"never\". **Writing "
     "`!never` is not the same as omitting the field.** Each shape has its own default: `single:` / `pairs:` / "
     "`multi:` default to `!never`, but `basket:` defaults to `!every 1` — every bar, the *most* active setting. On a "
     "basket, omitting `rebalance_on:` and writing `!never` are opposite ends of the range. See the Defaults table "
     "under *Rebalance* in `docs/STRATEGIES.md`.",
     {}},
    // every
    {"0.46",
     "A periodic pulse — Every(N) with a *delayed* first fire on bar `N-1` (0-indexed), then every `N` bars.",
     {}},
    // is_weekday
    {"0.46", "True Monday through Friday; `None` when `atom.time` is absent.", {}},
    // is_weekend
    {"0.46", "True Saturday/Sunday; `None` when `atom.time` is absent.", {}},
    // has_column
    {"0.46",
     "Schema-level check: `true` if the overlay column `name` exists.",
     {"Overlay column name to test for existence."}},
}};

// Goes through both tables side by side and returns false at the first row that does not fit. It
// compares shape and not meaning: which texts are present, the kind of second form and the
// version. `ema` and `sma` have the same shape and could trade places unnoticed, so the order of
// the rows has to be kept by hand.
constexpr bool docs_fit_rows() {
  // One counter per known version. Each row that passes raises exactly one of them, so on reaching
  // the end they add up to kTagCount.
  std::size_t since_046 = 0, since_064 = 0, since_069 = 0, since_078 = 0;
  // The function is evaluated by the compiler, where reading past the end of a table is an error
  // and not a stray read, so the two tables cannot silently differ in reach.
  for (std::size_t i = 0; i < kTagCount; ++i) {
    const TagRow& r = kTagTable[i];
    const TagDocs& d = kDocs[i];
    // Finds a table that is too short. If one row is left out, the rows after it move up and the
    // last becomes blank, which fails here at the latest, even when the shifted rows happen to
    // fit.
    if (d.doc.empty()) return false;
    // Runs over all slots and not just the used ones, so it finds a surplus text as well as a
    // missing one. For a tag with 2 fields, slots 0 and 1 must be filled and those from 2 on
    // empty. `value`, `entry` and `all` pass with no texts because their field count is 0.
    for (std::size_t f = 0; f < kMaxFields; ++f)
      if (d.fields[f].empty() != (f >= r.field_count)) return false;
    // Both sides are bools, and a difference means the tables disagree on whether the tag has a
    // second form. For `ema` the text is empty and the form is None, true on both sides, so it
    // passes; for `unstable` both are false and it passes as well.
    if (d.alt_doc.empty() != (r.alt == AltForm::None)) return false;
    // Narrower than the test before it, because only the keyed form has a key to describe.
    // `changed` must fill this text. `unstable` must leave it empty although it has a second form,
    // since that form is the bare one.
    if (d.alt_field_doc.empty() != (r.alt != AltForm::KeyedSource)) return false;
    // Versions are compared as whole strings, so a spelling such as "0.460" ends in the last
    // branch and fails. A tag added in a new version needs a counter and a branch of its own here
    // before its row can pass.
    if (d.since == "0.46")
      ++since_046;
    else if (d.since == "0.64")
      ++since_064;
    else if (d.since == "0.69")
      ++since_069;
    else if (d.since == "0.78")
      ++since_078;
    else
      return false;
  }
  // The totals make 136 + 1 + 18 + 2 = 157 tags. They catch a mistyped version that the other
  // tests accept: if `exp` were marked 0.46, the first two counts would be 137 and 0. Adding a tag
  // means raising one of these numbers in the same change.
  return since_046 == 136 && since_064 == 1 && since_069 == 18 && since_078 == 2;
}
// Makes the check part of the build, so a row that does not fit never reaches a running program
// and nothing is spent at start-up. The compiler reports only that the result was false; finding
// the row means going through the conditions in the function above.
static_assert(docs_fit_rows());

}  // namespace

// Returns a reference into the constant table, valid for the whole run and the same for each
// caller, so nothing is copied. The index is not range-checked here: t must be a real tag and not
// a number cast to the type. It must also follow the order of kTagTable, because that is the order
// the check has confirmed.
const TagDocs& tag_docs(Tag t) noexcept { return kDocs[index_of(t)]; }

}  // namespace kavora::spec::expr
