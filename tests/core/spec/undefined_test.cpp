// Hole markers, hole observations and the check-mode flag.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"

namespace {

using kavora::Json;
using kavora::spec::ParamType;
using kavora::spec::YamlEntry;
using kavora::spec::YamlMapping;
using kavora::spec::YamlValue;
namespace u = kavora::spec::undefined;
using u::RequiredType;
using u::UndefinedOrigin;

// Checks how markers for missing values, called holes, are recognised in JSON and in YAML, and how
// their uses are recorded. observe, observe_json and declare add to records kept per thread, and
// take_observations returns them grouped by origin and name and empties the store. The records
// outlive a single test, so tests that use them share a fixture that drains them. CHECK_MODE is a
// flag, also per thread, which the guard and scope types raise for their lifetime; the guard that
// raised it also drains the records.
YamlValue ystr(std::string s) { return YamlValue::string(std::move(s)); }
YamlValue ymap1(YamlValue k, YamlValue v) {
  YamlMapping m;
  m.emplace_back(std::move(k), std::move(v));
  return YamlValue::mapping(std::move(m));
}
// Builds the one shape that undefined_parts accepts, a single entry from a marker key to a plain
// string. Shapes it must refuse are put together with ymap1 instead.
YamlValue ymarker(std::string_view key, std::string name) {
  return ymap1(ystr(std::string(key)), ystr(std::move(name)));
}

// Drains whatever an earlier test left on this thread.
struct HolesTest : ::testing::Test {
  // The call is made only for its emptying effect. A test that stops at an ASSERT leaves its
  // records behind, and the size checks of the next test would count them.
  void SetUp() override { (void)u::take_observations(); }
  void TearDown() override { (void)u::take_observations(); }
};

// In JSON a hole is an object with exactly one entry whose key equals a marker key. The value is
// not looked at, so 5, null and an empty name all pass, while a second entry, another case or one
// character more or less in the key does not.
TEST(HoleMarkers, IsHole) {
  const std::string p(u::kParamKey);
  struct Case {
    Json value;
    bool hole;
  };
  const std::vector<Case> cases = {
      {u::slot_sentinel("SYM"), true},
      {Json{{p, 5}}, true},
      {Json{{std::string(u::kUndefinedKey), nullptr}}, true},
      {u::sentinel(""), true},
      {Json::object(), false},
      {Json{{p, "A"}, {"other", 1}}, false},
      {Json(p), false},
      {Json::array({Json(p)}), false},
      {Json{{p.substr(0, 20), "A"}}, false},  // one underscore short
      {Json{{"__KAVORA_PARAM_HOLE__", "A"}}, false},
      {Json{{p + "_", "A"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(u::is_hole(c.value), c.hole) << c.value.dump();
  EXPECT_EQ(u::sentinel("FAST"), (Json{{p, "FAST"}}));
}

// The search goes through arrays and objects at any depth and looks for a marker key, not for a
// whole hole: {p: 3, x: 1} counts here although is_hole refuses objects with two entries. The key
// text as a plain value does not count.
TEST(HoleMarkers, ContainsHole) {
  const std::string p(u::kParamKey);
  Json nested = {{"a", Json::array({1, Json{{"b", u::slot_sentinel("S")}}})}};
  EXPECT_TRUE(u::contains_hole(nested));
  EXPECT_TRUE(u::contains_hole(Json{{p, 3}, {"x", 1}}));
  EXPECT_FALSE(u::contains_hole(Json{{"x", p}}));
  EXPECT_FALSE(u::contains_hole(Json{{"__KAVORA_PARAM_HOLE__", "A"}}));
  EXPECT_FALSE(u::contains_hole(Json::array()));
  EXPECT_FALSE(u::contains_hole(Json(p)));
}

// The YAML check is stricter than is_hole: the name has to be an untagged string, so {p: 5} is a
// hole in JSON but not here. An empty name is still accepted.
TEST(HoleMarkers, UndefinedParts) {
  struct Case {
    std::string_view key;
    const char* name;
  };
  for (const Case c : {Case{u::kParamKey, "FAST"}, Case{u::kSlotKey, "SYM"}, Case{u::kUndefinedKey, "long.enter"},
                       Case{u::kParamKey, ""}}) {
    const YamlValue marker = ymarker(c.key, c.name);
    const auto parts = u::undefined_parts(marker);
    ASSERT_TRUE(parts) << c.key;
    EXPECT_EQ(parts->key, c.key);
    EXPECT_EQ(parts->name, c.name);
  }
  const std::string p(u::kParamKey);
  YamlMapping two;
  two.emplace_back(ystr(p), ystr("A"));
  two.emplace_back(ystr("x"), ystr("B"));
  // A tag spoils the marker wherever it sits, on the name, around the whole mapping or on the key.
  const std::vector<YamlValue> not_holes = {
      ymap1(ystr(p), YamlValue::uint(5)),
      ymap1(ystr(p), YamlValue::mapping()),
      ymap1(ystr(p), YamlValue()),
      ymap1(ystr(p), YamlValue::tagged("!str", ystr("A"))),
      YamlValue::tagged("!m", ymarker(p, "A")),
      ymap1(YamlValue::tagged("!k", ystr(p)), ystr("A")),
      YamlValue::mapping(std::move(two)),
      ymarker(p.substr(0, 20), "A"),
      ystr(p),
  };
  for (const auto& v : not_holes) EXPECT_FALSE(u::undefined_parts(v)) << kavora::spec::yaml_debug(v);
}

// A plain value and a slot marker leave no record, whatever type is asked for.
TEST_F(HolesTest, ObserveRecordsParamAndUndefinedOnly) {
  u::observe(ystr("plain"), RequiredType::Number);
  u::observe(ymarker(u::kSlotKey, "S"), RequiredType::Number);
  EXPECT_TRUE(u::take_observations().empty());

  u::observe(ymarker(u::kParamKey, "X"), RequiredType::Number);
  u::observe(ymarker(u::kUndefinedKey, "X"), RequiredType::Bool);
  const auto got = u::take_observations();
  // The same name under two origins gives two records, with Param before Undefined.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].origin, UndefinedOrigin::Param);
  EXPECT_EQ(got[1].origin, UndefinedOrigin::Undefined);
  EXPECT_EQ(got[0].used, std::vector<RequiredType>{RequiredType::Number});
  EXPECT_EQ(got[1].used, std::vector<RequiredType>{RequiredType::Bool});
  EXPECT_TRUE(u::take_observations().empty());  // a second drain is empty
}

// Recording a name does not end the walk: the first call records S and goes on to find T in the
// entry beside it. A slot key is not recorded itself, but its value is still searched, which is
// how U is found.
TEST_F(HolesTest, ObserveJsonWalksEveryEntry) {
  const std::string p(u::kParamKey);
  u::observe_json(Json{{p, "S"}, {"z", u::sentinel("T")}}, RequiredType::Symbol);
  u::observe_json(Json{{p, 4}}, RequiredType::Number);  // a non-string name records nothing
  u::observe_json(Json{{std::string(u::kSlotKey), u::undefined_sentinel("U")}}, RequiredType::List);
  auto got = u::take_observations();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "S");
  EXPECT_EQ(got[1].name, "T");
  EXPECT_EQ(got[2].name, "U");
  EXPECT_EQ(got[2].origin, UndefinedOrigin::Undefined);
  EXPECT_EQ(got[2].used, std::vector<RequiredType>{RequiredType::List});

  u::observe_json(Json::array({u::sentinel("B"), u::sentinel("A")}), RequiredType::Number);
  got = u::take_observations();
  ASSERT_EQ(got.size(), 2u);  // grouped by name, so A comes first
  EXPECT_EQ(got[0].name, "A");
}

// used holds each observed type once and in a fixed order, whatever the order of the calls: Symbol
// then String comes back as String, Symbol. demanded is the narrower list: Expression is dropped,
// and String gives way when Symbol is there too. A hole used only as an Expression therefore
// demands nothing.
TEST_F(HolesTest, UsedAndDemanded) {
  using R = RequiredType;
  struct Case {
    std::vector<R> observed;
    std::vector<R> used;
    std::vector<R> demanded;
  };
  const std::vector<Case> cases = {
      {{R::Number, R::Expression, R::Number}, {R::Number, R::Expression}, {R::Number}},
      {{R::Symbol, R::String}, {R::String, R::Symbol}, {R::Symbol}},
      {{R::Frequency, R::String, R::Symbol}, {R::String, R::Symbol, R::Frequency}, {R::Symbol, R::Frequency}},
      {{R::String}, {R::String}, {R::String}},
      {{R::Expression}, {R::Expression}, {}},
      {{R::Table, R::Bool}, {R::Bool, R::Table}, {R::Bool, R::Table}},
  };
  for (const auto& c : cases) {
    // All uses go to the one name P and merge into one record; the drain below leaves nothing for
    // the next case.
    for (R r : c.observed) u::observe(ymarker(u::kParamKey, "P"), r);
    const auto got = u::take_observations();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].used, c.used);
    EXPECT_EQ(got[0].demanded(), c.demanded);
    EXPECT_EQ(got[0].declared, std::nullopt);
  }
}

// A declaration makes a record even when the parameter is never observed. Records sort by origin
// first, so undefined:A comes last, and then by name in byte order, which puts capitals before
// small letters: AB, B, FAST, b.
TEST_F(HolesTest, DeclarationsAndOrder) {
  u::declare(UndefinedOrigin::Param, "FAST", ParamType::Integer);
  u::declare(UndefinedOrigin::Param, "FAST", ParamType::Numeric);  // the first declaration wins
  for (const char* n : {"b", "B", "AB"}) u::observe(ymarker(u::kParamKey, n), RequiredType::Number);
  u::observe(ymarker(u::kUndefinedKey, "A"), RequiredType::Number);
  const auto got = u::take_observations();
  std::vector<std::string> names;
  for (const auto& h : got) names.push_back(std::string(u::origin_name(h.origin)) + ":" + h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"param:AB", "param:B", "param:FAST", "param:b", "undefined:A"}));
  // Index 2 is FAST in the order just checked, and the optional must hold a value before it is
  // read.
  ASSERT_TRUE(got[2].declared);
  EXPECT_EQ(*got[2].declared, ParamType::Integer);
  EXPECT_TRUE(got[2].used.empty());
  EXPECT_TRUE(u::take_observations().empty());
}

