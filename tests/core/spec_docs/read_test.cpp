// The single-asset document and the preset catalogue on their three roads:
// the plain YAML reader, the check-mode reader over holes, and the tree form.
#include "fixtures.hpp"
#include "spec/shape/check_kinds.hpp"
#include "spec/single/reference.hpp"

namespace kavora::testing::docs {
namespace {

using spec::SideSpec;
using spec::SingleStrategySpec;
using spec::StrategyPreset;
using spec::StrategyRef;
using spec::undefined::RequiredType;

// Pins down how documents and presets are read, mostly through tables that pair a text with the
// exact message, empty when the text reads. The plain road goes from yaml to try_from or
// from_yaml. The check road goes through under_check, which turns placeholders into holes, reads
// with the check flag set and hands back what each hole was asked to be. The final tests cover how
// a document's shape and kind are recognised and the full check pass, which reads and then builds.
// Order matters throughout: where a text has several faults, the table fixes which one is
// reported.
struct ReadCase {
  // Holds JSON text instead in the side reader's table.
  const char* yaml;
  const char* message;  // "" = reads
};

// Each text read as a strategy reference on the plain road.
TEST(SingleDocumentRead, PlainReaderMessages) {
  // A null side counts as absent, but an empty mapping is a side and must have its `enter`. A
  // misspelt preset falls through to the plain document: as a mapping its name is the unknown
  // field, while as a tag the name is dropped and the first field of its body, `fast`, is
  // reported.
  const ReadCase cases[] = {
      {"{}", ""},
      {"~", ""},
      {"root: BTC\nlong: ~\nsizing: ~\nrebalance_on: ~\nmeta: ~", ""},
      {"root: BTC\nsize: 1",
       "unknown field `size`, expected one of `root`, `long`, `short`, `sizing`, `rebalance_on`, `meta`"},
      {"root: BTC\nlong: {}", "missing field `enter`"},
      {"root: BTC\nlong: 5", "invalid type: integer `5`, expected struct SideSpec"},
      {"root: BTC\nlong: {enter: !gt {lhs: !close, rhs: 1}, target: 1}",
       "unknown field `target`, expected one of `enter`, `exit`, `stop_loss`, `take_profit`"},
      {"[1, 2]", "invalid type: sequence, expected struct SingleStrategySpec"},
      {"\"text\"", "invalid type: string \"text\", expected struct SingleStrategySpec"},
      {"true", "invalid type: boolean `true`, expected struct SingleStrategySpec"},
      {"{1: x}", "invalid type: integer `1`, expected field identifier"},
      {"root: !close",
       "`root:` must name a series, but this expression yields Real — a root is the bar every "
       "`source:`-omitted leaf reads"},
      // a misspelt preset: the one-entry key is the unknown field
      {"ma_crossovr: {fast: 1, slow: 2}",
       "unknown field `ma_crossovr`, expected one of `root`, `long`, `short`, `sizing`, `rebalance_on`, `meta`"},
      {"!ma_crossovr {fast: 1, slow: 2}",
       "unknown field `fast`, expected one of `root`, `long`, `short`, `sizing`, `rebalance_on`, `meta`"},
  };
  for (const auto& c : cases) {
    auto r = StrategyRef::try_from(yaml(c.yaml));
    EXPECT_EQ(error_of(r), c.message) << c.yaml;
  }
}

// A mapping naming `key` twice (the YAML reader refuses such text itself).
YamlValue twice(const char* key, YamlValue v1, YamlValue v2) {
  // The mapping is a list of pairs, so it can hold a key twice where parsed text can't.
  spec::YamlMapping m;
  m.emplace_back(YamlValue::string(key), std::move(v1));
  m.emplace_back(YamlValue::string(key), std::move(v2));
  return YamlValue::mapping(std::move(m));
}

TEST(SingleDocumentRead, DuplicateKeys) {
  EXPECT_EQ(error_of(StrategyRef::try_from(twice("root", YamlValue::string("A"), YamlValue::string("B")))),
            "duplicate field `root`");
  // The value of the repeated key is not read.
  EXPECT_EQ(error_of(SideSpec::from_yaml(twice("exit", YamlValue(), YamlValue::uint(5)))), "duplicate field `exit`");
  // The same rule applies inside a preset's body, here under a tag.
  EXPECT_EQ(error_of(StrategyPreset::from_yaml(
                YamlValue::tagged("!buy_and_hold", twice("meta", YamlValue(), YamlValue::uint(2))))),
            "duplicate field `meta`");
}

TEST(SingleDocumentRead, FieldsAndNulls) {
  auto r = StrategyRef::try_from(
      yaml("root: BTC\nlong: {enter: !gt {lhs: !close, rhs: 1}, exit: ~, stop_loss: ~}\nmeta: {owner: me}"));
  ASSERT_TRUE(r.ok()) << r.error();
  const SingleStrategySpec& d = *r->document();
  ASSERT_TRUE(d.long_side.has_value());
  // `exit: ~` and a missing `exit` end up the same, as no value.
  EXPECT_FALSE(d.long_side->exit.has_value());
  EXPECT_FALSE(d.long_side->stop_loss.has_value());
  EXPECT_FALSE(d.short_side.has_value());
  EXPECT_EQ(json::compact(*d.meta), R"({"owner":"me"})");
  // A bare symbol is stored as a pick of that symbol, so later code meets one form of root.
  EXPECT_EQ(d.root.tree, Json::parse(R"({"pick":{"symbol":"BTC"}})"));

  auto empty = StrategyRef::try_from(yaml("~"));
  ASSERT_TRUE(empty.ok());
  // With no root given, the pick is there but names no symbol; building such a document is what
  // fails.
  EXPECT_EQ(empty->root().tree, Json::parse(R"({"pick":{}})"));
  EXPECT_FALSE(empty->meta().has_value());
}

// The tree form's side reader: objects by key, arrays by position.
TEST(SingleDocumentRead, JsonSideReader) {
  // An array fills `enter`, `exit`, `stop_loss` and `take_profit` by position and may stop early,
  // so one element is enough. None at all and five are refused, each with its own message. A bare
  // `true` is not a side, though it serves as an entry inside one.
  const ReadCase cases[] = {
      {R"([{"gt": {"lhs": {"close": null}, "rhs": 1}}])", ""},
      {R"([{"gt": {"lhs": {"close": null}, "rhs": 1}}, null, {"value": 3}])", ""},
      {"[]", "invalid length 0, expected struct SideSpec with 4 elements"},
      {R"([true, null, null, null, null])", "invalid length 5, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct SideSpec"},
      {R"({"exit": true})", "missing field `enter`"},
      {R"({"enter": true, "size": 1})",
       "unknown field `size`, expected one of `enter`, `exit`, `stop_loss`, `take_profit`"},
  };
  for (const auto& c : cases) {
    auto r = SideSpec::opt_from_json(Json::parse(c.yaml));
    EXPECT_EQ(error_of(r), c.message) << c.yaml;
  }
  // Null is a successful read of no side, which callers must keep apart from an error.
  auto none = SideSpec::opt_from_json(Json(nullptr));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Position 1 is null and position 3 is missing, and both come out as absent; only the entry and
  // the stop at position 2 are set.
  auto levels =
      SideSpec::opt_from_json(Json::parse(R"([{"gt": {"lhs": {"close": null}, "rhs": 1}}, null, {"value": 3}])"));
  ASSERT_TRUE(levels.ok() && levels->has_value());
  EXPECT_FALSE((*levels)->exit.has_value());
  EXPECT_TRUE((*levels)->stop_loss.has_value());
  EXPECT_FALSE((*levels)->take_profit.has_value());
}

TEST(SingleDocumentRead, CheckModeHoles) {
  // Overwritten by each under_check call, so every block sees only its own holes.
  std::vector<spec::undefined::HoleTypes> seen;
  // A whole side as a hole: demanded as a table, read as a side whose entry is that hole.
  auto side = under_check("root: BTC\nlong: !param SIDE", StrategyRef::try_from, seen);
  ASSERT_TRUE(side.ok()) << side.error();
  ASSERT_TRUE(side->document()->long_side.has_value());
  EXPECT_EQ(side->document()->long_side->enter.node.literal(0).kind(), spec::ValueLit::Kind::Hole);
  // One observation for the whole side: the entry made from the hole is not recorded a second
  // time.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "SIDE");
  EXPECT_EQ(seen[0].demanded(), std::vector<RequiredType>{RequiredType::Table});

  // An entry signal as a hole is an expression; the root's symbol a symbol.
  auto enter = under_check("root: !param SYM\nlong: {enter: !param ENTER}", StrategyRef::try_from, seen);
  ASSERT_TRUE(enter.ok()) << enter.error();
  ASSERT_EQ(seen.size(), 2u);
  // The entry is observed before the root's symbol, although the text gives the root first. The
  // indexes below depend on that order.
  EXPECT_EQ(seen[0].name, "ENTER");
  EXPECT_EQ(seen[1].name, "SYM");
  EXPECT_EQ(seen[1].demanded(), std::vector<RequiredType>{RequiredType::Symbol});

  // The whole document as a hole: a table, read with every key absent.
  auto whole = under_check("!param DOC", StrategyRef::try_from, seen);
  ASSERT_TRUE(whole.ok()) << whole.error();
  // The hole stands for a table with no keys, so the optional sides are absent and nothing is
  // reported as missing.
  EXPECT_FALSE(whole->document()->long_side.has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].demanded(), std::vector<RequiredType>{RequiredType::Table});

