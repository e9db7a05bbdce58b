// What leaves without `source:` read, what picks select, which book the
// book readers read, and the behaviours the arms fix (tolerances, folds,
// independent projections, constants decided at build time).
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/operators/logic_edge.hpp"
#include "spec/root/root.hpp"

namespace kavora::testing {
namespace {

namespace ind = indicators;

market::Atom with_close(double c) { return market::Atom::of_candle(market::Candle{c, c, c, c, 1.0}); }

Snap two_assets(double btc, double eth) {
  Snap s;
  s.push(market::Symbol("ETHUSDT"), market::StreamId("1h"), with_close(eth));
  s.push(market::Symbol("BTCUSDT"), market::StreamId("1h"), with_close(btc));
  s.push(market::Symbol("BTCUSDT"), market::StreamId("1d"), with_close(btc * 10));
  return s;
}

const ind::Pick& pick_of(const runtime::AnyChain& c) {
  const auto* erased =
      dynamic_cast<const runtime::Erased<ind::Pick>*>(std::get<runtime::SnapChain<market::Atom>>(c.variant()).get());
  if (!erased) throw std::runtime_error("not a pick");
  return erased->node();
}

std::optional<double> first_close(const NodeSpec& n, const BuildContext& ctx, const Snap& bar) {
  auto c = std::move(*built(n, ctx).into_real());
  return c.update(bar);
}

TEST(SpecBuildSeries, LeavesReadTheBlessedSeries) {
  const spec::RootSpec root = spec::RootSpec::for_series("BTCUSDT", "1h");
  BuildContext ctx = BuildContext::bare();
  ctx.series.root = &root;
  // The root's pick: its symbol and cadence token, the symbol implied.
  EXPECT_EQ(first_close(mk(Tag::Close), ctx, two_assets(3, 4)), 3.0);
  // A one-entry bar of another name (a synthetic bar) is read through the fallback.
  EXPECT_EQ(first_close(mk(Tag::Close), ctx, Snap::of_atom(with_close(7))), 7.0);
  // Without a root, the sole entry of each bar.
  EXPECT_EQ(first_close(mk(Tag::Close), BuildContext::bare(), Snap::of_atom(with_close(5))), 5.0);
  // Inside !resample the leaves read the synthetic bars.
  const NodeSpec resampled = mk(Tag::Resample, {{"every", count(2)}, {"inner", kid(mk(Tag::Close))}});
  auto r = std::move(*built(resampled, ctx).into_real());
  std::vector<std::optional<double>> out;
  for (double x : {1.0, 2.0, 3.0, 4.0}) out.push_back(r.update(two_assets(x, 100 + x)));
  EXPECT_EQ(out, (std::vector<std::optional<double>>{std::nullopt, 2.0, std::nullopt, 4.0}));
  // Calendar leaves never consult the root, so they build in a pairs document.
  BuildContext pairs = BuildContext::bare();
  pairs.series.document_kind = "pairs";
  EXPECT_TRUE(mk(Tag::Year).try_build(pairs));
  EXPECT_FALSE(mk(Tag::Close).try_build(pairs));
}

TEST(SpecBuildSeries, PicksSelectByRootAndCadence) {
  const spec::RootSpec root = spec::RootSpec::for_series("BTCUSDT", "1h");
  BuildContext single = BuildContext::bare();
  single.series.root = &root;
  const spec::RootSpec two(Json::parse(R"({"add": {"lhs": {"close": {"source": {"pick": {"symbol": "BTCUSDT"}}}},
                                                  "rhs": {"close": {"source": {"pick": {"symbol": "ETHUSDT"}}}}}})"),
                           NodeSpec(Tag::Pick));
  BuildContext two_symbols = BuildContext::bare();
  two_symbols.series.root = &two;

