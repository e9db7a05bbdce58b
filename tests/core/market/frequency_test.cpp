#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "market/frequency.hpp"
#include "market/symbol.hpp"

using kavora::market::Frequency;
using kavora::market::FreqUnit;
using kavora::market::StreamId;

namespace {

Frequency parse_ok(std::string_view text) {
  auto r = Frequency::from_str(text);
  EXPECT_TRUE(r.ok()) << "`" << text << "`: " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Frequency(FreqUnit::Minute, 1);
}

TEST(Frequency, ParsesTokens) {
  struct Case {
    const char* text;
    FreqUnit unit;
    std::uint32_t mult;
    const char* token;
  } cases[] = {
      {" 15m ", FreqUnit::Minute, 15, "15m"},
      {"+5h", FreqUnit::Hour, 5, "5h"},
      {"007d", FreqUnit::Day, 7, "7d"},
      {"1w", FreqUnit::Week, 1, "1w"},
      {"1M", FreqUnit::Month, 1, "1M"},
      {"4294967295M", FreqUnit::Month, 4294967295u, "4294967295M"},
      {"000004294967295m", FreqUnit::Minute, 4294967295u, "4294967295m"},
      // Unicode white space around the token is trimmed too.
      {"\u3000\u00a01h\u2003\n", FreqUnit::Hour, 1, "1h"},
  };
  for (const auto& c : cases) {
    Frequency f = parse_ok(c.text);
    EXPECT_EQ(f.unit(), c.unit) << c.text;
    EXPECT_EQ(f.multiplier(), c.mult) << c.text;
    EXPECT_EQ(f.as_token(), c.token) << c.text;
    // The token parses back to the same frequency.
    EXPECT_EQ(parse_ok(f.as_token()), f) << c.text;
  }
}

TEST(Frequency, ErrorMessagesAndCheckOrder) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "``: expected `N<unit>` (unit m/h/d/w/M)"},
      {"   ", "``: expected `N<unit>` (unit m/h/d/w/M)"},
      {"15", "`15`: expected `N<unit>` (unit m/h/d/w/M)"},
      {" 1.5 ", "`1.5`: expected `N<unit>` (unit m/h/d/w/M)"},
      {"4294967296m", "`4294967296m`: `4294967296` is not a positive integer multiplier"},
      {"99999999999999999999999m",
       "`99999999999999999999999m`: `99999999999999999999999` is not a positive integer multiplier"},
      {"0m", "`0m`: multiplier must be > 0"},
      {"+0h", "`+0h`: multiplier must be > 0"},
      {"000h", "`000h`: multiplier must be > 0"},
      // Zero is checked before the unit.
      {"0x", "`0x`: multiplier must be > 0"},
      {"h", "`h`: `` is not a positive integer multiplier"},
      {"-1h", "`-1h`: `-1` is not a positive integer multiplier"},
      {"+h", "`+h`: `+` is not a positive integer multiplier"},
      {"++1h", "`++1h`: `++1` is not a positive integer multiplier"},
      {"1 h", "`1 h`: `1 ` is not a positive integer multiplier"},
      {"1.5h", "`1.5h`: `1.5` is not a positive integer multiplier"},
      {"1_000m", "`1_000m`: `1_000` is not a positive integer multiplier"},
      // The multiplier is checked before the unit.
      {"1 d", "`1 d`: `1 ` is not a positive integer multiplier"},
      {"1hr", "`1hr`: unknown unit `hr`, expected one of m/h/d/w/M"},
      {"1H", "`1H`: unknown unit `H`, expected one of m/h/d/w/M"},
      {"5mm", "`5mm`: unknown unit `mm`, expected one of m/h/d/w/M"},
      {"5m ago", "`5m ago`: unknown unit `m ago`, expected one of m/h/d/w/M"},
      // A non-ASCII letter ends the number part and is a unit of its own.
      {"3\u00e9", "`3\u00e9`: unknown unit `\u00e9`, expected one of m/h/d/w/M"},
      {"3\u00aa", "`3\u00aa`: unknown unit `\u00aa`, expected one of m/h/d/w/M"},
      // Digits from other scripts are not alphabetic and not ASCII digits.
      {"\u0663h", "`\u0663h`: `\u0663` is not a positive integer multiplier"},
      // A symbol below U+00AA is no letter: no unit is found at all.
      {"5\u00a7", "`5\u00a7`: expected `N<unit>` (unit m/h/d/w/M)"},
  };
  for (const auto& c : cases) {
    auto r = Frequency::from_str(c.text);
    ASSERT_FALSE(r.ok()) << "`" << c.text << "` parsed";
    EXPECT_EQ(r.error(), c.message) << "input `" << c.text << "`";
  }
}

TEST(Frequency, EqualityAndOrder) {
  const Frequency m60 = parse_ok("60m"), h1 = parse_ok("1h"), m61 = parse_ok("61m");
  EXPECT_NE(m60, h1);
  EXPECT_LT(m60, h1);
  EXPECT_LT(h1, m61);
  EXPECT_LT(parse_ok("7d"), parse_ok("1w"));
  EXPECT_LT(parse_ok("4w"), parse_ok("1M"));
  EXPECT_LT(parse_ok("1M"), parse_ok("5w"));
  EXPECT_LT(parse_ok("30d"), parse_ok("1M"));  // equal duration: day before month
  EXPECT_EQ(parse_ok("+01h"), h1);
  EXPECT_EQ(parse_ok("4294967295M").nominal_seconds(), 4294967295ull * 2592000ull);

  // Sorting a shuffled list gives the duration order, ties by unit.
  std::vector<std::string> tokens = {"1M", "60m", "1w", "61m", "30d", "1h", "7d", "24h", "1d", "1440m"};
  std::vector<Frequency> fs;
  for (const auto& t : tokens) fs.push_back(parse_ok(t));
  std::sort(fs.begin(), fs.end());
  std::vector<std::string> sorted;
  for (const auto& f : fs) sorted.push_back(f.as_token());
  EXPECT_EQ(sorted, (std::vector<std::string>{"60m", "1h", "61m", "1440m", "24h", "1d", "7d", "1w", "30d", "1M"}));
}

TEST(StreamId, FromFrequencyAndText) {
  const StreamId from_freq(parse_ok("1h"));
  EXPECT_EQ(from_freq, StreamId("1h"));
  EXPECT_NE(from_freq, StreamId(parse_ok("60m")));
  EXPECT_EQ(from_freq.text(), "1h");
  EXPECT_EQ(from_freq.debug(), "StreamId(\"1h\")");
  // Never parsed or trimmed; the empty text is a stream id too.
  EXPECT_EQ(StreamId(" 1h").text(), " 1h");
  EXPECT_NE(StreamId(" 1h"), from_freq);
  EXPECT_EQ(StreamId(""), StreamId());
  EXPECT_EQ(StreamId("dollar-1e6").debug(), "StreamId(\"dollar-1e6\")");
  // A copy shares the text and stays equal.
  StreamId copy = from_freq;
  EXPECT_EQ(&copy.text(), &from_freq.text());
  EXPECT_EQ(copy, from_freq);
}

}  // namespace