  // The same messages as the plain road where no hole is involved.
  auto bad = under_check("root: BTC\nlong: {}", StrategyRef::try_from, seen);
  EXPECT_EQ(error_of(bad), "missing field `enter`");
}

// Presets in both forms (the tag, and the tree form's one-entry mapping).
TEST(PresetRead, PlainReaderMessages) {
  // A wrong type is reported before a missing field: `period: x` wins over the absent `exit`.
  // Among missing fields `ema_period` comes before `multiplier`. Counts accept no float, even a
  // whole one like 14.0, and no negative number, but 0 reads and is left for the build to refuse.
  // A tag with no body is not an empty mapping here, so `!buy_and_hold` fails where `!buy_and_hold
  // {}` reads.
  const ReadCase cases[] = {
      {"!rsi_reversal {period: 14, oversold: 30, exit: 50}", ""},
      {"rsi_reversal: {period: 14, oversold: 30, exit: 50}", ""},
      {"!keltner_breakout {ema_period: 20, atr_period: 10}", "missing field `multiplier`"},
      {"!keltner_breakout {atr_period: 10}", "missing field `ema_period`"},
      {"!donchian_breakout {period: 14.0}", "invalid type: floating point `14.0`, expected usize"},
      {"!donchian_breakout {period: -3}", "invalid value: integer `-3`, expected usize"},
      {"!donchian_breakout {period: 0}", ""},
      {"!ma_crossover {fast: 1, slow: 2, sizing: 1}",
       "unknown field `sizing`, expected one of `root`, `fast`, `slow`, `meta`"},
      {"!buy_and_hold {x: 1}", "unknown field `x`, expected `root` or `meta`"},
      {"!rsi_reversal {period: x, oversold: 1}", "invalid type: string \"x\", expected usize"},
      {"!rsi_reversal {period: 3, oversold: x, exit: 1}", "invalid type: string \"x\", expected f64"},
      {"!buy_and_hold {}", ""},
      {"!buy_and_hold", "invalid type: unit value, expected struct variant"},
      {"!buy_and_hold [1]", "invalid type: sequence, expected struct variant"},
      {"!donchian_breakout {root: !close, period: 3}",
       "`root:` must name a series, but this expression yields Real — a root is the bar every `source:`-omitted leaf "
       "reads"},
  };
  for (const auto& c : cases) {
    auto r = StrategyRef::try_from(yaml(c.yaml));
    EXPECT_EQ(error_of(r), c.message) << c.yaml;
  }
  auto rsi = StrategyRef::try_from(yaml("rsi_reversal: {root: BTC, period: 14, oversold: 30, exit: 50}"));
  ASSERT_TRUE(rsi.ok() && rsi->is_preset());
  // The text gives the integer 30; thresholds take integers as well as floats.
  EXPECT_EQ(rsi->preset()->oversold, 30.0);
  EXPECT_EQ(rsi->preset()->exit, 50.0);
  EXPECT_EQ(StrategyPreset::lookup("sma").ok(), false);
  EXPECT_EQ(error_of(StrategyPreset::lookup("sma")),
            "unknown variant `sma`, expected one of `buy_and_hold`, `ma_crossover`, `rsi_reversal`, "
            "`donchian_breakout`, `keltner_breakout`");
  // A number can't name a variant at all, whereas the string in the next check does name one and
  // fails only because it has no body.
  EXPECT_EQ(error_of(StrategyPreset::from_yaml(yaml("42"))),
            "invalid type: integer `42`, expected a Value::Tagged enum");
  EXPECT_EQ(error_of(StrategyPreset::from_yaml(yaml("\"ma_crossover\""))),
            "invalid type: unit variant, expected struct variant");
}

TEST(PresetRead, CheckModeHoles) {
  std::vector<spec::undefined::HoleTypes> seen;
  auto k = under_check("!keltner_breakout {ema_period: !param E, atr_period: 3, multiplier: !param M}",
                       StrategyRef::try_from, seen);
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->preset()->ema_period, 1u);
  EXPECT_EQ(k->preset()->multiplier, 0.0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].demanded(), std::vector<RequiredType>{RequiredType::Number});
  EXPECT_EQ(seen[1].demanded(), std::vector<RequiredType>{RequiredType::Number});

  auto body = under_check("ma_crossover: !param BODY", StrategyRef::try_from, seen);
  // The body's hole is recorded as a table and then read as an empty one, so the first required
  // field is still reported missing.
  EXPECT_EQ(error_of(body), "missing field `fast`");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].demanded(), std::vector<RequiredType>{RequiredType::Table});

  auto bh = under_check("buy_and_hold: !param BODY", StrategyRef::try_from, seen);
  // Passes with the same kind of hole because this preset requires no field.
  EXPECT_TRUE(bh.ok());

  // Null bodies read as empty mappings on this road.
  const spec::undefined::CheckModeScope scope;
  EXPECT_TRUE(StrategyPreset::from_check("buy_and_hold", YamlValue()).ok());
  EXPECT_EQ(error_of(StrategyPreset::from_check("rsi_reversal", YamlValue())), "missing field `period`");
  // On this road the message names the variant's type, unlike the plain road's shorter `expected
  // struct variant`.
  EXPECT_EQ(error_of(StrategyPreset::from_check("donchian_breakout", yaml("[1]"))),
            "invalid type: sequence, expected struct variant StrategyPreset::DonchianBreakout");
  // A slot hole as a count takes 1 and records nothing.
  auto slot =
      StrategyPreset::from_check("donchian_breakout",
                                 YamlValue::mapping({{YamlValue::string("period"),
                                                      YamlValue::mapping({{YamlValue::string("__kavora_slot_hole__"),
                                                                           YamlValue::string("P")}})}}));
  ASSERT_TRUE(slot.ok());
  EXPECT_EQ(slot->period, 1u);
  // Taking the observations also covers the from_check calls above, so none of them may have
  // recorded one either.
  EXPECT_TRUE(spec::undefined::take_observations().empty());
}

