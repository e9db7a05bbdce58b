// The tag table, the node model and the reader texts.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "spec/expr/node.hpp"
#include "spec/expr/tag_table.hpp"
#include "spec/expr/trail.hpp"
#include "spec/read/texts.hpp"
#include "spec/text/diagnostics.hpp"
#include "spec/text/yaml_reader.hpp"
#include "spec/trailing/metric_node.hpp"

namespace {

using kavora::Stop;
using kavora::spec::AnyStrategyRef;
using kavora::spec::Box;
using kavora::spec::FieldValue;
using kavora::spec::KeptStrategyValue;
using kavora::spec::MatchCase;
using kavora::spec::NodeSpec;
using kavora::spec::SymbolName;
using kavora::spec::ValueLit;
using kavora::spec::YamlValue;
namespace expr = kavora::spec::expr;
namespace texts = kavora::spec::texts;
using expr::Tag;
using PT = kavora::runtime::PayloadType;

// The tag names in table order, separated by spaces. The literals are joined by the compiler, so
// each line but the last must end in a space or two names would fuse into one.
const char* const kDeclared =
    "close high low open volume typical median current pick value entry peak trough strategy_book portfolio_book "
    "equity equity_peak drawdown return_per_bar trade_pnl trade_return get ema sma rma wma hma rsi stddev skewness "
    "kurtosis zscore percentile percentile_rank bars_since bars_since_high bars_since_low correlation covariance beta "
    "linreg_slope linreg_intercept linreg_value linreg_r2 variance_ratio cci stochastic stoch_rsi macd_line "
    "macd_signal macd_histogram bb_upper bb_middle bb_lower keltner_upper keltner_middle keltner_lower donchian_upper "
    "donchian_middle donchian_lower adx plus_di minus_di dmi_plus_di dmi_minus_di aroon_up aroon_down "
    "aroon_oscillator atr parkinson garman_klass rogers_satchell mfi williams_r obv vwap ad true_range sar vol_target "
    "atr_risk drawdown_throttle equity_vol_target fractional_kelly sharpe sortino volatility max_drawdown calmar add "
    "sub mul div pow max min clamp abs sign sqrt tanh sigmoid cum_sum cum_max cum_min if_else match lag diff ratio "
    "roc rolling_max rolling_min log exp latch resample volume_bars dollar_bars unstable year month day hour minute "
    "second day_of_week day_of_year week_of_year quarter unix_seconds unix_millis time gt lt ge le eq ne above below "
    "crosses_above crosses_below and or xor all any not changed became_true became_false never every is_weekday "
    "is_weekend has_column";

// Walks the declared names beside the table, so position, spelling and lookup are checked
// together: row i must carry the i-th name, and find_tag must lead from that name back to the tag
// of the same row.
TEST(TagTable, OrderCountsAndLookup) {
  std::istringstream in(kDeclared);
  std::string name;
  std::size_t i = 0;
  while (in >> name) {
    // Stops the test before the index runs past the table when more names are declared than there
    // are rows.
    ASSERT_LT(i, expr::kTagCount);
    EXPECT_EQ(expr::kTagTable[i].name, name) << i;
    EXPECT_EQ(expr::find_tag(name), expr::kTagTable[i].tag) << name;
    ++i;
  }
  // This counts the names read, not the rows. The shape counts below cover the rows: 141 + 8 + 8
  // is also 157, so no row lacks a declared name.
  EXPECT_EQ(i, 157u);
  std::size_t fields = 0, required = 0, literal = 0, leaf = 0, structs = 0, newtypes = 0, units = 0;
  for (const auto& r : expr::kTagTable) {
    (r.shape == expr::Shape::Struct ? structs : r.shape == expr::Shape::Newtype ? newtypes : units)++;
    for (const auto& f : r.fields()) {
      ++fields;
      // The comparison adds 0 or 1, so each counter ends as the number of fields that meet its
      // condition.
      required += f.need == expr::Need::Required;
      // Count and Number defaults are counted together as literals; a default that is itself a
      // node is counted apart as a leaf.
      literal += f.def == expr::DefaultKind::Count || f.def == expr::DefaultKind::Number;
      leaf += f.def == expr::DefaultKind::Leaf;
    }
  }
  EXPECT_EQ(structs, 141u);
  EXPECT_EQ(newtypes, 8u);
  EXPECT_EQ(units, 8u);
  EXPECT_EQ(fields, 296u);
  EXPECT_EQ(required, 127u);
  EXPECT_EQ(literal, 58u);
  EXPECT_EQ(leaf, 69u);
  // Lookup is exact: case matters, the trailing space in "sma " is not trimmed, and neither the
  // empty string nor a bare `!` finds a row.
  for (const char* absent : {"Close", "EMA", "!", "", "sma ", "no_such_tag"})
    EXPECT_FALSE(expr::find_tag(absent)) << absent;
  // The variant is a second spelling beside the tag name, with its own capitals: the tag is
  // `stddev`, the variant `StdDev`. Debug texts start with the variant, and error trails derive
  // their names from it.
  EXPECT_EQ(expr::row(Tag::StdDev).variant, "StdDev");
  EXPECT_EQ(expr::row(Tag::ZScore).variant, "ZScore");
  EXPECT_EQ(expr::row(Tag::WilliamsR).variant, "WilliamsR");
  EXPECT_EQ(expr::row(Tag::LinregR2).variant, "LinregR2");
}

TEST(TagTable, DefaultsAndShapes) {
  // Log and Exp differ on purpose in this test: Log falls back to Close for its source, while the
  // first field of Exp must be written out.
  const auto& log = expr::row(Tag::Log);
  ASSERT_EQ(log.field_count, 2);
  EXPECT_EQ(log.field_rows[0].name, "source");
  EXPECT_EQ(expr::default_leaf(log.field_rows[0]), Tag::Close);
  EXPECT_EQ(log.field_rows[1].name, "base");
  // Compared exactly, so the default has to be this very double and not a rounded value of e.
  EXPECT_EQ(expr::default_number(log.field_rows[1]), 2.718281828459045);
  EXPECT_EQ(expr::row(Tag::Exp).field_rows[0].need, expr::Need::Required);
  const auto& sar = expr::row(Tag::Sar);
  EXPECT_EQ(sar.field_rows[0].name, "step");
  EXPECT_EQ(expr::default_number(sar.field_rows[0]), 0.02);
  EXPECT_EQ(sar.field_rows[1].name, "max");
  EXPECT_EQ(expr::default_number(sar.field_rows[1]), 0.2);
  const auto& macd = expr::row(Tag::MacdSignal);
  // The three counts are positional: 12, 26 and 9 must stay in this order, since fields are
  // reached by index here.
  EXPECT_EQ(expr::default_count(macd.field_rows[0]), 12u);
  EXPECT_EQ(expr::default_count(macd.field_rows[1]), 26u);
  EXPECT_EQ(expr::default_count(macd.field_rows[2]), 9u);
  // A newtype row describes its single value through payload, where a struct row uses field rows.
  // The kinds below cover a count, a literal, a list of children and one child.
  EXPECT_EQ(expr::row(Tag::Every).shape, expr::Shape::Newtype);
  EXPECT_EQ(expr::row(Tag::Every).payload, expr::FieldKind::Count);
  EXPECT_EQ(expr::row(Tag::Value).payload, expr::FieldKind::Literal);
  EXPECT_EQ(expr::row(Tag::All).payload, expr::FieldKind::ChildList);
  EXPECT_EQ(expr::row(Tag::Not).payload, expr::FieldKind::Child);
  EXPECT_EQ(expr::row(Tag::IsWeekend).shape, expr::Shape::Unit);
}

TEST(TagTable, OutputsAndSlots) {
  // Joins the slot names of a tag with commas, which makes both the names and their order
  // comparable in one string. A tag without slots gives an empty string.
  auto names = [](Tag t) {
    std::string out;
    for (const auto& s : expr::row(t).slots()) out += std::string(out.empty() ? "" : ",") + std::string(s.name);
    return out;
  };
  // Slot order is not field order: the fields of Match are on, cases, default, but its case slot
  // comes last. "case value" is a label for the slot, not the name of a field.
  EXPECT_EQ(names(Tag::Match), "on,default,case value");
  EXPECT_EQ(names(Tag::Resample), "source,inner");
  EXPECT_EQ(names(Tag::KeltnerLower), "source,candle_source");
  EXPECT_EQ(names(Tag::IfElse), "cond,then,otherwise");
  EXPECT_EQ(names(Tag::All), "item");
  EXPECT_EQ(names(Tag::Equity), "");
  EXPECT_EQ(names(Tag::DrawdownThrottle), "");
  EXPECT_EQ(names(Tag::VolTarget), "source");
  const auto& m = expr::row(Tag::Match);
  EXPECT_EQ(m.slots()[0].expect.list().size(), 2u);
  EXPECT_EQ(m.slots()[0].expect.list()[1], PT::Str);
  // One slot stands for the value of each case, however many there are. Its field index 1 leads
  // back to `cases`, although the slot itself sits at index 2.
  EXPECT_TRUE(m.slots()[2].each);
  EXPECT_EQ(m.slots()[2].field, 1);
  const auto& ch = expr::row(Tag::Changed).slots()[0].expect;
  // Changed takes either a Bool or a Real source, so its list is read as alternatives. Sma below
  // has the flag off.
  EXPECT_TRUE(ch.one_of);
  EXPECT_EQ(ch.list()[0], PT::Bool);
  EXPECT_EQ(ch.list()[1], PT::Real);
  EXPECT_TRUE(expr::row(Tag::Unstable).slots()[0].expect.admits_anything());
  EXPECT_FALSE(expr::row(Tag::Sma).slots()[0].expect.one_of);
  EXPECT_EQ(expr::row(Tag::Resample).output.rule, expr::OutputRule::Through);
  // output.field is an index into the fields of the node, so adding or moving a field ahead of it
  // means changing this number as well.
  EXPECT_EQ(expr::row(Tag::Resample).output.field, 1);  // inner
  EXPECT_EQ(expr::row(Tag::Unstable).output.field, 0);
  EXPECT_EQ(expr::row(Tag::Value).output.rule, expr::OutputRule::FromLiteral);
  EXPECT_EQ(expr::row(Tag::Get).output.rule, expr::OutputRule::Unknown);
  EXPECT_EQ(expr::row(Tag::Current).output.type, PT::Candle);
  EXPECT_EQ(expr::row(Tag::Changed).alt, expr::AltForm::KeyedSource);
  EXPECT_EQ(expr::row(Tag::Unstable).alt, expr::AltForm::BareNewtype);
  EXPECT_EQ(expr::catalogue_kind_text(expr::row(Tag::VolTarget).kind), "function");
  EXPECT_EQ(expr::label_text(expr::row(Tag::IfElse).label), "any");
}

// with_defaults fills in what the table has a default for and leaves the rest unset, so a node
// made this way can still lack required fields.
TEST(NodeModel, DefaultsFromTheTable) {
  const NodeSpec d = NodeSpec::with_defaults(Tag::DonchianUpper);
  EXPECT_EQ(d.count(0), 20u);
  EXPECT_EQ(d.child(1)->tag(), Tag::High);
  // A default leaf is a bare node: High is created with its own source absent, and the filling
  // does not go on below it.
  EXPECT_EQ(d.child(1)->child(0), nullptr);
  EXPECT_EQ(d.child(2)->tag(), Tag::Low);
  const NodeSpec ema = NodeSpec::with_defaults(Tag::Ema);
  // has tells whether a field is set, which is how a required field still waiting for its value
  // shows up.
  EXPECT_FALSE(ema.has(0));  // period is required: no default
  EXPECT_EQ(ema.child(1)->tag(), Tag::Close);
  EXPECT_EQ(ema.child(1)->child(0), nullptr);
  const NodeSpec log = NodeSpec::with_defaults(Tag::Log);
  EXPECT_EQ(*log.number(1), 2.718281828459045);
  EXPECT_EQ(log.child(0)->tag(), Tag::Close);
  EXPECT_FALSE(NodeSpec::with_defaults(Tag::Exp).has(0));
  const NodeSpec sar = NodeSpec::with_defaults(Tag::Sar);
  // field_index turns a name into the position that number expects, so this check does not depend
  // on the order of the fields.
  EXPECT_EQ(*sar.number(sar.field_index("step")), 0.02);
  EXPECT_EQ(*sar.number(sar.field_index("max")), 0.2);
  EXPECT_EQ(NodeSpec(Tag::Close).child(0), nullptr);
}

// A node guards its own fields: set and newtype throw Stop for a zero count, a value of the wrong
// kind, an unknown field name or an absent required field.
TEST(NodeModel, CountsAreNeverZeroAndKindsAreChecked) {
  NodeSpec sma(Tag::Sma);
  EXPECT_THROW(sma.set("period", std::uint64_t{0}), Stop);
  // A double is refused for a count even when it is whole; 2.0 is not converted to 2.
  EXPECT_THROW(sma.set("period", 2.0), Stop);
  EXPECT_THROW(sma.set("period", std::monostate{}), Stop);  // required: cannot be absent
  EXPECT_THROW(sma.set("no_such_field", std::uint64_t{1}), Stop);
  // The node is still usable after the four refusals above, and a valid count is stored as given.
  sma.set("period", std::uint64_t{3});
  EXPECT_EQ(sma.count(0), 3u);
  EXPECT_THROW(NodeSpec::newtype(Tag::Every, std::uint64_t{0}), Stop);
  EXPECT_THROW(NodeSpec(Tag::Resample).set("every", std::uint64_t{0}), Stop);
  EXPECT_EQ(NodeSpec::newtype(Tag::Every, std::uint64_t{3}).count(0), 3u);
  // Sma is a struct of several fields, so it cannot be built from a single payload, even though 3
  // would be a valid period.
  EXPECT_THROW(NodeSpec::newtype(Tag::Sma, std::uint64_t{3}), Stop);
  NodeSpec gt(Tag::Gt);
  // monostate means absent. It is accepted here and refused for `period` above, because epsilon is
  // optional and period is required.
  gt.set("epsilon", std::monostate{});  // optional: may be absent
  EXPECT_FALSE(gt.number(2).has_value());
}

// Builds a valid moving average node for the tests below. The period has no default, so it is set
// after the defaults, while the source stays Close.
NodeSpec sma(std::uint64_t period) {
  NodeSpec n = NodeSpec::with_defaults(Tag::Sma);
  n.set("period", period);
  return n;
}

// Pins the debug text, which other code leans on: snake_tag reads the variant name from its start.
// Optional fields show as Some(...) or None, required and defaulted ones appear bare, so the
// source of Close is wrapped while the source of Sma is not.
TEST(NodeModel, DebugRendering) {
  EXPECT_EQ(sma(3).debug(), "Sma { period: 3, source: Close { source: None } }");
  NodeSpec close(Tag::Close);
  close.set("source", Box<NodeSpec>(NodeSpec(Tag::Pick)));
  EXPECT_EQ(close.debug(), "Close { source: Some(Pick { symbol: None, freq: None, stream: None }) }");
  NodeSpec pick(Tag::Pick);
  pick.set("symbol", SymbolName{"BTC"});
  pick.set("freq", kavora::spec::FreqToken{"1h"});
  EXPECT_EQ(pick.debug(), "Pick { symbol: Some(SymbolName(\"BTC\")), freq: Some(FreqToken(\"1h\")), stream: None }");
  EXPECT_EQ(NodeSpec(Tag::Entry).debug(), "Entry");
  EXPECT_EQ(NodeSpec::newtype(Tag::Every, std::uint64_t{3}).debug(), "Every(3)");
  // A real keeps its decimal point when it is whole, so 5 shows as 5.0 and cannot be mistaken for
  // a count such as the 3 in Every(3).
  EXPECT_EQ(NodeSpec::newtype(Tag::Value, ValueLit::real(5)).debug(), "Value(Real(5.0))");
  EXPECT_EQ(NodeSpec::newtype(Tag::Value, ValueLit::list({1, 2.5})).debug(), "Value(List([1.0, 2.5]))");
  EXPECT_EQ(NodeSpec::newtype(Tag::Value, ValueLit::hole("P")).debug(), "Value(Hole(\"P\"))");
  // Quotes are escaped in the output. The value is a"b and the expected text holds a backslash
  // before the quote, which takes three backslashes in C++ source.
  EXPECT_EQ(NodeSpec::newtype(Tag::Value, ValueLit::str("a\"b")).debug(), "Value(Str(\"a\\\"b\"))");
  std::vector<NodeSpec> items;
  items.push_back(NodeSpec(Tag::IsWeekday));
  items.push_back(NodeSpec::Changed(NodeSpec(Tag::Never)));
  EXPECT_EQ(NodeSpec::newtype(Tag::All, std::move(items)).debug(), "All([IsWeekday, Changed(Never)])");
  NodeSpec m(Tag::Match);
  m.set("on", Box<NodeSpec>(NodeSpec(Tag::Close)));
  std::vector<MatchCase> cs;
  // The case is built in a vector first and then moved into the node, which takes over the list
  // and the nodes inside it.
  cs.push_back(MatchCase{ValueLit::real(1), Box<NodeSpec>(NodeSpec::newtype(Tag::Value, ValueLit::real(2)))});
  m.set("cases", std::move(cs));
  m.set("default", Box<NodeSpec>(NodeSpec::newtype(Tag::Value, ValueLit::boolean(false))));
  EXPECT_EQ(m.debug(),
            "Match { on: Close { source: None }, cases: [MatchCase { when: Real(1.0), value: Value(Real(2.0)) }], "
            "default: Value(Bool(false)) }");
  NodeSpec gt(Tag::Gt);
  gt.set("lhs", Box<NodeSpec>(NodeSpec(Tag::Close)));
  gt.set("rhs", Box<NodeSpec>(NodeSpec(Tag::Open)));
  // Debug text uses an exponent for small numbers, unlike the reader messages tested below, which
  // write 2.5e-7 out in full.
  gt.set("epsilon", 1e-9);
  EXPECT_EQ(gt.debug(), "Gt { lhs: Close { source: None }, rhs: Open { source: None }, epsilon: Some(1e-9) }");
  NodeSpec get(Tag::Get);
  get.set("key", std::string("col\n"));
  EXPECT_EQ(get.debug(), "Get { key: \"col\\n\", source: None }");
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the variant name.
  EXPECT_EQ(NodeSpec::with_defaults(Tag::StdDev).debug().rfind("StdDev", 0), 0u);
  EXPECT_EQ(NodeSpec::with_defaults(Tag::ZScore).debug().rfind("ZScore", 0), 0u);
}

// Builds a Sharpe node around an embedded strategy document. Neither the YAML result nor the
// strategy result is checked before use, so the text must parse and must be accepted by whichever
// strategy reader is installed at the time of the call.
NodeSpec sharpe_of(const std::string& doc_text) {
  NodeSpec n(Tag::Sharpe);
  auto doc = kavora::spec::read_yaml(doc_text);
  auto strategy = AnyStrategyRef::try_from(std::move(*doc));
  n.set("strategy", std::move(*strategy));
  n.set("period", std::uint64_t{30});
  n.set("bars_per_year", 252.0);
  n.set("risk_free_rate", 0.0);
  return n;
}

// A copy has to own everything below it, both the embedded document and the children. The test
// changes the original, then destroys it, and expects the debug text of the copy to stay the same
// each time.
TEST(NodeModel, CopiesAreDeepAndIndependent) {
  // The stand-in reader keeps the value as written.
  AnyStrategyRef::install_reader(nullptr);
  // Held by pointer so that the original can be destroyed while the copy lives on.
  auto original = std::make_unique<NodeSpec>(sharpe_of("{preset: trend, params: {fast: 5}}"));
  const std::string before = original->debug();
  EXPECT_EQ(before,
            "Sharpe { strategy: AnyStrategyRef(Mapping {String(\"preset\"): String(\"trend\"), String(\"params\"): "
            "Mapping {String(\"fast\"): Number(5)}}), period: 30, bars_per_year: 252.0, risk_free_rate: 0.0 }");
  NodeSpec copy = *original;
  // Changing the original's embedded document leaves the copy alone...
  original->set("strategy", *AnyStrategyRef::try_from(YamlValue::string("other")));
  EXPECT_EQ(copy.debug(), before);
  // ...and so does dropping it.
  const auto* kept = dynamic_cast<const KeptStrategyValue*>(&std::get<AnyStrategyRef>(copy.field(0)).document());
  // kept points into the document of the copy and is taken before the original goes away. Reading
  // it afterwards shows that the copy does not borrow from the original.
  ASSERT_NE(kept, nullptr);
  original.reset();
  EXPECT_EQ(copy.debug(), before);
  EXPECT_TRUE(kept->value().is_mapping());
  // The reader is shared by all AnyStrategyRef values in the process, so the embedded one is put
  // back for the tests that run later.
  AnyStrategyRef::install_reader(&kavora::spec::trailing::read_embedded);

  // Children are copied, not shared.
  NodeSpec a = sma(3);
  NodeSpec b = a;
  // Replaces the child of a only; had b shared it, its source would now show Sma with period 7.
  a.set("source", Box<NodeSpec>(sma(7)));
  EXPECT_EQ(b.debug(), "Sma { period: 3, source: Close { source: None } }");
}

TEST(NodeModel, StrategyReaderCanBeReplaced) {
  AnyStrategyRef::install_reader(
      [](YamlValue) -> kavora::Result<AnyStrategyRef> { return kavora::fail("not a strategy document"); });
  auto r = AnyStrategyRef::try_from(YamlValue());
  // The refusing reader is removed before the assertions, so a failing ASSERT cannot leave it
  // installed.
  AnyStrategyRef::install_reader(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not a strategy document");
  // The same empty value that was just refused is accepted now, so the outcome depends on the
  // installed reader and not on the value.
  EXPECT_TRUE(AnyStrategyRef::try_from(YamlValue()).ok());
  AnyStrategyRef::install_reader(&kavora::spec::trailing::read_embedded);
}

// trail puts the node's name and ` > ` in front of a message, so each level that passes an error
// up adds one segment on the left.
TEST(Trail, NamesTheNodeByItsTag) {
  EXPECT_EQ(expr::trail(NodeSpec(Tag::CrossesAbove), "m"), "!crosses_above > m");
  // The name comes from the variant, not from the table name: StdDev gives `std_dev` although the
  // tag is `stddev`. A capital starts a new word, but a digit does not, so LinregR2 becomes
  // `linreg_r2`.
  EXPECT_EQ(expr::trail(NodeSpec::with_defaults(Tag::StdDev), "m"), "!std_dev > m");
  EXPECT_EQ(expr::trail(NodeSpec::with_defaults(Tag::ZScore), "m"), "!z_score > m");
  EXPECT_EQ(expr::trail(NodeSpec(Tag::LinregR2), "m"), "!linreg_r2 > m");
  // snake_tag takes a whole debug text and uses only the variant name, ending at the space before
  // a brace or at an opening parenthesis.
  EXPECT_EQ(expr::snake_tag("BarsSinceHigh { period: 3 }"), "!bars_since_high");
  EXPECT_EQ(expr::snake_tag("Value(Real(1.0))"), "!value");
  // Three failing levels give three segments and the innermost message.
  const std::string msg =
      expr::trail(NodeSpec(Tag::Gt), expr::trail(NodeSpec(Tag::Ema), expr::trail(sma(2), "window too long")));
  // The text to split is `!gt > !ema > !sma > window too long`: outermost node first, with the
  // message as the rest after the last tag.
  auto t = kavora::spec::diagnostics::split_trail(msg);
  ASSERT_EQ(t.segments.size(), 3u);
  EXPECT_EQ(t.segments[0], "!gt");
  EXPECT_EQ(t.segments[2], "!sma");
  EXPECT_EQ(t.rest, "window too long");
}

TEST(ReaderTexts, DescriptionsAndMessages) {
  struct Case {
    YamlValue v;
    const char* text;
  } cases[] = {
      {YamlValue(), "unit value"},
      {YamlValue::boolean(true), "boolean `true`"},
      {YamlValue::uint(0), "integer `0`"},
      {YamlValue::integer(-3), "integer `-3`"},
      {YamlValue::number(2.0), "floating point `2.0`"},
      {YamlValue::number(20.0), "floating point `20.0`"},
      {YamlValue::number(1e21), "floating point `1000000000000000000000.0`"},
      {YamlValue::number(2.5e-7), "floating point `0.00000025`"},
      {YamlValue::number(-std::numeric_limits<double>::infinity()), "floating point `-inf`"},
      {YamlValue::number(std::numeric_limits<double>::quiet_NaN()), "floating point `NaN`"},
      {YamlValue::string("20"), "string \"20\""},
      {YamlValue::string("a\"\n\t"), "string \"a\\\"\\n\\t\""},
      {YamlValue::sequence(), "sequence"},
      {YamlValue::mapping(), "map"},
      {YamlValue::tagged("!x", YamlValue()), "enum"},
  };
  // Floating point values are written without an exponent and with at least one decimal, so 1e21
  // becomes 22 digits and `.0`. Strings are quoted and escaped, while sequences, maps and tagged
  // values give only their kind.
  for (const auto& c : cases) EXPECT_EQ(texts::describe(c.v), c.text);
  EXPECT_EQ(texts::describe(kavora::Json()), "unit value");
  EXPECT_EQ(texts::describe(kavora::Json(3.0)), "floating point `3.0`");
  // A JSON number keeps its kind: the integer 3 and the real 3.0 are described differently, just
  // as for YAML.
  EXPECT_EQ(texts::describe(kavora::Json(std::uint64_t{3})), "integer `3`");
  EXPECT_EQ(texts::describe(kavora::Json::object()), "map");

  EXPECT_EQ(texts::invalid_value(texts::describe(YamlValue::uint(0)), texts::kCount),
            "invalid value: integer `0`, expected a nonzero usize");
  EXPECT_EQ(texts::invalid_type("unit value", texts::kTagged),
            "invalid type: unit value, expected a Value::Tagged enum");
  EXPECT_EQ(texts::invalid_type("boolean `true`", texts::kNumber), "invalid type: boolean `true`, expected f64");
  // The wording depends on how many names are allowed: one stands alone, two are joined by `or`,
  // and three or more follow `one of` as a comma-separated list.
  const std::string_view one[] = {"source"};
  const std::string_view two[] = {"period", "source"};
  const std::string_view three[] = {"period", "pct", "source"};
  EXPECT_EQ(texts::unknown_field("x", one), "unknown field `x`, expected `source`");
  EXPECT_EQ(texts::unknown_field("perod", two), "unknown field `perod`, expected `period` or `source`");
  EXPECT_EQ(texts::unknown_field("x", three), "unknown field `x`, expected one of `period`, `pct`, `source`");
  EXPECT_EQ(texts::missing_field("period"), "missing field `period`");
  EXPECT_EQ(texts::duplicate_field("epsilon"), "duplicate field `epsilon`");
  EXPECT_EQ(texts::struct_variant_of("StdDev"), "struct variant NodeSpecRaw::StdDev");
  const std::string all = texts::unknown_variant("EMA", expr::kTagNames);
  EXPECT_EQ(all.rfind("unknown variant `EMA`, expected one of `close`, `high`, `low`, ", 0), 0u);
  // 26 is the length of the expected ending: two quoted names of 12 characters each and the
  // separator of 2. With the prefix check above, this pins both ends of the list without spelling
  // out every tag.
  EXPECT_EQ(all.substr(all.size() - 26), "`is_weekend`, `has_column`");
}

}  // namespace
