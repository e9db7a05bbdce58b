/*
 * Pins two text forms of a double, a quoted string form and two hash functions to exact expected
 * values, so any change in their output shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/hash.hpp"
#include "util/text.hpp"

namespace kt = kavora::text;

TEST(TextForms, DebugAndPlainFloat) {
  struct Case {
    double x;
    // Whole numbers keep a trailing .0, and the exponent form starts between 1e-4, still written
    // 0.0001, and 1.5e-5.
    const char* debug;
    // No row here has an exponent: 1e16 is written out with all its zeros.
    const char* plain;
  } cases[] = {
      {1.0, "1.0", "1"},
      {0.5, "0.5", "0.5"},
      {-0.0, "-0.0", "-0"},
      {0.0, "0.0", "0"},
      {123.25, "123.25", "123.25"},
      {1e16, "1e16", "10000000000000000"},
      {1.5e-5, "1.5e-5", "0.000015"},
      {1e-4, "0.0001", "0.0001"},
      {-2e20, "-2e20", "-200000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {100.00000000000001, "100.00000000000001", "100.00000000000001"},
      {std::nan(""), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kt::debug_float(c.x), c.debug) << c.debug;
    EXPECT_EQ(kt::plain_float(c.x), c.plain) << c.plain;
  }
}

TEST(TextForms, DebugString) {
  EXPECT_EQ(kt::debug_str("BTCUSDT"), "\"BTCUSDT\"");
  // The quote, backslash and newline each become two characters, so 7 characters give 10 plus the
  // enclosing quotes.
  EXPECT_EQ(kt::debug_str("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
}

TEST(Hashes, FxHasherVectors) {
  // "abc": one 16-bit step with 0x6261, then one step with 0x63.
  EXPECT_EQ(kavora::hash::fx_bytes("abc"), 0xc360d75917ea8923ULL);
  EXPECT_EQ(kavora::hash::fx_bytes(""), 0u);
  kavora::hash::FxHasher h;
  h.write_bytes("abc");
  // Mixes into the state left by the bytes, so the result depends on both writes.
  h.write_u64(0xff);
  EXPECT_EQ(h.finish(), 0x32061e1b06958893ULL);
}

TEST(Hashes, SipHash13ReferenceVector) {
  // SipHash-1-3 with key (0, 0) over the empty input.
  EXPECT_EQ(kavora::hash::siphash13(0, 0, "", 0), 0xd1fba762150c532cULL);
}
