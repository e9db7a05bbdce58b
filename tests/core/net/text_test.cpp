#include "net/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kavora::net {
namespace {

TEST(NetTextTest, PercentEncodingKeepsOneSegment) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"a b", "a%20b"},   {"div,split", "div%2Csplit"}, {"/", "%2F"},
      {"..", ".."},       {"?", "%3F"},                 {"#", "%23"},
      {"\xC3\xA9", "%C3%A9"}, {"BTC-USD_1~x.y", "BTC-USD_1~x.y"}, {"a&b=c", "a%26b%3Dc"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(percent_encode_segment(r.in), r.out) << r.in;
  EXPECT_EQ(encode_pairs({{"a", "1"}, {"b", "x y"}}), "a=1&b=x%20y");
  EXPECT_EQ(encode_pairs({}), "");
}

TEST(NetTextTest, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC0\xAF", r + r},                       // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},               // a surrogate
      {"a\xE2\x82", "a" + r},                    // a cut three-byte sequence
      {"\xE2\x82" "b", r + "b"},                 // cut in the middle of the text
      {"\xF4\x90\x80\x80", r + r + r + r},       // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a valid four-byte sequence
      {"\xFF", r},
  };
  for (const auto& row : rows) EXPECT_EQ(lossy_utf8(row.in), row.out);
}

TEST(NetTextTest, HeaderValues) {
  EXPECT_TRUE(header_value_ok("Bearer abc.def"));
  EXPECT_TRUE(header_value_ok("a\tb"));
  EXPECT_TRUE(header_value_ok(""));
  EXPECT_FALSE(header_value_ok("a\rb"));
  EXPECT_FALSE(header_value_ok("a\nX-Injected: 1"));
  EXPECT_FALSE(header_value_ok(std::string("a\0b", 3)));
  EXPECT_FALSE(header_value_ok("a\x7F"));
}

}  // namespace
}  // namespace kavora::net
