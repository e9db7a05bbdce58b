// The failures of the builder: the trail of tags, the arms' own messages,
// the helpers' messages, and parameters the nodes would refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "fixtures.hpp"
#include "indicators/leaves/pick.hpp"
#include "runtime/depth.hpp"
#include "spec/expr/trail.hpp"
#include "spec/root/root.hpp"

namespace kavora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two to the 63rd, so doubling it in 64 bits wraps to 0, and so does multiplying it by an element
// size of 8 bytes. A size check that multiplies first and compares afterwards would take such a
// period for a small one.
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
// The largest count, 18446744073709551615, where adding a single element wraps to 0. It covers
// sums such as period + 1, while kHalf covers products.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Changes only the document kind and sets no root, so a leaf without `source:` has nothing to read
// and fails. The kind matters because the expected message quotes it: "a pairs document holds more
// than one asset".
BuildContext pairs_context() {
  BuildContext c = BuildContext::bare();
  c.series.document_kind = "pairs";
  return c;
}

// Sets the `source` field and nothing else, so a node such as !sma goes without an explicit period
// here. The expected messages still speak of the child, which is the one thing wrong with these
// nodes.
NodeSpec with_source(Tag t, NodeSpec source) { return mk(t, {{"source", kid(std::move(source))}}); }

