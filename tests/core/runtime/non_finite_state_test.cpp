// Non-finite floats in saved states: written as null with their kind recorded
// beside them, restored exactly by a chain's load, and a state without the
// record loading as before.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "indicators/averages/ema.hpp"
#include "indicators/leaves/constant.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"

namespace kavora::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Real = runtime::Chain<double, double>;
Real ema3() { return runtime::erase(indicators::Ema<double>(runtime::erase(indicators::Identity<double>()), 3)); }

Json through_text(const Json& j) { return *json::parse(json::compact(j)); }

TEST(NonFiniteState, SealingRecordsEachKindBesideItsNull) {
  Json doc = Json::object();
  doc["value"] = kNaN;
  doc["window"] = Json::array({1.0, kInf, -kInf});
  doc["pairs"] = Json::array({Json::array({2.0, kNaN})});
  doc["child"] = Json::object({{"sum", -kInf}});
  doc["count"] = 3;
  runtime::state::seal_non_finite(doc);
  EXPECT_EQ(json::compact(doc), R"({"child":{"non_finite":{"sum":"-inf"},"sum":null},"count":3,)"
                                R"("non_finite":{"pairs/0/1":"NaN","value":"NaN","window/1":"inf","window/2":"-inf"},)"
                                R"("pairs":[[2.0,null]],"value":null,"window":[1.0,null,null]})");

  auto back = runtime::state::restore_non_finite(through_text(doc));
  ASSERT_TRUE(back.ok() && back->has_value());
  const Json& r = **back;
  EXPECT_TRUE(std::isnan(r["value"].get<double>()));
  EXPECT_EQ(r["window"][1].get<double>(), kInf);
  EXPECT_EQ(r["window"][2].get<double>(), -kInf);
  EXPECT_TRUE(std::isnan(r["pairs"][0][1].get<double>()));
  EXPECT_EQ(r["child"]["sum"].get<double>(), -kInf);
  EXPECT_FALSE(r.contains("non_finite"));
  EXPECT_FALSE(r["child"].contains("non_finite"));
}

TEST(NonFiniteState, RecordsThatDoNotApply) {
  // No record: nothing to restore, the document is read as it is.
  auto none = runtime::state::restore_non_finite(*json::parse(R"({"value":null})"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // An entry naming no null (a number, a missing member, a bad index) is ignored.
  auto odd = runtime::state::restore_non_finite(
      *json::parse(R"({"value":1.5,"w":[null],"non_finite":{"value":"NaN","gone":"inf","w/7":"inf","w/x":"inf"}})"));
  ASSERT_TRUE(odd.ok() && odd->has_value());
  EXPECT_EQ(json::compact(**odd), R"({"value":1.5,"w":[null]})");
  // A kind other than the three is refused.
  auto bad = runtime::state::restore_non_finite(*json::parse(R"({"value":null,"non_finite":{"value":"nan"}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), R"(field `non_finite`: invalid value: string "nan", expected "NaN", "inf" or "-inf")");
}

TEST(NonFiniteState, EmaResumesAcrossANaNAsTheUninterruptedRun) {
  // 1, NaN, 2, 3: NaN, NaN uninterrupted, and the same after a save and load
  // (without the record the load would re-seed and give 2, 2.5).
  const std::vector<double> xs = {1.0, kNaN, 2.0, 3.0};
  Real a = ema3();
  std::vector<std::optional<double>> ref;
  for (double x : xs) ref.push_back(a.update(x));

  Real first = ema3();
  first.update(xs[0]);
  first.update(xs[1]);
  const Json saved = through_text(first.save_state());
  Real second = ema3();
  ASSERT_TRUE(second.load_state(saved).ok());
  for (std::size_t i = 2; i < xs.size(); ++i) {
    const auto y = second.update(xs[i]);
    ASSERT_TRUE(y && ref[i]);
    EXPECT_TRUE(std::isnan(*y) && std::isnan(*ref[i])) << "bar " << i;
  }

  // The same state without its records loads as before.
  Json old = saved;
  std::vector<Json*> todo = {&old};
  while (!todo.empty()) {
    Json* j = todo.back();
    todo.pop_back();
    if (!j->is_object()) continue;
    j->erase("non_finite");
    for (auto& m : *j) todo.push_back(&m);
  }
  Real third = ema3();
  ASSERT_TRUE(third.load_state(old).ok());
  EXPECT_EQ(third.update(2.0), 2.0);
}

}  // namespace
}  // namespace kavora::testing
