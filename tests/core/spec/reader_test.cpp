// Reading expressions: the loose shapes, the sugar, the tag reader and its
// messages, the readers over the tree form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spec/expr/parse.hpp"
#include "spec/read/tag_reader.hpp"
#include "spec_read_fixtures.hpp"

namespace {

using namespace kavora::spec::testing;

struct ReadCase {
  const char* text;
  const char* expected;  // the node's debug text, or "error: " and the message
};

void expect_reads(const std::vector<ReadCase>& cases, bool tree) {
  for (const ReadCase& c : cases) EXPECT_EQ(tree ? read_tree_text(c.text) : read_yaml_text(c.text), c.expected) << c.text;
}

TEST(ReadShapes, LooseFormsAndSugar) {
  const std::vector<ReadCase> both = {
      {"!crosses_above { lhs: !sma { period: 10 }, rhs: !sma { period: 50 } }",
       "CrossesAbove { lhs: Sma { period: 10, source: Close { source: None } }, rhs: Sma { period: 50, source: Close "
       "{ source: None } } }"},
      {"close", "Close { source: None }"},
      {"70", "Value(Real(70.0))"},
      {"true", "Value(Bool(true))"},
      {"[1, 2.5]", "Value(List([1.0, 2.5]))"},
      {"[]", "Value(List([]))"},
      {"bull", "Value(Str(\"bull\"))"},
      {"entry", "Entry"},
      {"daily", "Changed(Day { source: None })"},
      {"!weekly {x: 1}", "Changed(WeekOfYear { source: None })"},
      {"!equal_weight 4", "Value(Real(0.25))"},
      {"!equal_weight 0", "error: !equal_weight: leg count must be strictly positive"},
      {"!equal_weight -2", "error: !equal_weight: expected a positive integer leg count, got -2"},
      {"!equal_weight 2.5", "error: !equal_weight: expected a positive integer leg count, got 2.5"},
      {"!sma", "error: !sma > missing field `period`"},
      {"{sma: {period: 3}}", "Sma { period: 3, source: Close { source: None } }"},
      {"!changed {source: !gt {lhs: close, rhs: 1}}",
       "Changed(Gt { lhs: Close { source: None }, rhs: Value(Real(1.0)), epsilon: None })"},
      {"!changed {source: !sma {}}", "error: !sma > missing field `period`"},
      {"{changed: {sma: {}}}", "error: !changed > !sma > missing field `period`"},
      {"{unstable: {sma: {period: 2}}}", "Unstable { source: Sma { period: 2, source: Close { source: None } } }"},
      {"!gt { lhs: !ema { period: 0 }, rhs: 1 }",
       "error: !gt > !ema > invalid value: integer `0`, expected a nonzero usize"},
      {"!and {lhs: close, rhs: bull}", "error: !and's `lhs` expects a Bool source, but !close produces Real"},
  };
  expect_reads(both, false);
  expect_reads(both, true);
}

}  // namespace