// Pins whole messages, trail included. Each node passed on the way down puts its tag and " > " in
// front of the child's message, so the last tag before the text is the node that raised it or
// whose output was refused.
TEST(SpecBuildMessages, ArmAndHelperMessages) {
  const std::string no_series =
      "no `source:` and no blessed series to fall back on — a pairs document holds more than one asset, so which one "
      "this reads is ambiguous. Name it explicitly, e.g. `!close { source: !pick { symbol: BTCUSDT } }`";
  const std::string selector =
      "a build-time source selector — it only makes sense as the `source:` of a book-reading node (e.g. `!drawdown { "
      "source: !portfolio_book }`), not as a standalone expression";
  // The boolean and the number already disagree in type, yet the expected message is about case 2.
  // This fixes the order of the checks: placeholders are looked for across the cases before their
  // types are compared.
  std::vector<spec::MatchCase> placeholder_cases;
  placeholder_cases.push_back({spec::ValueLit::boolean(true), spec::Box<NodeSpec>(lit(1))});
  placeholder_cases.push_back({spec::ValueLit::real(2), spec::Box<NodeSpec>(lit(1))});
  placeholder_cases.push_back({spec::ValueLit::hole("P"), spec::Box<NodeSpec>(lit(1))});
  // Both cases carry a value, so only the type comparison can refuse them. The message names the
  // later case, 1, as the odd one and measures it against case 0.
  std::vector<spec::MatchCase> mixed_cases;
  mixed_cases.push_back({spec::ValueLit::str("calm"), spec::Box<NodeSpec>(lit(1))});
  mixed_cases.push_back({spec::ValueLit::real(2), spec::Box<NodeSpec>(lit(1))});
  // A single case has no neighbour to disagree with, so the refusal can only come from the list
  // literal itself.
  std::vector<spec::MatchCase> list_cases;
  list_cases.push_back({spec::ValueLit::list({1.0}), spec::Box<NodeSpec>(lit(1))});
  // `on` and `default` are valid here, which leaves the cases as the only possible cause of a
  // failure. The vector is taken by value and moved into the field, so a caller that moves its
  // list in must not use it again.
  const auto match_of = [](std::vector<spec::MatchCase> cases) {
    return mk(Tag::Match,
              {{"on", kid(mk(Tag::Close))}, {"cases", FieldValue(std::move(cases))}, {"default", kid(lit(0))}});
  };
  // The pairs hold FieldValue, so one call can mix a cadence token, a text and a symbol name, as
  // the "pick both cadences" case does.
  const auto pick_of = [](std::initializer_list<std::pair<std::string_view, FieldValue>> f) {
    return mk(Tag::Pick, f);
  };

  // The context is held by value, so a row can use a temporary such as pairs_context() without it
  // dangling. The label only serves to identify the row when a comparison fails.
  struct Case {
    const char* label;
    NodeSpec node;
    BuildContext ctx;
    std::string message;
  };
  // Has no overlay columns at all. Reading the column "nope" here gives the "no overlay side
  // channel" message, while the same node under `schema` gives the "not registered" one, so the
  // two contexts must not be swapped.
  const BuildContext bare = BuildContext::bare();
  // Supplies the columns funding, halted and regime, which the message for an unregistered column
  // lists. A change to the fixture's columns has to be carried over to that text.
  const BuildContext schema = context_with(overlay_schema());
  // Some rows also fix an order of checks. In "eq of bools, before rhs" the right side, !close in
  // a pairs context, would fail too, so the message about lhs shows that the left side is judged
  // first. In "lag near the largest count" lag is 2^64 - 2, so lag + 2 wraps to 0 in 64 bits and a
  // plain `period < lag + 2` would let the node through; the row demands the refusal with both
  // numbers unchanged.
  const Case cases[] = {
      {"type of a child", with_source(Tag::Sma, pair(Tag::Gt, mk(Tag::Close), lit(1))), bare,
       "!sma > !gt > expected a Real expression, got Bool"},
      {"deep trail", with_source(Tag::Ema, with_source(Tag::Abs, with_source(Tag::Sma, mk(Tag::Current)))), bare,
       "!ema > !abs > !sma > !current > expected a Real expression, got Candle"},
      {"no blessed series", mk(Tag::Close), pairs_context(), "!close > " + no_series},
      {"no blessed series deep", period_of(Tag::Rsi, 3), pairs_context(), "!rsi > !close > " + no_series},
      {"lag below 2", mk(Tag::VarianceRatio, {{"period", count(100)}, {"lag", count(1)}}), bare,
       "!variance_ratio > `lag` must be at least 2, got 1"},
      {"period below lag + 2", mk(Tag::VarianceRatio, {{"period", count(5)}, {"lag", count(4)}}), bare,
       "!variance_ratio > `period` must be at least `lag` + 2 (got period 5, lag 4) — a shorter window has no "
       "overlapping blocks to compare"},
      {"lag near the largest count", mk(Tag::VarianceRatio, {{"period", count(kMax)}, {"lag", count(kMax - 1)}}), bare,
       "!variance_ratio > `period` must be at least `lag` + 2 (got period 18446744073709551615, lag "
       "18446744073709551614) — a shorter window has no overlapping blocks to compare"},
      {"strategy book alone", mk(Tag::StrategyBook), bare, "!strategy_book > " + selector},
      {"portfolio book alone", mk(Tag::PortfolioBook), bare, "!portfolio_book > " + selector},
      {"portfolio book outside", with_source(Tag::Drawdown, mk(Tag::PortfolioBook)), bare,
       "!drawdown > !portfolio_book: not inside a portfolio weight scope — this source only makes sense in a "
       "portfolio's `weights:` expression"},
      {"book source not a selector", with_source(Tag::Drawdown, mk(Tag::Close)), bare,
       "!drawdown > expected a book source (!strategy_book or !portfolio_book) in the `source:` slot of a "
       "book-reading node, got !close"},
      {"list literal", NodeSpec::newtype(Tag::Value, spec::ValueLit::list({1.0, 2.0})), bare,
       "!value > a list of values (`!value [..]`) stands only in a portfolio's `weights:`, where each child reads its "
       "own entry; write one value here"},
      {"placeholder", NodeSpec::newtype(Tag::Value, spec::ValueLit::hole("X")), bare,
       "!value > `X` has no value — a placeholder is something `check_spec` validates *around*, so nothing builds "
       "from it. Pass `params={'X': …}`."},
      {"changed over text", wrap(Tag::Changed, mk(Tag::Get, {{"key", txt("regime")}})), schema,
       "!changed > !get > !changed needs a Bool or Real inner, got Str"},
      {"unregistered column", mk(Tag::Get, {{"key", txt("nope")}}), schema,
       "!get > overlay column \"nope\" is not registered. Registered columns: funding, halted, regime"},
      {"no side channel", mk(Tag::Get, {{"key", txt("nope")}}), bare,
       "!get > overlay column \"nope\": no overlay side channel is bound — feed `--series` data or a `file:` source "
       "that carries additional (non-OHLCV) columns to attach overlays"},
      {"eq of bools, before rhs", pair(Tag::Eq, lit_bool(true), mk(Tag::Close)), pairs_context(),
       "!eq > lhs must produce Real or Str, got Bool — Bool / Candle / Atom / Snapshot / Time outputs have no "
       "defined equality semantics here"},
      {"eq of number and text", pair(Tag::Eq, mk(Tag::Close), lit_str("x")), bare,
       "!eq > !value > expected a Real expression, got Str"},
      {"ne of text and number", pair(Tag::Ne, lit_str("x"), mk(Tag::Close)), bare,
       "!ne > !close > expected a Str expression, got Real"},
      {"match placeholder first", match_of(std::move(placeholder_cases)), bare,
       "!match > case 2 `when:` is the placeholder `P`, which has no value yet — pass `params={'P': …}`"},
      {"match mixed", match_of(std::move(mixed_cases)), bare,
       "!match > case 1 `when:` is a number but case 0 is a string — all cases must dispatch on the same type"},
      {"match list", match_of(std::move(list_cases)), bare,
       "!match > case 0 `when:` is a `!value <list>` — list literals have no defined equality against `on` and aren't "
       "a valid match pattern"},
      {"match empty", match_of({}), bare,
       "!match > `cases` must not be empty (use `!if_else` for a single branch, or reduce to `default` if there's "
       "nothing to match)"},
      {"pick both cadences", pick_of({{"freq", spec::FreqToken{"1h"}}, {"stream", txt("x")}}), bare,
       "!pick > names both `freq` and `stream`; they select the same thing, so give one (`freq` for a bar cadence, "
       "`stream` for any other series id)"},
      {"pick empty symbol", pick_of({{"symbol", spec::SymbolName{""}}}), bare,
       "!pick > `symbol` is empty; give an asset name, or omit the key to read the blessed series"},
      {"pick bad cadence", pick_of({{"freq", spec::FreqToken{"0h"}}}), bare,
       "!pick > invalid frequency \"0h\": `0h`: multiplier must be > 0"},
      {"linreg period 1", period_of(Tag::LinregSlope, 1), bare,
       "!linreg_slope > `period` must be at least 2, got 1 — a single point has no slope"},
      {"log base 1", mk(Tag::Log, {{"base", num(1.0)}}), bare,
       "!log > `base` must be a finite positive number distinct from 1.0, got 1"},
      {"exp base NaN", mk(Tag::Exp, {{"source", kid(lit(1))}, {"base", num(std::nan(""))}}), bare,
       "!exp > `base` must be a finite positive number distinct from 1.0, got NaN"},
      {"volume bars NaN", mk(Tag::VolumeBars, {{"threshold", num(std::nan(""))}, {"inner", kid(mk(Tag::Close))}}), bare,
       "!volume_bars > `volume_bars` needs a finite threshold greater than zero, got NaN"},
      {"dollar bars 0", mk(Tag::DollarBars, {{"threshold", num(0)}, {"inner", kid(mk(Tag::Close))}}), bare,
       "!dollar_bars > `dollar_bars` needs a finite threshold greater than zero, got 0"},
      {"sar step 0", mk(Tag::Sar, {{"step", num(0)}}), bare, "!sar > SAR acceleration step must be positive"},
      {"sar max below step", mk(Tag::Sar, {{"step", num(0.3)}, {"max", num(0.2)}}), bare,
       "!sar > SAR maximum must be at least the step"},
      {"trailing metric", mk(Tag::Sharpe), bare, "!sharpe > missing strategy `strategy` of !sharpe"},
      {"trailing max drawdown", mk(Tag::MaxDrawdown), bare,
       "!max_drawdown > missing strategy `strategy` of !max_drawdown"},
      {"resample inner",
       mk(Tag::Resample, {{"every", count(2)}, {"inner", kid(pair(Tag::Add, lit(1), lit_bool(true)))}}), bare,
       "!resample > !add > !value > expected a Real expression, got Bool"},
      {"if else condition", mk(Tag::IfElse, {{"cond", kid(lit(1))}, {"then", kid(lit(1))}, {"otherwise", kid(lit(2))}}),
       bare, "!if_else > !value > expected a Bool expression, got Real"},
      {"all element", NodeSpec::newtype(Tag::All, std::vector<NodeSpec>{lit_bool(true), lit(3)}), bare,
       "!all > !value > expected a Bool expression, got Real"},
      {"vol target", mk(Tag::VolTarget, {{"target", num(0)}, {"window", count(5)}, {"bars_per_year", num(252)}}), bare,
       "!vol_target > target_annualized_vol must be > 0"},
      {"kelly window", mk(Tag::FractionalKelly, {{"kelly_fraction", num(0.5)}, {"window", count(1)}}), bare,
       "!fractional_kelly > window must be >= 2 (variance needs 2+ samples)"},
  };
  // Compares the full text, so any change of wording, backtick or dash in a message must be made
  // here as well. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(build_error(c.node, c.ctx), c.message) << c.label;
}