  // Only `freq`: the root's one symbol, implied, with the parsed cadence token.
  const NodeSpec by_freq = mk(Tag::Pick, {{"freq", spec::FreqToken{"1d"}}});
  const runtime::AnyChain c1 = built(by_freq, single);
  const ind::Pick& p1 = pick_of(c1);
  ASSERT_TRUE(p1.selector().symbol && p1.selector().stream);
  EXPECT_EQ(p1.selector().symbol->view(), "BTCUSDT");
  EXPECT_EQ(p1.selector().stream->text(), "1d");
  EXPECT_TRUE(p1.implied());
  // A root naming two symbols: by stream alone.
  const runtime::AnyChain c2 = built(by_freq, two_symbols);
  const ind::Pick& p2 = pick_of(c2);
  EXPECT_FALSE(p2.selector().symbol);
  EXPECT_EQ(p2.selector().stream->text(), "1d");
  // No fields, a root of one symbol: that symbol, implied, no stream (unlike the root source).
  const runtime::AnyChain c3 = built(mk(Tag::Pick), single);
  const ind::Pick& p3 = pick_of(c3);
  EXPECT_EQ(p3.selector().symbol->view(), "BTCUSDT");
  EXPECT_FALSE(p3.selector().stream);
  EXPECT_TRUE(p3.implied());
  // No fields, no root: the sole-entry pick.
  const runtime::AnyChain c4 = built(mk(Tag::Pick), BuildContext::bare());
  const ind::Pick& p4 = pick_of(c4);
  EXPECT_FALSE(p4.selector().symbol || p4.selector().stream || p4.implied());
  // A named symbol: not implied.
  const runtime::AnyChain c5 = built(mk(Tag::Pick, {{"symbol", spec::SymbolName{"ETHUSDT"}}}), single);
  const ind::Pick& p5 = pick_of(c5);
  EXPECT_EQ(p5.selector().symbol->view(), "ETHUSDT");
  EXPECT_FALSE(p5.implied());
  // A cadence is read as a Frequency: " 1h " gives the token 1h, the root's own.
  const runtime::AnyChain c6 = built(mk(Tag::Pick, {{"freq", spec::FreqToken{" 1h "}}}), single);
  const ind::Pick& p6 = pick_of(c6);
  EXPECT_EQ(p6.selector().stream->text(), "1h");
}

TEST(SpecBuildSeries, CompositeRootIsBuiltForEveryLeaf) {
  const spec::RootSpec root(Json::parse(R"({"unstable": {"source": {"pick": {"symbol": "ETHUSDT", "freq": "1h"}}}})"),
                            mk(Tag::Unstable, {{"source", kid(mk(Tag::Pick, {{"symbol", spec::SymbolName{"ETHUSDT"}},
                                                                             {"freq", spec::FreqToken{"1h"}}}))}}));
  BuildContext ctx = BuildContext::bare();
  ctx.series.root = &root;
  const NodeSpec spread = pair(Tag::Sub, mk(Tag::High), mk(Tag::Close));
  EXPECT_EQ(first_close(mk(Tag::Close), ctx, two_assets(3, 4)), 4.0);
  EXPECT_EQ(first_close(spread, ctx, two_assets(3, 4)), 0.0);
  // A root whose expression is no series fails behind the root's tag.
  const spec::RootSpec bad(Json::parse(R"({"unstable": {"source": {"close": null}}})"),
                           mk(Tag::Unstable, {{"source", kid(mk(Tag::Close))}}));
  ctx.series.root = &bad;
  EXPECT_EQ(build_error(mk(Tag::Close), ctx), "!close > !unstable > expected a Atom expression, got Real");
}

TEST(SpecBuildSeries, BookReadersReadTheChosenBook) {
  BuildContext ctx = BuildContext::bare();
  ctx.portfolio_book = shadow::Book(1.0);
  auto own = std::move(*built(mk(Tag::Equity), ctx).into_real());
  auto named = std::move(*built(mk(Tag::Equity, {{"source", kid(mk(Tag::StrategyBook))}}), ctx).into_real());
  auto portfolio = std::move(*built(mk(Tag::Equity, {{"source", kid(mk(Tag::PortfolioBook))}}), ctx).into_real());
  ctx.book.mark_equity(1.25);
  ctx.portfolio_book->mark_equity(0.75);
  const Snap bar = Snap::of_atom(with_close(1));
  EXPECT_EQ(own.update(bar), 1.25);
  EXPECT_EQ(named.update(bar), 1.25);
  EXPECT_EQ(portfolio.update(bar), 0.75);
  // The sizing arms read the chosen book too: 25 % below the peak of 1.25
  // with a 50 % allowance leaves half the size.
  auto throttle = std::move(*built(doc("!drawdown_throttle { max_drawdown: 0.5 }"), ctx).into_real());
  ctx.book.mark_equity(0.9375);
  EXPECT_EQ(throttle.update(bar), 0.5);
}

