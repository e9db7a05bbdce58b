// The JSON text forms persisted documents and messages use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "util/json.hpp"
#include "util/text.hpp"

using kavora::Json;
namespace json = kavora::json;

namespace {

// Plain digits are used from 1e-5 up to just below 1e16, and an exponent outside that range: 1e15
// is spelled out, 1e16 is not. Whole numbers in plain digits keep ".0", so they read back as
// floats and not as integers.
TEST(JsonText, FloatForm) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {-2.5e-7, "-2.5e-7"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavora::text::json_float(c.x), c.text);
    // Exact round trip through the parser.
    auto back = json::parse(kavora::text::json_float(c.x));
    ASSERT_TRUE(back.ok());
    const double y = back->get<double>();
    // A byte comparison, so that -0.0 cannot pass for 0.0.
    EXPECT_EQ(std::memcmp(&y, &c.x, sizeof y), 0) << c.text;
  }
}

TEST(JsonText, Compact) {
  Json j = Json::object();
  // Inserted first but written last, as keys are sorted on output.
  j["z"] = 1;
  // The integer -3 stays without ".0", unlike the float 1.0, and the non-finite values are written
  // as null.
  j["a"] = Json::array({1.0, -3, std::nan(""), std::numeric_limits<double>::infinity(), 1e16, true, nullptr});
  j["m"] = "q\"\\\n\t\x01\x7f\u00e9";
  // Exceeds the signed 64-bit range, so it must be kept as unsigned to come out with its exact
  // digits.
  j["u"] = std::uint64_t{18446744073709551615ull};
  EXPECT_EQ(json::compact(j),
            "{\"a\":[1.0,-3,null,null,1e16,true,null],\"m\":\"q\\\"\\\\\\n\\t\\u0001\x7f\u00e9\",\"u\":"
            "18446744073709551615,\"z\":1}");
  // Bytes that are not UTF-8 are replaced, so the text stays valid.
  EXPECT_EQ(json::compact(Json(std::string("a\xff"
                                           "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonText, DebugStringEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"BTCUSDT", "\"BTCUSDT\""},
      {"a\"b\\c\nd\re\tf", "\"a\\\"b\\\\c\\nd\\re\\tf\""},
      {"it's", "\"it's\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\u00e9t\u00e9", "\"\u00e9t\u00e9\""},
      {"\u00a0", "\"\\u{a0}\""},                     // no-break space
      {"a\u200bb", "\"a\\u{200b}b\""},               // zero width space (format)
      {"e\u0301", "\"e\\u{301}\""},                  // combining acute accent
      {"\u2028", "\"\\u{2028}\""},                   // line separator
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},          // CJK ideograph
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xff", "\"\\u{fffd}\""},
      {"\xc0\xa0", "\"\\u{fffd}\\u{fffd}\""},  // overlong form of a space
  };
  for (const auto& c : cases) EXPECT_EQ(kavora::text::debug_str(c.in), c.out) << c.in;
  // The length is given because a plain C string would end at the zero byte and lose the "b".
  EXPECT_EQ(kavora::text::debug_str(std::string_view("a\0b", 3)), "\"a\\0b\"");
}

// These phrases end up in reader errors such as "invalid type: map, expected f64". Floats use
// plain digits here even at 1e20, where json_float would use an exponent.
TEST(JsonText, ReaderDescriptions) {
  struct Case {
    Json j;
    const char* text;
  } cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(-3), "integer `-3`"},
      {Json(std::uint64_t{7}), "integer `7`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(2.0), "floating point `2.0`"},
      {Json(1e20), "floating point `100000000000000000000.0`"},
      {Json("x"), "string \"x\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::describe(c.j), c.text);
}

TEST(JsonText, ParseUniqueKeys) {
  // The "a" inside "b" belongs to another object and does not count; the clash is between the two
  // outer ones.
  EXPECT_EQ(json::parse_unique_keys(R"({"a": 1, "b": {"a": 2}, "a": 3})").error(), "duplicate field `a`");
  // Each object in an array is checked by itself, so only the repeat within the second one is
  // reported.
  EXPECT_EQ(json::parse_unique_keys(R"([{"k": 1}, {"k": 2, "k": 3}])").error(), "duplicate field `k`");
  auto ok = json::parse_unique_keys(R"({"a": {"a": {"a": 1}}, "b": [{"a": 1}, {"a": 1}]})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["a"]["a"]["a"], 1);
  // The plain parser keeps the last value.
  EXPECT_EQ((*json::parse(R"({"a": 1, "a": 3})"))["a"], 3);
}

}  // namespace