// Periods no window could hold, and other values the nodes refuse, are
// build errors, never stops.
TEST(SpecBuildMessages, OutOfRangeParametersAreBuildErrors) {
  // Most rows are counts too large for a window. The others are values outside a node's domain: a
  // pct of 1.5 or NaN, a NaN atr_multiple and a max_drawdown of 0. The last row buries the huge
  // period under !gt, so the error has to travel up through a parent that is itself valid.
  const NodeSpec nodes[] = {
      period_of(Tag::Sma, kHalf),
      period_of(Tag::Sma, kMax),
      period_of(Tag::Wma, kMax),
      period_of(Tag::Hma, kHalf),
      period_of(Tag::StdDev, kMax),
      period_of(Tag::Percentile, kMax),
      period_of(Tag::PercentileRank, kHalf),
      period_of(Tag::Cci, kMax),
      period_of(Tag::Stochastic, kMax),
      period_of(Tag::BarsSinceHigh, kMax),
      period_of(Tag::LinregValue, kMax),
      period_of(Tag::BbUpper, kMax),
      period_of(Tag::DonchianLower, kMax),
      period_of(Tag::AroonUp, kMax),
      period_of(Tag::WilliamsR, kMax),
      period_of(Tag::Mfi, kHalf),
      period_of(Tag::Vwap, kMax),
      period_of(Tag::Parkinson, kMax),
      period_of(Tag::Lag, kHalf),
      period_of(Tag::Diff, kMax),
      period_of(Tag::RollingMax, kMax),
      period_of(Tag::RollingMin, kHalf),
      period_of(Tag::VarianceRatio, kMax),
      mk(Tag::StochRsi, {{"stoch_period", count(kMax)}}),
      mk(Tag::Percentile, {{"period", count(5)}, {"pct", num(1.5)}}),
      mk(Tag::Percentile, {{"period", count(5)}, {"pct", num(std::nan(""))}}),
      mk(Tag::Correlation, {{"lhs", kid(mk(Tag::Close))}, {"rhs", kid(mk(Tag::Open))}, {"period", count(kMax)}}),
      mk(Tag::AtrRisk, {{"risk_frac", num(0.01)}, {"atr_multiple", num(std::nan(""))}}),
      mk(Tag::DrawdownThrottle, {{"max_drawdown", num(0)}}),
      mk(Tag::EquityVolTarget, {{"target", num(0.2)}, {"window", count(kMax)}, {"bars_per_year", num(252)}}),
      mk(Tag::Gt, {{"lhs", kid(lit(1))}, {"rhs", kid(period_of(Tag::Sma, kMax))}}),
  };
  for (const NodeSpec& n : nodes) {
    // try_build hands the failure back as a value. A Stop thrown from a node's constructor would
    // escape the loop and fail the test, which is how the "never stops" part of the rule is
    // checked.
    auto r = n.try_build(BuildContext::bare());
    // Must be an ASSERT, because the next line reads r.error(), which exists only when the build
    // failed.
    ASSERT_FALSE(r) << n.debug();
    // Only the start of the trail is compared, since the reasons differ from node to node. For the
    // last row the outermost tag counts, so the message must begin with "!gt > " and not with
    // "!sma > ".
    EXPECT_THAT(r.error(), StartsWith(spec::expr::snake_tag(n.variant()) + " > ")) << n.debug();
  }
  // Pins the reason for one huge period. The number in the text is kMax itself, which shows that
  // the period reaches the message without wrapping.
  EXPECT_THAT(build_error(period_of(Tag::Sma, kMax)),
              HasSubstr("period 18446744073709551615 is too large: its window would need more memory than this "
                        "machine has"));
}

