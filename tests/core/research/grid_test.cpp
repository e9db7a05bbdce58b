/*
 * Tests the path from parameter JSON to a grid of runs: range texts become value lists, parameters
 * split into axes and fixed values, axes combine into rows, and rows become table cells and
 * labels. Values are mostly compared as compact JSON text, so a test sees the kind of a number as
 * well as its size. Many refusals are compared as whole messages, so a change of wording fails
 * here. Several cases sit right at the cap of 1000000, which holds for the values of one axis and
 * for the combinations of a search.
 */
#include "research/grid.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "research/research_fixtures.hpp"
#include "util/stop.hpp"

namespace kavora::research::grid_tests {
namespace {

ParamMap params_of(const char* json_object) {
  ParamMap out;
  // items() refers to the object it is called on, so the parsed value is kept in a named local for
  // as long as the loop runs.
  const Json parsed = Json::parse(json_object);
  for (const auto& [k, v] : parsed.items()) out.emplace(k, v);
  return out;
}

std::vector<Json> ints(std::initializer_list<std::int64_t> xs) {
  std::vector<Json> out;
  // Zero and positive values are stored as unsigned and negative ones as signed, the same split
  // the JSON parser makes for whole numbers.
  for (auto x : xs) out.push_back(x < 0 ? Json(x) : Json(static_cast<std::uint64_t>(x)));
  return out;
}

std::vector<Json> floats(std::initializer_list<double> xs) {
  std::vector<Json> out;
  for (auto x : xs) out.emplace_back(x);
  return out;
}

// The values as compact JSON texts, so kinds show (1 against 1.0).
std::string texts(const std::vector<Json>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : " ") + json::compact(v);
  return out;
}

TEST(ParseRangeTest, Ranges) {
  struct Case {
    const char* text;
    std::vector<Json> values;
  };
  // Whole-number bounds give integers; a decimal point or an exponent in either bound gives
  // floats, so 1e0..3 yields 1.0, 2.0, 3.0. The upper bound appears when a step lands on it:
  // 0.05..0.3:0.1 ends at 0.25, since 0.35 would be over. In the last case 28 / 2.9 is about 9.7,
  // which makes a count of 10, so the list stops at 11 values, 20 above its start and short of the
  // upper bound.
  const Case cases[] = {
      {"1..10", ints({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
      {"1..10:3", ints({1, 4, 7, 10})},
      {" 1 .. 10 : 3 ", ints({1, 4, 7, 10})},
      {"-3..-1", ints({-3, -2, -1})},
      {"+2..4:+2", ints({2, 4})},
      {"5..5", ints({5})},
      {"0.0..1:0.25", floats({0.0, 0.25, 0.5, 0.75, 1.0})},
      // Each value is rounded to the decimals the range is written with.
      {"0.0..0.3:0.1", floats({0.0, 0.1, 0.2, 0.3})},
      {"0.1..0.7:0.1", floats({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7})},
      {"0.05..0.3:0.1", floats({0.05, 0.15, 0.25})},
      {"0..1e-3:2.5e-4", floats({0.0, 0.00025, 0.0005, 0.00075, 0.001})},
      {"1e0..3", floats({1.0, 2.0, 3.0})},
      // Rounding moves x by 2 where the step is 2.9: at most count + 1 values.
      {"9007199254740992.0..9007199254741020:2.9",
       floats({9007199254740992.0, 9007199254740994.0, 9007199254740996.0, 9007199254740998.0, 9007199254741000.0,
               9007199254741002.0, 9007199254741004.0, 9007199254741006.0, 9007199254741008.0, 9007199254741010.0,
               9007199254741012.0})},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.text);
    // The result has two layers: the outer one fails when a range is refused, and the inner one is
    // empty when the text is no range. Both must be checked before the values are read.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    ASSERT_TRUE(r->has_value()) << c.text;
    EXPECT_EQ(texts(**r), texts(c.values)) << c.text;
  }
  // Adding 0.1 ten times in doubles gives 0.9999999999999999. An exact 1.0 at the end therefore
  // shows that the value was rounded, and the size of 11 that the upper bound was not lost.
  auto tenth = parse_range("0.0..1.0:0.1");
  ASSERT_TRUE(tenth && *tenth);
  ASSERT_EQ((*tenth)->size(), 11u);
  EXPECT_EQ((*tenth)->back().get<double>(), 1.0);
  EXPECT_TRUE((*tenth)->back().is_number_float());
}

TEST(ParseRangeTest, TextsThatAreNoRange) {
  // These succeed with an empty inner value, so a caller can keep them as plain text. A missing
  // bound, a word or a hexadecimal number as a bound, and a text without the two dots all end this
  // way.
  for (const char* text : {"..5", "1..", "a..b", "1..b", "hello", "1-5", "", ":", "..", "1.5", "0x1..0x5"}) {
    auto r = parse_range(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << text;
  }
}

// Bounds that read as numbers make a range: one that yields no values is
// refused, never kept as a text.
TEST(ParseRangeTest, AMalformedRangeIsRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Some texts break two rules, and the message shows which check comes first. `3..1:0.5` is
  // reported as backwards and not for its fractional step, and `0..1:-0.5` for its sign and not
  // for being fractional. `inf` and `nan` read as numbers, so they are refused here and do not
  // fall back to plain text.
  const Case cases[] = {
      {"3..1:0.5",
       "range `3..1:0.5` runs backwards: its upper bound is below its lower one (write LO..HI[:STEP] "
       "with LO <= HI)"},
      {"5..1",
       "range `5..1` runs backwards: its upper bound is below its lower one (write LO..HI[:STEP] with LO <= "
       "HI)"},
      {"5.0..1",
       "range `5.0..1` runs backwards: its upper bound is below its lower one (write LO..HI[:STEP] with "
       "LO <= HI)"},
      {"1.0..3.0:0", "range `1.0..3.0:0`: step must be > 0 (got `0`)"},
      {"1..5:0", "range `1..5:0`: step must be > 0 (got `0`)"},
      {"1..5:-1", "range `1..5:-1`: step must be > 0 (got `-1`)"},
      {"1.0..5:-0.5", "range `1.0..5:-0.5`: step must be > 0 (got `-0.5`)"},
      {"0..1:0.25",
       "range `0..1:0.25` has whole-number bounds and the step `0.25`, which is not a whole number; "
       "write a bound with a decimal point for a float axis (`0.0..1:0.25`)"},
      {"1..3:x", "range `1..3:x` has the step `x`, which is not a number"},
      {"1..3:", "range `1..3:` has the step ``, which is not a number"},
      {"inf..5", "range `inf..5` has a bound or a step that is not a finite number"},
      {"1..nan", "range `1..nan` has a bound or a step that is not a finite number"},
      {"0..1:inf", "range `0..1:inf` has a bound or a step that is not a finite number"},
      {"0..1:-0.5", "range `0..1:-0.5`: step must be > 0 (got `-0.5`)"},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ParseRangeTest, TheAxisLimitAndTheStalledStep) {
  // Both ends count, so this range holds exactly the cap and is accepted, while 0..1000000 below
  // is one over.
  auto million = parse_range("1..1000000");
  ASSERT_TRUE(million && *million);
  EXPECT_EQ((*million)->size(), 1000000u);
  EXPECT_EQ((*million)->back().get<std::uint64_t>(), 1000000u);

  struct Case {
    const char* text;
    const char* error;
  };
  // The first four are refused by their count. The full signed 64-bit span has 2^64 points, one
  // more than 64 bits can hold, and the 1e-300 step stops at 2^128 - 1, the largest 128-bit count.
  // The last two have few enough points but a step that is lost in rounding. Doubles near 1e16 lie
  // 2 apart, so adding 0.5 changes nothing from the start; in the other case halves work below
  // 2^52 and stall there, which is the value the message names.
  const Case cases[] = {
      {"0..1000000",
       "`0..1000000` expands to 1000001 grid points, over the 1000000 an axis may hold. Widen the step or narrow the "
       "range."},
      {"-9223372036854775808..9223372036854775807",
       "`-9223372036854775808..9223372036854775807` expands to 18446744073709551616 grid points, over the 1000000 an "
       "axis may hold. Widen the step or narrow the range."},
      {"0.0..1:0.000000999",
       "`0.0..1:0.000000999` expands to 1001002 grid points, over the 1000000 an axis may hold. Widen the step or "
       "narrow the range."},
      {"-1e308..1e308:1e-300",
       "`-1e308..1e308:1e-300` expands to 340282366920938463463374607431768211455 grid points, over the 1000000 an "
       "axis may hold. Widen the step or narrow the range."},
      {"1e16..10000000000000100:0.5",
       "`1e16..10000000000000100:0.5` steps by 0.5 from 10000000000000000, too small a step to move the value — widen "
       "the step"},
      {"4503599627369496.0..4503599627371496:0.5",
       "`4503599627369496.0..4503599627371496:0.5` steps by 0.5 from 4503599627370496, too small a step to move the "
       "value — widen the step"},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // The cap itself passes; one more is an error.
  EXPECT_EQ(range_count_error(1000000, "x"), std::nullopt);
  EXPECT_TRUE(range_count_error(1000001, "x"));
}

TEST(SplitAxesTest, AxesFixedValuesAndTheirOrder) {
  // A list or a text that reads as a range becomes an axis; numbers, booleans, null, objects and
  // other texts stay fixed.
  auto r = split_axes(params_of(R"({"slow": "20..40:10", "fast": [5, 3], "SYMBOL": "AAPL", "n": 5, "on": true,
                                    "not_a_range": "a..b", "listed": ["1..3"], "z": null, "o": {"a": 1}})"));
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_EQ(r->axes.size(), 3u);
  EXPECT_EQ(r->axes[0].name, "fast");
  // A list keeps the order it was written in and is not sorted.
  EXPECT_EQ(texts(r->axes[0].values), "5 3");
  EXPECT_EQ(r->axes[1].name, "listed");  // a string inside a list is never read as a range
  EXPECT_EQ(texts(r->axes[1].values), "\"1..3\"");
  EXPECT_EQ(r->axes[2].name, "slow");
  EXPECT_EQ(texts(r->axes[2].values), "20 30 40");
  std::vector<std::string> fixed;
  for (const auto& [k, v] : r->fixed) fixed.push_back(k);
  // Names come out in byte order, which puts the capitals of SYMBOL before the small letters.
  EXPECT_EQ(fixed, (std::vector<std::string>{"SYMBOL", "n", "not_a_range", "o", "on", "z"}));
}

TEST(SplitAxesTest, ListRefusalsAndDistinctSpellings) {
  struct Case {
    const char* params;
    const char* error;  // nullptr: accepted
  };
  // Whole numbers and floats are compared by value, so 3 and 3.0 clash as two spellings, while 3.0
  // and 3e0 parse to the same float and are a plain repeat. Other kinds stay apart: 1, "1", true
  // and null can share an axis. 0.0 and -0.0 are accepted as two values although C++ compares them
  // as equal. As floats, 2^53 and 2^53 + 1 are one value, so that pair is a repeat, while as
  // integers they differ.
  const Case cases[] = {
      {R"({"FAST": [3, 3.0]})",
       "--params axis `FAST` repeats one value under two spellings, `3` and `3.0` — grid values must be distinct"},
      {R"({"FAST": [3.0, 3e0]})", "--params axis `FAST` repeats the value `3.0` — grid values must be distinct"},
      {R"({"X": [1, 2, 1]})", "--params axis `X` repeats the value `1` — grid values must be distinct"},
      {R"({"S": ["a", "b", "a"]})", "--params axis `S` repeats the value `\"a\"` — grid values must be distinct"},
      {R"({"L": [[1], [1]]})", "--params axis `L` repeats the value `[1]` — grid values must be distinct"},
      {R"({"E": []})", "--params axis `E` has an empty list"},
      {R"({"Z": [0.0, -0.0]})", nullptr},
      {R"({"Z": [0, 0.0]})",
       "--params axis `Z` repeats one value under two spellings, `0` and `0.0` — grid values must be distinct"},
      {R"({"Z": [-2, -2.0]})",
       "--params axis `Z` repeats one value under two spellings, `-2` and `-2.0` — grid values must be distinct"},
      // 2^53 + 1 as an integer keeps its digits; as a float it is 2^53.
      {R"({"B": [9007199254740993, 9007199254740993.0]})", nullptr},
      {R"({"B": [9007199254740992, 9007199254740993]})", nullptr},
      {R"({"B": [9007199254740992, 9007199254740992.0]})",
       "--params axis `B` repeats one value under two spellings, `9007199254740992` and `9007199254740992.0` — grid "
       "values must be distinct"},
      {R"({"B": [9007199254740992.0, 9007199254740993.0]})",
       "--params axis `B` repeats the value `9007199254740992.0` — grid values must be distinct"},
      // Beyond 2^53 an integer and a float never share a key.
      {R"({"B": [18014398509481984, 18014398509481984.0]})", nullptr},
      {R"({"M": [1, "1", true, null]})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = split_axes(params_of(c.params));
    if (c.error) {
      ASSERT_FALSE(r) << c.params;
      EXPECT_EQ(r.error().render(), c.error) << c.params;
    } else {
      EXPECT_TRUE(r) << c.params << ": " << r.error().render();
    }
  }
}

TEST(SplitAxesTest, ARefusedRangeStandsUnderItsAxis) {
  auto r = split_axes(params_of(R"({"fast": "0..1000000"})"));
  ASSERT_FALSE(r);
  // The outer message names just the axis, and the text about the range is its cause. render()
  // joins the two with a colon, so a caller that prints message() alone loses the reason.
  EXPECT_EQ(r.error().message(), "--grid axis `fast`");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().render(),
            "--grid axis `fast`: `0..1000000` expands to 1000001 grid points, over the 1000000 an axis may hold. Widen "
            "the step or narrow the range.");
}

TEST(CartesianTest, OrderStridesAndTheGridCap) {
  // SLOW is passed first, yet FAST leads each row, because the subgrid holds its axes in name
  // order. The last axis changes fastest.
  const auto g = fixtures::expanded_subgrid({Axis{"SLOW", ints({20, 40, 60})}, Axis{"FAST", ints({3, 5})}});
  std::vector<std::string> order;
  for (const auto& c : g.combos) order.push_back(texts(c));
  EXPECT_EQ(order, (std::vector<std::string>{"3 20", "3 40", "3 60", "5 20", "5 40", "5 60"}));
  // A stride is the number of rows before that axis moves on: 3 for FAST, since SLOW has three
  // values, and 1 for the last axis.
  EXPECT_EQ(g.strides(), (std::vector<std::uint64_t>{3, 1}));
  // Coordinates decoded from a combination index with the strides.
  const auto s = g.strides();
  // Index 4 gives 4 / 3 = 1, the second FAST value, and 4 / 1 = 4, then 4 % 3 = 1, the second SLOW
  // value. That is the row "5 40" in the list above.
  EXPECT_EQ(json::compact(g.axes[0].values[(4 / s[0]) % 2]), "5");
  EXPECT_EQ(json::compact(g.axes[1].values[(4 / s[1]) % 3]), "40");

  // No axes give one empty combination and not zero, so a grid of fixed values alone still has one
  // run.
  auto none = cartesian({});
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_TRUE(none->front().empty());
  EXPECT_TRUE(Subgrid{}.strides().empty());

  // Three axes of 1000 values: refused from the product, before any combination.
  std::vector<Axis> big;
  for (const char* name : {"a", "b", "c"}) {
    Axis a{name, {}};
    for (int i = 0; i < 1000; ++i) a.values.emplace_back(i);
    big.push_back(std::move(a));
  }
  EXPECT_EQ(grid_points(big), Count128{1000000000});
  auto refused = cartesian(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the axes combine to 1000000000 grid points, over the 1000000 a search may hold. Narrow an axis or widen a "
            "step.");
  // Past 128 bits the count saturates but the message stays exact.
  std::vector<Axis> huge(15, big[0]);
  // 1000^15 is 10^45, above the 128-bit limit of about 3.4 * 10^38, so the number is clamped while
  // the text is written out as a 1 and 45 zeros.
  EXPECT_EQ(grid_points(huge), ~Count128{0});
  EXPECT_EQ(grid_points_text(huge), "1" + std::string(45, '0'));
  // Two axes of 1000 reach the cap exactly and are still combined.
  EXPECT_EQ(cartesian(std::span(big).first(2))->size(), 1000000u);
  // Each axis is well under its own limit; the product 1000 * 1000 * 2 is what is refused.
  auto sub = make_subgrid(params_of(R"({"a": "1..1000", "b": "1..1000", "c": [1, 2]})"));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().render(),
            "the axes combine to 2000000 grid points, over the 1000000 a search may hold. Narrow an axis or widen a "
            "step.");
}

TEST(GridColumnsTest, TwoSubgridsLabelsAndCells) {
  const ParamMap base = params_of(R"({"SYMBOL": "AAPL"})");
  std::vector<Subgrid> grids;
  for (const char* entry : {R"({"SLOW": 30, "FAST": [3, 5]})", R"({"SLOW": [20, 40]})"}) {
    ParamMap merged = base;
    // insert_or_assign lets a value of the entry replace one of the base; emplace would keep the
    // base value.
    for (auto& [k, v] : params_of(entry)) merged.insert_or_assign(k, v);
    auto g = make_subgrid(merged);
    ASSERT_TRUE(g) << g.error().render();
    grids.push_back(std::move(*g));
  }
  const auto cols = compute_union_columns(grids);
  // SLOW is a column because it is swept in one subgrid, even though the other holds it fixed.
  // SYMBOL is the same in both and is left out.
  EXPECT_EQ(cols, (std::vector<std::string>{"FAST", "SLOW"}));
  // Fixed values come first as name=value and swept axes follow with their number of values, so
  // the label does not keep the column order.
  EXPECT_EQ(subgrid_label(grids[0], cols), "SLOW=30, FAST(2)");
  EXPECT_EQ(subgrid_label(grids[1], cols), "SLOW(2)");
  const auto first = project_row(grids[0], grids[0].combos[1], cols);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(json::compact(*first[0]), "5");
  EXPECT_EQ(json::compact(*first[1]), "30");
  const auto second = project_row(grids[1], grids[1].combos[0], cols);
  // The second subgrid has no FAST at all, which gives an empty cell and not a null value.
  EXPECT_FALSE(second[0].has_value());
  EXPECT_EQ(json::compact(*second[1]), "20");
  // A combination shorter than the axes pairs what it has.
  const Json one[] = {Json(7)};
  const auto short_cells = project_row(grids[0], one, cols);
  EXPECT_EQ(json::compact(*short_cells[0]), "7");

  // One subgrid: no fixed name is a column; no axes gives the baseline label.
  const std::vector<Subgrid> lone = {*make_subgrid(base)};
  EXPECT_TRUE(compute_union_columns(lone).empty());
  EXPECT_EQ(subgrid_label(lone[0], {}), "(baseline)");
  // Fixed values that differ are columns, and label their subgrids.
  const std::vector<Subgrid> points = {*make_subgrid(params_of(R"({"SYMBOL": "AAPL", "N": 10})")),
                                       *make_subgrid(params_of(R"({"SYMBOL": "MSFT", "N": 10.0})")),
                                       *make_subgrid(params_of(R"({"SYMBOL": "AAPL", "N": 10, "K": null})"))};
  const auto point_cols = compute_union_columns(points);
  // K is a column because one subgrid has it and the others do not, and N because 10 and 10.0
  // count as different.
  EXPECT_EQ(point_cols, (std::vector<std::string>{"K", "N", "SYMBOL"}));
  EXPECT_EQ(subgrid_label(points[0], point_cols), "N=10, SYMBOL=AAPL");
  EXPECT_EQ(subgrid_label(points[1], point_cols), "N=10.0, SYMBOL=MSFT");
  // A null value prints as nothing after the equals sign, while a subgrid without K leaves the
  // name out, as the two labels above do.
  EXPECT_EQ(subgrid_label(points[2], point_cols), "K=, N=10, SYMBOL=AAPL");
}

TEST(GridParamsTest, CombineAxisShapesAndDisplay) {
  const auto g = *make_subgrid(params_of(R"({"FAST": [3, 5], "SLOW": 30, "MODE": "x"})"));
  // Row 1 holds the second FAST value; SLOW and MODE come from the fixed values, which makes three
  // entries.
  const auto p = combine_params(g.fixed, g.axes, g.combos[1]);
  EXPECT_EQ(json::compact(p.at("FAST")), "5");
  EXPECT_EQ(json::compact(p.at("SLOW")), "30");
  EXPECT_EQ(p.size(), 3u);
  ParamMap clash = g.fixed;
  // FAST is an axis and so not among the fixed values, which lets emplace add it. The axis value 3
  // then wins over the fixed text.
  clash.emplace("FAST", Json("old"));
  EXPECT_EQ(json::compact(combine_params(clash, g.axes, g.combos[0]).at("FAST")), "3");
  // A combination shorter than the axes throws here, whereas project_row accepts one and fills the
  // cells it can.
  EXPECT_THROW(combine_params(g.fixed, g.axes, {}), Stop);

  // True for a value that can expand into an axis: a list with entries or a range that parses
  // within the limits. A refused range gives false just like plain text, so this check alone
  // cannot tell the two apart.
  EXPECT_FALSE(is_axis_value(Json::array()));
  EXPECT_TRUE(is_axis_value(Json::parse("[1]")));
  EXPECT_TRUE(is_axis_value(Json("1..3")));
  EXPECT_FALSE(is_axis_value(Json("0..1000000")));
  EXPECT_FALSE(is_axis_value(Json("1e16..10000000000000100:0.5")));
  EXPECT_FALSE(is_axis_value(Json("3..1")));
  EXPECT_FALSE(is_axis_value(Json("abc")));
  EXPECT_FALSE(is_axis_value(Json(5)));

  // This follows from is_axis_value: the empty list and the range over the cap do not count as
  // axis-shaped and pass as scalars.
  EXPECT_TRUE(reject_axes_in_params(params_of(R"({"a": 1, "b": "x", "c": [], "d": "0..1000000"})")));
  auto refused = reject_axes_in_params(params_of(R"({"c": 5, "b": [1], "a": "1..3", "d": []})"));
  ASSERT_FALSE(refused);
  // The two axis-shaped values are named in name order, not in the order they were written.
  EXPECT_EQ(refused.error(), "--params only accepts scalar values; move axis-shaped values to `--grid`: a, b");

  struct Case {
    const char* json;
    const char* shown;
  };
  // A text is shown without quotes at the top level but keeps them inside a list. Null is shown as
  // an empty text, floats keep their decimal part, and the keys of an object are sorted.
  const Case cases[] = {{"null", ""},
                        {"true", "true"},
                        {"3", "3"},
                        {"-3", "-3"},
                        {"3.0", "3.0"},
                        {"1e16", "1e16"},
                        {"\"x y\"", "x y"},
                        {"[1, \"a\"]", "[1,\"a\"]"},
                        {"{\"b\": 1, \"a\": 2}", "{\"a\":2,\"b\":1}"}};
  for (const auto& c : cases) EXPECT_EQ(format_value(Json::parse(c.json)), c.shown) << c.json;
}

}  // namespace
}  // namespace kavora::research::grid_tests