TEST(DocumentShape, DetectShape) {
  using spec::shape::Shape;
  struct Case {
    const char* yaml;
    Shape shape;
  };
  // A tag makes a preset whatever its name, but an untagged preset name counts only as the sole
  // key: adding `meta` turns the mapping into Multi. `left` with `right` wins over `selection`,
  // and `selection` wins over `root`. An empty mapping is Multi, while null, scalars and sequences
  // are Single. Keys are matched by exact case, so `Root` and `LEFT` are not recognised.
  const Case cases[] = {
      {"!anything {root: BTC}", Shape::Preset},
      {"{ma_crossover: {}}", Shape::Preset},
      {"{ma_crossover: {}, meta: 1}", Shape::Multi},
      {"{left: A, right: B, selection: x}", Shape::Pairs},
      {"{left: A, selection: x}", Shape::Basket},
      {"{root: A, selection: x}", Shape::Basket},
      {"{root: A}", Shape::Single},
      {"{}", Shape::Multi},
      {"~", Shape::Single},
      {"42", Shape::Single},
      {"[1]", Shape::Single},
      {"{Root: A, LEFT: B, right: C}", Shape::Multi},
  };
  for (const auto& c : cases) EXPECT_EQ(spec::shape::detect_shape(yaml(c.yaml)), c.shape) << c.yaml;
}