// A long !all folds into a chain one level deeper per element: past the
// chain depth limit that is a build error, not a walk off the stack.
TEST(SpecBuildMessages, FoldDeeperThanTheChainLimitIsABuildError) {
  // The elements are valid booleans, so depth is the only ground for refusal. The count follows
  // the constant, but the expected text spells out 10000, so changing the limit means changing
  // that text too.
  std::vector<NodeSpec> items(runtime::kMaxChainDepth + 5, lit_bool(true));
  // The prefix stops just before the number of levels, which leaves the exact depth of the fold
  // open.
  EXPECT_THAT(build_error(NodeSpec::newtype(Tag::All, std::move(items))),
              StartsWith("!all > a chain nests at most 10000 levels; this one would nest"));
}

// Covers the throwing entry point: build raises Stop with the same trailed text that try_build
// returns as an error.
TEST(SpecBuildMessages, BuildStopsWithTheTrailedMessage) {
  // The same node as the "type of a child" row above, so both entry points are held to one
  // message.
  const NodeSpec n = with_source(Tag::Sma, pair(Tag::Gt, mk(Tag::Close), lit(1)));
  try {
    (void)n.build(BuildContext::bare());
    // Without this line a build that succeeded would reach the end of the test and pass.
    FAIL() << "built";
  } catch (const Stop& s) {
    // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(s.what(), "!sma > !gt > expected a Real expression, got Bool");
  }
}

