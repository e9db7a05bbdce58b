/*
 * Checks how nodes save their state as JSON and load it back. A parent nests each child's document
 * under the child's field name and loads the children in order before its own value. A load
 * reports failure through its result, not by throwing, and each level adds its field name to the
 * message, so the text reads as a path to the bad member. Loading stops at the first failure and
 * undoes nothing. The cases mostly use Summer, which has a count, a sum and an optional value, and
 * Plus, which adds two children.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/state.hpp"
#include "runtime/fixtures.hpp"

namespace kavora::testing::rt {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
Json parse(const char* text) { return *json::parse(text); }

// Both children sum the same closes, so after 1.5 and 2.0 each holds 3.5 and the parent gives 7.0.
SnapChain<double> plus_of_summers() { return snap(Plus(snap(Summer(1)), snap(Summer(2)))); }

// The message quotes the whole refused document in compact form, which is why the spaces in the
// array case are gone from the expected text.
TEST(NodeState, NonObjectDocuments) {
  struct Case {
    const char* doc;
    const char* message;
  } cases[] = {
      {"3", "expected a state object, got 3"},
      {"null", "expected a state object, got null"},
      {"1.5", "expected a state object, got 1.5"},
      {"1e16", "expected a state object, got 1e16"},
      {"-2", "expected a state object, got -2"},
      {"true", "expected a state object, got true"},
      {"\"x\"", "expected a state object, got \"x\""},
      {"[1, {\"a\": null}]", "expected a state object, got [1,{\"a\":null}]"},
  };
  for (const auto& c : cases) {
    Summer s;
    auto r = s.load_state(parse(c.doc));
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error(), c.message) << c.doc;
  }
}

// The cases advance one field at a time, which shows the load order: lhs, rhs, then the parent's
// value, and n, sum, value within a Summer. Only n is required; a missing sum or value gets past
// the child. An integer is accepted for a float, but a float is refused for n even when whole
// (1.0), and -1 is reported as a bad value, not a bad type.
TEST(NodeState, ChildAndFieldPrefixes) {
  struct Case {
    const char* doc;
    const char* message;
  } cases[] = {
      {"{}", "field `lhs` > expected a state object, got null"},
      {R"({"lhs": 3})", "field `lhs` > expected a state object, got 3"},
      {R"({"lhs": {}})", "field `lhs` > field `n`: invalid type: null, expected u64"},
      {R"({"lhs": {"n": 1, "sum": 1.0}})", "field `rhs` > expected a state object, got null"},
      {R"({"lhs": {"n": -1}})", "field `lhs` > field `n`: invalid value: integer `-1`, expected u64"},
      {R"({"lhs": {"n": 1.0}})", "field `lhs` > field `n`: invalid type: floating point `1.0`, expected u64"},
      {R"({"lhs": {"n": 1, "sum": "s"}})", "field `lhs` > field `sum`: invalid type: string \"s\", expected f64"},
      {R"({"lhs": {"n": 1, "sum": 1, "value": []}})",
       "field `lhs` > field `value`: invalid type: sequence, expected f64"},
      {R"({"lhs": {"n": 1}, "rhs": {"n": 2}, "value": true})",
       "field `value`: invalid type: boolean `true`, expected f64"},
  };
  for (const auto& c : cases) {
    // A new chain for each case, because a failed load may already have changed a child.
    SnapChain<double> p = plus_of_summers();
    auto r = p.load_state(parse(c.doc));
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error(), c.message) << c.doc;
  }
  // Nested failures read as a path.
  SnapChain<double> nested = snap(Plus(plus_of_summers(), snap(Summer())));
  EXPECT_EQ(nested.load_state(parse(R"({"lhs": {}})")).error(),
            "field `lhs` > field `lhs` > expected a state object, got null");
  EXPECT_EQ(nested.load_state(parse(R"({"lhs": {"lhs": {"n": "x"}}})")).error(),
            "field `lhs` > field `lhs` > field `n`: invalid type: string \"x\", expected u64");
}

TEST(NodeState, StatelessChildrenAcceptAnything) {
  SnapChain<double> p = snap(Plus(snap(Const<double>(1.0)), snap(Const<double>(2.0))));
  // Both children are missing here and so read as null. A Summer child would refuse that, but a
  // constant has nothing to load.
  EXPECT_TRUE(p.load_state(Json::object()).ok());
  EXPECT_TRUE(p.load_state(parse(R"({"lhs": [1, 2], "rhs": "anything", "other": 5})")).ok());
  EXPECT_TRUE(p.save_state()["lhs"].is_null());
  Const<double> k(3.0);
  EXPECT_TRUE(runtime::save_state_of(k).is_null());
  EXPECT_TRUE(runtime::load_state_of(k, Json(7)).ok());
  EXPECT_TRUE(runtime::load_state_of(k, Json(nullptr)).ok());
  // The loads above were accepted yet left the constant as it was built.
  EXPECT_EQ(k.value(), 3.0);
}

TEST(NodeState, SavedDocuments) {
  SnapChain<double> p = plus_of_summers();
  p.update(bar(1.5));
  p.update(bar(2.0));
  // Members ordered by key, children nested whole.
  EXPECT_EQ(json::compact(::kavora::runtime::state::sealed(p.save_state())),
            R"({"lhs":{"n":2,"sum":3.5,"value":3.5},"rhs":{"n":2,"sum":3.5,"value":3.5},"value":7.0})");
  // A non-finite float saves as null; an optional field reads it as absent,
  // a plain float field as NaN.
  Summer s;
  // One infinite close makes both the sum and the value infinite, so both are saved as null.
  s.update(bar(std::numeric_limits<double>::infinity()));
  const Json saved = ::kavora::runtime::state::sealed(s.save_state());
  EXPECT_TRUE(saved["sum"].is_null());
  EXPECT_TRUE(saved["value"].is_null());
  Summer back;
  // Loaded straight into the node, the null sum comes back as NaN and not as infinity. The next
  // close shows it: NaN + 1 is NaN, where infinity + 1 would still be infinite.
  ASSERT_TRUE(back.load_state(*json::parse(json::compact(saved))).ok());
  EXPECT_FALSE(back.is_ready());
  back.update(bar(1.0));
  EXPECT_TRUE(std::isnan(*back.value()));
  // Members the node does not use are ignored.
  Summer extra;
  ASSERT_TRUE(extra.load_state(parse(R"({"n": 1, "sum": 4, "value": 4, "zzz": [1]})")).ok());
  EXPECT_EQ(extra.value(), 4.0);
  // The loaded sum is live state, not just a stored value: 4 + 1 = 5.
  EXPECT_EQ(extra.update(bar(1)), 5.0);
}

TEST(NodeState, NoRollbackOnFailure) {
  SnapChain<double> p = plus_of_summers();
  // The left document is valid and the right one is not, so the failure comes after the left child
  // has already loaded. A caller that needs the old state after a failed load must keep its own
  // copy.
  auto r = p.load_state(parse(R"({"lhs": {"n": 7, "sum": 70.0, "value": 70.0}, "rhs": {"n": "bad"}})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "field `rhs` > field `n`: invalid type: string \"bad\", expected u64");
  // The left child keeps what it loaded.
  const Json now = p.save_state();
  EXPECT_EQ(now["lhs"]["n"], 7);
  EXPECT_EQ(now["lhs"]["sum"], 70.0);
}

TEST(NodeState, SaveLoadContinue) {
  const auto in = bars(30);
  // The cuts cover a chain never fed (0), cuts short of the first Summer's warm-up of 3 (1 and 2),
  // a cut past it (5), one row left (29) and none left (30).
  for (std::size_t cut : {0u, 1u, 2u, 5u, 29u, 30u}) {
    SnapChain<double> a = snap(Plus(snap(Summer(3)), snap(Plus(snap(Summer(1)), snap(Const<double>(0.5))))));
    // Copied before any row is fed, so the restored chain starts as built and can only get its
    // progress from the document.
    SnapChain<double> b = a;
    for (std::size_t i = 0; i < cut; ++i) a.update(in[i]);
    SnapChain<double> restored = b;  // freshly built
    ASSERT_TRUE(restored.load_state(*json::parse(json::compact(a.save_state()))).ok());
    // Outputs are compared exactly, absent ones included, so the floats must survive the trip
    // through text without rounding.
    for (std::size_t i = cut; i < in.size(); ++i) ASSERT_EQ(a.update(in[i]), restored.update(in[i])) << cut;
  }
}

TEST(NodeState, LoaderMemberAndFieldConversions) {
  const Json doc = parse(R"({"a": 1, "b": null, "c": 2.5, "s": "x", "t": true})");
  auto l = runtime::state::Loader::open(doc);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->member("missing").is_null());
  // Preset to 1.0 so the test can tell a field that was cleared from one that was left untouched.
  // Null and a missing member both clear it.
  std::optional<double> b = 1.0;
  ASSERT_TRUE(l->field("b", b).ok());
  EXPECT_FALSE(b.has_value());
  std::optional<double> missing = 1.0;
  ASSERT_TRUE(l->field("missing", missing).ok());
  EXPECT_FALSE(missing.has_value());
  double a = 0;
  ASSERT_TRUE(l->field("a", a).ok());
  EXPECT_EQ(a, 1.0);
  std::string s;
  ASSERT_TRUE(l->field("s", s).ok());
  EXPECT_EQ(s, "x");
  bool t = false;
  ASSERT_TRUE(l->field("t", t).ok());
  EXPECT_TRUE(t);
  std::int64_t i = 0;
  // Conversions that would lose or reinterpret a value are refused: 2.5 does not become 2, and
  // neither a string nor the integer 1 passes for a boolean.
  EXPECT_EQ(l->field("c", i).error(), "field `c`: invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(l->field("s", t).error(), "field `s`: invalid type: string \"x\", expected a boolean");
  // An optional field is absent only for null or a missing member; a value of the wrong type is
  // still an error.
  std::optional<bool> ob;
  EXPECT_EQ(l->field("a", ob).error(), "field `a`: invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace kavora::testing::rt
