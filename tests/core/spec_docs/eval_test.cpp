// The evaluation glue: universe checks, one measured run, panels in
// parallel, the account of a context, and the trail line of build errors.
#include "fixtures.hpp"
#include "spec/eval/eval.hpp"

namespace kavora::testing::docs {
namespace {

using spec::EvalContext;
using spec::PanelMember;

// Covers the layer between a loaded document and its measured results: symbols are checked against
// the bars, the account settings are validated, and one document is run over a single stream or a
// panel of named streams. The two universe checks differ in scope, one speaking for a whole input
// and the other for one panel member, and their messages are compared closely because they are
// what the user sees. The last test ties the pieces together by requiring a panel member to equal
// a run of the same bars on its own.
TEST(DocumentEvaluation, ValidateUniverse) {
  const auto btc_eth = bars_of(3, {"BTC", "ETH"});
  EXPECT_TRUE(spec::validate_universe(load_ok("buy_and_hold: {root: BTC}"), btc_eth).ok());
  // An empty pick declares no symbol, so nothing can be absent, even from bars without entries.
  EXPECT_TRUE(spec::validate_universe(load_ok("buy_and_hold: {root: !pick {}}"), bars_of(2, {}, false)).ok());
  // The match is by exact case: `btc` isn't found in a stream of `BTC`, and the message lists what
  // the stream does carry.
  EXPECT_EQ(
      error_of(spec::validate_universe(load_ok("buy_and_hold: {root: btc}"), btc_eth)),
      "the document trades symbol `btc`, which is not in the input at all — the stream carries `BTC`, `ETH`.\n\n"
      "Nothing would ever resolve for `btc`, so the run would report a full set of metrics over zero fills rather "
      "than an error. Check for a typo or a case mismatch against the series you passed, and note the match is "
      "exact.\n\n"
      "A symbol that is merely absent from *some* bars — a shorter history, a delisting, a holiday — is fine and "
      "does not reach this: the strategy reads `None` on those bars and does not advance.");
  // Bars whose entries name no symbol.
  std::vector<Snap> anonymous(2);
  // These bars hold candles but no names, which the message must tell apart from a stream with
  // other symbols.
  for (auto& b : anonymous) b.push(std::nullopt, std::nullopt, market::Atom::of_candle(flat(1.0)));
  const std::string two = error_of(spec::validate_universe(
      load_ok("root: !pick {symbol: A}\nlong: {enter: !gt {lhs: !close {source: !pick {symbol: B}}, rhs: 1}}"),
      anonymous));
  // The root names A only; B is an expression's pick, not a root.
  EXPECT_TRUE(two.starts_with("the document trades symbol `A`, which is not")) << two;
  const std::string a_only = error_of(spec::validate_universe(load_ok("buy_and_hold: {root: A}"), anonymous));
  EXPECT_TRUE(
      a_only.starts_with("the document trades symbol `A`, which is not in the input at all — the stream "
                         "carries no symbols at all.\n\n"))
      << a_only;
}

TEST(DocumentEvaluation, ValidateUniverseLooksPastTheFirstBars) {
  // A pairs document whose second leg appears only on the last bar, and whose
  // legs are both met early while a repeat of the first is all that follows.
  const StrategySpec pairs = load_ok(
      "left: A\nright: B\nlong_spread: {enter: !gt {lhs: !close {source: !pick {symbol: A}}, rhs: 1}, "
      "exit: !lt {lhs: !close {source: !pick {symbol: A}}, rhs: 0}}");
  // B is added to the last of three bars only, so the scan has to read to the end before it may
  // refuse.
  std::vector<Snap> late = bars_of(3, {"A"});
  late.back().push(market::Symbol("B"), std::nullopt, market::Atom::of_candle(flat(1.0)));
  EXPECT_TRUE(spec::validate_universe(pairs, late).ok());
  // A is met on each of the four bars and B on none. Counting matches instead of distinct symbols
  // would reach two after the second bar and accept the input.
  const std::string missing = error_of(spec::validate_universe(pairs, bars_of(4, {"A", "C"})));
  EXPECT_TRUE(
      missing.starts_with("the document trades symbol `B`, which is not in the input at all — the stream "
                          "carries `A`, `C`.\n\n"))
      << missing;
}

TEST(DocumentEvaluation, MemberUniverse) {
  std::vector<Snap> anonymous(2);
  for (auto& b : anonymous) b.push(std::nullopt, std::nullopt, market::Atom::of_candle(flat(1.0)));
  // A member whose entries have no names is described as carrying nothing, unlike the wording of
  // the whole-input check.
  EXPECT_EQ(
      error_of(spec::check_member_universe_pub(load_ok("buy_and_hold: {root: BTC}"), "m1", anonymous)),
      "panel member `m1` has no bars for `BTC` — that member's stream carries nothing. A named symbol absent "
      "from a stream reads `None` on every bar, so this member would report a flat zero-trade backtest and still "
      "count toward the pooled mean. Either give each member a document rooted on its own series (the CLI's "
      "`--pooled` substitutes the member per row) or use a sole-atom `root:` that reads whatever the bar carries");
  EXPECT_TRUE(spec::check_member_universe_pub(load_ok("buy_and_hold: {root: BTC}"), "m", bars_of(2, {"BTC"})).ok());
  // The stream has bars, just none for BTC, so the message lists what is there along with the
  // member's name.
  const std::string eth =
      error_of(spec::check_member_universe_pub(load_ok("buy_and_hold: {root: BTC}"), "e", bars_of(2, {"ETH", "SOL"})));
  EXPECT_TRUE(eth.starts_with("panel member `e` has no bars for `BTC` — that member's stream carries `ETH`, `SOL`. "))
      << eth;
}

TEST(DocumentEvaluation, BuildErrorTrail) {
  // Leading tags are cut off at each ` > ` and moved to a line below the message, outermost first.
  EXPECT_EQ(spec::build_error("!sma > !close > period must be greater than zero"),
            "period must be greater than zero\n  at: !sma > !close");
  EXPECT_EQ(spec::build_error("period must be greater than zero"), "period must be greater than zero");
  // `!bad tag` contains a space and so isn't taken as a tag; the text comes back unchanged.
  EXPECT_EQ(spec::build_error("!bad tag > message"), "!bad tag > message");
}

TEST(DocumentEvaluation, AccountSettings) {
  struct Case {
    double leverage, margin_rate;
    std::optional<double> max_gross, maintenance;
    const char* message;
  };
  const double nan = std::nan("");
  // Each failing row breaks one setting and keeps the others valid. A margin rate of 0 is allowed,
  // as the last two rows pass it and fail on something else, while a leverage of 0 is not.
  // Maintenance margin may be 1 but not 1.5.
  const Case cases[] = {
      {2.0, 0.01, 3.0, 0.5, ""},
      {0.0, 0.0, std::nullopt, std::nullopt, "leverage must be finite and > 0, got 0.0"},
      {1.0, -1.0, std::nullopt, std::nullopt, "margin_rate must be finite and >= 0, got -1.0"},
      {1.0, 0.0, nan, std::nullopt, "max_gross must be finite and > 0, got NaN"},
      {1.0, 0.0, std::nullopt, 1.5, "maintenance_margin must be finite and in (0, 1], got 1.5"},
  };
  for (const auto& c : cases) {
    // A new context for each row keeps one row's settings out of the next.
    EvalContext ctx;
    ctx.initial_equity = 1000.0;
    ctx.leverage = c.leverage;
    ctx.margin_rate = c.margin_rate;
    ctx.max_gross = c.max_gross;
    ctx.maintenance_margin = c.maintenance;
    EXPECT_EQ(error_of(ctx.account({})), c.message);
  }
}

TEST(DocumentEvaluation, MeasuredRunsAndPanels) {
  const auto doc = load_ok("ma_crossover: {root: BTC, fast: 3, slow: 8}");
  spec::costs::CostConfig costs;
  EvalContext ctx;
  ctx.initial_equity = 10000.0;
  // The context holds a pointer, so `costs` has to outlive its use in the runs below.
  ctx.costs = &costs;
  const auto btc = bars_of(80, {"BTC"});
  auto report = spec::measured_report_any(doc, btc, ctx);
  ASSERT_TRUE(report.ok());
  // The curve has one point per bar, warm-up bars included.
  EXPECT_EQ(report->equity_curve.size(), 80u);
  // A build failure comes back as the result's error with its message unchanged.
  EXPECT_EQ(error_of(spec::measured_report_any(load_ok("ma_crossover: {root: BTC, fast: 0, slow: 8}"), btc, ctx)),
            "window period must be greater than zero");
  // Rooted on BTC over ETH only: not refused here.
  EXPECT_TRUE(spec::measured_report_any(doc, bars_of(5, {"ETH"}), ctx).ok());

  // A panel without members succeeds with an empty list.
  EXPECT_TRUE(spec::evaluate_panel_any(doc, {}, ctx)->empty());
  // The three streams differ in length, so results stored under the wrong name would not match the
  // separate run of `b2` below.
  const auto b1 = bars_of(60, {"BTC"});
  const auto b2 = bars_of(90, {"BTC"});
  const auto b3 = bars_of(70, {"BTC"});
  const PanelMember members[] = {{"one", b1}, {"two", b2}, {"three", b3}};
  // Set only now, so the reports above ran without this window.
  ctx.windowed = 20;
  auto panel = spec::evaluate_panel_any(doc, members, ctx);
  ASSERT_TRUE(panel.ok()) << panel.error();
  ASSERT_EQ(panel->size(), 3u);
  EXPECT_EQ((*panel)[0].name, "one");
  EXPECT_EQ((*panel)[1].name, "two");
  EXPECT_EQ((*panel)[2].name, "three");
  // The expected count is worked out from a separate run over the same 90 bars; the check after it
  // rules out two empty lists.
  EXPECT_EQ((*panel)[1].windowed.size(),
            spec::windowed_from_report(*spec::measured_report_any(doc, b2, ctx), 20, ctx.metric_settings()).size());
  EXPECT_FALSE((*panel)[1].windowed.empty());
  // A member's document is its run's, with the costs section of that run.
  const auto alone = spec::measured_run_any(doc, b2, ctx)->metrics(ctx.metric_settings());
  EXPECT_EQ(json::compact(spec::to_json((*panel)[1].metrics)), json::compact(spec::to_json(alone)));
  ASSERT_TRUE((*panel)[1].metrics.costs.has_value());
  EXPECT_EQ((*panel)[1].metrics.costs->total_slippage_cost, 0.0);  // frictionless context

  const auto eth = bars_of(30, {"ETH"});
  // One unsuitable member fails the whole panel and is named in the error, even with good members
  // on both sides. The single run above accepted the same mismatch, so this check belongs to the
  // panel.
  const PanelMember with_bad[] = {{"one", b1}, {"bad", eth}, {"three", b3}};
  EXPECT_TRUE(
      error_of(spec::evaluate_panel_any(doc, with_bad, ctx)).starts_with("panel member `bad` has no bars for `BTC`"));

  // No snapshots give an empty schema rather than an error.
  EXPECT_EQ(spec::schema_from_snapshots({})->size(), 0u);
}

}  // namespace
}  // namespace kavora::testing::docs
