#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures.hpp"
#include "indicators/leaves/bar_time.hpp"
#include "indicators/leaves/constant.hpp"
#include "node_harness.hpp"
#include "runtime/any_chain.hpp"

namespace kavora::testing {
namespace {

using indicators::Identity;
using indicators::Value;
using indicators::ValueStr;

TEST(Constant, ValueIsPresentFromTheStart) {
  Value<snapshot::Snapshot> v(2.5);
  EXPECT_EQ(v.value(), 2.5);
  EXPECT_TRUE(v.is_ready());
  EXPECT_EQ(v.warm_up_bars(), 0u);
  EXPECT_EQ(v.unstable_bars(), 0u);
  EXPECT_EQ(v.stable_bars(), 0u);
  EXPECT_EQ(v.update(snapshot::Snapshot()), 2.5);  // an empty bar changes nothing
  v.reset();
  EXPECT_EQ(v.value(), 2.5);
}

TEST(Constant, NaNConstant) {
  auto chain = runtime::erase(Value<double>(std::numeric_limits<double>::quiet_NaN()));
  const auto once = chain.update(1.0);
  ASSERT_TRUE(once.has_value());
  EXPECT_TRUE(std::isnan(*once));
  EXPECT_TRUE(chain.is_ready());
  const std::vector<double> in = {1.0, 2.0, 3.0};
  std::vector<double> flat(3, 0.0);
  chain.update_slice_flat(in, flat);
  for (double x : flat) EXPECT_TRUE(std::isnan(x));
}

TEST(Constant, ConstantBatchesFillTheShorterSide) {
  auto chain = runtime::erase(Value<market::Candle>(-1.0));
  const std::vector<market::Candle> in(5, flat_candle(1.0));
  std::vector<std::optional<double>> out(3);
  chain.update_slice(in, out);
  for (const auto& o : out) EXPECT_EQ(o, -1.0);
  std::vector<std::optional<double>> more(7, 9.0);
  chain.update_slice(in, more);
  EXPECT_EQ(more[4], -1.0);
  EXPECT_EQ(more[5], 9.0);  // slots past the inputs are left as they were
}

TEST(Constant, ValueStrSharesOneText) {
  auto node = ValueStr<snapshot::Snapshot>::from_text("long");
  const auto* text = node.text().get();
  EXPECT_EQ(node.value()->get(), text);
  auto chain = runtime::erase(node);
  const std::vector<snapshot::Snapshot> in(4);
  std::vector<std::optional<market::SharedStr>> out(4);
  chain.update_slice(in, out);
  for (const auto& o : out) {
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->get(), text);
  }
  EXPECT_EQ(*chain.value().value(), "long");
  EXPECT_THROW(ValueStr<market::Atom>(market::SharedStr()), Stop);
}

TEST(Constant, IdentityPassesInputsThrough) {
  auto chain = runtime::erase(Identity<double>());
  EXPECT_FALSE(chain.value().has_value());
  EXPECT_FALSE(chain.is_ready());
  EXPECT_EQ(chain.warm_up_bars(), 1u);
  EXPECT_EQ(chain.stable_bars(), 1u);
  const std::vector<double> in = {1.0, 2.0, 3.0};
  std::vector<std::optional<double>> out(3);
  chain.update_slice(in, out);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 2.0);
  EXPECT_EQ(out[2], 3.0);
  EXPECT_EQ(chain.value(), 3.0);
  chain.update_slice(std::span<const double>(), out);
  EXPECT_EQ(chain.value(), 3.0);
  std::vector<double> flat(3);
  const std::vector<double> odd = {-0.0, std::numeric_limits<double>::infinity(), 4.0};
  chain.update_slice_flat(odd, flat);
  EXPECT_TRUE(std::signbit(flat[0]));
  EXPECT_TRUE(std::isinf(flat[1]));
  EXPECT_EQ(chain.value(), 4.0);
  chain.reset();
  EXPECT_FALSE(chain.value().has_value());
}

TEST(Constant, NothingToSaveAndAnyDocumentLoads) {
  auto v = runtime::erase(Value<market::Atom>(1.0));
  auto s = runtime::erase(ValueStr<market::Atom>::from_text("x"));
  auto i = runtime::erase(Identity<double>());
  i.update(5.0);
  for (const char* doc : {"3", "{\"a\":1}", "null", "[]"}) {
    EXPECT_TRUE(v.load_state(parse_json(doc)).ok());
    EXPECT_TRUE(s.load_state(parse_json(doc)).ok());
    EXPECT_TRUE(i.load_state(parse_json(doc)).ok());
  }
  EXPECT_TRUE(v.save_state().is_null());
  EXPECT_TRUE(s.save_state().is_null());
  EXPECT_TRUE(i.save_state().is_null());
  EXPECT_EQ(i.value(), 5.0);  // loading does not touch the last input
}

TEST(Constant, AnyChainTags) {
  auto str = runtime::chain::any(ValueStr<snapshot::Snapshot>::from_text("up"));
  EXPECT_EQ(str.kind(), runtime::ChainKind::Str);
  auto as_str = std::move(str).into_str();
  ASSERT_TRUE(as_str.ok());
  EXPECT_EQ(**as_str->update(snapshot::Snapshot()), "up");

  auto wrong = runtime::chain::any(ValueStr<snapshot::Snapshot>::from_text("up")).into_real();
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "expected a Real expression, got Str");

  EXPECT_EQ(runtime::chain::any(Value<snapshot::Snapshot>(1.0)).kind(), runtime::ChainKind::Real);
  // An owned Bool chain is tagged Bool.
  runtime::Chain<snapshot::Snapshot, bool> flag = runtime::erase(indicators::IsWeekday<indicators::PickAny>({}));
  EXPECT_EQ(runtime::chain::any(std::move(flag)).kind(), runtime::ChainKind::Bool);
}

TEST(Constant, Harness) {
  const std::vector<snapshot::Snapshot> bars(5);
  const std::vector<market::Atom> atoms(5, atom(flat_candle(1.0)));
  const std::vector<market::Candle> candles = {flat_candle(1), flat_candle(2), flat_candle(3)};
  const std::vector<double> xs = {1.0, std::nan(""), -2.0, 0.0};
  check_node([] { return Value<snapshot::Snapshot>(4.0); }, bars);
  check_node([] { return Value<market::Atom>(-0.0); }, atoms);
  check_node([] { return Value<market::Candle>(1e300); }, candles);
  check_node([] { return Value<double>(3.0); }, xs);
  check_node([] { return ValueStr<snapshot::Snapshot>::from_text("a"); }, bars);
  check_node([] { return ValueStr<market::Atom>::from_text(""); }, atoms);
  check_node([] { return Identity<double>(); }, xs);
  check_node([] { return Identity<market::Candle>(); }, candles);
  check_node([] { return Identity<market::Atom>(); }, atoms);
}

}  // namespace
}  // namespace kavora::testing