TEST_F(HolesTest, ObservationsArePerThread) {
  u::observe(ymarker(u::kParamKey, "MAIN"), RequiredType::Number);
  // 99 and true differ from the expected results, so a thread body that set nothing would show up.
  std::size_t seen_elsewhere = 99;
  bool flag_elsewhere = true;
  // The join comes before the captured variables are read, so there is no race on them and they
  // outlive the thread.
  std::thread([&] {
    flag_elsewhere = u::CHECK_MODE;
    u::observe(ymarker(u::kParamKey, "OTHER"), RequiredType::Number);
    seen_elsewhere = u::take_observations().size();
  }).join();
  EXPECT_EQ(seen_elsewhere, 1u);
  EXPECT_FALSE(flag_elsewhere);
  // The drain on the other thread took only OTHER, so MAIN must still be here.
  const auto got = u::take_observations();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "MAIN");
}

TEST_F(HolesTest, CheckModeGuardLowersTheFlagOnEveryExit) {
  ASSERT_FALSE(u::CHECK_MODE);
  try {
    u::CheckModeGuard guard;
    EXPECT_TRUE(guard.owns());
    EXPECT_TRUE(u::CHECK_MODE);
    u::observe(ymarker(u::kParamKey, "GONE"), RequiredType::Number);
    // Leaving by an exception still runs the guard's destructor, which has to lower the flag and
    // drop the GONE record.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(u::CHECK_MODE);
  EXPECT_TRUE(u::take_observations().empty());  // the guard that set the flag drained

  {
    // Unlike an owning guard, the scope lowers the flag at its end but leaves the records for the
    // caller to take.
    u::CheckModeScope pass;  // an enclosing check pass
    u::observe(ymarker(u::kParamKey, "KEPT"), RequiredType::Number);
    {
      // The flag is already up, so this guard does not own it and must neither lower it nor drain
      // when it ends. Otherwise the rest of the pass would run unflagged and KEPT would be lost.
      u::CheckModeGuard inner;
      EXPECT_FALSE(inner.owns());
      u::observe(ymarker(u::kParamKey, "INNER"), RequiredType::Bool);
    }
    EXPECT_TRUE(u::CHECK_MODE);
  }
  EXPECT_FALSE(u::CHECK_MODE);
  EXPECT_EQ(u::take_observations().size(), 2u);  // the inner guard kept the pass's records
}

// Names match exactly and in small letters; an unknown name gives an empty optional, not an error.
TEST(ParamTypes, Names) {
  EXPECT_EQ(ParamType::from_name("frequency"), ParamType::Frequency);
  EXPECT_EQ(ParamType::from_name("Integer"), std::nullopt);
  EXPECT_EQ(ParamType(ParamType::Numeric).name(), "numeric");
}

}  // namespace
