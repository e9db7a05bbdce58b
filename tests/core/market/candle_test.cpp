/*
 * Checks how a candle is written as debug text and as JSON, how it is read back, and how an atom
 * shares its overlay data when copied. Reading has two entrances: one takes a parsed JSON value,
 * the other takes raw text and can also see repeated keys. Error messages are compared word for
 * word, so a change of wording or of the order of checks fails here. Round trips are compared bit
 * by bit where plain equality would hide a difference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "market/atom.hpp"
#include "market/candle.hpp"

using kavora::Json;
using kavora::market::Atom;
using kavora::market::Candle;
using kavora::market::candle_from_json;
using kavora::market::candle_from_json_text;
using kavora::market::candle_to_json;
using kavora::market::debug_string;

namespace {

// The expectation does not end the test, so a null value is returned on failure instead of reading
// a result that holds an error.
Json parse(const char* text) {
  auto j = kavora::json::parse(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

TEST(Candle, DebugText) {
  const Candle c{1.0, 2.0, 0.5, 1.5, 10.0};
  EXPECT_EQ(debug_string(c), "Candle { open: 1.0, high: 2.0, low: 0.5, close: 1.5, volume: 10.0 }");
  EXPECT_EQ(debug_string(std::optional<Candle>(c)),
            "Some(Candle { open: 1.0, high: 2.0, low: 0.5, close: 1.5, volume: 10.0 })");
  EXPECT_EQ(debug_string(std::optional<Candle>()), "None");
  // Covers the awkward floats: NaN, a value large enough for the exponent form, a zero that must
  // keep its sign, and infinity.
  const Candle odd{std::nan(""), 1e16, -0.0, 1.5e-5, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(debug_string(odd), "Candle { open: NaN, high: 1e16, low: -0.0, close: 1.5e-5, volume: inf }");
}

// A candle may be an object, with keys in any order and unknown ones ignored, or an array in the
// order open, high, low, close, volume. Integers are accepted for the floats in both.
TEST(Candle, JsonForms) {
  const Candle want{1.0, 2.0, 0.5, 1.5, 10.0};
  const char* accepted[] = {
      R"({"open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5, "volume": 10.0})",
      R"({"volume": 10, "close": 1.5, "low": 0.5, "high": 2, "open": 1, "extra": "ignored"})",
      "[1, 2, 0.5, 1.5, 10]",
      "[1.0, 2.0, 0.5, 1.5, 10.0]",
  };
  for (const char* text : accepted) {
    auto c = candle_from_json(parse(text));
    ASSERT_TRUE(c.ok()) << text << ": " << c.error();
    EXPECT_EQ(*c, want) << text;
  }
  // The writer's object form reads back exactly.
  const Candle exact{0.1 + 0.2, 1e300, -0.0, 5e-324, 123456789.123};
  auto back = candle_from_json(*kavora::json::parse(kavora::json::compact(candle_to_json(exact))));
  ASSERT_TRUE(back.ok());
  // Compares the bytes because == treats -0.0 and 0.0 as equal and would miss a lost sign.
  EXPECT_EQ(std::memcmp(&*back, &exact, sizeof exact), 0);
  // The keys come out in alphabetical order, not in the order of the struct's members.
  EXPECT_EQ(kavora::json::compact(candle_to_json(want)),
            R"({"close":1.5,"high":2.0,"low":0.5,"open":1.0,"volume":10.0})");
  // An integer beyond 2^53 is taken as the nearest float.
  auto big = candle_from_json(parse("[9007199254740993, 1, 1, 1, 18446744073709551615]"));
  ASSERT_TRUE(big.ok());
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even one
  // below. The volume, 2^64 - 1, rounds up to 2^64.
  EXPECT_EQ(big->open, 9007199254740992.0);
  EXPECT_EQ(big->volume, 18446744073709551616.0);
}

// JSON has no NaN or infinity, so both become null and the reader turns null into NaN. The kind of
// non-finite value is lost on the way, but the other members survive.
TEST(Candle, NonFiniteMembersWriteNullAndReadBackAsNaN) {
  const Candle c{std::nan(""), std::numeric_limits<double>::infinity(), 1.0, 2.0, 3.0};
  const Json j = candle_to_json(c);
  EXPECT_TRUE(j["open"].is_null());
  EXPECT_TRUE(j["high"].is_null());
  auto back = candle_from_json(j);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(std::isnan(back->open));
  EXPECT_TRUE(std::isnan(back->high));  // an infinity comes back as NaN
  EXPECT_EQ(back->close, 2.0);
}

// Fixes which error wins when several apply. With all members missing, `open` is the one named.
// Arrays that are too short and too long have different messages, and a wrong element type beats
// both.
TEST(Candle, JsonErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"high": 2, "low": 0.5, "close": 1.5, "volume": 10})", "missing field `open`"},
      {R"({"open": 1, "high": 2, "low": 0.5, "close": 1.5})", "missing field `volume`"},
      {"{}", "missing field `open`"},
      {"[1, 2, 0.5, 1.5]", "invalid length 4, expected struct Candle with 5 elements"},
      {"[]", "invalid length 0, expected struct Candle with 5 elements"},
      {"[1, 2, 0.5, 1.5, 10, 11]", "invalid length 6, expected fewer elements in array"},
      {R"({"open": "1", "high": 2, "low": 0.5, "close": 1.5, "volume": 10})",
       "invalid type: string \"1\", expected f64"},
      {R"({"open": 1, "high": true, "low": 0.5, "close": 1.5, "volume": 10})",
       "invalid type: boolean `true`, expected f64"},
      {R"({"open": 1, "high": 2, "low": [], "close": 1.5, "volume": 10})", "invalid type: sequence, expected f64"},
      {R"({"open": 1, "high": 2, "low": 1, "close": {}, "volume": 10})", "invalid type: map, expected f64"},
      // A member of the wrong type is found before a missing member.
      {R"({"volume": "x"})", "invalid type: string \"x\", expected f64"},
      // Array elements are read in order, before the length is known to be short.
      {R"(["x", 1])", "invalid type: string \"x\", expected f64"},
      {R"([1, 2, 3, 4, "x", 6])", "invalid type: string \"x\", expected f64"},
      {"null", "invalid type: null, expected struct Candle"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Candle"},
      {"\"candle\"", "invalid type: string \"candle\", expected struct Candle"},
  };
  for (const auto& c : cases) {
    auto r = candle_from_json(parse(c.text));
    // Ends the test here, since a result that parsed has no error to read below.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// Repeated keys have to be caught in the text, because the plain parser keeps just the last value
// and the candle would silently open at 3.
TEST(Candle, DuplicateMembersInText) {
  auto dup = candle_from_json_text(R"({"open": 1, "high": 2, "low": 0.5, "open": 3, "close": 1.5, "volume": 10})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `open`");
  // Keys at different depths or in sibling objects do not collide.
  auto ok = candle_from_json_text(
      R"({"open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 10, "x": {"open": 1}, "y": [{"a": 1}, {"a": 2}]})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // Broken JSON comes back as an error result as well, not as an exception.
  auto bad_text = candle_from_json_text("{\"open\": 1,");
  ASSERT_FALSE(bad_text.ok());
}

TEST(Atom, CopiesShareTheOverlayRow) {
  auto schema = [] {
    kavora::market::SchemaBuilder b;
    b.add_typed("funding", kavora::market::OverlayType::Real);
    // finish() consumes the builder, hence the move.
    return std::move(b).finish();
  }();
  Atom a{Candle{1, 2, 0.5, 1.5, 10},
         kavora::market::OverlayInfo(schema, std::vector<kavora::market::OverlayValue>{0.01}),
         kavora::time::Timestamp(5)};
  EXPECT_TRUE(a.priceable());
  Atom b = a;
  // Equal addresses show that the values were not duplicated, so copying an atom does not copy its
  // row.
  EXPECT_EQ(&b.overlays->values(), &a.overlays->values());
  EXPECT_EQ(b.overlays->schema(), a.overlays->schema());
  EXPECT_EQ(b.time, a.time);
  // Without a candle, overlays or a time there is nothing to price.
  EXPECT_FALSE((Atom{std::nullopt, std::nullopt, std::nullopt}.priceable()));
}

}  // namespace
