/*
 * Checks the typed columns that travel beside candles: a builder collects named columns into a
 * schema, and a row pairs that schema with one slot per column. Broken rules raise a Stop, and the
 * tests compare its whole message, including the left and right values. Rows are checked when they
 * are built, length and types alike, so the lookups afterwards deal only with absent slots and
 * unknown keys. Those give a null pointer instead of a Stop.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "market/overlay.hpp"
#include "util/stop.hpp"

using kavora::market::OverlayInfo;
using kavora::market::OverlaySlot;
using kavora::market::OverlayType;
using kavora::market::OverlayValue;
using kavora::market::Schema;
using kavora::market::SchemaBuilder;
using kavora::market::SchemaPtr;

namespace {

// Returns a marker text when nothing was raised, so a missing Stop shows up as a plain mismatch.
// Other exceptions are not caught and fail the test.
std::string stop_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const kavora::Stop& e) {
    return e.message();
  }
  return "<no stop>";
}

// The order matters: close is 0, flag is 1 and venue is 2, and the tests below fill their rows and
// expect their indexes by it.
SchemaPtr schema3() {
  SchemaBuilder b;
  b.add_typed("close", OverlayType::Real);
  b.add_typed("flag", OverlayType::Bool);
  b.add_typed("venue", OverlayType::Str);
  return std::move(b).finish();
}

TEST(Schema, BuildingAndLookups) {
  SchemaBuilder twice;
  twice.add_typed("close", OverlayType::Real);
  // The same name with the same type is accepted again and adds no column.
  twice.add_typed(std::string("close"), OverlayType::Real);
  EXPECT_EQ(std::move(twice).finish()->size(), 1u);

  SchemaBuilder b;
  b.add_typed("a", OverlayType::Real);
  b.add_typed("b", OverlayType::Real);
  b.add_typed("a", OverlayType::Real);
  const SchemaPtr s = std::move(b).finish();
  EXPECT_EQ(s->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->index_of("a"), 0u);
  // Adding "a" a second time leaves both positions alone, so rows laid out by index stay valid.
  EXPECT_EQ(s->index_of("b"), 1u);

  const SchemaPtr t = schema3();
  EXPECT_EQ(t->type_of_key("venue"), OverlayType::Str);
  EXPECT_EQ(t->type_of_key("flag"), OverlayType::Bool);
  // Names are matched by exact case, and an unknown one gives an empty result.
  EXPECT_FALSE(t->index_of("Close").has_value());
  EXPECT_FALSE(t->type_of_key("Close").has_value());
  EXPECT_FALSE(t->index_of("").has_value());
  ASSERT_EQ(t->columns().size(), 3u);
  EXPECT_EQ(t->columns()[2].key, "venue");
  EXPECT_EQ(t->columns()[2].type, OverlayType::Str);

  EXPECT_EQ(Schema::empty()->size(), 0u);
  EXPECT_TRUE(Schema::empty()->keys().empty());
  EXPECT_EQ(kavora::market::overlay_type_name(OverlayType::Real), std::string("Real"));
  EXPECT_EQ(kavora::market::overlay_type_name(OverlayType::Str), std::string("Str"));
}

// A column keeps the type it was first given. In the message, left is the registered type and
// right is the new one.
TEST(Schema, ReTypingAColumnStops) {
  EXPECT_EQ(stop_text([] {
              SchemaBuilder b;
              b.add_typed("a", OverlayType::Real);
              b.add_typed("a", OverlayType::Str);
            }),
            "assertion `left == right` failed: column \"a\" was already registered as Real; cannot re-register "
            "as Str\n  left: Real\n right: Str");
  EXPECT_EQ(stop_text([] {
              SchemaBuilder b;
              b.add_typed("funding", OverlayType::Real);
              b.add_typed("funding", OverlayType::Bool);
            }),
            "assertion `left == right` failed: column \"funding\" was already registered as Real; cannot "
            "re-register as Bool\n  left: Real\n right: Bool");
}

TEST(OverlayInfo, RowsAndTheirStops) {
  const SchemaPtr s = schema3();
  // Two values for three columns. On a length error, left is the number of values and right the
  // number of columns.
  EXPECT_EQ(stop_text([&] {
              OverlayInfo(s, std::vector<OverlayValue>{1.0, true});
            }),
            "assertion `left == right` failed: overlay values length (2) must match schema length (3)\n  left: 2\n "
            "right: 3");
  EXPECT_EQ(stop_text([&] {
              // The slot form lets a value be absent. For a type error, left is the declared type
              // and right the type that was given, so 2.0 under the Bool column reads Bool, then
              // Real.
              OverlayInfo(s, std::vector<OverlaySlot>{OverlayValue(1.0), OverlayValue(2.0), std::nullopt});
            }),
            "assertion `left == right` failed: overlay value at index 1 has type Real, schema declared Bool\n  "
            "left: Bool\n right: Real");
  SchemaBuilder rb;
  rb.add_typed("x", OverlayType::Real);
  rb.add_typed("y", OverlayType::Real);
  const SchemaPtr reals = std::move(rb).finish();
  EXPECT_EQ(stop_text([&] {
              OverlayInfo(reals, std::vector<OverlaySlot>{OverlayValue(1.0), OverlayValue(true)});
            }),
            "assertion `left == right` failed: overlay value at index 1 has type Bool, schema declared Real\n  "
            "left: Real\n right: Bool");
  // The first wrong position is named.
  EXPECT_EQ(stop_text([&] {
              // All three values are of the wrong type here, but only index 0 is reported.
              OverlayInfo(s, std::vector<OverlayValue>{true, OverlayValue::str("v"), 1.0});
            }),
            "assertion `left == right` failed: overlay value at index 0 has type Bool, schema declared Real\n  "
            "left: Real\n right: Bool");
  EXPECT_EQ(stop_text([] { OverlayInfo(Schema::empty(), std::vector<OverlayValue>{1.0}); }),
            "assertion `left == right` failed: overlay values length (1) must match schema length (0)\n  left: 1\n "
            "right: 0");

  // All slots absent is a valid row; an absent slot never fails the type check.
  const OverlayInfo blank(s, std::vector<OverlaySlot>(3));
  // An absent slot and an unknown key both give null, so ask the schema when the difference
  // matters.
  EXPECT_EQ(blank.get_by_key("close"), nullptr);
  EXPECT_EQ(blank.get_by_key("missing"), nullptr);
  EXPECT_EQ(blank.debug(), "[None, None, None]");

  const OverlayInfo row(s, std::vector<OverlaySlot>{OverlayValue(1.0), std::nullopt, OverlayValue::str("x")});
  // The debug text shows slots by position, without column names, and prints an absent one as
  // None.
  EXPECT_EQ(row.debug(), "[Some(Real(1.0)), None, Some(Str(\"x\"))]");
  ASSERT_NE(row.get_by_key("venue"), nullptr);
  EXPECT_EQ(**row.get_by_key("venue")->str(), "x");
  EXPECT_EQ(*row.get_by_key("close")->real(), 1.0);
  EXPECT_EQ(row.get_by_key("flag"), nullptr);
  EXPECT_EQ(row.get_by_key("Close"), nullptr);
  ASSERT_NE(row.slot(0), nullptr);
  // One past the last column gives null instead of reading out of range.
  EXPECT_EQ(row.slot(3), nullptr);

  const OverlayInfo plain(s, std::vector<OverlayValue>{1.5, false, OverlayValue::str("a\"b")});
  EXPECT_EQ(plain.debug(), "[Some(Real(1.5)), Some(Bool(false)), Some(Str(\"a\\\"b\"))]");

  // A copy shares the schema object and the values.
  const OverlayInfo copy = row;
  EXPECT_EQ(copy.schema().get(), row.schema().get());
  // Comparing addresses, not contents, shows that the values are shared and not merely equal.
  EXPECT_EQ(&copy.values(), &row.values());
}

TEST(OverlayValue, TypesAndText) {
  EXPECT_EQ(OverlayValue(1.5).type(), OverlayType::Real);
  EXPECT_EQ(OverlayValue(true).type(), OverlayType::Bool);
  EXPECT_EQ(OverlayValue::str("s").type(), OverlayType::Str);
  EXPECT_EQ(OverlayValue(true).debug(), "Bool(true)");
  EXPECT_EQ(OverlayValue(1e16).debug(), "Real(1e16)");
  EXPECT_EQ(OverlayValue::str("abc").debug(), "Str(\"abc\")");
  // Two strings made separately are equal by their text.
  EXPECT_EQ(OverlayValue::str("abc"), OverlayValue::str("abc"));
  // The type is part of equality, so a real 1.0 does not match true even though C++ would convert
  // one to the other.
  EXPECT_FALSE(OverlayValue(1.0) == OverlayValue(true));
}

}  // namespace
