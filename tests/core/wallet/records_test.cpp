// The JSON forms of sides, sizes, ids and the paper account's records, and
// every message their readers give.
#include <cmath>

#include "wallet/paper/records.hpp"
#include "wallet_fixtures.hpp"

using namespace wallet_test;
using namespace kavora::wallet::paper;
namespace json = kavora::json;

namespace {

// Fixes the JSON shape of the paper account's records from three sides: the exact text written,
// the values that survive a write and a read, and the error text for input of the wrong shape.
// Literal input goes through parse, which dereferences the result without checking it, so each
// text handed to it must be valid JSON even where the record inside is wrong. Round trips hand the
// writer's Json value straight to the reader, with no text in between. The tests share no state
// and need no order.
Json parse(const char* text) { return *json::parse(text); }

// Whole strings are compared, so key order, the ".0" on whole amounts and the lack of spaces are
// all part of what is fixed here. Ids stay plain integers: units 2 is written 2.0, while id 4 is
// written 4.
TEST(Records, WrittenForms) {
  EXPECT_EQ(json::compact(side_to_json(Side::Sell)), "\"Sell\"");
  EXPECT_EQ(json::compact(size_to_json(Size::funds_fraction(0.5))), "{\"FundsFraction\":0.5}");
  // A leg without a base leaves the "base" key out altogether rather than writing it as null.
  EXPECT_EQ(json::compact(leg_to_json(Leg{95.5, Size::units(2), OrderId(4)})),
            "{\"id\":4,\"size\":{\"Units\":2.0},\"trigger\":95.5}");
  // An absent leg is the opposite case: its key stays, with null as the value.
  EXPECT_EQ(json::compact(protective_to_json(Protective{std::nullopt, Leg{1.0, Size::units(1), OrderId(2)}})),
            "{\"stop\":null,\"take_profit\":{\"id\":2,\"size\":{\"Units\":1.0},\"trigger\":1.0}}");
  EXPECT_EQ(json::compact(limit_to_json(RestingLimit{Side::Buy, Size::value_fraction(1), 20.0, OrderId(3)})),
            "{\"id\":3,\"limit\":20.0,\"side\":\"Buy\",\"size\":{\"ValueFraction\":1.0}}");
  // The variant name is the single key and its fields follow as an array: the signed target first,
  // then the order id.
  EXPECT_EQ(json::compact(pending_to_json(Pending::target_of(-2.5, OrderId(7)))), "{\"Target\":[-2.5,7]}");
  EXPECT_EQ(json::compact(pending_to_json(Pending::sized_of(Side::Sell, Size::position_fraction(1), OrderId(8)))),
            "{\"Sized\":[\"Sell\",{\"PositionFraction\":1.0},8]}");
  // A request counted from units held apart carries them as a fourth element.
  EXPECT_EQ(json::compact(pending_to_json(Pending::sized_of(Side::Buy, Size::value_fraction(1), OrderId(8), -2.5))),
            "{\"Sized\":[\"Buy\",{\"ValueFraction\":1.0},8,-2.5]}");
  // A leg counted from units held apart carries them as "base".
  EXPECT_EQ(json::compact(leg_to_json(Leg{105.0, Size::units(4), OrderId(5), 20.0})),
            "{\"base\":20.0,\"id\":5,\"size\":{\"Units\":4.0},\"trigger\":105.0}");
  // The entries are given with "b" first but are written with the empty symbol first, so the text
  // does not depend on insertion order. An empty symbol is an ordinary key.
  SymbolMap<Pending> m{{sym("b"), Pending::target_of(1, OrderId(1))}, {sym(""), Pending::target_of(2, OrderId(2))}};
  EXPECT_EQ(json::compact(pending_map_to_json(m)), "{\"\":{\"Target\":[2.0,2]},\"b\":{\"Target\":[1.0,1]}}");
}

TEST(Records, ReadBack) {
  // The array form reads fields in declared order.
  auto leg = leg_from_json(parse(R"([95.5, {"Units": 2}, 4])"));
  ASSERT_TRUE(leg.ok()) << leg.error();
  EXPECT_EQ(*leg, (Leg{95.5, Size::units(2), OrderId(4)}));
  // Keys may come in any order, and an unknown one is skipped along with its nested value, so this
  // object equals the leg read from the array above.
  auto extra = leg_from_json(parse(R"({"trigger": 95.5, "size": {"Units": 2}, "id": 4, "note": [1, {}]})"));
  EXPECT_EQ(*extra, *leg);
  // Both legs are optional, so missing keys read as absent legs, whereas a leg without its trigger
  // is an error.
  auto none = protective_from_json(parse("{}"));
  EXPECT_EQ(*none, Protective{});
  // The missing take-profit is written as null, so this also shows that null reads back as an
  // absent leg.
  const Protective p{Leg{1, Size::units(1), OrderId(1)}, std::nullopt};
  EXPECT_EQ(*protective_from_json(protective_to_json(p)), p);
  const RestingLimit l{Side::Sell, Size::funds_fraction(0.25), 10.5, OrderId(9)};
  EXPECT_EQ(*limit_from_json(limit_to_json(l)), l);
  // A negative base checks that the sign survives as well as the amount.
  const Leg based_leg{105.0, Size::units(4), OrderId(5), -20.0};
  EXPECT_EQ(*leg_from_json(leg_to_json(based_leg)), based_leg);
  const Pending s = Pending::sized_of(Side::Buy, Size::value_fraction(1), OrderId(3));
  EXPECT_EQ(*pending_from_json(pending_to_json(s)), s);
  const Pending based = Pending::sized_of(Side::Sell, Size::funds_fraction(0.5), OrderId(4), 2.0);
  EXPECT_EQ(*pending_from_json(pending_to_json(based)), based);
  // Shows that equality takes the base into account. Without this, the round trip above would pass
  // even if the reader dropped the 2.0.
  EXPECT_NE(*pending_from_json(pending_to_json(based)),
            Pending::sized_of(Side::Sell, Size::funds_fraction(0.5), OrderId(4)));
  // A side is also accepted as an object whose content is null; any other content is refused, as
  // the "side with content" case shows.
  EXPECT_EQ(*side_from_json(parse(R"({"Buy": null})")), Side::Buy);
  EXPECT_EQ(size_from_json(parse(R"({"Units": 5})"))->value, 5.0);
  // In array form the 2 is the limit price and the 3 is the order id, after the side and the size.
  auto map = limit_map_from_json(parse(R"({"": [ "Buy", {"Units": 1}, 2, 3 ]})"));
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->begin()->first.text(), "");
  EXPECT_TRUE(pending_map_from_json(parse("{}"))->empty());
  // A null amount (a non-finite value when written) reads as NaN.
  EXPECT_TRUE(std::isnan(size_from_json(parse(R"({"Units": null})"))->value));
  // NaN does not equal itself, so comparing whole legs would fail here; the trigger is tested
  // alone.
  EXPECT_TRUE(std::isnan(leg_from_json(leg_to_json(Leg{NAN, Size::units(1), OrderId(1)}))->trigger));
}