TEST(DocumentShape, DetectKindAndLoad) {
  using spec::DocumentKind;
  // The same kind of choice on the JSON tree, where a preset is always a one-key object. A value
  // that isn't an object falls back to Single, leaving the reader to report it.
  EXPECT_EQ(spec::detect_kind(Json::parse(R"({"children": []})")), DocumentKind::Portfolio);
  EXPECT_EQ(spec::detect_kind(Json::parse(R"({"rsi_reversal": {}})")), DocumentKind::Single);
  EXPECT_EQ(spec::detect_kind(Json::parse(R"({"left": 1, "right": 2})")), DocumentKind::Pairs);
  EXPECT_EQ(spec::detect_kind(Json::parse(R"([1])")), DocumentKind::Single);
  // The kind is given by the caller here, so an unknown word is refused instead of being guessed
  // from the value.
  EXPECT_EQ(error_of(spec::spec_from_value(Json::object(), "double")), "unknown strategy kind `double`");

  // A preset document without root picks SYMBOL when given, else the sole series.
  auto with = load_ok("ma_crossover: {fast: 2, slow: 3}", {{"SYMBOL", Json("ETH")}});
  EXPECT_EQ(with.declared_symbols(), std::vector<std::string>{"ETH"});
  auto without = load_ok("ma_crossover: {fast: 2, slow: 3}");
  EXPECT_TRUE(without.declared_symbols().empty());
  // The bars do carry BTC, but the universe lists only symbols the document names, and here it
  // names none.
  EXPECT_TRUE(without.universe(bars_of(3)).empty());
}

}  // namespace
}  // namespace kavora::testing::docs

