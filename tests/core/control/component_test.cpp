// One line of each multi-output indicator through Component.
#include <gtest/gtest.h>

#include "runtime/state.hpp"
#include "indicators/control/component.hpp"
#include "node_harness.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::control;
using Snap = Snapshot;

// The factories are plain functions so their addresses can be passed as T (*)(), and each call
// builds a fresh node. The periods are short so that walks of some 50 bars reach real records.
Macd<Snap> macd() { return Macd<Snap>(close(), 3, 6, 4); }
Bollinger<Snap> bollinger() { return Bollinger<Snap>(close(), 5, 2.0); }
Keltner<Snap> keltner() { return Keltner<Snap>(close(), current_bar(), 4, 3, 1.5); }
Donchian<Snap> donchian() { return Donchian<Snap>(field(CandleFieldId::High), field(CandleFieldId::Low), 4); }
Adx<Snap> adx() { return Adx<Snap>(current_bar(), 3); }
Dmi<Snap> dmi() { return Dmi<Snap>(current_bar(), 3); }
Aroon<Snap> aroon() { return Aroon<Snap>(current_bar(), 4); }
LinReg<Snap> linreg() { return LinReg<Snap>(close(), 5); }

// Ties a line's public name to the record field it must read. The field is reached through a
// member pointer, independent of the index by which Component picks the line.
template <class R>
struct NamedLine {
  const char* name;
  double R::*member;
};

// Every line, found by its name, yields the record's field of that name, bar
// by bar; bars without a record yield nothing.
template <class T, std::size_t N>
void check_lines(T (*make)(), const std::array<NamedLine<typename T::Output>, N>& lines) {
  using R = typename T::Output;
  // The table must name as many lines as the record has, so a line added to a record fails here
  // until it is listed.
  ASSERT_EQ(kLineCount<R>, N);
  const auto in = walk(50, 13);
  for (const auto& l : lines) {
    // The index comes from the name, so the order of rows in the caller's table does not matter.
    const auto k = line_index<R>(l.name);
    ASSERT_TRUE(k) << l.name;
    T ref = make();
    // The component gets a node of its own from make(), separate from ref. Both must therefore see
    // the same bars, once each and in the same order, for the comparison below to hold.
    auto c = Component<T>::line(make(), *k);
    // Record that the walk produced both bars with a record and bars without one. Without this a
    // walk that never yields a record would pass, since the field comparison would be skipped on
    // each bar.
    bool some = false, none = false;
    for (const auto& b : in) {
      const std::optional<R> r = ref.update(b);
      const OptD v = c.update(b);
      ASSERT_EQ(r.has_value(), v.has_value()) << l.name;
      // Readiness describes the latest bar: it must drop back to false when a bar yields no
      // record, even if earlier bars had one.
      ASSERT_EQ(c.is_ready(), v.has_value());
      if (r) {
        // same_value rather than ==, because a NaN in the record must count as equal to a NaN from
        // the component.
        ASSERT_TRUE(testing::same_value(*v, (*r).*(l.member))) << l.name;
      }
      (r ? some : none) = true;
    }
    EXPECT_TRUE(some && none) << l.name;
    // Picking a line adds no delay of its own, so the bar counts must be those of the wrapped
    // indicator.
    EXPECT_EQ(c.warm_up_bars(), ref.warm_up_bars());
    EXPECT_EQ(c.unstable_bars(), ref.unstable_bars());
    EXPECT_EQ(c.stable_bars(), ref.stable_bars());
  }
}

TEST(Component, EveryLineOfEveryIndicator) {
  check_lines(&macd,
              std::array<NamedLine<MacdValue>, 3>{
                  {{"macd", &MacdValue::macd}, {"signal", &MacdValue::signal}, {"histogram", &MacdValue::histogram}}});
  check_lines(&bollinger, std::array<NamedLine<BollingerValue>, 3>{{{"upper", &BollingerValue::upper},
                                                                    {"middle", &BollingerValue::middle},
                                                                    {"lower", &BollingerValue::lower}}});
  check_lines(&keltner, std::array<NamedLine<KeltnerValue>, 3>{{{"upper", &KeltnerValue::upper},
                                                                {"middle", &KeltnerValue::middle},
                                                                {"lower", &KeltnerValue::lower}}});
  check_lines(&donchian, std::array<NamedLine<DonchianValue>, 3>{{{"upper", &DonchianValue::upper},
                                                                  {"middle", &DonchianValue::middle},
                                                                  {"lower", &DonchianValue::lower}}});
  check_lines(&adx, std::array<NamedLine<AdxValue>, 3>{
                        {{"plus_di", &AdxValue::plus_di}, {"minus_di", &AdxValue::minus_di}, {"adx", &AdxValue::adx}}});
  check_lines(&dmi,
              std::array<NamedLine<DmiValue>, 2>{{{"plus_di", &DmiValue::plus_di}, {"minus_di", &DmiValue::minus_di}}});
  check_lines(&aroon,
              std::array<NamedLine<AroonValue>, 3>{
                  {{"up", &AroonValue::up}, {"down", &AroonValue::down}, {"oscillator", &AroonValue::oscillator}}});
  check_lines(&linreg, std::array<NamedLine<LinRegValue>, 4>{{{"slope", &LinRegValue::slope},
                                                              {"intercept", &LinRegValue::intercept},
                                                              {"value", &LinRegValue::value},
                                                              {"r2", &LinRegValue::r2}}});
}

