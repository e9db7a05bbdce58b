// Document roots: shorthand, default roots, the traded symbol and the pick
// parts the builders ask for.
#include <gtest/gtest.h>

#include <string>

#include "params_fixtures.hpp"
#include "spec/load/reads.hpp"
#include "spec/root/root.hpp"
#include "spec/text/yaml_reader.hpp"
#include "spec/undefined/observations.hpp"

namespace {

using kavora::Json;
using kavora::spec::DocumentKind;
using kavora::spec::RootKey;
using kavora::spec::RootSpec;
namespace root = kavora::spec::root;
using params_fx::compact;
using params_fx::doc;
using params_fx::js;

// Every tree gets the same empty Pick node and the reader is bypassed, so trees it might refuse
// can be tried too. What sole_symbol and as_pick answer on such a root can therefore come only
// from the tree, not from the node.
RootSpec root_of(const Json& tree) { return RootSpec(tree, kavora::spec::NodeSpec(kavora::spec::expr::Tag::Pick)); }

// Nulls are dropped only from the body of a pick that is the whole document. With a second key
// beside it, as in `{ pick: ..., other: null }`, the mapping comes back with its null intact, and
// the number 3 is not taken for a symbol.
TEST(RootDesugar, Shorthand) {
  struct Case {
    const char* in;
    // The expected text has its keys in sorted order, whatever order the input used: the `!lag`
    // case writes symbol before freq and expects freq first.
    const char* want;
  } cases[] = {
      {"BTCUSDT", R"({"pick":{"symbol":"BTCUSDT"}})"},
      {"!pick { symbol: BTCUSDT, freq: null }", R"({"pick":{"symbol":"BTCUSDT"}})"},
      {"!pick { symbol: null, freq: null }", R"({"pick":{}})"},
      // a null below another tag stays
      {"!lag { source: !pick { symbol: X, freq: null } }", R"({"lag":{"source":{"pick":{"freq":null,"symbol":"X"}}}})"},
      {"{ pick: { symbol: X }, other: null }", R"({"other":null,"pick":{"symbol":"X"}})"},
      {"3", "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(root::desugar(doc(c.in))), c.want) << c.in;
}

TEST(RootDefault, TreesAndApplication) {
  EXPECT_EQ(compact(RootKey::kRoot.default_tree()),
            R"({"pick":{"freq":{"param":{"default":null,"key":"FREQ","type":"frequency"}},)"
            R"("symbol":{"param":{"default":null,"key":"SYMBOL","type":"symbol"}}}})");
  // Each leg's default asks for its own parameter, so the left leg reads LEFT where a single root
  // reads SYMBOL.
  EXPECT_EQ(compact(RootKey::kLeft.default_tree()["pick"]["symbol"]["param"]["key"]), R"("LEFT")");

  const std::string single_default = compact(RootKey::kRoot.default_tree());
  struct Case {
    const char* in;
    DocumentKind kind;
    // Null marks the inputs that gain a default root. The loop compares nothing for them, and they
    // are asserted one by one after it. The others must come back unchanged: a root already
    // present, a basket, multi or portfolio document, or a value that is not a mapping.
    const char* want;
  } cases[] = {
      {R"({"root":"ETH","x":1})", DocumentKind::Single, R"({"root":"ETH","x":1})"},
      {R"({"entry":1})", DocumentKind::Single, nullptr},
      {R"({"basket":1})", DocumentKind::Basket, R"({"basket":1})"},
      {R"({"x":1})", DocumentKind::Multi, R"({"x":1})"},
      {R"({"x":1})", DocumentKind::Portfolio, R"({"x":1})"},
      {"[1]", DocumentKind::Single, "[1]"},
      {R"({"left":"A"})", DocumentKind::Pairs, nullptr},
  };
  for (const auto& c : cases) {
    const Json out = root::apply_default(js(c.in), c.kind);
    if (c.want) {
      EXPECT_EQ(compact(out), c.want) << c.in;
    }
  }
  // added beside the document's keys
  Json single = root::apply_default(js(R"({"entry":1})"), DocumentKind::Single);
  EXPECT_EQ(compact(single["root"]), single_default);
  // inside a preset body, not beside it
  Json preset = root::apply_default(js(R"({"keltner_breakout":{"period":20}})"), DocumentKind::Single);
  // A size of one proves that no root was put beside the preset name; the next check then finds it
  // inside the body, next to period.
  ASSERT_EQ(preset.size(), 1u);
  EXPECT_EQ(compact(preset["keltner_breakout"]["root"]), single_default);
  // two keys, one a preset name: added at the top
  Json two = root::apply_default(js(R"({"keltner_breakout":{},"x":1})"), DocumentKind::Single);
  EXPECT_TRUE(two.contains("root"));
  EXPECT_FALSE(two["keltner_breakout"].contains("root"));
  // pairs: the missing leg only
  Json pairs = root::apply_default(js(R"({"left":"A"})"), DocumentKind::Pairs);
  EXPECT_EQ(compact(pairs["left"]), R"("A")");
  EXPECT_EQ(compact(pairs["right"]), compact(RootKey::kRight.default_tree()));
}

TEST(RootSeries, SoleAndForSeries) {
  // A sole root is a pick with an empty body: it names neither symbol nor frequency, which is why
  // sole_symbol fails on it in RootSymbol.
  const RootSpec s = RootSpec::sole();
  EXPECT_EQ(compact(s.tree), R"({"pick":{}})");
  EXPECT_EQ(s.node->debug(), "Pick { symbol: None, freq: None, stream: None }");
  const RootSpec r = RootSpec::for_series("BTCUSDT", "1h");
  EXPECT_EQ(compact(r.tree), R"({"pick":{"freq":"1h","symbol":"BTCUSDT"}})");
  EXPECT_EQ(*r.sole_symbol(RootKey::kRoot, "single-asset"), "BTCUSDT");
  const RootSpec copy = r;  // deep copy
  EXPECT_EQ(copy.debug(), r.debug());
  EXPECT_EQ(compact(RootSpec::for_series("ETH").tree), R"({"pick":{"symbol":"ETH"}})");
  // the nodes made directly are those the reader makes of the same trees
  for (const RootSpec& made : {RootSpec::sole(), r, RootSpec::for_series("ETH")}) {
    auto read = root::read(made.tree);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->debug(), made.debug());
  }
}

TEST(RootSymbol, NoneAndSeveral) {
  // The parameter in the hint follows the root key: SYMBOL for `root:`, LEFT for `left:`. The
  // closing advice about a single-series input appears for `root:` but not for the left leg.
  const std::string none =
      "`root:` names no symbol, so there is nothing to trade or to slice the input by — write one (`root: BTCUSDT`), "
      "or pass `params={\"SYMBOL\": …}`, or run against a single-series input, whose sole symbol the CLI fills in";
  EXPECT_EQ(RootSpec::sole().sole_symbol(RootKey::kRoot, "single-asset").error(), none);
  EXPECT_EQ(RootSpec::sole().sole_symbol(RootKey::kLeft, "pairs").error(),
            "`left:` names no symbol, so there is nothing to trade or to slice the input by — write one (`left: "
            "BTCUSDT`), or pass `params={\"LEFT\": …}`");
  // a hole or a placeholder names nothing
  EXPECT_FALSE(root_of(js(R"({"pick":{"symbol":{"__kavora_param_hole__":"SYMBOL"}}})"))
                   .sole_symbol(RootKey::kRoot, "preset")
                   .ok());
  // The symbols are written ETHUSDT first but the message lists BTCUSDT first, so its order does
  // not depend on where they stand in the tree. The second argument of sole_symbol supplies the
  // "single-asset" wording.
  const RootSpec two =
      root_of(js(R"({"sub":{"lhs":{"pick":{"symbol":"ETHUSDT"}},"rhs":{"pick":{"symbol":"BTCUSDT"}}}})"));
  EXPECT_EQ(two.sole_symbol(RootKey::kRoot, "single-asset").error(),
            "`root:` names 2 symbols (`BTCUSDT`, `ETHUSDT`); a single-asset document trades one there");
  // the same symbol twice is one
  EXPECT_EQ(*root_of(js(R"([{"pick":{"symbol":"A"}},{"pick":{"symbol":"A"}}])")).sole_symbol(RootKey::kRoot, "x"), "A");
}

// as_pick answers only for a pick whose body is a mapping of known keys with text values. An empty
// body still answers, with both parts absent, while an unknown key such as extra makes the whole
// pick unanswered.
TEST(RootPick, Parts) {
  struct Case {
    const char* tree;
    bool answers;
    const char* symbol = nullptr;
    // Filled from either freq or stream: `{"stream":"4h"}` gives 4h just as `{"freq":"1h"}` gives
    // 1h. Giving both is refused rather than ranked.
    const char* cadence = nullptr;
  } cases[] = {
      {R"({"pick":{}})", true, nullptr, nullptr},
      {R"({"pick":{"symbol":"A","freq":"1h"}})", true, "A", "1h"},
      {R"({"pick":{"stream":"4h"}})", true, nullptr, "4h"},
      {R"({"pick":{"freq":"1h","stream":"4h"}})", false},
      {R"({"pick":{"symbol":"A","extra":1}})", false},
      {R"({"pick":{"symbol":3}})", false},
      {R"({"pick":{"freq":3}})", false},
      {R"({"pick":"A"})", false},
      {R"({"close":null})", false},
      {R"("A")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    const RootSpec r = root_of(js(c.tree));
    auto p = r.as_pick();
    ASSERT_EQ(p.has_value(), c.answers);
    // Trees that are meant to be refused end here, since they have no parts to compare.
    if (!p) continue;
    EXPECT_EQ(p->symbol.has_value(), c.symbol != nullptr);
    if (c.symbol) {
      EXPECT_EQ(*p->symbol, c.symbol);
    }
    EXPECT_EQ(p->cadence.has_value(), c.cadence != nullptr);
    if (c.cadence) {
      EXPECT_EQ(*p->cadence, c.cadence);
    }
  }
}

TEST(ReadsCollect, PicksBesideTheRoots) {
  // BTC is picked twice to show that the result is a set. HIDDEN sits under a nested `right` to
  // show that root keys are recognised below the top level as well. The last pick holds a hole,
  // which adds no name in either mode.
  const Json d = doc(R"(
root: !pick { symbol: TRADED }
left: !pick { symbol: L }
entry: !gt
  lhs: !close { source: !pick { symbol: BTC } }
  rhs: [ !close { source: !pick { symbol: BTC } }, !pick { symbol: ADA } ]
deep: { inner: { right: !pick { symbol: HIDDEN } } }
hole: !pick { symbol: { __kavora_param_hole__: SYMBOL } }
)");
  kavora::spec::reads::SymbolSet got;
  // With true, picks under root, left and right are skipped, which removes TRADED, L and HIDDEN;
  // with false they are collected too.
  kavora::spec::reads::collect_field(d, "symbol", true, got);
  EXPECT_EQ(got, (kavora::spec::reads::SymbolSet{"ADA", "BTC"}));
  // The first result is a subset of the second, so without clearing, ADA and BTC could be left
  // over from the first call and hide a miss.
  got.clear();
  kavora::spec::reads::collect_field(d, "symbol", false, got);
  EXPECT_EQ(got, (kavora::spec::reads::SymbolSet{"ADA", "BTC", "HIDDEN", "L", "TRADED"}));
}

}  // namespace

namespace {

namespace undefined = kavora::spec::undefined;

TEST(RootRead, ShorthandSeriesAndHoles) {
  auto bare = root::read(doc("BTCUSDT"));
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(compact(bare->tree), R"({"pick":{"symbol":"BTCUSDT"}})");
  EXPECT_EQ(bare->node->debug(), R"(Pick { symbol: Some(SymbolName("BTCUSDT")), freq: None, stream: None })");
  EXPECT_EQ(*bare->sole_symbol(RootKey::kRoot, "single-asset"), "BTCUSDT");

  // This goes in through the YAML value with its tag instead of the tree form, and must drop the
  // null freq in the same way.
  auto no_freq = root::read_yaml(*kavora::spec::read_yaml("!pick { symbol: BTCUSDT, freq: null }"));
  ASSERT_TRUE(no_freq.ok()) << no_freq.error();
  EXPECT_EQ(compact(no_freq->tree), R"({"pick":{"symbol":"BTCUSDT"}})");

  // `!close` without a source is a valid expression, but it yields a number per bar and not a
  // series, so the refusal comes from the root's type rule.
  EXPECT_EQ(root::read(doc("!close")).error(),
            "`root:` must name a series, but this expression yields Real — a root is the bar every `source:`-omitted "
            "leaf reads");
  EXPECT_NE(root::read(doc("!gt { lhs: !close, rhs: 1 }")).error().find("yields Bool —"), std::string::npos);
  // a type known only at build passes
  auto get = root::read(doc("!get { key: x }"));
  EXPECT_TRUE(get.ok()) << get.error();
  // reader and type-rule failures come back unchanged
  const std::string unknown = root::read(doc("!nosuch")).error();
  EXPECT_NE(unknown.find("unknown variant `nosuch`"), std::string::npos) << unknown;

  // Drains records left by earlier reads, so that what is taken below comes from this hole alone.
  undefined::take_observations();
  {
    // Check mode lasts for this block only. Under it a hole in place of the whole root reads
    // successfully, and the demand made on it is recorded.
    undefined::CheckModeScope check;
    auto hole = root::read(js(R"({"__kavora_param_hole__":"SYMBOL"})"));
    ASSERT_TRUE(hole.ok()) << hole.error();
  }
  // The records outlive the scope, so they can be taken after check mode has ended.
  const auto seen = undefined::take_observations();
  ASSERT_FALSE(seen.empty());
  bool symbol_demand = false;
  for (const auto& h : seen) {
    if (h.name != "SYMBOL") continue;
    // One hole can carry several demands, so the results are or-ed together: a single Symbol
    // demand is enough, and a later demand of another type does not undo it.
    for (auto t : h.used) symbol_demand |= t == undefined::RequiredType::Symbol;
  }
  EXPECT_TRUE(symbol_demand);
}

}  // namespace