TEST(Records, Messages) {
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas below convert to only because they capture
    // nothing.
    std::string (*read)(const Json&);
    const char* text;
    const char* message;
  };
  // Each reader has its own result type, so a wrapper reduces it to text. Success gives "ok",
  // which matches no expected message, so input that is wrongly accepted fails its case.
  auto leg = [](const Json& j) {
    auto r = leg_from_json(j);
    return r ? std::string("ok") : r.error();
  };
  auto prot = [](const Json& j) {
    auto r = protective_from_json(j);
    return r ? std::string("ok") : r.error();
  };
  auto lim = [](const Json& j) {
    auto r = limit_from_json(j);
    return r ? std::string("ok") : r.error();
  };
  auto size = [](const Json& j) {
    auto r = size_from_json(j);
    return r ? std::string("ok") : r.error();
  };
  auto side = [](const Json& j) {
    auto r = side_from_json(j);
    return r ? std::string("ok") : r.error();
  };
  auto id = [](const Json& j) {
    auto r = order_id_from_json(j);
    return r ? std::string("ok") : r.error();
  };
  auto pend = [](const Json& j) {
    auto r = pending_from_json(j);
    return r ? std::string("ok") : r.error();
  };
  // One bad record fails the whole map: "A" is good, but the id -2 under "B" decides the result,
  // and the message does not name the symbol.
  auto pmap = [](const Json& j) {
    auto r = pending_map_from_json(j);
    return r ? std::string("ok") : r.error();
  };
  // Where an input has several faults, only one is reported. With trigger and size both missing,
  // trigger is named; with id and trigger both strings, the id error wins. Arrays that are too
  // short name the expected count, those too long only ask for fewer elements, and an empty
  // variant array is reported as null. Sized takes three or four elements, so a string in fourth
  // place fails as a number, while five fail on length.
  const Case cases[] = {
      {"leg missing two", leg, R"({"id": 1})", "missing field `trigger`"},
      {"leg id visited first", leg, R"({"id": "x", "trigger": "y", "size": {"Units": 1}})",
       "invalid type: string \"x\", expected u64"},
      {"leg array of two", leg, R"([1.0, {"Units": 1}])", "invalid length 2, expected struct Leg with 3 elements"},
      {"leg array of four", leg, R"([1.0, {"Units": 1}, 2, 3])", "invalid length 4, expected fewer elements in array"},
      {"leg of the wrong kind", leg, "true", "invalid type: boolean `true`, expected struct Leg"},
      {"protective null", prot, "null", "invalid type: null, expected struct Protective"},
      {"protective array of one", prot, "[null]", "invalid length 1, expected struct Protective with 2 elements"},
      {"limit lower-case side", lim, R"({"side": "buy", "size": {"Units": 1}, "limit": 1, "id": 1})",
       "unknown variant `buy`, expected `Buy` or `Sell`"},
      {"limit of the wrong kind", lim, "3", "invalid type: integer `3`, expected struct RestingLimit"},
      {"limit array short", lim, R"(["Buy"])", "invalid length 1, expected struct RestingLimit with 4 elements"},
      {"size bare name", size, R"("Units")", "invalid type: unit variant, expected newtype variant"},
      {"size two keys", size, R"({"Units": 1, "FundsFraction": 2})",
       "invalid value: map, expected map with a single key"},
      {"size no key", size, "{}", "invalid value: map, expected map with a single key"},
      {"size unknown", size, R"({"Lots": 1})",
       "unknown variant `Lots`, expected one of `Units`, `FundsFraction`, `ValueFraction`, `PositionFraction`"},
      {"size of the wrong kind", size, "[1]", "invalid type: sequence, expected string or map"},
      {"size string amount", size, R"({"Units": "1"})", "invalid type: string \"1\", expected f64"},
      {"side with content", side, R"({"Sell": 1})", "invalid type: integer `1`, expected unit"},
      {"id negative", id, "-1", "invalid value: integer `-1`, expected u64"},
      {"id float", id, "3.0", "invalid type: floating point `3.0`, expected u64"},
      {"pending empty target", pend, R"({"Target": []})", "invalid type: null, expected tuple variant Pending::Target"},
      {"pending empty sized", pend, R"({"Sized": []})", "invalid type: null, expected tuple variant Pending::Sized"},
      {"pending short target", pend, R"({"Target": [1.0]})",
       "invalid length 1, expected tuple variant Pending::Target with 2 elements"},
      {"pending short sized", pend, R"({"Sized": ["Buy", {"Units": 1}]})",
       "invalid length 2, expected tuple variant Pending::Sized with 3 elements"},
      {"pending long", pend, R"({"Target": [1.0, 2, 3]})", "invalid length 3, expected fewer elements in array"},
      {"pending long sized", pend, R"({"Sized": ["Buy", {"Units": 1}, 1, 2.0, 3]})",
       "invalid length 5, expected fewer elements in array"},
      {"pending sized base", pend, R"({"Sized": ["Buy", {"Units": 1}, 1, "2"]})",
       "invalid type: string \"2\", expected f64"},
      {"pending bare name", pend, R"("Target")", "invalid type: unit variant, expected tuple variant"},
      {"pending content not an array", pend, R"({"Sized": {"a": 1}})", "invalid type: map, expected tuple variant"},
      {"pending number", pend, "12", "invalid type: integer `12`, expected string or map"},
      {"pending unknown", pend, R"({"Queued": [1]})", "unknown variant `Queued`, expected `Target` or `Sized`"},
      {"pending bad side", pend, R"({"Sized": ["Hold", {"Units": 1}, 1]})",
       "unknown variant `Hold`, expected `Buy` or `Sell`"},
      {"map null", pmap, "null", "invalid type: null, expected a map"},
      {"map one bad record", pmap, R"({"A": {"Target": [1, 1]}, "B": {"Target": [1, -2]}})",
       "invalid value: integer `-2`, expected u64"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run shows all failing cases, each labelled with
  // its name.
  for (const auto& c : cases) EXPECT_EQ(c.read(parse(c.text)), c.message) << c.name;
}

}  // namespace
