// Declared placeholder types: reading the declaration, coercion and the
// rendering of values inside messages.
#include <gtest/gtest.h>

#include <string>

#include "params_fixtures.hpp"
#include "spec/params/param_type.hpp"

namespace {

using kavora::Json;
using kavora::spec::ParamType;
namespace pt = kavora::spec::param_type;
using params_fx::js;

// The order matters: this list is compared whole, on its own and inside the refusal messages.
const std::string kNames = "`string`, `numeric`, `bool`, `integer`, `symbol`, `frequency`";

TEST(ParamTypeDeclaration, WordsAndRefusals) {
  EXPECT_EQ(pt::names(), kNames);
  // The star unwraps the result and leaves an optional. A missing declaration and a JSON null both
  // succeed with an empty one, which is not the same as a refusal.
  EXPECT_FALSE(*pt::parse_declaration(nullptr));
  const Json null;
  EXPECT_FALSE(*pt::parse_declaration(&null));
  const Json word("frequency");
  EXPECT_EQ(**pt::parse_declaration(&word), ParamType::Frequency);
  // `number` is the check's word for a number hole; it declares `numeric`, whose name stays the one shown.
  const Json number("number");
  EXPECT_EQ(**pt::parse_declaration(&number), ParamType::Numeric);
  EXPECT_EQ(ParamType(ParamType::Numeric).name(), "numeric");

  // Type names are case-sensitive. The messages start with a verb because the caller puts the
  // subject in front, as in "`param` `FAST` has an unknown `type: Integer`".
  const Json capital("Integer");
  EXPECT_EQ(pt::parse_declaration(&capital).error(),
            "has an unknown `type: Integer` — expected one of " + kNames + ", or null for the default heuristics");
  // A declaration that is not a string gets a different message from an unknown word, with the
  // offending value shown as JSON.
  const Json three(3u);
  EXPECT_EQ(pt::parse_declaration(&three).error(), "declares `type: 3`, which has to be a name (" + kNames + ")");
  const Json list = js(R"(["integer"])");
  EXPECT_EQ(pt::parse_declaration(&list).error(),
            "declares `type: [\"integer\"]`, which has to be a name (" + kNames + ")");
}

// A row with neither `want` nor `message` checks only that the value is refused, not how the
// refusal reads.
struct CoerceCase {
  ParamType type;
  const char* in;    // JSON text
  const char* want;  // JSON text of the result, or nullptr for a refusal
  const char* message = nullptr;
};

TEST(ParamTypeCoerce, Table) {
  // Whole numbers in text keep all their digits: 9007199254740993 is 2^53 + 1, which a double
  // cannot hold. The range of text and floats ends below 2^63, yet an unsigned JSON integer above
  // it passes unchanged. For `numeric`, text becomes a float (`"5"` gives 5.0) while a JSON 5
  // stays 5; 1e-400 underflows to 0.0 but 1e400 is refused. A frequency is first coerced as a
  // string, so 4 fails as the cadence "4" and null fails with the `string` message, which symbols
  // share too.
  const CoerceCase cases[] = {
      {ParamType::Bool, R"("true")", "true"},
      {ParamType::Bool, "false", "false"},
      {ParamType::Bool, R"("True")", nullptr, R"(is declared `bool`, but "True" is not one (write `true` or `false`))"},
      {ParamType::Bool, R"(" true")", nullptr},
      {ParamType::Bool, "1", nullptr, "is declared `bool`, but 1 is not one (write `true` or `false`)"},
      {ParamType::Integer, "3.0", "3"},
      {ParamType::Integer, R"("3.0")", "3"},
      {ParamType::Integer, R"("  42\t")", "42"},
      {ParamType::Integer, "\"\\u00a042\\u3000\"", "42"},  // Unicode white space is trimmed too
      {ParamType::Integer, R"("+7")", "7"},
      {ParamType::Integer, R"("-7")", "-7"},
      {ParamType::Integer, R"("1e3")", "1000"},
      {ParamType::Integer, R"("9007199254740993")", "9007199254740993"},  // every digit kept
      {ParamType::Integer, R"("-9223372036854775808")", "-9223372036854775808"},
      {ParamType::Integer, "-9223372036854775808.0", "-9223372036854775808"},
      {ParamType::Integer, "18446744073709551615", "18446744073709551615"},  // already an integer
      {ParamType::Integer, R"("2.5")", nullptr, R"(is declared `integer`, but "2.5" is not a whole number)"},
      {ParamType::Integer, R"("abc")", nullptr},
      {ParamType::Integer, "true", nullptr, "is declared `integer`, but true is not a whole number"},
      {ParamType::Integer, "9.3e18", nullptr, "is declared `integer`, but 9.3e18 is not a whole number"},
      {ParamType::Integer, "9223372036854775808.0", nullptr},  // 2^63
      {ParamType::Integer, R"("9223372036854775808")", nullptr},
      {ParamType::Integer, R"("inf")", nullptr},
      {ParamType::Integer, "null", nullptr, "is declared `integer`, but null is not a whole number"},
      {ParamType::Numeric, "5", "5"},
      {ParamType::Numeric, "-5", "-5"},
      {ParamType::Numeric, R"("5")", "5.0"},
      {ParamType::Numeric, R"("1e-3")", "0.001"},
      {ParamType::Numeric, R"(".5")", "0.5"},
      {ParamType::Numeric, R"("5.")", "5.0"},
      {ParamType::Numeric, R"("+1E2")", "100.0"},
      {ParamType::Numeric, R"("1e-400")", "0.0"},
      {ParamType::Numeric, R"("nan")", nullptr, R"(is declared `numeric`, but "nan" is not a number)"},
      {ParamType::Numeric, R"("inf")", nullptr},
      {ParamType::Numeric, R"("-Infinity")", nullptr},
      {ParamType::Numeric, R"("1e400")", nullptr},
      {ParamType::Numeric, R"("1,5")", nullptr},
      {ParamType::Numeric, R"("0x10")", nullptr},
      {ParamType::Numeric, R"("e5")", nullptr},
      {ParamType::Numeric, R"("+-1")", nullptr},
      {ParamType::Numeric, "[1]", nullptr, "is declared `numeric`, but [1] is not a number"},
      {ParamType::String, "5", R"("5")"},
      {ParamType::String, "-5", R"("-5")"},
      {ParamType::String, "2.0", R"("2.0")"},
      {ParamType::String, "1e300", R"("1e300")"},
      {ParamType::String, "false", R"("false")"},
      {ParamType::String, "[1,2]", nullptr, "is declared `string`, but [1,2] is not one"},
      {ParamType::Symbol, R"({"a":1})", nullptr, R"(is declared `string`, but {"a":1} is not one)"},
      {ParamType::Symbol, R"("BTCUSDT")", R"("BTCUSDT")"},
      {ParamType::Frequency, R"("4h")", R"("4h")"},
      {ParamType::Frequency, R"(" 4h ")", R"(" 4h ")"},  // read, not rewritten
      {ParamType::Frequency, "4", nullptr,
       R"(is declared `frequency`, but "4" is not a bar cadence (`4`: expected `N<unit>` (unit m/h/d/w/M)))"},
      {ParamType::Frequency, "null", nullptr, "is declared `string`, but null is not one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type.name()) + " " + c.in);
    auto r = c.type.coerce(js(c.in));
    if (c.want) {
      // A failed `ASSERT_` ends the whole test, so later rows are not tried; the trace above names
      // the row that failed.
      ASSERT_TRUE(r.ok()) << r.error();
      // The comparison has to be strict because the table tells 5 from 5.0.
      EXPECT_TRUE(kavora::json::strict_equal(*r, js(c.want))) << kavora::json::compact(*r);
    } else {
      ASSERT_FALSE(r.ok()) << kavora::json::compact(*r);
      if (c.message) {
        EXPECT_EQ(r.error(), c.message);
      }
    }
  }
}

TEST(ParamTypeCoerce, IntegersKeepTheTreeFormKinds) {
  // Non-negative results are unsigned, negative ones signed, as the reader makes them.
  EXPECT_TRUE(ParamType(ParamType::Integer).coerce(Json("14"))->is_number_unsigned());
  // The sign of the result picks the kind, even though both inputs are text.
  EXPECT_FALSE(ParamType(ParamType::Integer).coerce(Json("-14"))->is_number_unsigned());
  // A JSON number meets a `numeric` declaration as it is, so 5 keeps its unsigned kind and does
  // not turn into 5.0.
  EXPECT_TRUE(ParamType(ParamType::Numeric).coerce(Json(5u))->is_number_unsigned());
}

TEST(ParamTypeShown, ClippingCountsCodePoints) {
  const std::string forty(40, 'a');
  // Forty characters is the longest text shown whole. The limit applies to the text itself, before
  // the quotes are added.
  EXPECT_EQ(pt::shown(Json(forty)), "\"" + forty + "\"");
  EXPECT_EQ(pt::shown(Json(std::string(50, 'a'))), "\"" + forty + "\u2026\"");
  // 41 two-byte characters: cut after 40 characters, not 40 bytes
  std::string accents;
  for (int i = 0; i < 41; ++i) accents += "\u00e9";
  // Each accent takes two bytes, so the 40 characters kept are 80 bytes; a cut at byte 40 would
  // keep only 20 of them.
  EXPECT_EQ(pt::shown(Json(accents)), "\"" + accents.substr(0, 80) + "\u2026\"");
  EXPECT_EQ(pt::shown(Json("a\"b\\c\n")), R"("a\"b\\c\n")");
  // a list of 45 characters as JSON: 44 plus the mark
  const Json list = js("[1000000000,1000000000,1000000000,1000000000]");
  // Four numbers of ten digits, three commas and two brackets make 45, one more than fits. If this
  // length changed, the next check would no longer test the boundary.
  ASSERT_EQ(kavora::json::compact(list).size(), 45u);
  EXPECT_EQ(pt::shown(list), kavora::json::compact(list).substr(0, 44) + "\u2026");
  // A text exactly at the limit gets no mark, and neither does an empty text with a limit of 0.
  EXPECT_EQ(pt::clipped("abc", 3), "abc");
  EXPECT_EQ(pt::clipped("abcd", 3), "abc\u2026");
  EXPECT_EQ(pt::clipped("", 0), "");
}

}  // namespace