TEST(SpecBuildSeries, PositionReadersReadTheSharedPosition) {
  BuildContext ctx = BuildContext::bare();
  auto entry = std::move(*built(mk(Tag::Entry), ctx).into_real());
  const Snap bar = Snap::of_atom(with_close(1));
  EXPECT_EQ(entry.update(bar), std::nullopt);  // flat
  ctx.position.apply(wallet::Side::Buy, 2.0, 101.5);
  EXPECT_EQ(entry.update(bar), 101.5);
}

TEST(SpecBuildSeries, ArmsKeepTheirRules) {
  const BuildContext ctx = BuildContext::bare();
  const Snap bar = Snap::of_atom(with_close(1));
  const auto boolean = [&](const NodeSpec& n) { return std::move(*built(n, ctx).into_bool()).update(bar); };
  // !gt with epsilon 0 compares exactly; without it, within 1e-12 / 1e-9.
  const NodeSpec close_gap = pair(Tag::Gt, lit(1.0 + 1e-10), lit(1.0));
  NodeSpec exact = close_gap;
  exact.set("epsilon", num(0.0));
  EXPECT_EQ(boolean(close_gap), false);
  EXPECT_EQ(boolean(exact), true);
  // !ne within 0.5: operands 0.3 apart are equal.
  NodeSpec ne = pair(Tag::Ne, lit(1.0), lit(1.3));
  ne.set("epsilon", num(0.5));
  EXPECT_EQ(boolean(ne), false);
  EXPECT_EQ(boolean(pair(Tag::Eq, lit_str("a"), lit_str("a"))), true);
  // !all / !any of nothing are constants; of one element, that element's own chain.
  EXPECT_EQ(boolean(NodeSpec::newtype(Tag::All, std::vector<NodeSpec>{})), true);
  EXPECT_EQ(boolean(NodeSpec::newtype(Tag::Any, std::vector<NodeSpec>{})), false);
  auto one = std::move(
      *built(NodeSpec::newtype(Tag::All, std::vector<NodeSpec>{pair(Tag::Gt, lit(2), lit(1))}), ctx).into_bool());
  const bool is_compare = dynamic_cast<runtime::Erased<ind::CompareNode<Snap, ind::GtOp>>*>(one.get()) != nullptr;
  EXPECT_TRUE(is_compare);
  // !has_column is decided by the schema given at build time.
  EXPECT_EQ(boolean(mk(Tag::HasColumn, {{"name", txt("funding")}})), false);
  auto has =
      std::move(*built(mk(Tag::HasColumn, {{"name", txt("funding")}}), context_with(overlay_schema())).into_bool());
  EXPECT_EQ(has.update(bar), true);
}

TEST(SpecBuildSeries, TwoLinesOfOneIndicatorAreIndependent) {
  // macd - signal, from two independent MACDs, is the histogram to the bit.
  const auto bars = asset_bars(60);
  const BuildContext ctx = BuildContext::bare();
  auto diff = std::move(*built(pair(Tag::Sub, mk(Tag::MacdLine), mk(Tag::MacdSignal)), ctx).into_real());
  auto hist = std::move(*built(mk(Tag::MacdHistogram), ctx).into_real());
  for (const Snap& b : bars) ASSERT_TRUE(same(diff.update(b), hist.update(b)));
}

TEST(SpecBuildSeries, CrossingFiresOnTheBarTheComparisonTurns) {
  const NodeSpec n = pair(Tag::CrossesAbove, mk(Tag::Close), lit(10));
  auto c = std::move(*built(n, BuildContext::bare()).into_bool());
  std::vector<std::optional<bool>> out;
  for (double x : {9.0, 11.0, 12.0, 8.0, 10.0, 10.5, 10.5}) out.push_back(c.update(Snap::of_atom(with_close(x))));
  EXPECT_EQ(out, (std::vector<std::optional<bool>>{std::nullopt, true, false, false, false, true, false}));
}

}  // namespace
}  // namespace kavora::testing