template <class R>
std::string line_name(std::size_t k) {
  // An index past the end gives "?", which matches no expected name, so a wrong tag shows up as a
  // failed comparison instead of a read outside kLines.
  return k < kLineCount<R> ? std::string(R::kLines[k]) : "?";
}
// Turns the runtime tag of an indicator into its record type, since kLines belongs to the type. A
// new MultiOutput enumerator needs a case here, otherwise its lines come out as "?".
std::string line_name(MultiOutput m, std::size_t k) {
  switch (m) {
    case MultiOutput::Macd: return line_name<MacdValue>(k);
    case MultiOutput::Bollinger: return line_name<BollingerValue>(k);
    case MultiOutput::Keltner: return line_name<KeltnerValue>(k);
    case MultiOutput::Donchian: return line_name<DonchianValue>(k);
    case MultiOutput::Adx: return line_name<AdxValue>(k);
    case MultiOutput::Dmi: return line_name<DmiValue>(k);
    case MultiOutput::Aroon: return line_name<AroonValue>(k);
    case MultiOutput::LinReg: return line_name<LinRegValue>(k);
  }
  return "?";
}

TEST(Component, TagsReadTheirFields) {
  // The bare tags "plus_di" and "minus_di" read the ADX record; the DMI record has fields of the
  // same names, and its tags carry the "dmi_" prefix. The indicator is compared as well as the
  // line name, because the name alone could not tell the two apart.
  const std::tuple<const char*, MultiOutput, const char*> want[] = {
      {"macd_line", MultiOutput::Macd, "macd"},
      {"macd_signal", MultiOutput::Macd, "signal"},
      {"macd_histogram", MultiOutput::Macd, "histogram"},
      {"bb_upper", MultiOutput::Bollinger, "upper"},
      {"bb_middle", MultiOutput::Bollinger, "middle"},
      {"bb_lower", MultiOutput::Bollinger, "lower"},
      {"keltner_upper", MultiOutput::Keltner, "upper"},
      {"keltner_middle", MultiOutput::Keltner, "middle"},
      {"keltner_lower", MultiOutput::Keltner, "lower"},
      {"donchian_upper", MultiOutput::Donchian, "upper"},
      {"donchian_middle", MultiOutput::Donchian, "middle"},
      {"donchian_lower", MultiOutput::Donchian, "lower"},
      {"adx", MultiOutput::Adx, "adx"},
      {"plus_di", MultiOutput::Adx, "plus_di"},
      {"minus_di", MultiOutput::Adx, "minus_di"},
      {"dmi_plus_di", MultiOutput::Dmi, "plus_di"},
      {"dmi_minus_di", MultiOutput::Dmi, "minus_di"},
      {"aroon_up", MultiOutput::Aroon, "up"},
      {"aroon_down", MultiOutput::Aroon, "down"},
      {"aroon_oscillator", MultiOutput::Aroon, "oscillator"},
      {"linreg_slope", MultiOutput::LinReg, "slope"},
      {"linreg_intercept", MultiOutput::LinReg, "intercept"},
      {"linreg_value", MultiOutput::LinReg, "value"},
      {"linreg_r2", MultiOutput::LinReg, "r2"},
  };
  // With the sizes equal and each distinct tag below found, kLineTags can hold no tag that this
  // table leaves out.
  ASSERT_EQ(std::size(want), kLineTags.size());
  for (const auto& [tag, ind, name] : want) {
    const LineTag* t = line_tag(tag);
    // Must stop the test on a null result, because the next checks dereference t.
    ASSERT_NE(t, nullptr) << tag;
    EXPECT_EQ(t->indicator, ind) << tag;
    EXPECT_EQ(line_name(t->indicator, t->line), name) << tag;
  }
  EXPECT_EQ(line_tag("bb_width"), nullptr);
}

TEST(Component, LinRegAccessorsCopyTheRegression) {
  auto l = linreg();
  const auto in = walk(8);
  // Three bars leave the five-bar window partly filled, so the accessors below are made in the
  // middle of the warm-up. They must take over those bars: started empty, they would give their
  // first values later than l.
  for (int i = 0; i < 3; ++i) l.update(in[i]);
  auto slope = linreg_slope(l), intercept = linreg_intercept(l), value = linreg_value(l), r2 = linreg_r2(l);
  for (std::size_t i = 3; i < in.size(); ++i) {
    // l and the four accessors each receive the bar separately. If an accessor shared l's state
    // instead of copying it, the same bar would enter the regression several times and the values
    // would drift apart.
    const auto r = l.update(in[i]);
    EXPECT_TRUE(testing::same_output(slope.update(in[i]), r ? OptD(r->slope) : std::nullopt));
    EXPECT_TRUE(testing::same_output(intercept.update(in[i]), r ? OptD(r->intercept) : std::nullopt));
    EXPECT_TRUE(testing::same_output(value.update(in[i]), r ? OptD(r->value) : std::nullopt));
    EXPECT_TRUE(testing::same_output(r2.update(in[i]), r ? OptD(r->r2) : std::nullopt));
  }
}