namespace kavora::testing::docs {
namespace {

// The single kind in the check pass: presets and inline documents, holes recorded.
TEST(SingleDocumentCheck, CheckPass) {
  using spec::undefined::RequiredType;
  const auto reader = spec::single_kind_reader();
  // Parses the text and runs the whole pass with no parameters, so each `!param` stays open as a
  // hole.
  const auto check = [&](std::string_view text) {
    auto t = spec::input::parse_value_at(text, "doc");
    EXPECT_TRUE(t.ok());
    return spec::check::check_value(std::move(*t), *reader, {});
  };
  auto preset = check("ma_crossover: {root: BTC, fast: !param F, slow: 20}");
  ASSERT_TRUE(preset.ok()) << preset.error().render();
  // Only the open value is listed; the concrete `slow` and root leave no entry.
  ASSERT_EQ(preset->holes.size(), 1u);
  EXPECT_EQ(preset->holes[0].name, "F");
  EXPECT_EQ(preset->holes[0].demanded(), std::vector<RequiredType>{RequiredType::Number});

  auto side = check("root: BTC\nlong: !param SIDE\nshort: {enter: !gt {lhs: !close, rhs: 1}}");
  ASSERT_TRUE(side.ok()) << side.error().render();
  // The short side is complete, so the one hole belongs to the long side.
  ASSERT_EQ(side->holes.size(), 1u);
  EXPECT_EQ(side->holes[0].demanded(), std::vector<RequiredType>{RequiredType::Table});

  auto concrete = check("root: BTC\nlong: {enter: !gt {lhs: !close, rhs: 1}}");
  ASSERT_TRUE(concrete.ok()) << concrete.error().render();
  // With no hole left, the pass goes beyond reading and builds the document.
  EXPECT_TRUE(concrete->built);

  auto bad = check("root: BTC\nlong: {exit: !gt {lhs: !close, rhs: 1}}");
  EXPECT_EQ(bad ? std::string() : bad.error().render(), "missing field `enter`");
  // A period of 0 reads without error, so this message can come only from the build step of the
  // pass.
  auto zero = check("donchian_breakout: {root: BTC, period: 0}");
  EXPECT_EQ(zero ? std::string() : zero.error().render(), "window period must be greater than zero");
}

}  // namespace
}  // namespace kavora::testing::docs
