/*
 * Pins the metric names, the lookup of a metric by name and the JSON form of the metrics document.
 * One hand-filled sample feeds the value tests, which set further fields as needed. The same
 * figures are read along three paths that differ: flatten hands back stored values, infinity
 * included; to_json drops absent values and writes non-finite ones as null; resolve_metric finds a
 * name and reports what the JSON would hold. Names and error texts are compared word for word, so
 * a renamed or reordered metric can break these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "spec/metrics/document.hpp"
#include "spec/metrics/names.hpp"
#include "util/json.hpp"

namespace kavora::spec {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// A document with a few figures set by hand.
Metrics sample() {
  // Fields not set here, such as warmup_bars and sortino, must stay absent by default, because
  // later tests expect no value for them.
  Metrics m;
  m.run.bars = 10;
  m.run.initial_equity = 1000.0;
  m.run.final_equity = 1100.0;
  m.run.bars_per_year = 252.0;
  m.returns.total = 0.1;
  m.returns.total_pct = 10.0;
  m.risk_adjusted.sharpe = 1.5;
  m.drawdown.max_pct = 4.0;
  m.returns.cagr_pct = 12.0;
  m.trades.total = 3;
  m.trades.min_bars = 3;
  // Compares equal to 0.0, so only the written JSON text can show that the sign is kept.
  m.trades.profit_factor = -0.0;
  return m;
}

TEST(MetricNames, SixtyEightInTableOrder) {
  const auto names = metric_names();
  ASSERT_EQ(names.size(), 68u);
  EXPECT_EQ(names[0], "run.bars");
  EXPECT_EQ(names[1], "run.warmup_bars");  // the text fields have no name
  EXPECT_EQ(names[6], "run.risk_free_rate");
  EXPECT_EQ(names[7], "returns.total");
  EXPECT_EQ(names[23], "risk_adjusted.sharpe");
  EXPECT_EQ(names[30], "drawdown.max");
  EXPECT_EQ(names[39], "trades.total");
  EXPECT_EQ(names[64], "trades.max_seconds");
  EXPECT_EQ(names[67], "costs.cost_drag_pct");
  // A set drops duplicates, so a size of 68 proves that no name occurs twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 68u);
}

TEST(MetricNames, FlattenKeepsStoredValues) {
  Metrics m = sample();
  m.returns.mean_bar = kInf;
  const auto flat = flatten(m);
  ASSERT_EQ(flat.size(), 68u);
  auto value = [&](std::string_view name) {
    for (const auto& [n, v] : flat)
      if (n == name) return v;
    // An unknown name must fail loudly: the empty value returned below would otherwise satisfy the
    // checks that expect no value.
    ADD_FAILURE() << name;
    return OptReal{};
  };
  EXPECT_EQ(value("run.bars"), 10.0);
  EXPECT_EQ(value("run.warmup_bars"), std::nullopt);
  EXPECT_EQ(value("returns.mean_bar"), kInf);  // stored as is
  EXPECT_EQ(value("trades.min_bars"), 3.0);
  EXPECT_EQ(value("risk_adjusted.sortino"), std::nullopt);
  EXPECT_EQ(value("costs.total_commission"), std::nullopt);  // no costs section
  m.costs = CostSection{2.5, 1.0, std::nullopt};
  // Costs keep their slots even without a costs section, so the size stays 68 and slot 65, right
  // after trades.max_seconds, is total_commission either way.
  EXPECT_EQ(flatten(m)[65].second, 2.5);
}

TEST(MetricKey, FromName) {
  const Metrics m = sample();
  struct Case {
    const char* name;
    const char* want;  // canonical name, or the error
    bool ok;
  };
  // A bare name works when one section holds it: max_pct is found under drawdown, while total sits
  // in returns and trades and is refused with both listed. Matching is case-sensitive, and a
  // trailing dot, an extra level or an empty string is unknown. The text field period_start is
  // unknown too, as it has no metric name.
  const Case cases[] = {
      {"sharpe", "risk_adjusted.sharpe", true},
      {"max_pct", "drawdown.max_pct", true},
      {"cagr_pct", "returns.cagr_pct", true},
      {"returns.total", "returns.total", true},
      {"trades.total", "trades.total", true},
      {"costs.total_commission", "costs.total_commission", true},
      {"total", "metric `total` is ambiguous (2 matches: returns.total, trades.total). Use a dotted path.", false},
      {"Sharpe",
       "unknown metric `Sharpe` (see \"Metric names\" in the README for available names); did you mean "
       "`risk_adjusted.sharpe`?",
       false},
      {"risk_adjusted.foo",
       "unknown metric `risk_adjusted.foo` (see \"Metric names\" in the README for available names); did you mean "
       "`risk_adjusted.sortino` or `risk_adjusted.omega`?",
       false},
      {"run.period_start", "unknown metric `run.period_start` (see \"Metric names\" in the README for available names)",
       false},
      {"montecarlo.ci_level",
       "unknown metric `montecarlo.ci_level` (see \"Metric names\" in the README for available names)", false},
      {"sharpe.",
       "unknown metric `sharpe.` (see \"Metric names\" in the README for available names); did you mean "
       "`risk_adjusted.sharpe` or `risk_adjusted.probabilistic_sharpe`?",
       false},
      {"a.b.c", "unknown metric `a.b.c` (see \"Metric names\" in the README for available names)", false},
      {"", "unknown metric `` (see \"Metric names\" in the README for available names)", false},
      {"max_drawdown",
       "unknown metric `max_drawdown` (see \"Metric names\" in the README for available names); did you mean "
       "`drawdown.max`, `drawdown.max_pct` or `drawdown.max_duration_bars`?",
       false},
  };
  for (const auto& c : cases) {
    const auto key = MetricKey::from_name(c.name, m);
    // Stops at a wrong outcome, since the next line reads the name or the error according to ok.
    ASSERT_EQ(key.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? key->name() : key.error(), c.want);
  }
}

TEST(MetricKey, ResolveReadsTheJsonForm) {
  Metrics m = sample();
  m.returns.mean_bar = kInf;
  // Dereferences without a check, so pass only names that resolve; it captures m by reference and
  // therefore sees the costs set further down.
  auto get = [&](const char* name) { return *resolve_metric(name, m); };
  EXPECT_EQ(get("sharpe"), std::make_pair(OptReal(1.5), std::string("risk_adjusted.sharpe")));
  EXPECT_EQ(get("sortino"), std::make_pair(OptReal(), std::string("risk_adjusted.sortino")));
  EXPECT_EQ(get("min_bars").first, 3.0);  // a count comes back as a real
  EXPECT_EQ(get("run.bars").first, 10.0);
  EXPECT_EQ(get("mean_bar").first, std::nullopt);  // infinite: null in JSON
  EXPECT_EQ(get("costs.total_commission").first, std::nullopt);
  m.costs = CostSection{2.5, 1.0, std::nullopt};
  EXPECT_EQ(get("costs.total_commission").first, 2.5);
  EXPECT_FALSE(resolve_metric("total", m));
}

TEST(MetricsJson, KeysInByteOrderAbsentLeftOutNonFiniteNull) {
  Metrics m = sample();
  m.returns.best_bar = std::numeric_limits<double>::quiet_NaN();
  m.risk_adjusted.omega = kInf;
  const Json j = to_json(m);
  const std::string text = json::compact(j);
  // Top level in byte order; no costs, no montecarlo.
  EXPECT_EQ(text.substr(0, 13), "{\"drawdown\":{");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"drawdown", "returns", "risk_adjusted", "run", "trades"}));
  EXPECT_FALSE(j["run"].contains("period_start"));
  EXPECT_FALSE(j["run"].contains("warmup_bars"));
  EXPECT_FALSE(j["run"].contains("ruin_bar"));
  EXPECT_FALSE(j["risk_adjusted"].contains("sortino"));
  EXPECT_TRUE(j["returns"]["best_bar"].is_null());
  EXPECT_TRUE(j["risk_adjusted"]["omega"].is_null());  // present but infinite
  // Counts must stay unsigned integers in JSON, though flatten and resolve_metric return them as
  // reals.
  EXPECT_TRUE(j["run"]["bars"].is_number_unsigned());
  EXPECT_TRUE(j["trades"]["min_bars"].is_number_unsigned());
  EXPECT_TRUE(j["returns"]["total"].is_number_float());
  EXPECT_NE(text.find("\"profit_factor\":-0.0"), std::string::npos) << text;
}

TEST(MetricsJson, OptionalSections) {
  Metrics m = sample();
  m.run.period_start = "2024-01-01";
  m.costs = CostSection{1.0, 2.0, std::nullopt};
  // The empty optional between 1.5 and 0.02 writes no key, and the remaining keys come out in byte
  // order rather than in the order given here.
  m.montecarlo = McSection{100, "stationary(mean_block=10)", 7, 0.95, {{"sharpe", 1.0, 0.5, 1.5, std::nullopt, 0.02}}};
  const Json j = to_json(m);
  EXPECT_EQ(j["run"]["period_start"], "2024-01-01");
  EXPECT_EQ(j["costs"].size(), 2u);
  EXPECT_EQ(json::compact(j["montecarlo"]),
            "{\"ci_level\":0.95,\"metrics\":[{\"ci_lower\":0.5,\"ci_upper\":1.5,\"name\":\"sharpe\",\"observed\":1.0,"
            "\"p_value_rerun\":0.02}],\"permutations\":100,\"scheme\":\"stationary(mean_block=10)\",\"seed\":7}");
}

}  // namespace
}  // namespace kavora::spec
