/*
 * Pins down the text helpers around an HTTP request: escaping for paths and queries, repair of
 * invalid UTF-8, header checks and the reading of a retry delay. The tests are mostly tables of
 * input and expected output and share no state, so a row can be added or moved freely.
 */
#include "net/text.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kavora::net {
namespace {

// Separators such as / and ? are escaped so that a value cannot split the path, while dots pass
// unchanged, even as a whole segment of two. Escaping works on bytes: a two-byte character becomes
// two escapes.
TEST(NetTextTest, PercentEncodingKeepsOneSegment) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"a b", "a%20b"},       {"div,split", "div%2Csplit"},
      {"/", "%2F"},           {"..", ".."},
      {"?", "%3F"},           {"#", "%23"},
      {"\xC3\xA9", "%C3%A9"}, {"BTC-USD_1~x.y", "BTC-USD_1~x.y"},
      {"a&b=c", "a%26b%3Dc"}, {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(percent_encode_segment(r.in), r.out) << r.in;
  EXPECT_EQ(encode_pairs({{"a", "1"}, {"b", "x y"}}), "a=1&b=x%20y");
  EXPECT_EQ(encode_pairs({}), "");
}

TEST(NetTextTest, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string out;
  };
  // A cut but so far valid prefix becomes one replacement, whereas bytes that can never start a
  // valid sequence together get one each. The literal before b is split because b is a hex digit
  // and would join the escape.
  const Row rows[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC0\xAF", r + r},          // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"a\xE2\x82", "a" + r},       // a cut three-byte sequence
      {"\xE2\x82"
       "b",
       r + "b"},                                 // cut in the middle of the text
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
  // The explicit length keeps the NUL inside the string; without it the text would end after a.
  EXPECT_FALSE(header_value_ok(std::string("a\0b", 3)));
  EXPECT_FALSE(header_value_ok("a\x7F"));
}

}  // namespace
}  // namespace kavora::net

namespace kavora::net {
namespace {

TEST(NetTextTest, RetryAfterSeconds) {
  struct Row {
    std::optional<std::string> in;
    std::optional<std::uint64_t> out;
  };
  // Seconds become milliseconds. 18446744073709551 x 1000 still fits in 64 bits, but one second
  // more would pass the maximum and saturate. Only a number too large before scaling gives
  // nothing.
  const Row rows[] = {
      {"5", 5000},
      {" +5 ", 5000},
      {"\t7", 7000},
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"5.0", std::nullopt},
      {"-1", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"18446744073709551615", UINT64_MAX},          // fits u64, saturates at x 1000
      {"18446744073709551616", std::nullopt},        // 2^64 does not fit
      {"18446744073709551", 18446744073709551000u},  // the largest that does not saturate
      {std::string("5\x01"), std::nullopt},          // a control byte
      {std::string("5\x7F"), std::nullopt},
      {std::string("\xC3\xA9"), std::nullopt},
      {"1 2", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    // An absent header goes in as nullopt, apart from an empty one, though both give nothing.
    const auto got = r.in ? retry_after_ms(std::string_view(*r.in)) : retry_after_ms(std::nullopt);
    EXPECT_EQ(got, r.out) << (r.in ? *r.in : "(absent)");
  }
}

TEST(NetTextTest, FormQueryKeepsOrderAndEncodesValues) {
  EXPECT_EQ(form_query({{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"startTime", "-5"}}),
            "symbol=BTCUSDT&interval=1m&startTime=-5");
  // Form encoding differs from the path escaping above: a space becomes +, ~ is escaped and * is
  // kept. Names are encoded as well as values.
  EXPECT_EQ(form_query({{"a b", "x y"}, {"k", "a&b=c/d?e#f~*"}}), "a+b=x+y&k=a%26b%3Dc%2Fd%3Fe%23f%7E*");
  EXPECT_EQ(form_query({{"s", "\xC3\xA9"}}), "s=%C3%A9");
  EXPECT_EQ(form_query({}), "");
}

// An empty result means the header is accepted. The message leaves the value out, so a credential
// in it is not repeated in an error, and a bad name is not echoed either.
TEST(NetTextTest, CheckHeaderValueNamesTheHeaderNotTheValue) {
  EXPECT_EQ(check_header_value("X-Key", "abc"), "");
  EXPECT_EQ(check_header_value("X-Key", "a\rb"), "invalid header value for `X-Key`");
  EXPECT_EQ(check_header_value("X Key", "a"), "invalid header name");
  EXPECT_EQ(check_header_value("X:Key", "a"), "invalid header name");
  EXPECT_EQ(check_header_value("", "a"), "invalid header name");
}

}  // namespace
}  // namespace kavora::net