TEST(Component, TwoComponentsAdvanceTwoCopies) {
  auto upper = Component<Bollinger<Snap>>::line(bollinger(), 0);
  auto lower = Component<Bollinger<Snap>>::line(bollinger(), 2);
  for (const auto& b : walk(5)) {
    upper.update(b);
    lower.update(b);
  }
  // Each copy saw every bar once.
  EXPECT_TRUE(json::strict_equal(upper.save_state()["source"], lower.save_state()["source"]));
  EXPECT_GT(*upper.value(), *lower.value());
}

TEST(Component, NaNLineIsPresentAndSavedAsNull) {
  auto c = Component<Bollinger<Snap>>::line(Bollinger<Snap>(script<Snap, double>({kNaN, 1.0}), 1, 2.0), 1);
  const OptD v = c.update(no_candle());
  // A NaN is still a value: the output is present and holds NaN, unlike a bar without a record.
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::isnan(*v));
  EXPECT_TRUE(::kavora::runtime::state::sealed(c.save_state())["value"].is_null());
  auto d = Component<Bollinger<Snap>>::line(Bollinger<Snap>(script<Snap, double>({kNaN, 1.0}), 1, 2.0), 1);
  ASSERT_TRUE(d.load_state(::kavora::runtime::state::sealed(c.save_state())).ok());
  // The round trip is not exact here. NaN is saved as null and null loads as no value, so the
  // restored component is not ready although the saved one held a value.
  EXPECT_FALSE(d.is_ready());
}

TEST(Component, State) {
  auto c = Component<Macd<Snap>>::line(macd(), 0);
  const Json fresh = c.save_state();
  // "source" holds the wrapped indicator's state unchanged, so it can be compared with, or
  // restored from, the state of a bare indicator.
  EXPECT_TRUE(json::strict_equal(fresh["source"], macd().save_state()));
  EXPECT_TRUE(fresh["value"].is_null());
  EXPECT_EQ(load_error(c.load_state(Json(5))), "expected a state object, got 5");
  EXPECT_EQ(load_error(c.load_state(Json::object())), "field `source` > expected a state object, got null");
  EXPECT_EQ(load_error(c.load_state(Json{{"source", 1}})), "field `source` > expected a state object, got 1");
  // A failure deep in T reads as a breadcrumb.
  Json deep = fresh;
  // The outer "source" is the Macd and the inner one is the source the Macd reads. Each level puts
  // its own field name in front of the error, which is why the prefix appears twice. Only the
  // start of the text is compared, leaving the innermost message open.
  deep["source"]["source"] = 7;
  EXPECT_EQ(load_error(c.load_state(deep)).rfind("field `source` > field `source` > ", 0), 0u);
  deep = fresh;
  deep["value"] = "v";
  EXPECT_EQ(load_error(c.load_state(deep)), "field `value`: invalid type: string \"v\", expected f64");

  // Only "source": T restored, the value missing.
  auto a = Component<Macd<Snap>>::line(macd(), 2);
  for (const auto& b : walk(6)) a.update(b);
  auto b = Component<Macd<Snap>>::line(macd(), 2);
  ASSERT_TRUE(b.load_state(Json{{"source", a.save_state()["source"]}}).ok());
  EXPECT_FALSE(b.is_ready());
  EXPECT_TRUE(json::strict_equal(b.save_state()["source"], a.save_state()["source"]));
}

TEST(Component, BatchRunsMinRows) {
  // Ten input bars meet room for four outputs. The batch must stop after four and leave the other
  // six unread; had it consumed them, its state would differ from that of ref, which is fed
  // exactly four bars.
  auto chain = runtime::erase(Component<Bollinger<Snap>>::line(bollinger(), 1));
  const auto in = walk(10);
  std::vector<OptD> out(4);
  chain.update_slice(std::span<const Snapshot>(in), std::span<OptD>(out));
  auto ref = Component<Bollinger<Snap>>::line(bollinger(), 1);
  for (int i = 0; i < 4; ++i) ref.update(in[i]);
  EXPECT_TRUE(json::strict_equal(chain.save_state(), ref.save_state()));
}

template <class T>
void harness(T (*make)()) {
  using R = typename T::Output;
  // Runs the harness on each line by index, so lines added to a record are covered without a
  // change here. Each pass builds new nodes through make(), and the second walk is run without the
  // first-value check.
  for (std::size_t k = 0; k < kLineCount<R>; ++k) {
    testing::check_node([&] { return Component<T>::line(make(), k); }, walk(60));
    testing::check_node([&] { return Component<T>::line(make(), k); }, walk(60, 11), {.check_first_value = false});
  }
}

TEST(Component, Harness) {
  harness(&macd);
  harness(&bollinger);
  harness(&keltner);
  harness(&donchian);
  harness(&adx);
  harness(&dmi);
  harness(&aroon);
  harness(&linreg);
}

}  // namespace
}  // namespace kavora::indicators
