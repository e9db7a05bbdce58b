// Building single-asset documents and presets: the failure order, the
// preset chains, and the inline crossover trading as its preset does.
#include <fmt/format.h>

#include "fixtures.hpp"
#include "spec/single/reference.hpp"

namespace kavora::testing::docs {
namespace {

using spec::StrategyRef;

// Takes documents from text through load and build to a driven run, and checks what each stage
// gives back. build_error_of returns an empty string on success and puts `load: ` before a
// reader's error, so one table can tell which stage refused a text. The later tests feed two
// builds the same bars and compare state documents, fills and equity curves exactly. This works
// only while both get each bar in the same order and start from the same funds.
std::string build_error_of(std::string_view text, double equity = 1000.0) {
  auto doc = load(text);
  if (!doc) return "load: " + doc.error();
  auto built = doc->try_build(market::Schema::empty(), std::nullopt, equity);
  return error_of(built);
}

constexpr const char* kNoSymbol =
    "`root:` names no symbol, so there is nothing to trade or to slice the input by — write one (`root: BTCUSDT`), or "
    "pass `params={\"SYMBOL\": …}`, or run against a single-series input, whose sole symbol the CLI fills in";

TEST(SingleDocumentBuild, FailureOrder) {
  struct Case {
    const char* yaml;
    double equity;
    const char* message;
  };
  // Equity is checked before the root: an empty pick with -5 reports the equity, while the same
  // root with 1e-300, which is above zero, gets as far as the missing symbol. NaN is refused too.
  // Within a document a side fails before sizing, and sizing before `rebalance_on`, so `nope` is
  // reported and `nope2` is not. In the Keltner rows with both periods at 0 the EMA is named
  // first. Zero periods pass the load and fail here, in the build.
  const Case cases[] = {
      {"root: BTC", 0.0, "initial equity must be strictly positive, but the account reports 0"},
      {"root: !pick {}", -5.0, "initial equity must be strictly positive, but the account reports -5"},
      {"root: !pick {}", std::nan(""), "initial equity must be strictly positive, but the account reports NaN"},
      {"root: !pick {}", 1e-300, kNoSymbol},
      {"root: BTC", 1000.0, ""},
      {"root: BTC\nshort: {enter: !gt {lhs: !close, rhs: 1}}", 1000.0, ""},
      // the first failing slot wins: long > exit before sizing
      {"root: BTC\nlong: {enter: !gt {lhs: !close, rhs: 1}, exit: !gt {lhs: !get {key: nope}, rhs: 1}}\n"
       "sizing: !get {key: nope}",
       1000.0,
       "!gt > !get > overlay column \"nope\": no overlay side channel is bound — feed `--series` data or a "
       "`file:` source that carries additional (non-OHLCV) columns to attach overlays"},
      {"root: BTC\nsizing: !get {key: nope}\nrebalance_on: !get {key: nope2}", 1000.0,
       "!get > overlay column \"nope\": no overlay side channel is bound — feed `--series` data or a `file:` source "
       "that carries additional (non-OHLCV) columns to attach overlays"},
      {"ma_crossover: {root: BTC, fast: 0, slow: 3}", 1000.0, "window period must be greater than zero"},
      {"ma_crossover: {root: BTC, fast: 3, slow: 0}", 1000.0, "window period must be greater than zero"},
      {"rsi_reversal: {root: BTC, period: 0, oversold: 30, exit: 50}", 1000.0, "period must be greater than zero"},
      {"donchian_breakout: {root: BTC, period: 0}", 1000.0, "window period must be greater than zero"},
      {"keltner_breakout: {root: BTC, ema_period: 0, atr_period: 0, multiplier: 2}", 1000.0,
       "EMA period must be greater than zero"},
      {"keltner_breakout: {root: BTC, ema_period: 3, atr_period: 0, multiplier: 2}", 1000.0,
       "period must be greater than zero"},
      {"ma_crossover: {fast: 1, slow: 2}", 1000.0,
       "`root:` names no symbol, so there is nothing to trade or to slice the input by — write one (`root: BTCUSDT`), "
       "or pass `params={\"SYMBOL\": …}`, or run against a single-series input, whose sole symbol the CLI fills in"},
      {"ma_crossover: {root: !crosses_above {lhs: !close {source: !pick {symbol: B}}, rhs: !close {source: !pick "
       "{symbol: A}}}, fast: 1, slow: 2}",
       1000.0,
       "load: `root:` must name a series, but this expression yields Bool — a root is the bar every "
       "`source:`-omitted leaf reads"},
      {"ma_crossover: {root: !pick {symbol: B}, fast: 0, slow: 2}", -1.0,
       "initial equity must be strictly positive, but the account reports -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error_of(c.yaml, c.equity), c.message) << c.yaml;
}

TEST(SingleDocumentBuild, BooksAndIndependence) {
  const auto inline_doc = load_ok("root: BTC\nlong: {enter: !gt {lhs: !close, rhs: 0}}");
  const auto preset = load_ok("buy_and_hold: {root: BTC}");
  auto a = inline_doc.single()->try_build(market::Schema::empty(), 50000.0);
  auto b = preset.single()->try_build(market::Schema::empty(), 50000.0);
  ASSERT_TRUE(a.ok() && b.ok());
  // The same 50000 is handed to both builds, yet only the inline document's book opens with it;
  // the preset's book reads 1.0. A preset's book can't be taken for the account's equity.
  EXPECT_EQ(a->book().read(shadow::BookProjection::Equity), std::optional<double>(50000.0));
  EXPECT_EQ(b->book().read(shadow::BookProjection::Equity), std::optional<double>(1.0));

  // Two builds of one reference share no chain: feeding one leaves the other fresh.
  const auto d = load_ok("donchian_breakout: {root: BTC, period: 3}");
  auto one = d.try_build(market::Schema::empty(), std::nullopt, 1.0);
  auto two = d.try_build(market::Schema::empty(), std::nullopt, 1.0);
  ASSERT_TRUE(one.ok() && two.ok());
  // Taken before any bar is fed, so it is the reference for a node that nothing has touched.
  const Json fresh = (*two)->save_state();
  // Six bars are enough for a period of 3, which needs its three channel bars and one more.
  for (const auto& bar : bars_of(6)) (*one)->update(bar);
  EXPECT_TRUE((*one)->is_ready());
  EXPECT_FALSE((*two)->is_ready());
  EXPECT_EQ(json::compact((*two)->save_state()), json::compact(fresh));
}

// Fills as comparable tuples.
std::vector<std::tuple<std::uint64_t, std::string, double, double>> fills_of(const backtest::RunReport& r) {
  std::vector<std::tuple<std::uint64_t, std::string, double, double>> out;
  // Symbols are copied into strings, so the tuples stay valid after the report is gone. Units and
  // prices are compared without tolerance.
  for (const auto& f : r.fills)
    out.emplace_back(f.bar, std::string(f.order.symbol.view()), f.order.units, f.order.price);
  return out;
}

backtest::RunReport run(const StrategySpec& doc, const std::vector<Snap>& bars, double funds = 10000.0) {
  // The same funds go to the build and to the drive below, so sizing and the run's account start
  // from one figure.
  auto s = doc.try_build(market::Schema::empty(), std::nullopt, funds);
  EXPECT_TRUE(s.ok()) << error_of(s);
  return (*s)->drive(bars, {}, funds);
}

TEST(SingleDocumentBuild, InlineCrossoverTradesAsItsPreset) {
  // BTC is the second entry of each bar, so a rule that read the first entry instead of the root
  // would trade on ETH prices and show up in the comparison.
  const auto bars = bars_of(200, {"ETH", "BTC"});
  const auto inline_doc = load_ok(R"(
root: BTC
long:
  enter: !crosses_above {lhs: !sma {period: 5}, rhs: !sma {period: 12}}
  exit: !crosses_below {lhs: !sma {period: 5}, rhs: !sma {period: 12}}
short:
  enter: !crosses_below {lhs: !sma {period: 5}, rhs: !sma {period: 12}}
  exit: !crosses_above {lhs: !sma {period: 5}, rhs: !sma {period: 12}}
)");
  const auto preset = load_ok("!ma_crossover {root: BTC, fast: 5, slow: 12}");
  const auto a = run(inline_doc, bars);
  const auto b = run(preset, bars);
  // Guards the comparisons below: two runs without fills would be equal as well.
  EXPECT_GT(a.fills.size(), 4u);
  EXPECT_EQ(fills_of(a), fills_of(b));
  EXPECT_EQ(a.equity_curve, b.equity_curve);
  for (const auto& f : a.fills) EXPECT_EQ(f.order.symbol.view(), "BTC");  // never the other series
}

// The crossover's long enter and exit hold their equal averages once; the
// strategy must still advance, save, load and reset as the same rules
// written as comparisons and changes (whose averages are each their own):
// state documents equal bar by bar, across loads of each other's states
// (the crossings apart) and a reset.
TEST(SingleDocumentBuild, CrossingsOfEqualAveragesRunAsTheirTrees) {
  const auto bars = bars_of(160, {"BTC"});
  // Doubled braces are fmt's escape for a single one; only `{}` takes the operator.
  const auto crossing = [](const char* op) {
    return fmt::format("!crosses_{} {{lhs: !sma {{period: 4}}, rhs: !sma {{period: 9}}}}", op);
  };
  // Spells a crossing as "the comparison is true and has just changed". If `gt` runs false, false,
  // true, true, the whole is true on the third bar only; a change back to false is ruled out by
  // the comparison itself.
  const auto tree = [](const char* op) {
    const std::string cmp = fmt::format("!{} {{lhs: !sma {{period: 4}}, rhs: !sma {{period: 9}}}}", op);
    return fmt::format("!and {{lhs: {0}, rhs: !changed {{source: {0}}}}}", cmp);
  };
  // Each rule is placed twice, so the long entry is also the short exit and the long exit is also
  // the short entry.
  const auto doc = [](const std::string& up, const std::string& down) {
    return fmt::format("root: BTC\nlong:\n  enter: {0}\n  exit: {1}\nshort:\n  enter: {1}\n  exit: {0}\n", up, down);
  };
  auto shared =
      load_ok(doc(crossing("above"), crossing("below"))).try_build(market::Schema::empty(), std::nullopt, 1e4);
  auto plain = load_ok(doc(tree("gt"), tree("lt"))).try_build(market::Schema::empty(), std::nullopt, 1e4);
  ASSERT_TRUE(shared.ok() && plain.ok());
  // Feeds both strategies the same stretch of bars and compares after each one, so a failure names
  // the first bar that differs. The assertion leaves only this lambda, not the test around it.
  const auto same = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      (*shared)->update(bars[i]);
      (*plain)->update(bars[i]);
      ASSERT_TRUE(json::strict_equal((*shared)->save_state(), (*plain)->save_state())) << i;
    }
  };
  same(0, 50);
  // Saved after bars 0 to 49 and used twice below: as a whole state and as a source of parts.
  const Json at50 = (*plain)->save_state();
  same(50, 80);
  // The state comes from the plain build, so the shared one must accept a document it did not
  // write. Both have reached bar 80 by now; the load takes them back and bars 50 to 79 are fed
  // again.
  ASSERT_TRUE((*shared)->load_state(at50).ok());
  ASSERT_TRUE((*plain)->load_state(at50).ok());
  same(50, 100);
  // Long exit from another bar than long enter: the crossings go on apart.
  Json mixed = (*plain)->save_state();
  // The long entry keeps its state after 100 bars while the long exit and the short side go back
  // to 50. The two long crossings then hold different averages, and a strategy that went on using
  // one copy for both would drift from the plain build within the next 30 bars.
  mixed["close_long"] = at50["close_long"];
  mixed["short"] = at50["short"];
  ASSERT_TRUE((*shared)->load_state(mixed).ok());
  ASSERT_TRUE((*plain)->load_state(mixed).ok());
  same(100, 130);
  (*shared)->reset();
  (*plain)->reset();
  // The reset must also undo the split left by the mixed load, so the full run starts again from
  // bar 0.
  same(0, bars.size());
}

TEST(SingleDocumentBuild, PresetsTrade) {
  // Thresholds and periods in the texts below are set so that each preset trades within 150 bars;
  // changing the walk or its length can leave one without fills.
  const auto bars = bars_of(150, {"BTC"});
  for (const char* text : {"buy_and_hold: {root: BTC}", "rsi_reversal: {root: BTC, period: 5, oversold: 40, exit: 55}",
                           "donchian_breakout: {root: BTC, period: 10}",
                           "keltner_breakout: {root: BTC, ema_period: 10, atr_period: 5, multiplier: 0.5}"}) {
    const auto r = run(load_ok(text), bars);
    EXPECT_FALSE(r.fills.empty()) << text;
    for (const auto& f : r.fills)
      if (std::string_view(text).starts_with("rsi") || std::string_view(text).starts_with("buy")) {
        EXPECT_TRUE(f.order.side == wallet::Side::Buy || f.order.units > 0.0) << text;
      }
  }
  // Donchian's first signal comes one bar after the channel fills.
  auto d = load_ok("donchian_breakout: {root: BTC, period: 20}").try_build(market::Schema::empty(), std::nullopt, 1.0);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->warm_up_bars(), 21u);
  auto bh = load_ok("buy_and_hold: {root: BTC}").try_build(market::Schema::empty(), std::nullopt, 1.0);
  // Buy and hold has no window to fill, so it asks for no bars before its first signal.
  EXPECT_EQ((*bh)->warm_up_bars(), 0u);
}

}  // namespace
}  // namespace kavora::testing::docs
