// The builds of the pairs, basket and multi-asset documents: their error
// orders, the per-symbol probe and factories, the gates, and the bar counts
// of the runnable wrappers.
#include <cmath>

#include "fixtures.hpp"
#include "spec/per_symbol/templates.hpp"
#include "spec/runnable/runnable.hpp"
#include "strategies/basket.hpp"
#include "strategies/multi_asset.hpp"
#include "util/stop.hpp"

namespace kavora::testing::multi {
namespace {

// Folds both stages into one string so a test can compare it whole. A text refused at loading
// comes back with a `load: ` prefix and so can't pass for a build error, and a successful build
// gives an empty string, which is why cases that should build expect "".
std::string build_error(std::string_view text, double equity = 1000.0, std::string_view kind = "auto") {
  auto doc = docs::load(text, {}, kind);
  if (!doc) return "load: " + doc.error();
  return error_of(doc->try_build(market::Schema::empty(), std::nullopt, equity));
}

// For texts that must build. The checks are EXPECT because the ASSERT macros need a function
// returning void. The caller owns the returned strategy.
std::unique_ptr<spec::RunnableStrategy> built(std::string_view text) {
  auto doc = docs::load(text);
  EXPECT_TRUE(doc.ok()) << error_of(doc);
  auto s = doc->try_build(market::Schema::empty(), std::nullopt, 10000.0);
  EXPECT_TRUE(s.ok()) << error_of(s);
  return std::move(*s);
}

// Enters while AAA closes below BBB: 99 against 101 gives -2, which is under 0. The text ends in a
// newline so that tests can append further top-level keys such as `exit:` or `rebalance_on:`; the
// two texts below end the same way for the same reason.
constexpr const char* kPairs =
    "left: AAA\nright: BBB\nenter: !lt {lhs: !sub {lhs: !close {source: !pick {symbol: AAA}}, rhs: !close {source: "
    "!pick {symbol: BBB}}}, rhs: 0}\n";
constexpr const char* kBasket =
    "selection: !top_bottom {longs: 1, shorts: 1}\nscore: !sma {period: 5}\nsizing: !value 0.3\n";
constexpr const char* kMulti = "long: {enter: !gt {lhs: !close, rhs: !sma {period: 4}}}\n";

TEST(DocumentBuilds, EquityRefusedFirst) {
  for (const char* doc : {kPairs, kBasket, kMulti}) {
    EXPECT_EQ(build_error(doc, 0.0), "initial equity must be strictly positive, but the account reports 0");
    EXPECT_EQ(build_error(doc, -2.5), "initial equity must be strictly positive, but the account reports -2.5");
    // NaN needs its own case because it compares false with everything, so a plain `equity <= 0`
    // test would let it through.
    EXPECT_EQ(build_error(doc, std::nan("")), "initial equity must be strictly positive, but the account reports NaN");
  }
  // Before the legs and the probes are looked at.
  EXPECT_EQ(build_error("left: !pick {}\nright: !pick {}\nexit: !never", 0.0),
            "initial equity must be strictly positive, but the account reports 0");
}

TEST(DocumentBuilds, PairsOrderAndScope) {
  // Both legs are unnamed here, yet the error is about `left:`, which fixes the order of the
  // checks. `rfind(prefix, 0)` can match at position 0 alone, so this is a starts-with test and
  // the rest of the message stays free to change.
  EXPECT_EQ(build_error("left: !pick {}\nright: !pick {}\nshort_spread: {enter: !never null}")
                .rfind("`left:` names no symbol", 0),
            0u);
  EXPECT_EQ(
      build_error("left: A\nright: !pick {}\nshort_spread: {enter: !never null}").rfind("`right:` names no symbol", 0),
      0u);
  // The same symbol on both legs is accepted.
  EXPECT_EQ(build_error("left: A\nright: A\nshort_spread: {enter: !never null}"), "");
  // The message opens with the path of tags down to the failing node, so the reader can find the
  // `!close` inside the `!gt`.
  EXPECT_EQ(build_error("left: A\nright: B\nenter: !gt {lhs: !close, rhs: 1}"),
            "!gt > !close > no `source:` and no blessed series to fall back on — a pairs document holds more than one "
            "asset, so which one this reads is ambiguous. Name it explicitly, e.g. `!close { source: !pick { symbol: "
            "BTCUSDT } }`");
  // The gate and the spread are not counted.
  const auto gated =
      built(std::string(kPairs) +
            "exit: !gt {lhs: !sma {period: 10, source: !close {source: !pick {symbol: AAA}}}, rhs: 0}\n" +
            "rebalance_on: !gt {lhs: !sma {period: 50, source: !close {source: !pick {symbol: AAA}}}, rhs: 0}");
  const auto plain = built(std::string(kPairs) +
                           "exit: !gt {lhs: !sma {period: 10, source: !close {source: !pick {symbol: AAA}}}, rhs: 0}");
  EXPECT_GT(plain->warm_up_bars(), 0u);
  // The 50-period average appears in the gate alone. With both documents under 50 bars and equal
  // to each other, a gate that leaked into the count would show up here.
  EXPECT_LT(plain->warm_up_bars(), 50u);
  EXPECT_EQ(gated->warm_up_bars(), plain->warm_up_bars());
  EXPECT_EQ(gated->stable_bars(), plain->stable_bars());
  EXPECT_EQ(gated->spec_kind(), "pairs");
  EXPECT_TRUE(gated->owned_positions().empty());
}

TEST(DocumentBuilds, BasketProbesAndGate) {
  const std::string base = "selection: everything\n";
  // `error` is the complete expected message, and an empty one means the document must build.
  struct Case {
    std::string text;
    std::string error;
  };
  // Several cases pin an order or a scope. A Bool score is reported ahead of the missing slot in
  // sizing. A slot with a default builds where the same slot without one fails. A bare `!close`
  // works in the score, which is built per symbol, but is ambiguous in `rebalance_on`, which is
  // built once for the whole document. The last case builds because `SYM` is a slot the driver
  // fills itself.
  const std::vector<Case> cases = {
      {base + "score: !gt {lhs: !close, rhs: 1}\nsizing: !close", "expected a Real expression, got Bool"},
      {base + "score: !add {lhs: !close, rhs: !slot OTHER}\nsizing: !close",
       "basket score template build failed for symbol \"__kavora_probe__\": slot `OTHER` was not supplied by the "
       "driver (add a `default:` to make it optional)"},
      {base + "score: !add {lhs: !close, rhs: !slot {key: OTHER, default: 1}}\nsizing: !close", ""},
      {base + "score: !gt {lhs: !close, rhs: 1}\nsizing: !add {lhs: !close, rhs: !slot X}",
       "expected a Real expression, got Bool"},
      {base + "score: !close\nsizing: !close\nlong: {stop_loss: !add {lhs: !close, rhs: !slot X}}",
       "basket long.stop_loss template build failed for symbol \"__kavora_probe__\": slot `X` was not supplied by "
       "the driver (add a `default:` to make it optional)"},
      {base + "score: !close\nsizing: !close\nrebalance_on: !close {source: !pick {symbol: AAA}}",
       "expected a Bool expression, got Real"},
      {base + "score: !close\nsizing: !close\nrebalance_on: !gt {lhs: !close, rhs: 1}",
       "!gt > !close > no `source:` and no blessed series to fall back on — a basket document holds more than one "
       "asset, so which one this reads is ambiguous. Name it explicitly, e.g. `!close { source: !pick { symbol: "
       "BTCUSDT } }`"},
      {base + "score: !close {source: !pick {symbol: !slot SYM}}\nsizing: !value 1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(build_error(c.text), c.error) << c.text;
  // Searched for as a substring, since the message may carry other text around this part.
  const std::string book = build_error(base + "score: !drawdown {source: !portfolio_book null}\nsizing: !close");
  EXPECT_NE(book.find("!portfolio_book: not inside a portfolio weight scope"), std::string::npos) << book;
}

TEST(DocumentBuilds, MultiProbesAndGate) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Entry and exit roots must be Bool, stop and target roots Real. Where both enter and stop_loss
  // have the wrong type, the expected text is the one for enter, so the signal is checked first.
  const std::vector<Case> cases = {
      {"{}", ""},
      {"long: {enter: !close null}", "expected a Bool expression, got Real"},
      {"long: {enter: !never, exit: !close null}", "expected a Bool expression, got Real"},
      {"long: {enter: !close null, stop_loss: !gt {lhs: !close, rhs: 1}}", "expected a Bool expression, got Real"},
      {"long: {enter: !never null}\nshort: {enter: !close null}", "expected a Bool expression, got Real"},
      {"long: {enter: !never, take_profit: !never null}", "expected a Real expression, got Bool"},
      {"short: {enter: !and {lhs: !never, rhs: !slot GATE}}",
       "multi-asset short enter signal template build failed for symbol \"__kavora_probe__\": slot `GATE` was not "
       "supplied by the driver (add a `default:` to make it optional)"},
      {"sizing: !mul {lhs: !close, rhs: !slot K}",
       "multi-asset sizing template build failed for symbol \"__kavora_probe__\": slot `K` was not supplied by the "
       "driver (add a `default:` to make it optional)"},
      {"rebalance_on: !value 1", "expected a Bool expression, got Real"},
  };
  // The kind is given outright because a text such as `{}` has no key from which it could be told.
  for (const Case& c : cases) EXPECT_EQ(build_error(c.text, 1000.0, "multi"), c.error) << c.text;
  const auto fresh = built("long: {enter: !never null}\nrebalance_on: !never");
  EXPECT_EQ(fresh->spec_kind(), "multi");
  EXPECT_TRUE(fresh->owned_positions().empty());
}

// A factory whose build fails after the probe passed stops; it does not abort.
TEST(PerSymbolTemplates, FailureAfterTheProbeStops) {
  // The check passes although `SYM` has no value yet; slots are resolved when the template is
  // built for a symbol.
  auto tmpl = spec::SpecTemplate::checked(tree("!close {source: !pick {symbol: !slot SYM}}"));
  ASSERT_TRUE(tmpl.ok());
  const shadow::Book book(1000.0);
  EXPECT_TRUE(spec::basket::probe_template(*tmpl, "score", shadow::Position(), book, market::Schema::empty()).ok());
  // The probe builds with its own placeholder symbol, so passing it doesn't prove that each later
  // symbol will build. The factory has no error result to hand back, so a late failure surfaces as
  // a thrown Stop.
  auto factory = spec::per_symbol::source_factory(*tmpl, spec::basket::role("score"), book, market::Schema::empty());
  (void)factory(market::Symbol("AAA"));
  try {
    (void)factory(market::Symbol(""));
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(std::string(s.what()).rfind("!close > ", 0), 0u) << s.what();
  }
  // The instantiation messages quote the symbol as a string literal.
  auto bad = spec::SpecTemplate::checked(tree("!close {source: !pick {symbol: !slot OTHER}}"));
  // The slot error wins even though `!close` is also the wrong type for a signal.
  EXPECT_EQ(error_of(spec::multi_asset::try_build_signal(*bad, "A\"B", "short exit")),
            "multi-asset short exit signal template build failed for symbol \"A\\\"B\": slot `OTHER` was not supplied "
            "by the driver (add a `default:` to make it optional)");
  auto real = spec::SpecTemplate::checked(tree("!close"));
  // One Real template goes through two factories: it is valid as a level and invalid as a signal.
  // Creating the signal factory raises nothing; the type error appears when it is called.
  auto level = spec::per_symbol::level_factory(*real, spec::multi_asset::expr_role("long stop_loss", "stop_loss"), book,
                                               market::Schema::empty());
  auto as_signal = spec::per_symbol::signal_factory(*real, spec::multi_asset::signal_role("long enter"), book,
                                                    market::Schema::empty());
  EXPECT_THROW((void)as_signal(market::Symbol("AAA")), Stop);
  (void)level(market::Symbol("AAA"), shadow::Position());
}

// Casts the pointer, not the reference, so a mismatch yields null and a readable stop instead of
// std::bad_cast. The result refers into `s`, which must stay alive while it is used.
template <class W>
const W& inner_of(const spec::RunnableStrategy& s) {
  const auto* doc = dynamic_cast<const spec::RunnableDocument<W>*>(&s);
  if (!doc) stop("not that wrapper");
  return doc->inner();
}

// A level template reads the symbol's live position; a signal template a flat one.
TEST(PerSymbolTemplates, LevelsReadTheLivePosition) {
  // The exit would fire at once if it saw the live position, whose entry price is above 0. The
  // stop sits a million below entry, for example -999900 for an entry at 100, so price can't reach
  // it and end the trade.
  auto s = built(
      "long: {enter: !gt {lhs: !close, rhs: 0}, exit: !gt {lhs: !entry, rhs: 0}, stop_loss: !sub {lhs: !entry, rhs: "
      "1000000}}\nuniverse: !any_of [AAA]");
  const auto report = s->drive(panel(12), {}, 10000.0);
  ASSERT_FALSE(report.fills.empty());
  const auto& st = inner_of<strategies::DynMultiAssetStrategy>(*s).inner().states().at(market::Symbol("AAA"));
  // Adding the million back recovers the entry price, so a positive result shows that the level
  // read the open position.
  const std::optional<double> stop_level = st.levels.chains[0]->value();
  ASSERT_TRUE(stop_level.has_value());
  EXPECT_GT(*stop_level + 1000000.0, 0.0);
  EXPECT_FALSE(strategies::fired(st.close_long));
  EXPECT_EQ(report.fills.size(), 1u);  // entered once, never exited by the signal
}

TEST(DocumentBuilds, BasketDefaultGateFiresEveryBarAndNeverDoesNot) {
  const auto bars = panel(40);
  const auto every = built(kBasket)->drive(bars, {}, 10000.0);
  const auto never = built(std::string(kBasket) + "rebalance_on: !never")->drive(bars, {}, 10000.0);
  // One long and one short account for two opening fills, so more than two means the basket traded
  // again on later bars.
  EXPECT_GT(every.fills.size(), 2u);
  // The gate also governs the first entry: with `!never` not even the opening trades happen.
  EXPECT_TRUE(never.fills.empty());
}

TEST(DocumentBuilds, CountsGrowAsSymbolsAreMet) {
  for (const char* doc : {kBasket, kMulti}) {
    auto s = built(std::string(doc) +
                   "rebalance_on: !gt {lhs: !sma {period: 2, source: !close {source: !pick {symbol: AAA}}}, rhs: 0}");
    // No symbol has been met yet, so these counts come from the document's own gate, a 2-period
    // average.
    const Count gate_warm = s->warm_up_bars(), gate_stable = s->stable_bars();
    const auto bars = panel(3);
    // The first bar introduces its symbols and builds their templates, whose averages of 5 and 4
    // bars outlast the gate's 2.
    s->update(bars[0]);
    EXPECT_GT(s->warm_up_bars(), gate_warm) << doc;
    EXPECT_GE(s->stable_bars(), s->warm_up_bars()) << doc;
    EXPECT_GT(s->stable_bars(), gate_stable) << doc;
    // Reset must forget the symbols met as well as their values, otherwise the counts would stay
    // at the larger figure.
    s->reset();
    EXPECT_EQ(s->warm_up_bars(), gate_warm) << doc;
    EXPECT_EQ(s->stable_bars(), gate_stable) << doc;
  }
}

}  // namespace
}  // namespace kavora::testing::multi
