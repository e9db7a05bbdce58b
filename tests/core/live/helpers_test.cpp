// Queries, step decimals, venue numbers, fixed-point texts, client ids and
// the error texts.
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "live/live_error.hpp"
#include "live/venue/mod.hpp"

namespace kavora::live {
namespace {

// An empty parameter list leaves the path without a "?". Values are percent-encoded, so "a&b=c d"
// stays one value and its "&" and "=" cannot start another parameter.
TEST(LiveHelpers, WithQuery) {
  EXPECT_EQ(with_query("/p", {}), "/p");
  EXPECT_EQ(with_query("/p", {{"a", "1"}, {"b", "2"}}), "/p?a=1&b=2");
  EXPECT_EQ(with_query("/p", {{"v", "a&b=c d"}}), "/p?v=a%26b%3Dc%20d");
  EXPECT_EQ(join_url("http://h.invalid//", "/x"), "http://h.invalid/x");
}

TEST(LiveHelpers, DecimalsOf) {
  // Trailing zeros do not count: "0.00100" gives 3 and "1.0" gives 0. Exponent notation gives 0 as
  // well, so "1e-5" yields no decimals although the value is a small fraction.
  const std::pair<const char*, std::size_t> rows[] = {{"0.001", 3}, {"0.00100", 3}, {"1", 0},    {"1.0", 0},
                                                      {"0.25", 2},  {"1e-5", 0},    {"0.010", 2}};
  for (const auto& [text, n] : rows) EXPECT_EQ(decimals_of(text), n) << text;
}

TEST(LiveHelpers, ParseNum) {
  EXPECT_EQ(parse_num(Json(5)), std::optional<double>(5.0));
  EXPECT_EQ(parse_num(Json("0.5")), std::optional<double>(0.5));
  EXPECT_EQ(parse_num(Json("-1e3")), std::optional<double>(-1000.0));
  EXPECT_EQ(parse_num(Json("inf")), std::optional<double>(INFINITY));
  EXPECT_EQ(parse_num(Json("-Infinity")), std::optional<double>(-INFINITY));
  // NaN compares unequal to itself, so these rows need isnan where the others use EXPECT_EQ.
  for (const char* t : {"NaN", "nan", "nAn"}) {
    auto v = parse_num(Json(t));
    ASSERT_TRUE(v) << t;
    EXPECT_TRUE(std::isnan(*v));
  }
  // The whole text must be a decimal number: surrounding blanks, a cut-off exponent and hex are
  // refused, not read up to the first bad character.
  for (const char* t : {"", "abc", " 1", "1 ", "1e", ".", "0x10", "1.2.3"}) EXPECT_FALSE(parse_num(Json(t))) << t;
  EXPECT_FALSE(parse_num(Json(nullptr)));
  EXPECT_FALSE(parse_num(Json(true)));
  EXPECT_FALSE(parse_num(Json::array()));
  // 1e400 is beyond the range of a double and comes back as infinity, so a caller that needs a
  // finite number has to check for it.
  EXPECT_EQ(parse_num(Json("1e400")), std::optional<double>(INFINITY));
}

TEST(LiveHelpers, DecimalText) {
  // Exact halves go to the even digit: 2.5 gives "2", 3.5 gives "4", 0.125 gives "0.12". A small
  // non-zero value can become "0.00" when too few decimals are asked for.
  const std::tuple<double, std::size_t, const char*> rows[] = {
      {0.1, 3, "0.100"},       {2.5, 0, "2"},      {3.5, 0, "4"},
      {0.125, 2, "0.12"},      {0.375, 2, "0.38"}, {1234.5678, 2, "1234.57"},
      {1e-7, 8, "0.00000010"}, {1e-7, 2, "0.00"},  {1e20, 0, "100000000000000000000"},
      {-0.5, 1, "-0.5"}};
  for (const auto& [v, d, want] : rows) EXPECT_EQ(decimal_text(v, d), want) << v << " " << d;
}

TEST(LiveHelpers, ClientIdsAreShortUniqueAndPlain) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = next_client_id();
    ASSERT_LE(id.size(), 18u);
    ASSERT_EQ(id.rfind("kavora", 0), 0u);
    // isalnum is undefined for negative values, hence the cast from a char that may be signed.
    for (char c : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(LiveError, Display) {
  EXPECT_EQ(LiveError::network("x").display(), "network error: x");
  EXPECT_EQ(LiveError::http(404, "<html>").display(), "http 404: <html>");
  EXPECT_EQ(LiveError::decode("y").display(), "decode error: y");
  // Unclear means the request may have taken effect: the connection broke, a 502 came back or the
  // answer was unreadable. A local failure, a 429 and an error text inside a 200 are definite.
  EXPECT_TRUE(LiveError::network("t").unclear());
  EXPECT_FALSE(LiveError::network_local("t").unclear());
  EXPECT_TRUE(LiveError::http(502, "").unclear());
  EXPECT_FALSE(LiveError::http(429, "").unclear());
  EXPECT_FALSE(LiveError::http(200, "sCode 1: x").unclear());
  EXPECT_TRUE(LiveError::decode("").unclear());
}

}  // namespace
}  // namespace kavora::live