// Calls the helpers directly, so their messages come without a trail. The "!log > " seen in the
// table above is added by the build around them.
TEST(SpecBuildMessages, HelperChecks) {
  // Base 1 is refused because its logarithm is 0, which a change of base would divide by, and
  // because its powers are all 1. NaN needs a check of its own kind, since it compares false with
  // everything and slips past a test such as `base <= 0`.
  for (double bad : {1.0, 0.0, -2.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::nan("")})
    for (Tag t : {Tag::Log, Tag::Exp}) EXPECT_FALSE(spec::checked_base(mk(t), bad)) << bad;
  // The number is printed in its short form, so -2.0 appears as -2.
  EXPECT_EQ(spec::checked_base(mk(Tag::Log), -2.0).error(),
            "`base` must be a finite positive number distinct from 1.0, got -2");
  // An accepted base comes back unchanged.
  EXPECT_EQ(spec::checked_base(mk(Tag::Exp), 2.0).value(), 2.0);
  // The bound is strictly above zero, not one, so a fraction such as 0.5 passes and is returned as
  // given.
  EXPECT_EQ(spec::positive_threshold("volume_bars", 0.5).value(), 0.5);
  // The name passed in is the one quoted in the message. Negative infinity breaks both conditions,
  // finite and greater than zero, and is printed as -inf.
  EXPECT_EQ(spec::positive_threshold("volume_bars", -std::numeric_limits<double>::infinity()).error(),
            "`volume_bars` needs a finite threshold greater than zero, got -inf");
  EXPECT_FALSE(spec::positive_threshold("dollar_bars", std::nan("")));
}

}  // namespace
}  // namespace kavora::testing
